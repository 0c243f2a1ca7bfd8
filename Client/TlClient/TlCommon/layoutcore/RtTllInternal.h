#pragma once
// Shared pieces of the layout reader's steps (not installed for other libraries).
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <layoutcore/RtTllHelper.h>
#include <platform/Text.h>

// The wrapper's direct reads of the engine's records: the reader's text reads are done in
// line, since it asks for nearly every value and a call costs as much as the read.
#include "CXmlHandlerIndex.h"

// The helpers are forced in line: a copy out of line would be called through the shared
// library's symbol table, which costs more than most of them do.
#define TL_RTTLL_INLINE [[gnu::always_inline]] inline

namespace rttll {

// The C conversion of a number text (plat::WToI); plain digits, as layouts write nearly every
// number, are read in line.
TL_RTTLL_INLINE int ToInt(std::string_view text) {
  if (text.empty() || text.size() > 9) return plat::WToI(text);
  unsigned v = 0;
  for (char c : text) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (d > 9) return plat::WToI(text);
    v = v * 10 + d;
  }
  return static_cast<int>(v);
}

// The C conversion of a decimal text (plat::WToF); plain digits with a point, as layouts
// write their fractions, are read in line: fifteen digits or fewer make an exact integer,
// and dividing it by an exact power of ten rounds as the full conversion does.
TL_RTTLL_INLINE double ToDouble(std::string_view text) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  uint64_t v = 0;
  size_t digits = 0, point = text.size(), i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
    } else if (c == '.' && point == text.size() && i > 0 && i + 1 < text.size()) {
      point = i;
    } else {
      break;
    }
  }
  if (i != text.size() || digits == 0 || digits > 15) return plat::WToF(text);
  const size_t decimals = point == text.size() ? 0 : text.size() - point - 1;
  return static_cast<double>(v) / kPow10[decimals];
}

// ASCII case folding, as plat::EqualsNoCase compares (in line: the texts are short).
TL_RTTLL_INLINE bool SameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// Counts, ids and orders the tree keeps in 16 bits: a value that does not fit is refused
// rather than wrapped into another valid number.
TL_RTTLL_INLINE std::optional<short> ToShort(int v) {
  if (v < SHRT_MIN || v > SHRT_MAX) return std::nullopt;
  return static_cast<short>(v);
}
TL_RTTLL_INLINE std::optional<short> TextToShort(std::string_view text) {
  return ToShort(ToInt(text));
}

// Times and durations in milliseconds, as the C conversion gives them.
TL_RTTLL_INLINE uint32_t TextToMs(std::string_view text) {
  return static_cast<uint32_t>(ToInt(text));
}

TL_RTTLL_INLINE bool IsTrue(std::string_view text) { return SameNoCase(text, "True"); }

// CXmlHandler::ReadTextView in line.
TL_RTTLL_INLINE bool TextView(const CXmlHandler& xml, XmlNode element, std::string_view& text) {
  if (!element) {
    text = {};
    return false;
  }
  return MirrorMatches() ? MirrorTextView(element.Raw(), text) : xml.ReadTextView(element, text);
}

// A text read in place, cut as a field of `units` UTF-16 units (with the terminator) holds
// it; a cut text is kept in scratch.
TL_RTTLL_INLINE std::string_view Capped(std::string_view text, std::string& scratch, size_t units) {
  if (text.size() < units) return text;
  scratch = plat::TruncateUtf16Units(text, units - 1);
  return scratch;
}

}  // namespace rttll

// In line in every step: the reader asks it for nearly every value.
TL_RTTLL_INLINE bool RtTllHelper::TextOf(XmlNode element, std::string_view& text,
                                         std::string& scratch) const {
  if (!rttll::TextView(m_xml, element, text)) return false;
  text = rttll::Capped(text, scratch, kTextUnits);
  return true;
}
