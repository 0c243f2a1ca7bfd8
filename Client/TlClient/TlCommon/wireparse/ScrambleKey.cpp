/*
 * Resolves the 4-byte body key and applies it as an XOR mask. The first GetScrambleKey call runs
 * LoadSetting under the mutex and caches the answer, so a later change to the environment or
 * registry goes unseen until ResetScrambleKey empties the cache. SetScrambleKey fills that same
 * cache, which is how an override wins over both settings. ScrambleBytes takes its key as an
 * argument and touches no shared state.
 */
#include "wireparse/ScrambleKey.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <platform/DebugOut.h>
#include <platform/Registry.h>
#include <platform/Text.h>

namespace {

constexpr std::string_view kKeyPath = "SOFTWARE\\Kelma";
constexpr std::string_view kValueName = "ScrambleKey";

std::mutex g_keyMutex;
std::optional<ScrambleKeyBytes> g_key;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Runs with g_keyMutex held by GetScrambleKey, so it must not call any function here that locks it
// again: std::mutex is not recursive. An empty variable counts as unset and is passed over without
// a log line.
ScrambleKeyBytes LoadSetting() {
  if (const char* env = std::getenv("TILORA_SCRAMBLE_KEY"); env != nullptr && *env != '\0') {
    if (auto k = ParseScrambleKey(env)) return *k;
    TL_DBG("TILORA_SCRAMBLE_KEY is not 8 hex digits; ignored\n");
  }
  plat::RegValue value;
  if (plat::RegQueryValue(plat::RegRoot::kLocalMachine, kKeyPath, kValueName, value) == 0) {
    if (value.type == plat::kRegBinary && value.data.size() == 4) return {value.data[0], value.data[1], value.data[2], value.data[3]};
    if (value.type == plat::kRegSz || value.type == plat::kRegExpandSz) {
      if (auto k = ParseScrambleKey(plat::Utf16LeToUtf8(value.data.data(), value.data.size()))) return *k;
    }
    TL_DBG("the stored scramble key is neither 4 bytes nor 8 hex digits; the default key is used\n");
  }
  return kDefaultScrambleKey;
}

}  // namespace

std::optional<ScrambleKeyBytes> ParseScrambleKey(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() != 8) return std::nullopt;
  ScrambleKeyBytes key{};
  for (size_t i = 0; i < 4; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7E", hi is 7 and lo is 14, so the byte is 7 * 16 + 14 = 0x7E.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return key;
}

ScrambleKeyBytes GetScrambleKey() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  if (!g_key) g_key = LoadSetting();
  return *g_key;
}

void SetScrambleKey(const ScrambleKeyBytes& key) {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_key = key;
}

void ResetScrambleKey() {
  std::lock_guard<std::mutex> lock(g_keyMutex);
  g_key.reset();
}

void ScrambleBytes(uint8_t* buffer, size_t length, const ScrambleKeyBytes& key) {
  if (buffer == nullptr) return;
  size_t whole = length - length % 4;
  // Eight bytes at a time: the key repeats every four, so one 64-bit pattern serves.
  uint8_t pattern[8];
  for (size_t k = 0; k < 8; ++k) pattern[k] = key[k % 4];
  uint64_t mask;
  // Copying the pattern in memory order makes the mask right on either byte order, and memcpy also
  // allows an unaligned buffer.
  std::memcpy(&mask, pattern, 8);
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time where the machine has the registers for it.
  const __m128i wide = _mm_set1_epi64x(static_cast<long long>(mask));
  for (; i + 16 <= whole; i += 16) {
    __m128i* p = reinterpret_cast<__m128i*>(buffer + i);
    _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), wide));
  }
#endif
  for (; i + 8 <= whole; i += 8) {
    uint64_t v;
    std::memcpy(&v, buffer + i, 8);
    v ^= mask;
    std::memcpy(buffer + i, &v, 8);
  }
  // i is a multiple of 4 here, so the key stays in phase. With length 23, whole is 20: bytes 16 to
  // 19 may be left for this loop, and 20 to 22 are not touched.
  for (; i < whole; ++i) buffer[i] ^= key[i % 4];
}
