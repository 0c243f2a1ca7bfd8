/*
 * Checks SysInfo in two ways: its static parsers and tables against fixed inputs, and its instance
 * calls against the PC the test runs on. OEM lines are first parsed from strings, then the same
 * answers are read through a real file. The OEM path and the configured display size are static
 * settings of SysInfo, so a test that changes one sets it again before it ends.
 */
#include <hostkit/SysInfo.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

TEST(SysInfoTest, OemFileLines) {
  using namespace std::string_literals;
  // The file text is a std::string because two rows carry a NUL inside; the s suffix on those
  // literals keeps the bytes after it.
  struct Case {
    std::string file;
    bool nameOk;
    std::string name;
    bool versionOk;
    std::string version;
  } cases[] = {
      {"[General]\nProduct=Player.2.0\n", true, "Player.2.0", true, "2.0"},
      {"Product=Player.2.0", false, "", false, ""},  // last line without a line feed
      {"Product=Wall\r\nProduct=Wall.3.1\r\n", true, "Wall\r", true, "3.1\r"},  // CR stays
      {"Name=x\nProduct=NoDot\nProduct=X.9\n", true, "NoDot", true, "9"},
      {"Product=A.1\0Product=B.2\n"s, true, "A.1", true, "1"},
      {"Make=a\0Product=B.2\n"s, false, "", false, ""},  // a NUL ends the scan
      {"Product=\xE9t\xE9.1\n", true, "\xC3\xA9t\xC3\xA9.1", true, "1"},  // ANSI text
      {"", false, "", false, ""},
  };
  // The version is what follows the first dot, so "Player.2.0" gives "2.0". Name and version are
  // looked up separately: with "NoDot" before "X.9" the name comes from the first line and the
  // version from the second.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string name = "none", version = "none";
    EXPECT_EQ(SysInfo::OemProductName(c.file, name), c.nameOk);
    EXPECT_EQ(SysInfo::OemProductVersion(c.file, version), c.versionOk);
    if (c.nameOk) {
      EXPECT_EQ(name, c.name);
    }
    if (c.versionOk) {
      EXPECT_EQ(version, c.version);
    }
  }
  // Through the file.
  char t[] = "/tmp/tl-oem-XXXXXX";
  // mkdtemp writes the final name into t, so t has to be a writable array.
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::filesystem::path file = std::filesystem::path(t) / "oeminfo.ini";
  // The temporary stream closes at the end of the statement, so the text is on disk before SysInfo
  // reads it.
  std::ofstream(file) << "[General]\nManufacturer=Kelma\nProduct=Player.2.0\n";
  SysInfo::SetOemInfoPath(file);
  SysInfo info;
  std::string text;
  int length = 0;
  ASSERT_TRUE(info.GetProductName(&text, &length));
  EXPECT_EQ(text, "Player.2.0");
  // The length counts a terminating NUL: ten characters and one.
  EXPECT_EQ(length, 11);
  ASSERT_TRUE(info.GetProductVersion(&text, &length));
  EXPECT_EQ(text, "2.0");
  EXPECT_EQ(length, 4);
  SysInfo::SetOemInfoPath(std::filesystem::path(t) / "missing.ini");
  EXPECT_FALSE(info.GetProductName(&text, &length));
  SysInfo::SetOemInfoPath({});
  std::filesystem::remove_all(t);
}

// A code that is not in the table gives an empty text, also one right beside a known code, such as
// 8665 after 8664.
TEST(SysInfoTest, ProcessorTypeTable) {
  struct Case {
    int type;
    const char* text;
  } cases[] = {
      {103, "SHx SH3"},    {104, "SHx SH4"},       {386, "Intel 386"},     {486, "Intel 486"},
      {586, "Intel Pentium"}, {601, "PPC 601"},    {603, "PPC 603"},       {604, "PPC 604"},
      {620, "PPC 620"},    {821, "Motorola 821"},  {2200, "Intel x64"},    {2336, "ARM920"},
      {2577, "StrongARM"}, {4000, "Mips R4000"},   {8664, "AMD x86(x64)"}, {10003, "Hitachi SH3"},
      {10004, "Hitachi SH3E"}, {10005, "Hitachi SH4"}, {21064, "Alpha 21064"}, {70001, "ARM 7TDMI"},
      {1824, "ARM720"},    {2080, "ARM820"},       {0, ""},                {8665, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SysInfo::ProcessorTypeText(c.type), c.text) << c.type;
  EXPECT_EQ(SysInfo::ProcessorTypeOfMachine("x86_64"), 8664);
  EXPECT_EQ(SysInfo::ProcessorTypeOfMachine("i686"), 586);
  EXPECT_EQ(SysInfo::ProcessorTypeOfMachine("aarch64"), 0);

  SysInfo info;
  int count = 0, length = 0;
  std::string type;
  // False is accepted here, and then nothing more is checked.
  if (info.GetProcessorInfo(count, &type, &length)) {
    EXPECT_GE(count, 1);
    EXPECT_EQ(static_cast<size_t>(length), type.size() + 1);
  }
}

TEST(SysInfoTest, LocalTimeAndDisplay) {
  SysInfo info;
  std::string text;
  int length = 0;
  ASSERT_TRUE(info.GetCurrentLocalTime(&text, &length));
  // Month and day have no leading zero, as in 2027/3/5. regex_match must cover the whole text, so
  // seconds at the end would fail.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}/[1-9]\d?/[1-9]\d? \d{1,2}:\d{1,2})"))) << text;
  EXPECT_EQ(static_cast<size_t>(length), text.size() + 1);

  // Without a display: the configured size, no depth, false.
  const char* display = std::getenv("DISPLAY");
  // Copied because the pointer from getenv need not stay valid once the variable is removed.
  std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  SysInfo::SetConfiguredDisplaySize(3840, 2160);
  // Starting at -1 shows that all three values are written although the call returns false.
  int w = -1, h = -1, bpp = -1;
  EXPECT_FALSE(info.GetDisplayInformation(w, h, bpp));
  EXPECT_EQ(w, 3840);
  EXPECT_EQ(h, 2160);
  EXPECT_EQ(bpp, 0);
  SysInfo::SetConfiguredDisplaySize(1920, 1080);
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}
