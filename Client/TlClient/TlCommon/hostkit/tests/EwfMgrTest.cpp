#include <hostkit/EwfMgr.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// This PC has no write filter: every forwarder answers its fallback.
TEST(EwfMgrTest, ForwardersAnswerTheirFallbacks) {
  if (std::getenv("TL_EWF_CHILD")) GTEST_SKIP() << "runs in the parent";
  ASSERT_EQ(CEwfAPIDllMgr::GetInstance(), CEwfAPIDllMgr::GetInstance());
  EXPECT_EQ(CEwfAPIDllMgr::GetInstance()->GetEwfApiModule(), nullptr);
  EXPECT_EQ(CEwfAPIDllMgr::GetInstance()->GetEwfApi("EwfMgrEnable"), nullptr);

  const char16_t name[] = u"C:";
  unsigned char data[4] = {};
  _EWF_VOLUME_NAME_ENTRY* list = nullptr;
  // Any non-null value will do as a handle, as no library is there to use it.
  void* dev = reinterpret_cast<void*>(0x10);
  EXPECT_EQ(EwfMgrGetDriveLetterFromVolumeName(name), char16_t(0xFFFF));
  // The fallback is 0, so without the library even a null list counts as not empty.
  EXPECT_EQ(EwfMgrVolumeNameListIsEmpty(list), 0);
  EwfMgrVolumeNameEntryPop(&list);
  EXPECT_EQ(list, nullptr);
  EwfMgrVolumeNameListDelete(list);
  EXPECT_EQ(EwfMgrOpenProtected(name), nullptr);
  const int intResults[] = {
      EwfMgrClose(dev),
      EwfMgrClearCommand(dev),
      EwfMgrSetPersistentData(dev, data, sizeof data),
      EwfMgrCheckpoint(dev, name),
      EwfMgrRestore(dev),
      EwfMgrDisable(dev, 1),
      EwfMgrEnable(dev),
      EwfMgrCommit(dev),
      EwfMgrCommitAndDisableLive(dev),
      EwfMgrCommitFile(dev, name),
      EwfMgrSetLevel(dev, name, 1, 0),
      EwfMgrRegisterLowSpaceNotification(dev, 1024, nullptr),
      EwfMgrActivateHORM(dev),
      EwfMgrDeactivateHORM(dev),
      EwfMgIsHORMActivated(dev),
  };
  // The index in the failure text is the position of the forwarder in the array above.
  for (size_t i = 0; i < sizeof intResults / sizeof intResults[0]; ++i) EXPECT_EQ(intResults[i], 0) << i;
  EXPECT_EQ(EwfMgrGetProtectedVolumeConfig(dev), nullptr);
  EXPECT_EQ(EwfMgrGetProtectedVolumeList(), nullptr);
  EXPECT_EQ(EwfMgrOpenOverlayStore(0), nullptr);
  EXPECT_EQ(EwfMgrGetOverlayStoreConfig(dev), nullptr);

  EXPECT_EQ(EwfMgr::GetEWFState(), EWF_DISABLED);
  for (int drive = 0; drive < 4; ++drive) EXPECT_EQ(EwfMgr::GetEWFStatus(drive), 0);
  for (int command : {1, 2, 4, 7}) EXPECT_EQ(EwfMgr::SetEWFCommand(command), 0);
}

// Reading also removes the file, so the next call sees just the commands logged since this one. A
// file that does not exist gives an empty result.
std::vector<std::string> TakeLog(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  fs::remove(path);
  return lines;
}

