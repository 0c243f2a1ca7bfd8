#pragma once
// UTF-8 inside the programs, UTF-16LE only at the edges that are defined in bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Invalid UTF-8 sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// UTF-16LE bytes without terminator.
std::vector<uint8_t> Utf8ToUtf16Le(std::string_view s);
// Reads byteLen bytes (an odd last byte is ignored) and stops at the first NUL unit.
std::string Utf16LeToUtf8(const uint8_t* data, size_t byteLen);

// Number of UTF-16 units the text takes.
size_t Utf16Units(std::string_view s);

// Cuts the text to at most maxUnits UTF-16 units without splitting a surrogate pair
// or a UTF-8 sequence.
std::string TruncateUtf16Units(std::string_view s, size_t maxUnits);

// Writes a fixed wide field of `units` UTF-16LE units at dst (2*units bytes): at most
// units-1 units of text, never half a surrogate pair, then zeros to the end.
void WriteWideField(uint8_t* dst, size_t units, std::string_view text);
// Reads a fixed wide field of `units` units up to its first NUL.
std::string ReadWideField(const uint8_t* src, size_t units);

// C-runtime number parsing independent of the locale: leading blanks, optional sign,
// digits; stops at the first other character; 0 when there is no number.
int WToI(std::string_view s);
double WToF(std::string_view s);

// ASCII case folding for comparisons of names the system compares without case.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace plat
