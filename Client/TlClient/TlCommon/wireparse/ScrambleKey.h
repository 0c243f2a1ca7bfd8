#pragma once
// The body scramble key of the wall protocol: one 4-byte value, a deployment setting
// that must be identical at the wall server, every agent, player and console.
//
// Where it comes from, first match wins:
//   1. SetScrambleKey() by the program (after reading its own configuration);
//   2. the environment variable TILORA_SCRAMBLE_KEY, 8 hex digits ("7E3AC519");
//   3. the value "ScrambleKey" of HKLM\SOFTWARE\Kelma in the system's value store:
//      4 binary bytes, or a string of the same 8 hex digits;
//   4. kDefaultScrambleKey, the value of a fresh install.
// A malformed setting is logged once and the next source is used.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using ScrambleKeyBytes = std::array<uint8_t, 4>;

// The key of a fresh install: 7E 3A C5 19.
inline constexpr ScrambleKeyBytes kDefaultScrambleKey = {0x7E, 0x3A, 0xC5, 0x19};

// The key in force for this process (read once, then kept).
ScrambleKeyBytes GetScrambleKey();
// Overrides the key for this process.
void SetScrambleKey(const ScrambleKeyBytes& key);
// Forgets an override and reads the setting again on next use.
void ResetScrambleKey();
// "7E3AC519" -> bytes; nullopt unless exactly 8 hex digits (blanks around allowed).
std::optional<ScrambleKeyBytes> ParseScrambleKey(std::string_view text);

// XORs every whole 4-byte group of the buffer with the key, in place; a shorter
// tail stays as it is. Its own inverse.
void ScrambleBytes(uint8_t* buffer, size_t length, const ScrambleKeyBytes& key);
