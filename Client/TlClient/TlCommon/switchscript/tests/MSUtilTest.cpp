/*
 * Checks the bytes MSUtil writes into a 64-byte buffer and the templates it finds in a script. The
 * write tests need no file, while the fixture of the read tests loads one from below the directory
 * named in TILORA_TEST_SRC.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include <layoutcore/CXmlHandler.h>
#include <switchscript/MSUtil.h>

namespace {

// end must not be kNoRoom: -1 would become a huge length in the cast, which is why the table test
// asserts end first.
std::string Written(const std::array<uint8_t, 64>& buf, int end) {
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(end));
}

TEST(MSUtilTest, CheckCmdExpandsEscapeNames) {
  // Besides known names the rows cover unknown and empty ones, which leave nothing, and unbalanced
  // braces: "1{" stays as it is, while "CR}X" is read as if a brace stood before CR.
  const struct {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"{ESC}+Q", "\x1b+Q"},
      {"{cr}", "\r"},
      {"{Cr}", "\r"},
      {"A{CR}B", "A\rB"},
      {"{ESC}X{CR}", "\x1bX\r"},
      {"{LF}{DEL}{SPACE}", std::string("\n\x7f ")},
      {"{TAB}", ""},
      {"{}", ""},
      {"1{", "1{"},
      {"}{CR}", "}{CR}"},
      {"CR}X", "\rX"},
      {"no names", "no names"},
      {"", ""},
  };
  MSUtil util;
  for (const auto& c : cases) {
    std::array<uint8_t, 64> buf{};
    int end = util.CheckCmd(c.text, buf, 0);
    ASSERT_GE(end, 0) << c.text;
    EXPECT_EQ(Written(buf, end), c.bytes) << c.text;
  }
}

TEST(MSUtilTest, AddValueWritesVerbatimOneByteEachFromThePosition) {
  MSUtil util;
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(util.AddValue("ab", buf, 0), 2);
  // The braces are not expanded here, so four bytes follow the first two.
  EXPECT_EQ(util.AddValue("{CR}", buf, 2), 6);
  EXPECT_EQ(util.AddValue("", buf, 6), 6);
  // U+00E9 and U+20AC: the low byte of each UTF-16 unit.
  EXPECT_EQ(util.AddValue("\xc3\xa9\xe2\x82\xac", buf, 6), 8);
  EXPECT_EQ(Written(buf, 8), std::string("ab{CR}\xe9\xac"));
}

TEST(MSUtilTest, TextPastTheBufferIsRefusedWhole) {
  MSUtil util;
  std::array<uint8_t, 64> buf{};
  buf.fill('.');
  EXPECT_EQ(util.AddValue(std::string(4, 'x'), buf, 60), 64);  // exactly fills it
  // Dots again, so that the loop at the end notices a single byte written by a refused call.
  buf.fill('.');
  EXPECT_EQ(util.AddValue(std::string(5, 'x'), buf, 60), MSUtil::kNoRoom);
  EXPECT_EQ(util.CheckCmd("{ESC}{ESC}{ESC}{ESC}{ESC}", buf, 60), MSUtil::kNoRoom);
  // Already past the end: without its own check, 64 - 65 would wrap to a huge amount of room.
  EXPECT_EQ(util.AddValue("x", buf, 65), MSUtil::kNoRoom);
  for (uint8_t b : buf) EXPECT_EQ(b, '.');
}

class MSUtilReadTest : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running on a document that was not loaded.
  void SetUp() override {
    ASSERT_EQ(xml.CreateDocument(), S_OK);
    const char* src = std::getenv("TILORA_TEST_SRC");
    ASSERT_NE(src, nullptr) << "run under ctest";
    std::string path = std::string(src) + "/tests/fixtures/lookup.scp";
    ASSERT_EQ(xml.LoadFile(path), S_OK);
  }
  CXmlHandler xml;
  MSUtil util;
};

TEST_F(MSUtilReadTest, FindsTemplatesIgnoringCaseAndKeepsCData) {
  std::string v;
  EXPECT_EQ(util.Read("Common", "esc", v, &xml), 1);
  EXPECT_EQ(v, "{ESC}");
  EXPECT_EQ(util.Read("COMMON", "Quoted", v, &xml), 1);
  EXPECT_EQ(v, "<{CR}> & \"x\"");
  EXPECT_EQ(util.Read("Common", "Inner", v, &xml), 1);
  EXPECT_EQ(v, "deep");
}

TEST_F(MSUtilReadTest, MissingTemplatesLeaveTheValueAlone) {
  const struct {
    const char* section;
    const char* key;
  } misses[] = {
      {"Common", "Nope"},
      {"Nope", "ESC"},
      {"Common", "Empty"},  // a key without text
      {"Tie", "Video"},     // only the first section of that name is searched
  };
  for (const auto& m : misses) {
    std::string v = "kept";
    EXPECT_EQ(util.Read(m.section, m.key, v, &xml), 0) << m.section << "/" << m.key;
    EXPECT_EQ(v, "kept");
  }
  std::string v = "kept";
  EXPECT_EQ(util.Read("Common", "ESC", v, nullptr), 0);
  // CreateDocument was not called on this handler, so it stands for the case without a document.
  CXmlHandler empty;
  EXPECT_EQ(util.Read("Common", "ESC", v, &empty), 0);
  EXPECT_EQ(v, "kept");
}

}  // namespace
