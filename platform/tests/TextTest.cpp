/*
 * Checks the UTF-8 and UTF-16 conversions, the fixed-size wide fields and the C-style number
 * parsing against tables of inputs and exact results, invalid input included.
 */
#include <gtest/gtest.h>

#include "platform/Text.h"

using namespace plat;

TEST(Text, RoundTripsThroughUtf16) {
  // "Wand" with an umlaut, a CJK character and a non-BMP emoji (surrogate pair).
  const std::string cases[] = {"", "plain", "Gr\xC3\xBC\xC3\x9F" "e", "\xE5\xA3\x81", "x\xF0\x9F\x98\x80y"};
  for (const auto& s : cases) {
    EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(s)), s);
    auto le = Utf8ToUtf16Le(s);
    EXPECT_EQ(Utf16LeToUtf8(le.data(), le.size()), s);
  }
  // Counted in 16-bit units: one for x, two for the emoji's surrogate pair and one for y, so 4.
  EXPECT_EQ(Utf8ToUtf16("x\xF0\x9F\x98\x80y").size(), 4u);
  EXPECT_EQ(Utf16Units("x\xF0\x9F\x98\x80y"), 4u);
}

TEST(Text, InvalidInputBecomesReplacement) {
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xC3")), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xED\xA0\x80")), "\xEF\xBF\xBD");  // encoded surrogate
  std::u16string lone = {u'a', static_cast<char16_t>(0xD800)};
  EXPECT_EQ(Utf16ToUtf8(lone), "a\xEF\xBF\xBD");
  // Three bytes hold one whole unit, 'a' and 0; the byte left over is dropped.
  const uint8_t odd[] = {'a', 0, 'b'};
  EXPECT_EQ(Utf16LeToUtf8(odd, 3), "a");
}

TEST(Text, FixedWideFieldNeverSplitsASurrogatePair) {
  struct Case {
    std::string text;
    size_t units;
    std::string expect;
  } cases[] = {
      {"abc", 4, "abc"},
      {"abcd", 4, "abc"},
      {"ab\xF0\x9F\x98\x80", 4, "ab"},   // the pair would need units 3 and 4, leaving no terminator
      {"ab\xF0\x9F\x98\x80", 5, "ab\xF0\x9F\x98\x80"},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    // The 0xAA fill gives the zero checks below their meaning: the last unit must have been
    // written as zero, not merely found so.
    std::vector<uint8_t> field(c.units * 2, 0xAA);
    WriteWideField(field.data(), c.units, c.text);
    EXPECT_EQ(ReadWideField(field.data(), c.units), c.expect) << c.text;
    EXPECT_EQ(field[c.units * 2 - 1], 0);
    EXPECT_EQ(field[c.units * 2 - 2], 0);
  }
}

TEST(Text, CNumberParsingIgnoresLocale) {
  struct Case {
    const char* s;
    int i;
    double d;
  } cases[] = {{"42", 42, 42.0},     {"  -7x", -7, -7.0}, {"+3.5", 3, 3.5}, {"abc", 0, 0.0},
               {"1.25e2", 1, 125.0}, {"", 0, 0.0},        {"0.5", 0, 0.5}, {"99999999999", 2147483647, 99999999999.0}};
  // As an int 1.25e2 ends at the point and gives 1, as a double it is 125. Eleven nines are held
  // at the largest int.
  for (const auto& c : cases) {
    EXPECT_EQ(WToI(c.s), c.i) << c.s;
    EXPECT_DOUBLE_EQ(WToF(c.s), c.d) << c.s;
  }
}
