/*
 * Exercises the text lookups of the one shared CResourceMgr, first on a fixture language file and
 * then on broken files written to the temp directory. Because the manager is a singleton, each
 * test opens what it needs and closes it afterwards. The results are borrowed pointers, so the
 * tests also pin down how long these stay valid and that threads do not spoil one another's texts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <wireparse/CResourceMgr.h>

#include "XmlTestUtil.h"

namespace {

class LanguageFile : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no lookup runs against a file that did
  // not open.
  void SetUp() override { ASSERT_EQ(CResourceMgr::GetInstance().Open(FixturePath("language_en.xml")), 1); }
  void TearDown() override { CResourceMgr::GetInstance().Close(); }
  CResourceMgr& rm = CResourceMgr::GetInstance();
};

// A name that is not found yields the text "NULL", not a null pointer, so callers can use the
// result as a string without testing it.
TEST_F(LanguageFile, LookupsByNameWithoutCase) {
  EXPECT_STREQ(rm.GetString("language"), "English");
  EXPECT_EQ(rm.GetLanguage(), "English");
  EXPECT_STREQ(rm.GetMenuStringW("Menu", "File"), "Open");
  EXPECT_STREQ(rm.GetMenuStringW("menu", "edit"), "NULL");
  EXPECT_STREQ(rm.GetMenuStringW("Nowhere", "File"), "NULL");
  EXPECT_STREQ(rm.GetString("Save"), "Save all files");
  EXPECT_STREQ(rm.GetString("Note"), "Noted");
  EXPECT_STREQ(rm.GetString("a"), "dash");
  EXPECT_STREQ(rm.GetString("Help"), "About");
  EXPECT_STREQ(rm.GetString("Inner"), "deep text");
  EXPECT_STREQ(rm.GetString("After"), "still read");  // the closing Unclosed closed Inner too
  EXPECT_STREQ(rm.GetString(std::string(2000, 'k')), "NULL");
}

TEST_F(LanguageFile, ResultsLiveFor256Calls) {
  const char* first = rm.GetString("Language");
  std::string kept = first;
  // The first lookup and these 255 make 256 results, all still valid; the next one reuses the
  // first buffer, which is why first then reads "Open".
  for (int i = 0; i < 255; ++i) rm.GetString("File");
  EXPECT_EQ(std::string(first), kept);  // still the first result
  const char* again = rm.GetString("File");  // the 257th takes the first buffer
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first, "Open");
}

TEST_F(LanguageFile, ConcurrentCallersGetWholeTexts) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      // Eight threads with 2000 rounds make 16000 lookups, so result buffers are reused many times
      // while the test runs.
      for (int i = 0; i < 2000; ++i) {
        std::string s = rm.GetMenuStringW("Menu", "File");  // copied at once, well within 256 calls
        if (s != "Open") ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST(LanguageFileHostile, BrokenAndMissingFilesNeverReadPastTheirText) {
  auto& rm = CResourceMgr::GetInstance();
  EXPECT_EQ(rm.Open(""), 0);
  EXPECT_EQ(rm.Open("/nonexistent/language.xml"), 0);
  // One name per process: the sanitizer builds may run this test at the same time.
  const std::string path = ::testing::TempDir() + "/hostile_language_" + std::to_string(::getpid()) + ".xml";
  // The destructor deletes the file even when an ASSERT below leaves the test early. It holds a
  // reference, so path has to be declared before it.
  struct Remove {
    const std::string& path;
    ~Remove() { std::remove(path.c_str()); }
  } remove{path};
  const std::string cases[] = {"<Language>English", "<Language>English</Language><", "<!-- open", "<?xml ",
                               "</Language>", "<>", "<Language attr='x>text", std::string(300, '<') + "a>",
                               std::string(1000, 'x'), "<a><b><c>" + std::string(1500, 'y')};
  for (const auto& text : cases) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Open reads it.
    std::ofstream(path, std::ios::binary) << text;
    EXPECT_EQ(rm.Open(path), 1) << text.substr(0, 40);
    // The results are not compared: what matters is that lookups on a broken file return at all,
    // above all under a sanitizer.
    rm.GetString("Language");
    rm.GetMenuStringW("a", "c");
  }
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<d>";
  std::ofstream(path, std::ios::binary) << deep << "x";
  EXPECT_EQ(rm.Open(path), 1);
  EXPECT_STREQ(rm.GetString("nothing"), "NULL");
  std::string longText = "<T>" + std::string(3000, 'w') + "</T>";
  std::ofstream(path, std::ios::binary) << longText;
  ASSERT_EQ(rm.Open(path), 1);
  // A text of 3000 characters comes back cut to 1023.
  EXPECT_EQ(std::string(rm.GetString("T")).size(), 1023u);
  rm.Close();
}

}  // namespace
