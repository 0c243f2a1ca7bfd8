/*
 * Turns the info text of a bridge command into values: fields cut at '@', numbers held to a range,
 * and UTF-16 of bounded length. SplitFields is the base; ReadDeviceInfo and ReadPlayStatus lay its
 * fixed number of strings out in structs, the former also choosing defaults. PostedText takes its
 * characters from NextCodePoint. No state is kept and no error is returned: missing or malformed
 * input shows up as an empty field, 0 or U+FFFD.
 */
#include "BridgeInfo.h"

#include <cctype>
#include <climits>

namespace bridge {

std::vector<std::string> SplitFields(std::string_view info, size_t count) {
  std::vector<std::string> out;
  if (count == 0) return out;
  std::string_view rest = info;
  for (size_t i = 0; i + 1 < count; ++i) {
    size_t at = rest.find('@');
    if (at == std::string_view::npos) {
      // The text stays in rest and so lands in the last field: "5@x" split into 5 gives "5", three
      // empty fields and "x".
      out.emplace_back();
      continue;
    }
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  out.emplace_back(rest);
  return out;
}

long InfoNumber(std::string_view info) {
  size_t i = 0;
  while (i < info.size() && (info[i] == ' ' || (info[i] >= '\t' && info[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < info.size() && (info[i] == '+' || info[i] == '-')) negative = info[i++] == '-';
  long long v = 0;
  for (; i < info.size() && std::isdigit(static_cast<unsigned char>(info[i])); ++i) {
    v = v * 10 + (info[i] - '0');
    // Stopping here keeps v from overflowing however many digits follow; the extra 1 lets
    // -2147483648 through exactly.
    if (v > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<long>(v);
}

int GetSetBufferCount(size_t infoChars) {
  if (infoChars < 1024) return 1;
  return static_cast<int>(infoChars / 1024 + 1);
}

namespace {

// The next code point of UTF-8 text; U+FFFD (one byte taken) for anything else.
char32_t NextCodePoint(std::string_view s, size_t* i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(*i);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || *i + len > s.size()) {
    ++*i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(*i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum of 0x80.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++*i;
    return 0xFFFD;
  }
  *i += len;
  return c;
}

}  // namespace

std::u16string PostedText(std::string_view utf8, size_t maxUnits) {
  std::u16string out;
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c = NextCodePoint(utf8, &i);
    size_t units = c >= 0x10000 ? 2 : 1;
    if (out.size() + units > maxUnits) break;  // never half a character
    if (units == 2) {
      // U+1F600 leaves 0xF600 here, which gives the pair D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

namespace {
bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}
}  // namespace

DeviceInfo ReadDeviceInfo(std::string_view info) {
  std::vector<std::string> f = SplitFields(info, 5);
  DeviceInfo d;
  d.count = InfoNumber(f[0]);
  d.type = f[1];
  d.boundary = f[2];
  // When the fifth field is empty, the type decides what the fourth means: "2@linear@b@A@" gives
  // array A and player qPLAYER, "2@grid@b@P@" gives player P and no array.
  if (!f[4].empty()) {
    d.array = f[3];
    d.player = f[4];
  } else if (SameNoCase(f[1], "linear")) {
    d.array = f[3];
    d.player = "qPLAYER";
  } else if (!f[3].empty()) {
    d.player = f[3];
  } else {
    d.player = "qPLAYER";
  }
  return d;
}

PlayStatus ReadPlayStatus(std::string_view info) {
  std::vector<std::string> f = SplitFields(info, 6);
  return {f[0], f[1], f[2], f[3], f[4], f[5]};
}

}  // namespace bridge
