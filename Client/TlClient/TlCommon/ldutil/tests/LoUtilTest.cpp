/*
 * Exercises the settings, play-status and update-status stores with TILORA_ROOT naming a temporary
 * folder as the data root. The store objects live as long as the process, but their values are in
 * files below that root, so removing the folder around each test brings the defaults back. One
 * test forks two writers to show that sets made at the same time keep each other's values.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <ldutil/LoUtil.h>

namespace fs = std::filesystem;

namespace {

class LoUtilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("loutil." + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(LoUtilTest, SettingsHaveTheirDefaultsUntilSet) {
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  EXPECT_EQ(cfg, LoCConfig::GetInstance(0));
  EXPECT_EQ(cfg->GetAMSMode(), -1);
  EXPECT_EQ(cfg->GetAMSShow(), 0);
  EXPECT_FALSE(cfg->IsMakeDump());
  std::string pop, repo;
  ASSERT_TRUE(cfg->GetPopPath(pop));
  EXPECT_EQ(pop, (root_ / "POP").string());
  ASSERT_TRUE(cfg->GetRepositoryDir(repo));
  // The default D:\Repository lands below the data root, with the drive letter as a lower-case
  // folder.
  EXPECT_EQ(repo, (root_ / "d" / "Repository").string());
  EXPECT_EQ(LoPlayStatusData::GetInstance()->GetMessageId(), "");
}

// Values set by one program are read by another; sets of two programs at once keep both.
TEST_F(LoUtilTest, ProgramsShareTheStoreAndLoseNoValue) {
  LoCConfig* cfg = LoCConfig::GetInstance(0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child replaces the whole file while setting a different name, so a set based on an
      // outdated read would drop the other child's value.
      for (int i = 0; i < 50; ++i) {
        if (k == 0) cfg->SetAMSMode(i % 3 + 1);
        else cfg->SetTLCount(static_cast<unsigned long>(i));
      }
      if (k == 0) cfg->SetAMSAttTime(3000);
      else cfg->SetTLType("wall\nforged=1");
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // The last round has i = 49, and 49 % 3 + 1 is 2.
  EXPECT_EQ(cfg->GetAMSMode(), 49 % 3 + 1);
  EXPECT_EQ(cfg->Store().Get("AMSAttTime").value_or(""), "3000");
  EXPECT_EQ(cfg->Store().Get("TLCount").value_or(""), "49");
  // A line break in a value cannot make a value of its own.
  EXPECT_EQ(cfg->Store().Get("TLType").value_or(""), "wall forged=1");
  EXPECT_FALSE(cfg->Store().Get("forged").has_value());
  cfg->Store().Set("PopPath", "E:\\POP");
  std::string pop;
  cfg->GetPopPath(pop);
  EXPECT_EQ(pop, (root_ / "e" / "POP").string());
}

TEST_F(LoUtilTest, UpdateResponseKeepsToItsBuffer) {
  LoUpdateStatusData* st = LoUpdateStatusData::GetInstance();
  std::string longText(3000, 'x');
  // 3000 / 1024 + 1 = 3 blocks, so 3072 characters hold the text and its terminator.
  st->SetGetBuffer(static_cast<int>(longText.size() / 1024 + 1));
  st->SetTLResponse(longText);
  EXPECT_EQ(st->Store().Get("TLResponse").value_or(""), longText);
  // One block of 1024 characters, less the terminator, keeps 1023.
  st->SetGetBuffer(1);
  st->SetTLResponse(longText);
  EXPECT_EQ(st->Store().Get("TLResponse").value_or("").size(), 1023u);
  EXPECT_TRUE(LoCreateDirectory(root_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
}

}  // namespace
