/*
 * Converts text between UTF-8 and UTF-16, fills and reads fixed-size wide fields, and parses
 * numbers leniently. DecodeUtf8 is the one reader of UTF-8 here, so conversion, counting and
 * truncation agree on how many units a text takes, malformed input included. Bad sequences become
 * U+FFFD instead of failing the call. The functions keep no state between calls.
 */
#include "platform/Text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace plat {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; advances i past it.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t need;
  char32_t cp;
  // The smallest code point that needs this length. A lower result is an overlong form, such as C0
  // 80 for 0, and is replaced.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  size_t k = i + 1;
  for (size_t n = 0; n < need; ++n, ++k) {
    // The byte that breaks the sequence is not consumed: E2 82 41 gives one U+FFFD and then "A".
    if (k >= s.size() || (byte(k) & 0xC0) != 0x80) {
      i = k;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  i = k;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten bits 0x200 give
    // DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendUtf16(out, DecodeUtf8(s, i));
  return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // A high half takes the next unit only if that is a low half: D83D DE00 gives 0x10000 + 0xF400
    // + 0x200 = 0x1F600. A half on its own becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    AppendUtf8(out, u);
  }
  return out;
}

std::vector<uint8_t> Utf8ToUtf16Le(std::string_view s) {
  std::u16string w = Utf8ToUtf16(s);
  std::vector<uint8_t> out(w.size() * 2);
  for (size_t i = 0; i < w.size(); ++i) {
    // Low byte first, whatever the byte order of the machine.
    out[2 * i] = static_cast<uint8_t>(w[i] & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
  }
  return out;
}

std::string Utf16LeToUtf8(const uint8_t* data, size_t byteLen) {
  std::u16string w;
  if (data == nullptr) return {};
  w.reserve(byteLen / 2);
  // Ends at the first zero unit or at byteLen, whichever comes first; an odd last byte is ignored.
  for (size_t i = 0; i + 1 < byteLen; i += 2) {
    char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    w += u;
  }
  return Utf16ToUtf8(w);
}

size_t Utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += DecodeUtf8(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

// Cuts only between code points, so a surrogate pair is never split: with maxUnits 1, U+1F600
// needs 2 units and the result is empty. The bytes kept are the original ones, even malformed
// ones.
std::string TruncateUtf16Units(std::string_view s, size_t maxUnits) {
  size_t units = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    size_t w = DecodeUtf8(s, next) >= 0x10000 ? 2 : 1;
    if (units + w > maxUnits) break;
    units += w;
    i = next;
  }
  return std::string(s.substr(0, i));
}

// dst must have room for units * 2 bytes, all of which are written. One unit is held back for the
// zero at the end: "abcd" in a field of 4 is stored as "abc" and a zero, and shorter text is
// padded with zeros.
void WriteWideField(uint8_t* dst, size_t units, std::string_view text) {
  if (dst == nullptr || units == 0) return;
  std::u16string w = Utf8ToUtf16(TruncateUtf16Units(text, units - 1));
  for (size_t i = 0; i < units; ++i) {
    char16_t u = i < w.size() ? w[i] : 0;
    dst[2 * i] = static_cast<uint8_t>(u & 0xFF);
    dst[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
}

std::string ReadWideField(const uint8_t* src, size_t units) { return Utf16LeToUtf8(src, units * 2); }

int WToI(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    if (v > 0x80000000LL) v = 0x80000000LL;  // saturate; the result is cut to 32 bits below
  }
  // The cap of 0x80000000 negates to exactly the smallest int. A positive value is cut once more,
  // so "4000000000" gives 2147483647.
  if (neg) v = -v;
  if (v > 0x7FFFFFFF) v = 0x7FFFFFFF;
  return static_cast<int>(v);
}

double WToF(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  size_t start = i;
  // from_chars does not accept a leading plus sign, so it is stepped over here.
  if (i < s.size() && s[i] == '+') ++i, ++start;
  double v = 0;
  // from_chars ignores the locale, so the decimal separator is a point everywhere. It stops at the
  // first character that doesn't fit: "1.5x" gives 1.5.
  auto r = std::from_chars(s.data() + start, s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc()) {
    // from_chars leaves v unchanged when the number is out of range, while strtod gives a huge
    // value or one near zero.
    if (r.ec == std::errc::result_out_of_range) return std::strtod(std::string(s.substr(start)).c_str(), nullptr);
    return 0.0;
  }
  return v;
}

// Bytes above 0x7F must match exactly, so accented letters that differ in case are different names
// to FindNoCase and the registry lookup.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // ASCII only, whatever the process's locale says.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

}  // namespace plat
