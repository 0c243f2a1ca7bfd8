#pragma once
// Shared pieces of the layout reader's steps (not installed for other libraries).
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/Text.h>

namespace rttll {

// Counts, ids and orders the tree keeps in 16 bits: a value that does not fit is refused
// rather than wrapped into another valid number.
inline std::optional<short> ToShort(int v) {
  if (v < SHRT_MIN || v > SHRT_MAX) return std::nullopt;
  return static_cast<short>(v);
}
inline std::optional<short> TextToShort(std::string_view text) { return ToShort(plat::WToI(text)); }

// Times and durations in milliseconds, as the C conversion gives them.
inline uint32_t TextToMs(std::string_view text) { return static_cast<uint32_t>(plat::WToI(text)); }

inline bool IsTrue(std::string_view text) { return plat::EqualsNoCase(text, "True"); }

// A text read in place, cut as a field of `units` UTF-16 units (with the terminator) holds
// it; a cut text is kept in scratch.
inline std::string_view Capped(std::string_view text, std::string& scratch, size_t units) {
  if (text.size() < units) return text;
  scratch = plat::TruncateUtf16Units(text, units - 1);
  return scratch;
}

}  // namespace rttll
