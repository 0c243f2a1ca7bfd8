/*
 * Runs the real update and recovery workers on a small client folder under /tmp and judges them by
 * the messages they send, the files they leave and the log they write. The fixture builds an old
 * installation, MakePackage puts a signed zip into it, and Run starts a worker and joins it before
 * its messages are looked at. Reboot, waits and the process search are replaced through env, so a
 * run neither restarts the machine nor sleeps. Failures come from SetFileFaultHook, which stays
 * set until it is cleared; a hook that captures a test's locals must be cleared before they go.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <hostkit/ProcessInfo.h>
#include <platform/Spawn.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include "DsFileFolControl.h"
#include "RecoveryProcess.h"
#include "RefreshFixture.h"
#include "UpdateProcess.h"

namespace fs = std::filesystem;
using namespace refreshkit;
using rktest::ReadFile;
using rktest::WriteFile;
using rktest::ZipItem;

namespace {

using Msgs = std::vector<std::pair<uint32_t, uint64_t>>;

// The replaced env functions write to reboots and waits during a run, so tests read these after
// the worker has been joined. A change to env has to come before Run, which hands it to the
// worker.
class UpdateRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's name over the X's, so this has to be an array of its own and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/rkrunXXXXXX";
    dir = ::mkdtemp(tmpl);
    setenv("TILORA_ROOT", (dir / "root").c_str(), 1);
    setenv("TILORA_INSTALL_DIR", (dir / "install").c_str(), 1);
    // The pid keeps the window names of this process apart from those of other test runs on the
    // same machine.
    setenv("TILORA_BUS_PREFIX", ("rk" + std::to_string(::getpid())).c_str(), 1);
    client = dir / "client";
    // a.txt and sub/b.txt are replaced by the package, while keep.txt is not in it and has to
    // survive untouched. The mode 0755 on b.txt lets the comparisons notice a rollback that brings
    // back the text but not the mode.
    WriteFile(client / "a.txt", "old a");
    WriteFile(client / "sub/b.txt", "old b", 0755);
    WriteFile(client / "keep.txt", "kept");
    WriteFile(client / "UltraVNC/vnc.ini", "vnc");
    fs::create_directories(dir / "install");
    fs::create_directories(dir / "desk");
    fs::create_directories(dir / "start");
    signer.WritePublic(dir / "install/key.pub");
    env.tempParent = dir / "root/c";
    env.backupRoot = dir / "root/c/Lumetra_Backup";
    env.desktopDir = dir / "desk";
    env.startupDir = dir / "start";
    env.programDir = dir / "install";
    env.publicKey = dir / "install/key.pub";
    env.reboot = [this] {
      ++reboots;
      return 0u;
    };
    // Finds nothing by default, so no process of the machine that happens to bear one of the
    // searched names is killed.
    env.findProcesses = [](const std::string&) { return std::vector<pid_t>{}; };
    // Returns at once and notes the length, so the tests run fast and can still check how long a
    // run meant to pause.
    env.wait = [this](int ms) { waits.push_back(ms); };
  }
  void TearDown() override {
    // A test that ended early may leave a hook whose captured locals are gone; it must not be
    // called again.
    SetFileFaultHook({});
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void MakePackage(bool sign = true) {
    // A zip entry keeps the Unix mode in the upper 16 bits of its attributes: 0100444 is a regular
    // file that is read-only for all.
    ZipItem ro{"sub/b.txt", "new b", 3, 0100444u << 16};
    // Two entries replace files, two add files in an old and a new folder, one is a script whose
    // output must reach the log, and refreshkitN.exe must not turn up in the client folder.
    ASSERT_TRUE(rktest::WriteZip(dir / "pkg.zip", {{"a.txt", "new a"},
                                                   ro,
                                                   {"sub/new.txt", "added"},
                                                   {"newdir/deep/n.txt", "added too"},
                                                   {"UpdateScript.sh", "echo script-out\necho to-err >&2\n"},
                                                   {"refreshkitN.exe", "self"}}));
    std::string bytes = ReadFile(dir / "pkg.zip");
    WriteFile(client / "Update/SoftwareDownload.zip", bytes);
    // The signature covers the bytes of the whole zip, so changing a single one afterwards spoils
    // it.
    if (sign) WriteFile(client / "Update/SoftwareDownload.zip.sig", signer.Sign(bytes));
  }

  // The worker and its handler live in an inner block and are gone before msgs is returned, since
  // the handler refers to msgs and the mutex. The function "also" is called after the message is
  // stored and outside the lock, so it may take its time.
  template <typename Worker>
  Msgs Run(std::function<void(uint32_t, uint64_t)> also = {}) {
    Msgs msgs;
    std::mutex m;
    {
      Worker w(
          [&](uint32_t msg, uint64_t wp) {
            {
              std::lock_guard<std::mutex> lock(m);
              msgs.emplace_back(msg, wp);
            }
            if (also) also(msg, wp);
          },
          env);
      EXPECT_EQ(w.Start(client), 1);
      w.Join();
    }
    return msgs;
  }
  // As the status dialog does: a failed copy is followed by a recovery run.
  Msgs UpdateThenRecover() {
    Msgs msgs = Run<CUpdateProcess>();
    int last = 0;
    for (auto& [msg, wp] : msgs)
      if (msg == UM_UPDATE_STEP) last = int(wp);
    // Step 7 is a failed copy, the one failure that leaves the client half changed. Steps 1, 2, 4
    // end without a recovery; steps 1, 2, 3, 5, 7 get one, and its messages are added behind.
    if (last == 7) {
      Msgs more = Run<CRecoveryProcess>();
      msgs.insert(msgs.end(), more.begin(), more.end());
    }
    return msgs;
  }
  // A full update gives 1, 2, 3, 5, 6, 8, 9, 11, 12, and a full recovery the same without the
  // unzip steps 2 and 3. A failed stage shows as 4 for the unzip, 7 for the copy or 10 for the
  // temporary files, and the list ends there.
  static std::vector<uint64_t> Steps(const Msgs& msgs) {
    std::vector<uint64_t> out;
    for (auto& [msg, wp] : msgs)
      if (msg == UM_UPDATE_STEP) out.push_back(wp);
    return out;
  }
  static int Count(const Msgs& msgs, uint32_t which) {
    int n = 0;
    for (auto& [msg, wp] : msgs) n += msg == which;
    return n;
  }
  std::string Log() {
    std::string all;
    // The log files are UTF-16 and are decoded one by one. The iterator throws if the folder does
    // not exist, so a run that logged nothing fails the test.
    for (auto& e : fs::directory_iterator(dir / "root/d/Lumetra/Log")) {
      std::string bytes = ReadFile(e.path());
      all += plat::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    return all;
  }
  // The bars on both sides make the text match a whole field: "Update Unzip" is not found in
  // "|Update|Update Unzip OK|".
  bool Logged(const std::string& text) { return Log().find("|Update|" + text + "|") != std::string::npos; }
  std::vector<std::string> TempFolders() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing parent folder gives an empty list instead of an exception.
    for (auto& e : fs::directory_iterator(env.tempParent, ec))
      if (e.path().filename().string().rfind("rmtemp.", 0) == 0) out.push_back(e.path().string());
    return out;
  }
  // Leaves out the package, which the tests put in and spoil themselves, so that two snapshots
  // compare the installation alone.
  std::map<std::string, std::string> ClientNow() {
    auto s = rktest::Snapshot(client);
    s.erase("Update");
    s.erase("Update/SoftwareDownload.zip");
    s.erase("Update/SoftwareDownload.zip.sig");
    return s;
  }

  fs::path dir, client;
  RefreshEnv env;
  rktest::Signer signer;
  int reboots = 0;
  std::vector<int> waits;
};

TEST_F(UpdateRunTest, SignedPackageReplacesFilesAndSavesExactlyTheReplacedOnes) {
  MakePackage();
  // A watcher with its window and an agent without one, both running as named programs.
  fs::copy_file("/bin/sleep", dir / "install/LoWatcher");
  // The copies of sleep give real processes with the searched names; after 60 seconds they would
  // end by themselves if nothing killed them.
  fs::copy_file("/bin/sleep", dir / "install/LoAgent");
  pid_t watcher = plat::SpawnProcess((dir / "install/LoWatcher").string(), {"LoWatcher", "60"});
  pid_t agent = plat::SpawnProcess((dir / "install/LoAgent").string(), {"LoAgent", "60"});
  ASSERT_GT(watcher, 0);
  ASSERT_GT(agent, 0);
  // Only the watcher gets a window. It is reported as killed, 11, and the agent as not found, 1,
  // yet both must die by SIGKILL.
  auto window = plat::BusWindow::Create("Lumetra Player E - Watcher", [](const plat::WindowMessage&) { return 0; });
  ASSERT_TRUE(window);
  // Only this test's own children are ever looked at.
  env.findProcesses = [](const std::string& image) {
    ProcessInfo info;
    std::vector<unsigned long> ids;
    info.GetProcessIDs(image, ids);
    std::vector<pid_t> mine;
    for (auto id : ids) {
      std::ifstream st("/proc/" + std::to_string(id) + "/stat");
      std::string line;
      std::getline(st, line);
      // The name in the stat line may itself contain a bracket, so the last one counts. In "42
      // (LoAgent) S 7" the parent's pid starts 4 characters after it, past a space, the state and
      // another space. A process that has just gone gives an empty line and is passed over.
      auto close = line.rfind(')');
      if (close != std::string::npos && std::atoi(line.c_str() + close + 4) == ::getpid()) mine.push_back(pid_t(id));
    }
    return mine;
  };
  std::map<std::string, std::string> backupAtCopy;
  auto before = ClientNow();
  Msgs msgs = Run<CUpdateProcess>([&](uint32_t msg, uint64_t wp) {
    // The run deletes its backup before it ends, so the copy is read when step 6 arrives, after
    // the files were replaced and before the deletion.
    if (msg == UM_UPDATE_STEP && wp == 6) {
      for (auto& e : fs::recursive_directory_iterator(env.backupRoot / "Client"))
        if (e.is_regular_file()) backupAtCopy[e.path().lexically_relative(env.backupRoot / "Client").string()] = ReadFile(e.path());
    }
  });
  int status = 0;
  // Both are children of this test, so waitpid also clears them away and tells which signal ended
  // them.
  ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(::waitpid(agent, &status, 0), agent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  Msgs kills;
  for (auto& m : msgs)
    if (m.first == UM_KILL_PROGRESS) kills.push_back(m);
  EXPECT_EQ(kills, (Msgs{{UM_KILL_PROGRESS, 11}, {UM_KILL_PROGRESS, 7}, {UM_KILL_PROGRESS, 1}, {UM_KILL_PROGRESS, 4}}));
  EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 3, 5, 6, 8, 9, 11, 12}));
  EXPECT_EQ(msgs.back(), std::make_pair(UM_UPDATE_DONE, uint64_t(0)));
  EXPECT_EQ(Count(msgs, UM_UPDATE_FAILED), 0);
  EXPECT_EQ(reboots, 1);
  EXPECT_EQ(waits, std::vector<int>{2000});

  // Added files have no old version and keep.txt was not replaced, so neither may be in the
  // backup.
  EXPECT_EQ(backupAtCopy, (std::map<std::string, std::string>{{"a.txt", "old a"}, {"sub/b.txt", "old b"}}));
  EXPECT_EQ(ReadFile(client / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(client / "sub/b.txt"), "new b");
  EXPECT_EQ(ReadFile(client / "newdir/deep/n.txt"), "added too");
  EXPECT_EQ(ReadFile(client / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(client / "refreshkitN.exe"));
  // The mode digits follow the first 65 characters of a snapshot entry; 444 shows that the
  // packaged mode took the place of the old 755.
  EXPECT_EQ(rktest::Snapshot(client)["sub/b.txt"].substr(65), "444");
  EXPECT_FALSE(fs::exists(env.backupRoot));
  EXPECT_TRUE(TempFolders().empty());
  std::string desk = ReadFile(dir / "desk/Lumetra Player E.desktop");
  EXPECT_NE(desk.find("Exec=\"" + (dir / "install/LoWatcher").string() + "\""), std::string::npos) << desk;
  EXPECT_TRUE(fs::exists(dir / "start/Launch Lumetra Player E.desktop"));

  // Some of these lines sound like failures, yet a successful run writes them. The script's two
  // streams arrive in one entry, line breaks included.
  for (const char* line : {"LoWatcher Process Kill", "Can't Find Agent", "EWF DoCommitAndDisableLive() bIsUsingEWF false",
                           "Update Temp Folder Clear Fail", "Update Unzip OK", "KPX UPDATE : not found SetupKPX",
                           "Update Lumetra File OK", "****** UpdateScript Result", "script-out\nto-err\n",
                           "Update Temp File Delete OK", "Make Lumetra ShortCut", "Backup File Delete OK",
                           "After Update Reboot...."})
    EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
  // The log ends its lines with CR LF and getline takes off just the LF, so the pattern has to end
  // in \r.
  std::regex form(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\|Update\|Update Unzip OK\|UpdateProcess\.cpp-#\d+\r$)");
  bool found = false;
  std::istringstream lines(Log());
  for (std::string l; std::getline(lines, l);) found = found || std::regex_match(l, form);
  EXPECT_TRUE(found) << Log();
  (void)before;
}

TEST_F(UpdateRunTest, BadPackagesChangeNothing) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"tampered", [&] {
         std::string b = ReadFile(client / "Update/SoftwareDownload.zip");
         // Flips one bit in the middle: the size stays the same, and the signature alone can tell
         // the difference.
         b[b.size() / 2] ^= 1;
         WriteFile(client / "Update/SoftwareDownload.zip", b);
       }},
      {"unsigned", [&] { fs::remove(client / "Update/SoftwareDownload.zip.sig"); }},
      {"other signer", [&] { rktest::Signer().WritePublic(dir / "install/key.pub"); }},
      {"missing", [&] { fs::remove(client / "Update/SoftwareDownload.zip"); }},
  };
  auto before = ClientNow();
  for (const auto& c : cases) {
    // Makes good what the case before spoiled, package and signature here and the public key in
    // the next line, so each case has a single fault.
    MakePackage();
    signer.WritePublic(dir / "install/key.pub");
    c.spoil();
    waits.clear();
    Msgs msgs = UpdateThenRecover();
    // The run stops at the unzip, before the copy, so no recovery follows and the client must be
    // just as it was.
    EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 4})) << c.what;
    EXPECT_EQ(Count(msgs, UM_UPDATE_FAILED), 1) << c.what;
    EXPECT_EQ(waits, std::vector<int>{1000}) << c.what;
    EXPECT_EQ(ClientNow(), before) << c.what;
    EXPECT_TRUE(Logged("FAIL : Update Unzip Fail")) << c.what;
  }
  EXPECT_EQ(reboots, 0);
}

TEST_F(UpdateRunTest, FailureAtEveryCopiedFileIsTakenBackByTheRecovery) {
  MakePackage();
  auto before = ClientNow();
  // Round k lets copy number k fail, counted from 0, so each file of the package is once the one
  // that breaks the run.
  for (int k = 0;; ++k) {
    int seen = 0;
    // The operation is compared first, so seen counts copies alone. Once copy k has failed the
    // count is past k, and the recovery in the same round copies without a fault.
    SetFileFaultHook([&](std::string_view op, const fs::path&) { return op == "copy" && seen++ == k ? EIO : 0; });
    reboots = 0;
    Msgs msgs = UpdateThenRecover();
    SetFileFaultHook({});
    // With k at the number of copies the fault never fired: five copies, numbered 0 to 4, would
    // end the loop at k = 5.
    if (seen <= k) {
      // Past the last file: a clean run.
      EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 3, 5, 6, 8, 9, 11, 12}));
      EXPECT_GE(k, 5);
      break;
    }
    EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 3, 5, 7, 1, 5, 6, 8, 9, 11, 12})) << "file " << k;
    // Covers contents and modes as well as the files and folders the update had added, which have
    // to be gone again. The package is still in place, so the next round needs no new one.
    EXPECT_EQ(ClientNow(), before) << "file " << k;
    EXPECT_TRUE(Logged("FAIL : Update Lumetra File Fail"));
    EXPECT_TRUE(Logged("Recovery Lumetra File OK"));
    EXPECT_EQ(reboots, 1);
    EXPECT_FALSE(fs::exists(env.backupRoot));
  }
}

TEST_F(UpdateRunTest, FailureAfterTheCopyLeavesTheWholeUpdate) {
  MakePackage();
  // This run without a fault supplies the state that the failing one is compared with.
  Msgs clean = Run<CUpdateProcess>();
  auto after = ClientNow();
  // Back to the old installation, then the same update failing at its temporary folder.
  fs::remove_all(client);
  WriteFile(client / "a.txt", "old a");
  WriteFile(client / "sub/b.txt", "old b", 0755);
  WriteFile(client / "keep.txt", "kept");
  WriteFile(client / "UltraVNC/vnc.ini", "vnc");
  MakePackage();
  // Hits the deletion of the temporary folder alone, a stage after all files are in place.
  SetFileFaultHook([](std::string_view op, const fs::path& p) {
    return op == "delete" && p.filename().string().rfind("rmtemp.", 0) == 0 ? EBUSY : 0;
  });
  Msgs msgs = UpdateThenRecover();
  // The last step is 10 and not 7, so no recovery runs and the new files stay.
  EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 3, 5, 6, 8, 10}));
  EXPECT_TRUE(Logged("FAIL : Update Temp File Delete Fail"));
  EXPECT_EQ(ClientNow(), after);
}

TEST_F(UpdateRunTest, BrokenOffAtANewFolderOrWhileDeletingTheBackupLeavesOldOrNew) {
  MakePackage();
  const auto before = ClientNow();
  Run<CUpdateProcess>();
  const auto after = rktest::Writable(ClientNow());
  // The first fault breaks the copy, so the old state must come back. The second comes when the
  // copy is complete and the backup is being deleted; a recovery must not put the remains of that
  // backup over the new files.
  struct Case {
    const char* what;
    FileFaultFn fault;
    bool whole;  // the run went past its copy: the recovery finds no backup left
  } cases[] = {
      // Its backup folder made before the new folder was written down would come back.
      {"the first new folder", [](std::string_view op, const fs::path& p) {
         return op == "folder" && p.filename() == "newdir" ? EIO : 0;
       }, false},
      {"a folder in the backup", [](std::string_view op, const fs::path& p) {
         return op == "delete" && p.filename() == "sub" && p.parent_path().filename() == "Client" ? EBUSY : 0;
       }, true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(client, ec);
    // A backup left from the case before would be restored into this one.
    fs::remove_all(env.backupRoot, ec);
    WriteFile(client / "a.txt", "old a");
    WriteFile(client / "sub/b.txt", "old b", 0755);
    WriteFile(client / "keep.txt", "kept");
    WriteFile(client / "UltraVNC/vnc.ini", "vnc");
    MakePackage();
    ASSERT_EQ(ClientNow(), before);
    SetFileFaultHook(c.fault);
    UpdateThenRecover();
    SetFileFaultHook({});
    // A run cut off there is started again as a recovery.
    Run<CRecoveryProcess>();
    EXPECT_EQ(ClientNow(), c.whole ? after : before) << c.what;
  }
}

// A VNC backup alone is enough for a full recovery. With no backup the run fails at step 7 after a
// wait of 500 ms, and a failed restore waits 1000 ms and keeps the backup, so that it can be tried
// again.
TEST_F(UpdateRunTest, RecoveryCases) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<uint64_t> steps;
    std::vector<int> waits;
    const char* line;
    bool backupLeft;
  } cases[] = {
      {"only a VNC backup", [&] { WriteFile(env.backupRoot / "UltraVnc/vnc.ini", "saved vnc"); },
       {1, 5, 6, 8, 9, 11, 12}, {2000}, "Recovery VNC File OK", false},
      {"no backup at all", [] {}, {1, 5, 7}, {500}, "Recovery Fail : No Update Files", false},
      {"a restore that fails",
       [&] {
         WriteFile(env.backupRoot / "Client/a.txt", "saved a");
         SetFileFaultHook([](std::string_view op, const fs::path&) { return op == "copy" ? EIO : 0; });
       },
       {1, 5, 7}, {1000}, "Recovery Lumetra File Fail", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove_all(env.backupRoot, ec);
    waits.clear();
    c.prepare();
    Msgs msgs = Run<CRecoveryProcess>();
    SetFileFaultHook({});
    EXPECT_EQ(Steps(msgs), c.steps) << c.what;
    EXPECT_EQ(waits, c.waits) << c.what;
    EXPECT_TRUE(Logged(c.line)) << c.what;
    EXPECT_EQ(fs::exists(env.backupRoot / "Client/a.txt"), c.backupLeft) << c.what;
  }
  // Still the text from the first case, since the two after it restore nothing.
  EXPECT_EQ(ReadFile(client / "UltraVNC/vnc.ini"), "saved vnc");
}

TEST_F(UpdateRunTest, AStopDuringTheCopyEndsTheRunBetweenFilesAndTheRecoveryTakesItBack) {
  MakePackage();
  auto before = ClientNow();
  Msgs msgs;
  {
    CUpdateProcess w([&](uint32_t m, uint64_t wp) { msgs.emplace_back(m, wp); }, env);
    int seen = 0;
    // Set after w exists and cleared before w goes, because the hook calls it.
    SetFileFaultHook([&](std::string_view op, const fs::path&) {
      // The stop comes during the second copy, which still succeeds as the hook returns 0; the run
      // then ends before the next file and reports step 7 like a failed copy.
      if (op == "copy" && seen++ == 1) w.RequestStop();  // as the closing dialog does
      return 0;
    });
    w.Start(client);
    w.Join();
    SetFileFaultHook({});
  }
  EXPECT_EQ(Steps(msgs), (std::vector<uint64_t>{1, 2, 3, 5, 7}));
  // Makes sure the stop came in the middle: had nothing been replaced yet, the recovery below
  // would prove nothing.
  EXPECT_NE(ClientNow(), before);
  Msgs rec = Run<CRecoveryProcess>();
  EXPECT_EQ(Steps(rec), (std::vector<uint64_t>{1, 5, 6, 8, 9, 11, 12}));
  EXPECT_EQ(ClientNow(), before);
}

TEST_F(UpdateRunTest, RunScriptGathersBothStreams) {
  WriteFile(dir / "s.sh", "printf 'one\\n'; printf 'two' >&2; exit 3\n");
  std::string out;
  // The script exits with 3 and RunScript still returns true: the exit code does not count as a
  // failure to run it.
  ASSERT_TRUE(CUpdateProcess::RunScript(dir / "s.sh", out));
  EXPECT_EQ(out, "one\ntwo");
  WriteFile(dir / "quiet.sh", "true\n");
  // The string still holds "one\ntwo" from the run before, so this also checks that a script
  // without output leaves it empty.
  ASSERT_TRUE(CUpdateProcess::RunScript(dir / "quiet.sh", out));
  EXPECT_EQ(out, "");
}

TEST_F(UpdateRunTest, AScriptThatNeverEndsIsEndedWithWhatItStarted) {
  // The script ends at once; what it left running keeps the output open.
  WriteFile(dir / "hang.sh", "echo started; sleep 120 & echo $! > \"$(dirname \"$0\")/child\"\n");
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  // The limit is 300 ms. The sleep inherits the script's output and would hold it open for 120
  // seconds, so a reader waiting for its end would hang that long; 20 seconds is a wide margin for
  // a slow machine.
  ASSERT_TRUE(CUpdateProcess::RunScript(dir / "hang.sh", out, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // What was written before the limit is kept.
  EXPECT_EQ(out, "started\n");
  const pid_t child = pid_t(std::stol(ReadFile(dir / "child")));
  // Killed: gone, or a zombie of whoever adopted it.
  bool gone = false;
  // Being killed and vanishing from /proc take a moment, so it looks up to 500 times 10 ms apart,
  // about 5 seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
