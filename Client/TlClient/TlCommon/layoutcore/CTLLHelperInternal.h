#pragma once
// Shared pieces of the layout record reader, writer and queries (not installed).
#include <cstdint>
#include <limits>
#include <string_view>

#include <platform/Text.h>

namespace tllrec {

// Source type texts the records tell apart (compared without regard to case); every
// other type text is a file source.
inline constexpr const char* kTypeVideo = "Video";
inline constexpr const char* kTypeImage = "Image";
inline constexpr const char* kTypeInputSource = "InputSource";
inline constexpr const char* kTypeIPCamera = "IP Camera";
inline constexpr const char* kTypePCScreen = "PC Screen";
inline constexpr const char* kTypeContentStream = "Content Stream";
inline constexpr const char* kTypeSwitcherInput = "Matrix Switcher Input";

// Volume of a video or stream that names none.
inline constexpr int kDefaultVolume = 100;

inline bool IsTrue(std::string_view text) { return plat::EqualsNoCase(text, "True"); }
inline bool TypeIs(std::string_view type, std::string_view name) {
  return plat::EqualsNoCase(type, name);
}

// A 64-bit integer as the C run-time reads one: leading blanks, a sign, digits up to the
// first other character, 0 without digits; a value out of range stays at the limit.
inline int64_t WToI64(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Accumulated as a negative number so the lowest value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    if (v < (kMin + d) / 10) over = true;
    if (!over) v = v * 10 - d;
  }
  if (over) return neg ? kMin : std::numeric_limits<int64_t>::max();
  if (neg) return v;
  return v == kMin ? std::numeric_limits<int64_t>::max() : -v;
}

}  // namespace tllrec
