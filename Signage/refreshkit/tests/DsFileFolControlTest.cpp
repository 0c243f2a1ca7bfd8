/*
 * Runs the copy, delete and folder operations on real files below /tmp and checks the resulting
 * trees, return values, error codes and log text. A fixture test lays out its trees with
 * WriteFile, takes a control from Ops() and reads the outcome back from disk. The controls made in
 * one test append to the same log string, so a search in it also sees the lines of earlier ones.
 * The fault hook is set through a free function, not on a control, so TearDown has to clear it or
 * it would reach into the next test.
 */
#include "DsFileFolControl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "RefreshFixture.h"

namespace fs = std::filesystem;
using namespace refreshkit;
using rktest::ReadFile;
using rktest::WriteFile;

namespace {

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rkfilesXXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array; dir keeps its
    // own copy of the text, as tmpl ends with this method.
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    SetFileFaultHook({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  DsFileFolControl Ops() {
    // The logger holds this, so a control must not outlive the fixture.
    return DsFileFolControl([this](const std::string& l) { log += l + "\n"; });
  }
  fs::path dir;
  std::string log;
};

// The number is counted up as a number, not as a digit: (9) becomes (10). A name that begins with
// the prefix but goes on with a stray "(" gets a whole new prefix, and a "(1)" elsewhere in the
// name is not counted.
TEST(CopyNameTest, NamesFollowTheCopySeries) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a.txt", "사본_a.txt"},
      {"사본_a.txt", "사본(1)_a.txt"},
      {"사본(1)_a.txt", "사본(2)_a.txt"},
      {"사본(9)_a.b.txt", "사본(10)_a.b.txt"},
      {"사본_(x.txt", "사본_사본_(x.txt"},
      {"noext", "사본_noext"},
      {"a(1).txt", "사본_a(1).txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(DsFileFolControl::NextCopyName(c.in), c.out) << c.in;
}

TEST_F(FileOpsTest, CopiesWithoutOverwriteTakeTheNextFreeName) {
  WriteFile(dir / "src/a.txt", "new");
  WriteFile(dir / "dst/a.txt", "old");
  // Round one finds a.txt taken, round two 사본_a.txt as well, round three also 사본(1)_a.txt. A new
  // control each time means the number can only come from what the folder holds.
  for (int i = 0; i < 3; ++i) {
    auto ops = Ops();
    ops.SetOverwrite(false);
    ASSERT_TRUE(ops.CopyPath(dir / "src/a.txt", dir / "dst")) << log;
  }
  EXPECT_EQ(ReadFile(dir / "dst/a.txt"), "old");
  for (const char* n : {"사본_a.txt", "사본(1)_a.txt", "사본(2)_a.txt"}) EXPECT_EQ(ReadFile(dir / "dst" / n), "new") << n;
}

TEST_F(FileOpsTest, DeleteCases) {
  // A folder that holds a read-only file goes without a question.
  WriteFile(dir / "t/sub/ro.txt", "x", 0444);
  WriteFile(dir / "t/f.txt", "y");
  EXPECT_TRUE(Ops().DeletePath(dir / "t"));
  EXPECT_FALSE(fs::exists(dir / "t"));
  // A path that does not exist: false, with the system's "not found" text.
  auto ops = Ops();
  EXPECT_FALSE(ops.DeletePath(dir / "missing"));
  EXPECT_EQ(ops.GetLastErrorCode(), 2u);
  EXPECT_NE(log.find("Delete Fail - Path : " + (dir / "missing").string() + ", Code : 2, String : No such file"),
            std::string::npos)
      << log;
  // A symbolic link is removed, never what it points at.
  WriteFile(dir / "keep/k.txt", "k");
  fs::create_directories(dir / "t2");
  fs::create_directory_symlink(dir / "keep", dir / "t2/link");
  // keep/ lies outside t2, so k.txt would vanish only if the delete followed the link.
  EXPECT_TRUE(Ops().DeletePath(dir / "t2"));
  EXPECT_EQ(ReadFile(dir / "keep/k.txt"), "k");
}

TEST_F(FileOpsTest, PathKinds) {
  WriteFile(dir / "f", "x");
  EXPECT_EQ(DsFileFolControl::GetPathKind(dir / "f"), kPathFile);
  EXPECT_EQ(DsFileFolControl::GetPathKind(dir), kPathFolder);
  EXPECT_EQ(DsFileFolControl::GetPathKind(dir / "none"), kPathAbsent);
  // A path below a regular file fails with ENOTDIR rather than ENOENT; both must count as absent.
  EXPECT_EQ(DsFileFolControl::GetPathKind(dir / "f/below"), kPathAbsent);
  EXPECT_TRUE(Ops().MakeFolderPath(dir / "m/n/o"));
  EXPECT_EQ(DsFileFolControl::GetPathKind(dir / "m/n/o"), kPathFolder);
  EXPECT_FALSE(Ops().MakeFolderPath(dir / "f/below"));
  EXPECT_NE(log.find("Fail to mkdir. "), std::string::npos);
}

TEST_F(FileOpsTest, BackupHoldsExactlyTheReplacedFilesInTheirFolders) {
  WriteFile(dir / "new/a.txt", "A2");
  WriteFile(dir / "new/sub/b.txt", "B2", 0755);
  WriteFile(dir / "new/sub/deep/c.txt", "C2", 0444);
  WriteFile(dir / "new/added.txt", "N");
  WriteFile(dir / "inst/a.txt", "A1");
  WriteFile(dir / "inst/sub/b.txt", "B1");
  WriteFile(dir / "inst/sub/deep/c.txt", "C1");
  WriteFile(dir / "inst/other.txt", "O");
  fs::create_directories(dir / "bak");
  std::vector<std::string> created;
  auto ops = Ops();
  ops.SetCreatedHook([&](const fs::path& p, bool) {
    created.push_back(p.lexically_relative(dir).string());
    return true;
  });
  ASSERT_TRUE(ops.CopyPath(dir / "new", dir / "inst", dir / "bak")) << log;
  // The four files of new/ count; the three moves into the backup do not.
  EXPECT_EQ(ops.GetFilesCopied(), 4);
  std::map<std::string, std::string> backup;
  for (auto& e : fs::recursive_directory_iterator(dir / "bak"))
    if (e.is_regular_file()) backup[e.path().lexically_relative(dir / "bak").string()] = ReadFile(e.path());
  // Comparing the whole map also proves that added.txt, which replaced nothing, and the untouched
  // other.txt stay out of the backup.
  EXPECT_EQ(backup, (std::map<std::string, std::string>{{"a.txt", "A1"}, {"sub/b.txt", "B1"}, {"sub/deep/c.txt", "C1"}}));
  EXPECT_EQ(ReadFile(dir / "inst/sub/deep/c.txt"), "C2");
  EXPECT_EQ(ReadFile(dir / "inst/other.txt"), "O");
  // The hook reports only the file that had no predecessor, not the three replaced ones.
  EXPECT_EQ(created, std::vector<std::string>{"inst/added.txt"});
  struct stat st {};
  ::stat((dir / "inst/sub/deep/c.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);  // read-only stays read-only
  ::stat((dir / "inst/sub/b.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(FileOpsTest, CopyIntoItsOwnSubfolderDoesNotDescendIntoIt) {
  WriteFile(dir / "s/a.txt", "a");
  WriteFile(dir / "s/in/b.txt", "b");
  // The target lies inside the source; walking into it would copy "in" into itself as s/in/in.
  ASSERT_TRUE(Ops().CopyPath(dir / "s", dir / "s/in")) << log;
  EXPECT_EQ(ReadFile(dir / "s/in/a.txt"), "a");
  EXPECT_FALSE(fs::exists(dir / "s/in/in"));
  // The folder that already holds the file: nothing happens.
  EXPECT_TRUE(Ops().CopyPath(dir / "s/a.txt", dir / "s"));
}

TEST_F(FileOpsTest, FailuresAreFailures) {
  // A backup move that fails (here: a folder in the way) keeps the file unsaved: the copy fails.
  WriteFile(dir / "new/a.txt", "A2");
  WriteFile(dir / "inst/a.txt", "A1");
  // This makes bak/a.txt a folder with content, so the file a.txt can't be moved to that name.
  WriteFile(dir / "bak/a.txt/blocker", "x");
  auto ops = Ops();
  EXPECT_FALSE(ops.CopyPath(dir / "new", dir / "inst", dir / "bak"));
  // The old content is still in place because a file is overwritten only after its backup
  // succeeded.
  EXPECT_EQ(ReadFile(dir / "inst/a.txt"), "A1");
  EXPECT_NE(log.find("Move Backup File Error : "), std::string::npos) << log;
  EXPECT_NE(log.find("Copy Fail - Source : "), std::string::npos) << log;
  // A missing source and a folder copied onto a file are failures too.
  EXPECT_FALSE(Ops().CopyPath(dir / "none", dir / "inst"));
  EXPECT_NE(log.find("Copy Src Path : "), std::string::npos);
  EXPECT_FALSE(Ops().CopyPath(dir / "new", dir / "inst/a.txt"));
  // A stop asked between files ends the copy as failed.
  std::atomic<bool> stop{true};
  auto stopped = Ops();
  // The control gets a pointer to the flag, so the flag must live as long as the copy runs.
  stopped.SetCancelFlag(&stop);
  EXPECT_FALSE(stopped.CopyPath(dir / "new", dir / "inst2"));
  EXPECT_EQ(stopped.GetLastErrorCode(), 995u);
}

TEST_F(FileOpsTest, AnInjectedWriteFailureLeavesTheReplacedFileInTheBackup) {
  WriteFile(dir / "new/a.txt", std::string(10000, 'n'));
  WriteFile(dir / "inst/a.txt", "A1");
  fs::create_directories(dir / "bak");
  // A nonzero result makes the operation fail with that error number, 0 lets it go on. Only "copy"
  // fails here, so the backup move before it still succeeds.
  SetFileFaultHook([](std::string_view op, const fs::path&) { return op == "copy" ? EIO : 0; });
  auto ops = Ops();
  EXPECT_FALSE(ops.CopyPath(dir / "new", dir / "inst", dir / "bak"));
  EXPECT_EQ(ReadFile(dir / "bak/a.txt"), "A1");
  EXPECT_NE(log.find("Copy Error File Path Src : "), std::string::npos);
}

}  // namespace