// Runs in a child whose install folder holds the stand-in library (the library is
// loaded once per process).
TEST(EwfMgrModuleChild, WalksTheProtectedVolumes) {
  const char* logPath = std::getenv("TL_EWF_FAKE_LOG");
  if (!std::getenv("TL_EWF_CHILD") || !logPath) GTEST_SKIP() << "started by EwfMgrTest.UsesTheFilterLibraryWhenPresent";
  ASSERT_NE(CEwfAPIDllMgr::GetInstance()->GetEwfApiModule(), nullptr);
  EXPECT_EQ(EwfMgIsHORMActivated(nullptr), 7) << "forwards to EwfMgrIsHORMActivated";
  EXPECT_EQ(CEwfAPIDllMgr::GetInstance()->GetEwfApi("EwfMgrCommitFile"), nullptr);
  EXPECT_EQ(EwfMgrCommitFile(nullptr, u"x"), 0) << "a function the library lacks answers its fallback";

  setenv("TL_EWF_FAKE_VOLUMES", "C:0,D:1", 1);
  // Drive 0 is C and 1 is D. The answer says whether the volume is listed, not whether it is
  // enabled: D counts although its state is 1, disabled.
  EXPECT_EQ(EwfMgr::GetEWFStatus(0), 1);
  EXPECT_EQ(EwfMgr::GetEWFStatus(1), 1);
  EXPECT_EQ(EwfMgr::GetEWFStatus(2), 0);
  EXPECT_EQ(EwfMgr::GetEWFState(), EWF_ENABLED);
  // Throws away what the queries above logged, so the next check sees the command alone.
  TakeLog(logPath);

  // Command 4 commits. Each volume is opened, cleared, given the command and closed before the
  // next is touched.
  EXPECT_EQ(EwfMgr::SetEWFCommand(4), 1);
  EXPECT_EQ(TakeLog(logPath), (std::vector<std::string>{"open C", "clear C", "commit C", "close C", "open D", "clear D",
                                                         "commit D", "close D"}));
  EXPECT_EQ(EwfMgr::SetEWFCommand(2), 1);
  EXPECT_EQ(TakeLog(logPath)[2], "disable+commit C");
  // An unknown command returns 0, yet the volumes are still opened, cleared and closed.
  EXPECT_EQ(EwfMgr::SetEWFCommand(7), 0);
  EXPECT_EQ(TakeLog(logPath), (std::vector<std::string>{"open C", "clear C", "close C", "open D", "clear D", "close D"}));

  setenv("TL_EWF_FAKE_VOLUMES", "D:0", 1);
  // The drive number stands for the letter, not for the position in the list: D is the only volume
  // here and still answers to 1.
  EXPECT_EQ(EwfMgr::GetEWFStatus(0), 0);
  EXPECT_EQ(EwfMgr::GetEWFStatus(1), 1);
  setenv("TL_EWF_FAKE_VOLUMES", "D:1,C:0", 1);
  EXPECT_EQ(EwfMgr::GetEWFState(), EWF_DISABLED) << "the first volume's state";
  setenv("TL_EWF_FAKE_VOLUMES", "", 1);
  EXPECT_EQ(EwfMgr::GetEWFState(), EWF_DISABLED);
  EXPECT_EQ(EwfMgr::GetEWFStatus(0), 0);
  EXPECT_EQ(EwfMgr::SetEWFCommand(1), 0);
  // Every open device was closed again.
  const auto log = TakeLog(logPath);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("open", 0) == 0; }),
            std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("close", 0) == 0; }));
}

TEST(EwfMgrTest, UsesTheFilterLibraryWhenPresent) {
  if (std::getenv("TL_EWF_CHILD")) GTEST_SKIP() << "runs in the parent";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path fake = self.parent_path() / "libhostkit_ewf_fake.so";
  ASSERT_TRUE(fs::exists(fake)) << "build the target hostkit_ewf_fake";
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("tl-ewf-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::create_symlink(fake, dir / "libewfapi.so");

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("TL_EWF_CHILD=1");
  env.push_back("TILORA_INSTALL_DIR=" + dir.string());
  env.push_back("TL_EWF_FAKE_LOG=" + (dir / "log").string());
  // envp points into the strings of env, so env must be complete before this loop and must outlive
  // the spawn.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string a0 = self.string(), a1 = "--gtest_filter=EwfMgrModuleChild.*";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Done before the exit status is judged, so a failing child leaves no folder behind.
  fs::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's output above";
}

}  // namespace
