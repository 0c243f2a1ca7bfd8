/*
 * Checks which files CPlugInLoader loads, which it refuses and why, and how a model name selects
 * among the loaded drivers. Each test fills its own PlugInFolder before it calls LoadPlugIns, then
 * compares the number of drivers kept. Refusals are confirmed by the reason in the captured log,
 * and by a sentinel file that a test plug-in creates as soon as its code runs. Selected drivers
 * are told apart by the port they report.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <routerhub/CPlugInLoader.h>
#include <routerhub/tests/PlugInFolder.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace {

// The port serves as the driver's identity in these tests; -1 means there is no driver and can't
// be confused with the fake's 0.
int PortOf(IConnectMatrix* driver) {
  int port = -1;
  if (driver != nullptr) driver->GetPort(port);
  return port;
}

TEST(PlugInLoaderTest, LoadsExactlyTheGoodDriversAndRunsNothingElse) {
  PlugInFolder folder;
  folder.AddReal("matrixdrive1.so", "matrixdrive1.so");
  folder.AddReal("matrixdrive2.so", "matrixdrive2.so");
  folder.AddFake("fake_nomarker.so", "a_nomarker.so");
  folder.AddFake("fake_wrongexport.so", "b_wrongexport.so");
  folder.AddFake("fake_debug.so", "c_debug.so");
  folder.AddFake("fake_version.so", "d_version.so");
  folder.AddFake("fake_app", "e_program");
  // This plug-in is acceptable apart from its mode, so loading it by mistake would leave the
  // sentinel. Chmod has to follow AddFake, which sets 0755 itself.
  folder.AddFake("fake_sentinel.so", "f_worldwritable.so");
  folder.Chmod("f_worldwritable.so", 0777);
  folder.AddText("readme.txt", "not a library\n");
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // ELF is one. The magic is right, but the file is shorter than the 64-byte header.
  folder.AddText("g_fake.so", "\x7f" "ELF but nothing more");
  ::mkfifo((folder.Plugins() / "h_fifo").c_str(), 0644);

  DebugCapture log;
  CPlugInLoader loader;
  EXPECT_EQ(loader.LoadPlugIns(), 2);
  EXPECT_FALSE(folder.CodeRan()) << "code of a refused plug-in ran";

  for (const char* why : {"a_nomarker.so: no plug-in marker", "b_wrongexport.so: no export CreateConnect",
                          "c_debug.so: a debug build", "d_version.so: built against another driver interface",
                          "e_program: not a driver library", "f_worldwritable.so: writable by others",
                          "readme.txt: not an ELF file", "h_fifo: not a regular file"})
    EXPECT_TRUE(log.Contains(why)) << why;

  MatrixModelList models;
  EXPECT_EQ(loader.GetMatSwitcherModel(&models), 1);
  // Four models from each of the two real drivers, so the second driver's begin at place 4.
  ASSERT_EQ(models.size(), 8u);
  EXPECT_EQ(models[0].modelName, "EXTRON DXP HDMI 8X8");
  EXPECT_EQ(models[4].modelName, "AMX OPTIMA HDMI 8X8");
}

TEST(PlugInLoaderTest, TheSentinelPlugInRunsWhenNothingIsWrongWithIt) {
  // The control of the test above: the same file, not world-writable, is loaded and runs.
  PlugInFolder folder;
  folder.AddFake("fake_sentinel.so", "fake.so");
  CPlugInLoader loader;
  EXPECT_EQ(loader.LoadPlugIns(), 1);
  EXPECT_TRUE(folder.CodeRan());
}

TEST(PlugInLoaderTest, RefusesAFolderOthersCanWriteAndANullDriver) {
  PlugInFolder folder;
  folder.AddReal("matrixdrive1.so", "matrixdrive1.so");
  folder.AddFake("fake_null.so", "null.so");
  ::chmod(folder.Plugins().c_str(), 0777);
  {
    CPlugInLoader loader;
    EXPECT_EQ(loader.LoadPlugIns(), 0);
  }
  // fake_null logs a line when its export is called, so an empty log shows that the loader called
  // nothing in the writable folder.
  EXPECT_EQ(folder.DriverLogText(), "");
  ::chmod(folder.Plugins().c_str(), 0755);
  CPlugInLoader loader;
  // The log below proves that null.so was loaded and asked for a driver, yet only matrixdrive1.so
  // is counted.
  EXPECT_EQ(loader.LoadPlugIns(), 1);  // the null driver is dropped again
  EXPECT_EQ(folder.DriverLogText(), "created null\n");
}

TEST(PlugInLoaderTest, RefusesFilesOfAnotherUser) {
  // An ordinary user can't give a file away, so chown would fail and the test could not set up its
  // case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  PlugInFolder folder;
  folder.AddFake("fake_sentinel.so", "other.so");
  // The mode stays 0755, so the writer checks have nothing to object to and the owner alone
  // decides.
  ASSERT_EQ(::chown((folder.Plugins() / "other.so").c_str(), 65534, 65534), 0);
  CPlugInLoader loader;
  EXPECT_EQ(loader.LoadPlugIns(), 0);
  EXPECT_FALSE(folder.CodeRan());
}

TEST(PlugInLoaderTest, NoFolderNoDrivers) {
  PlugInFolder folder;
  fs::remove_all(folder.Plugins());
  CPlugInLoader loader;
  EXPECT_EQ(loader.LoadPlugIns(), 0);
  // With nothing loaded, selecting fails with 0 and leaves no driver, rather than needing a check
  // by the caller first.
  EXPECT_EQ(loader.SetMatSwitcherType("EXTRON DXP HDMI 8X8"), 0);
  EXPECT_EQ(loader.ReturnCtrl(), nullptr);
}

TEST(PlugInLoaderTest, ModelSelectionRules) {
  PlugInFolder folder;
  folder.AddReal("matrixdrive1.so", "matrixdrive1.so");
  folder.AddReal("matrixdrive2.so", "matrixdrive2.so");
  folder.AddFake("fake_dup.so", "zz_dup.so");  // lists "EXTRON DXP HDMI 8X8" too, loads last
  CPlugInLoader loader;
  ASSERT_EQ(loader.LoadPlugIns(), 3);
  // In order: each row runs on the selection the rows above left.
  const struct {
    const char* model;
    int result;
    int selectedPort;  // 23 Extron, 52001 AMX, 0 the fake, -1 none
  } rows[] = {
      {"", 0, -1},
      {"EXTRON DXP DVI 8X8", 1, 23},
      {"NO SUCH MODEL", 0, 23},  // the earlier driver stays
      {"AMX OPTIMA DVI 4X4", 1, 52001},
      {"amx optima dvi 4x4", 0, 52001},  // case matters
      {"AMX OPTIMA DVI 4X", 0, 52001},   // the whole name
      {"EXTRON DXP HDMI 8X8", 1, 0},     // listed twice: the later one wins
      {"FAKE SWITCHER 2X2", 1, 0},
      {"EXTRON DXP HDMI 4X4", 1, 23},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(loader.SetMatSwitcherType(r.model), r.result) << r.model;
    EXPECT_EQ(PortOf(loader.ReturnCtrl()), r.selectedPort) << r.model;
  }
}

// Gives path the group asked for: one that is not root's, or root's own (gid 0). False
// when this user can't.
bool SetGroup(const fs::path& path, bool rootGroup) {
  // For a group that is not root's, takes the user's own, since an ordinary user may hand a file
  // only to a group they belong to; if their own is 0, 65534 is used. The uid of -1 in chown
  // leaves the owner unchanged.
  gid_t gid = rootGroup ? 0 : (::getegid() != 0 ? ::getegid() : 65534);
  return ::chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0;
}

TEST(PlugInLoaderTest, RefusesFilesAndFoldersTheirGroupCanWriteUnlessItIsRoots) {
  // The 0755 rows are the controls: the same foreign group without write permission is accepted,
  // so what gets refused is the write bit together with the group.
  const struct {
    bool folder;  // the row sets the folder, else the file
    mode_t mode;
    bool rootGroup;
    int loaded;
    const char* why;
  } rows[] = {
      {false, 0775, false, 0, "fake.so: writable by its group"},
      {false, 0775, true, 1, nullptr},
      {false, 0755, false, 1, nullptr},
      {true, 0775, false, 0, "is writable by its group; nothing loaded"},
      {true, 0775, true, 1, nullptr},
      {true, 0755, false, 1, nullptr},
  };
  for (const auto& r : rows) {
    // to_string prints the mode in decimal, so a failing row shows 0775 as 509 and 0755 as 493.
    SCOPED_TRACE(std::string(r.folder ? "folder " : "file ") + std::to_string(r.mode) +
                 (r.rootGroup ? " root's group" : " another group"));
    // Made anew for each row, so neither a sentinel nor a changed mode carries over from the row
    // before.
    PlugInFolder folder;
    folder.AddFake("fake_sentinel.so", "fake.so");
    fs::path target = r.folder ? folder.Plugins() : folder.Plugins() / "fake.so";
    if (!SetGroup(target, r.rootGroup)) {
      std::printf("skip a row: this user can't give a file that group\n");
      continue;
    }
    ASSERT_EQ(::chmod(target.c_str(), r.mode), 0);
    DebugCapture log;
    CPlugInLoader loader;
    EXPECT_EQ(loader.LoadPlugIns(), r.loaded);
    // The plug-in leaves its mark while loading, so the sentinel has to exist exactly in the rows
    // that load it.
    EXPECT_EQ(folder.CodeRan(), r.loaded == 1);
    if (r.why != nullptr) {
      EXPECT_TRUE(log.Contains(r.why)) << r.why;
    }
  }
}

}  // namespace
