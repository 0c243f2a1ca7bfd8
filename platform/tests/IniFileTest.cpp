/*
 * Loads one settings text in three encodings from a temp folder named after the process id, and
 * expects the same answers from each.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/IniFile.h"

namespace fs = std::filesystem;

namespace {

fs::path Write(const std::string& name, const std::string& bytes) {
  const fs::path dir = fs::temp_directory_path() / ("inifile-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
  return dir / name;
}

// Puts the little-endian byte order mark first and a zero high byte after each character, which is
// right for ASCII input only.
std::string Utf16Le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

}  // namespace

TEST(IniFile, ReadsTheSettingsFileAsTheProfileReadersDid) {
  const std::string text =
      "; comment\r\n# comment\r\n[Admin]\r\n RepositoryDir = D:\\Repo \r\nrepositorydir=second\r\n"
      "[network]\r\nSelectedAdapter=\"{0000-1}\"\r\nbroken line\r\n[Empty]\r\nKey=\r\n";
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"plain.ini", text},
                                    {"bom8.ini", "\xEF\xBB\xBF" + text},
                                    {"utf16.ini", Utf16Le(text)}}) {
    plat::IniFile f;
    ASSERT_TRUE(f.Load(Write(name, bytes))) << name;
    EXPECT_EQ(f.Get("ADMIN", "repositoryDir"), "D:\\Repo") << name;  // the first of a repeated key
    // The quotes around the stored value are not part of the answer.
    EXPECT_EQ(f.Get("Network", "SelectedAdapter", "x"), "{0000-1}") << name;
    EXPECT_EQ(f.Get("Empty", "Key"), "") << name;
    // A missing key gives no value at all, unlike "Key=" above, which gives an empty string.
    EXPECT_FALSE(f.Get("Admin", "Missing")) << name;
    EXPECT_EQ(f.Get("Nowhere", "Key", "def"), "def") << name;
  }
  plat::IniFile missing;
  // Write is called here only to make the folder and get its path; absent.ini is never created.
  EXPECT_FALSE(missing.Load(Write("x", "").parent_path() / "absent.ini"));
}
