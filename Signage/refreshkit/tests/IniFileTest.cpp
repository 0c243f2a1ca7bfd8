/*
 * Feeds raw ini bytes to IniValueFromBytes and checks which LogPath value of [Admin] comes back,
 * or the default.
 */
#include "IniFile.h"

#include <gtest/gtest.h>

#include <platform/Text.h>

using refreshkit::IniValueFromBytes;

namespace {

std::string Utf16(const std::string& s) {
  auto b = plat::Utf8ToUtf16Le(s);
  return std::string("\xFF\xFE", 2) + std::string(b.begin(), b.end());
}

// Section and key match in any case, the first key in the right section wins, and a header without
// "]" opens no section.
TEST(IniFileTest, Table) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"[Admin]\r\nLogPath=Logs\\Update\r\n", "Logs\\Update"},
      {"[admin]\nlogpath = spaced \n", "spaced"},
      {"[Other]\nLogPath=no\n[Admin]\nX=1\nLogPath=yes\nLogPath=second\n", "yes"},
      {"[Admin]\n;LogPath=comment\n", "def"},
      {"LogPath=outside\n[Admin]\n", "def"},
      {"[Admin\nLogPath=broken\n", "def"},
      {"\xEF\xBB\xBF[Admin]\nLogPath=\"quoted\"\n", "quoted"},
      {Utf16("[Admin]\r\nLogPath=기록\r\n"), "기록"},
      {"", "def"},
      {"[Admin]\nLogPath=" + std::string(300, 'x') + "\n", nullptr},
  };
  for (const auto& c : cases) {
    std::string got = IniValueFromBytes(c.text, "Admin", "LogPath", "def");
    // A null want marks the long row: of 300 characters the first 255 come back.
    if (c.want)
      EXPECT_EQ(got, c.want) << c.text;
    else
      EXPECT_EQ(got, std::string(255, 'x'));
  }
}

}  // namespace
