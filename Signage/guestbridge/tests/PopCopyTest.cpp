// The proof-of-play copy on real folders: only regular csv files come over, links and other
// entries stay behind, and a link waiting in the destination is replaced, not written through.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "PopCopy.h"
#include "platform/DebugOut.h"

namespace fs = std::filesystem;

namespace bridge {
namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(PopCopyTest, OnlyRegularCsvFilesLandInTheDestination) {
  plat::SetDebugEnabled(false);
  char tmpl[] = "/tmp/popcopyXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl, src = root / "peer", dest = root / "pop", outside = root / "secret.txt";
  fs::create_directories(src);
  fs::create_directories(dest);
  Write(outside, "keep");
  Write(src / "a.csv", "1,2,3\r\n");
  Write(src / "B.CSV", std::string(200000, 'x'));  // more than one read's worth
  Write(src / "note.txt", "no");
  Write(src / "csv", "no extension");
  fs::create_directory(src / "dir.csv");
  fs::create_symlink(outside, src / "link.csv");
  ASSERT_EQ(::mkfifo((src / "pipe.csv").c_str(), 0600), 0);  // would block a plain open
  Write(src / "win\\name.csv", "cut at the backslash");
  fs::create_symlink(outside, dest / "a.csv");  // planted where a copy goes

  EXPECT_EQ(CopyPopFiles(src.string(), dest), 3);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"a.csv", "B.CSV", "name.csv"}));
  EXPECT_FALSE(fs::is_symlink(dest / "a.csv"));
  EXPECT_EQ(ReadAll(dest / "a.csv"), "1,2,3\r\n");
  EXPECT_EQ(ReadAll(dest / "B.CSV").size(), 200000u);
  EXPECT_EQ(ReadAll(dest / "name.csv"), "cut at the backslash");
  EXPECT_EQ(ReadAll(outside), "keep");

  // Copying again replaces; a missing or empty folder copies nothing.
  Write(src / "a.csv", "new");
  EXPECT_EQ(CopyPopFiles(src.string(), dest), 3);
  EXPECT_EQ(ReadAll(dest / "a.csv"), "new");
  EXPECT_EQ(CopyPopFiles((root / "none").string(), dest), 0);
  EXPECT_EQ(CopyPopFiles("", dest), 0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace bridge
