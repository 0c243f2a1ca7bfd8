// The update run in its own PID and mount namespaces: a fresh /proc that shows only the
// sandbox's processes, so the real process lookup and SIGKILL meet only the dummy
// programs started here; the data root on a tmpfs; a power control that only counts.
// Then the real program there, killed at every point of its run and started again;
// RK_SANDBOX_RECOVERY_KILLS=1 also kills the recovery that follows at every point of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <platform/Spawn.h>
#include <platform/Text.h>

#include "../../skinkit/tests/ChildProcess.h"
#include "../../skinkit/tests/VirtualDisplay.h"
#include "RefreshFixture.h"
#include "SandboxKit.h"
#include "UpdateDlg.h"
#include "UpdateProcess.h"

namespace fs = std::filesystem;
using namespace refreshkit;
using rktest::ReadFile;
using rktest::WriteFile;
using namespace rksandbox;

namespace {

// Runs inside the namespaces as their first process; returns what went wrong.
std::string SandboxBody(const fs::path& box) {
  std::ostringstream fail;
  if (std::string e = MountBox(box); !e.empty()) return e;
  setenv("TILORA_ROOT", (box / "root").c_str(), 1);
  setenv("TILORA_INSTALL_DIR", (box / "install").c_str(), 1);
  setenv("TILORA_BUS_PREFIX", ("rkbox" + std::to_string(::getppid())).c_str(), 1);
  fs::path client = box / "client";
  WriteFile(client / "a.txt", "old a");
  WriteFile(client / "lib/b.so", "old b", 0755);
  rktest::Signer signer;
  fs::create_directories(box / "install");
  signer.WritePublic(box / "install/refreshkit-package.pub");
  if (!rktest::WriteZip(box / "p.zip", {{"a.txt", "new a"}, {"lib/b.so", "new b"}, {"lib/c.so", "new c"},
                                         {"UpdateScript.sh", "echo sandbox script\n"}}))
    return "zip";
  std::string pkg = ReadFile(box / "p.zip");
  WriteFile(client / "Update/SoftwareDownload.zip", pkg);
  WriteFile(client / "Update/SoftwareDownload.zip.sig", signer.Sign(pkg));

  std::map<std::string, pid_t> dummies;
  for (const char* name : {"LoWatcher", "LoFileTransfer", "LoAgent", "LoPlayer", "nodewarden", "screenrunner"}) {
    fs::copy_file("/bin/sleep", box / "install" / name);
    dummies[name] = plat::SpawnProcess((box / "install" / name).string(), {name, "60"});
  }

  RefreshEnv env = RefreshEnv::Default();
  env.desktopDir = box / "desk";
  env.startupDir = box / "start";
  fs::create_directories(env.desktopDir);
  fs::create_directories(env.startupDir);
  int reboots = 0;
  env.reboot = [&] {
    ++reboots;
    return 0u;
  };
  env.wait = [](int) {};
  std::vector<std::pair<uint32_t, uint64_t>> msgs;
  std::map<std::string, std::string> backup;
  {
    CUpdateProcess w(
        [&](uint32_t m, uint64_t wp) {
          msgs.emplace_back(m, wp);
          if (m == UM_UPDATE_STEP && wp == 6)
            for (auto& e : fs::recursive_directory_iterator(env.backupRoot / "Client"))
              if (e.is_regular_file())
                backup[e.path().lexically_relative(env.backupRoot / "Client").string()] = ReadFile(e.path());
        },
        env);
    w.Start(client);
    w.Join();
  }
  for (auto& [name, pid] : dummies) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      fail << name << " not killed; ";
  }
  std::vector<uint64_t> kills, steps;
  for (auto& [m, wp] : msgs) {
    if (m == UM_KILL_PROGRESS) kills.push_back(wp);
    if (m == UM_UPDATE_STEP) steps.push_back(wp);
  }
  // No windows on this bus: every program reports its "not found" code, and is killed all the same.
  if (kills != std::vector<uint64_t>{10, 7, 1, 4}) fail << "kill codes; ";
  if (steps != std::vector<uint64_t>{1, 2, 3, 5, 6, 8, 9, 11, 12}) fail << "steps; ";
  if (msgs.empty() || msgs.back().first != UM_UPDATE_DONE) fail << "no done; ";
  if (reboots != 1) fail << "reboots " << reboots << "; ";
  if (backup != std::map<std::string, std::string>{{"a.txt", "old a"}, {"lib/b.so", "old b"}}) fail << "backup; ";
  if (ReadFile(client / "lib/c.so") != "new c" || ReadFile(client / "a.txt") != "new a") fail << "files; ";
  std::string log;
  for (auto& e : fs::directory_iterator(box / "root/d/Lumetra/Log")) {
    std::string b = ReadFile(e.path());
    log += plat::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  }
  for (const char* line : {"|Update|Can't Find Watcher|", "|Update|sandbox script\n|", "|Update|After Update Reboot....|"})
    if (log.find(line) == std::string::npos) fail << "log lacks " << line << "; ";
  return fail.str();
}

TEST(SandboxRunTest, SignedPackageInPidAndMountNamespaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  EXPECT_EQ(InSandbox(MakeBox(), SandboxBody), "OK");
}

const std::vector<rktest::ZipItem>& PackageItems() {
  static const std::vector<rktest::ZipItem> items = {
      {"a.txt", "new a"},
      {"lib/b.so", "new b", 3, 0100755u << 16},
      {"lib/c.so", "new c"},
      {"newdir/deep/n.txt", "added deep", 3, 0100444u << 16},
      {"UpdateScript.sh", "echo sandbox script\n"},
      {"refreshkitN.exe", "own copy"},
  };
  return items;
}

// The installation before the update: replaced, added and untouched files, the package.
void MakeClient(const fs::path& client, const std::string& package, const std::string& signature,
                const rktest::Signer& signer) {
  WriteFile(client / "a.txt", "old a");
  WriteFile(client / "lib/b.so", "old b", 0755);
  WriteFile(client / "keep.txt", "kept", 0600);
  fs::create_directories(client / "data");
  WriteFile(client / "Update/SoftwareDownload.zip", package);
  WriteFile(client / "Update/SoftwareDownload.zip.sig", signature);
  signer.WritePublic(client / "refreshkit-package.pub");
}

// The installation once the update is complete, computed from the one before and the package.
std::map<std::string, std::string> CompleteUpdate(std::map<std::string, std::string> before) {
  for (const auto& item : PackageItems()) {
    if (item.name == "refreshkitN.exe") continue;  // the update deletes its own copy
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", (item.external >> 16) & 07777);
    before[item.name] = rktest::Sha256(item.data) + " " + mode;
  }
  before["newdir"] = "dir 755";
  before["newdir/deep"] = "dir 755";
  return before;
}

std::string KillAtEveryPointBody(const fs::path& box) {
  std::ostringstream fail;
  if (std::string e = MountBox(box); !e.empty()) return e;
  if (std::string e = HideShortcutFolders(); !e.empty()) return e;
  ::umask(022);
  const Program program(box);
  const fs::path& exe = program.exe;
  const fs::path& stand = program.stand;
  rktest::Signer signer;
  if (!rktest::WriteZip(box / "p.zip", PackageItems())) return "zip";
  const std::string package = ReadFile(box / "p.zip"), signature = signer.Sign(package);
  auto makeBox = [&](const std::string& name) {
    ProgramBox b{box / name, box / name / "client", box / name / "root"};
    MakeClient(b.client, package, signature, signer);
    fs::create_directories(b.root);
    return b;
  };

  // One whole run: to the reboot, status 0, every checkpoint of the run named.
  const ProgramBox whole = makeBox("whole");
  std::map<std::string, pid_t> dummies;
  for (const char* name : {"LoWatcher", "LoFileTransfer", "LoAgent", "LoPlayer"}) {
    fs::copy_file("/bin/sleep", whole.client / name);
    dummies[name] = plat::SpawnProcess((whole.client / name).string(), {name, "60"});
  }
  const auto before = rktest::Snapshot(whole.client);
  const auto complete = CompleteUpdate(before);
  std::vector<std::string> points;
  {
    skintest::Child run;
    if (!run.Start({exe.string()}, 2, ProgramEnv(whole, stand, 1L << 30))) return "refreshkit did not start";
    const std::string out = run.All();
    if (int rc = run.Wait(); rc != 0) fail << "whole run exit " << rc << ": " << out << "; ";
    for (const auto& l : run.seen)
      if (l.rfind("checkpoint ", 0) == 0) points.push_back(l.substr(l.find(' ', 11) + 1));
  }
  for (auto& [name, pid] : dummies) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      fail << name << " not killed; ";
  }
  if (ReadFile(whole.Reboots()) != "reboot\n") fail << "reboots: " << ReadFile(whole.Reboots()) << "; ";
  if (ReadUpdateStatus(whole.Status()) != 0 || !fs::exists(whole.Status())) fail << "status not 0; ";
  if (auto now = rktest::Snapshot(whole.client); now != complete) fail << "whole run:" << Differences(complete, now) << "; ";
  if (fs::exists(whole.Backup())) fail << "backup left; ";
  const std::string log = LogOf(whole);
  // The dialog came up on the display before the run started.
  for (const char* line : {"|-----------------  SW Update Start  -----------------|", "|START : Update Process|",
                           "|Update|sandbox script\n|", "|After Update Reboot....|"})
    if (log.find(line) == std::string::npos) fail << "log lacks " << line << "; ";
  if (points.size() < 20) return fail.str() + "only " + std::to_string(points.size()) + " checkpoints";

  auto runOnce = [&](const ProgramBox& b, long haltAt, std::vector<std::string>* passed) {
    return program.RunOnce(b, haltAt, passed);
  };
  struct Outcome {
    std::string kind, detail;
  };
  // Kills at each of halts in turn on a new installation, then a start that runs to its end.
  auto killRun = [&](const std::string& name, const std::vector<long>& halts) {
    const ProgramBox b = makeBox(name);
    const auto mine = rktest::Snapshot(b.client);
    for (long h : halts)
      if (!runOnce(b, h, nullptr)) return Outcome{"error", "never held at " + std::to_string(h)};
    if (!runOnce(b, 0, nullptr)) return Outcome{"error", "the last start never ended"};
    const auto now = rktest::Snapshot(b.client);
    std::error_code ec;
    fs::remove_all(b.dir, ec);
    if (now == mine) return Outcome{"before", ""};
    // A recovery that finds no backup left still made the read-only new file writable.
    if (now == CompleteUpdate(mine) || now == rktest::Writable(CompleteUpdate(mine))) return Outcome{"complete", ""};
    return Outcome{"mix", Differences(mine, now)};
  };
  const auto& inParallel = InParallel;
  // Old until the backup is gone, new from then on: never a mix, and one change of side.
  // The first new one; points.size() when there is none.
  auto judge = [&](const char* what, const std::vector<std::string>& at, const std::vector<size_t>& numbers,
                   const std::vector<Outcome>& outcomes, std::string& table) {
    size_t firstComplete = at.size();
    for (size_t i = 0; i < at.size(); ++i) {
      if (outcomes[i].kind == "complete" && firstComplete == at.size()) firstComplete = i;
      table += std::string(what) + " " + std::to_string(numbers[i]) + " " + outcomes[i].kind + " at " + at[i] +
               outcomes[i].detail + "\n";
      if (outcomes[i].kind != "before" && outcomes[i].kind != "complete")
        fail << what << " kill at " << numbers[i] << ": " << outcomes[i].kind << "; ";
      if (outcomes[i].kind == "before" && firstComplete < i) fail << what << " old again after new at " << numbers[i] << "; ";
    }
    return firstComplete;
  };

  // A kill at each point of the update run, then a new start. Of a run of deletes in one
  // folder tree the first, middle and last stand for all (all with the longer run below).
  const bool longer = std::getenv("RK_SANDBOX_RECOVERY_KILLS") != nullptr;
  std::vector<size_t> chosen;
  for (size_t i = 0; i < points.size();) {
    size_t end = i + 1;
    if (points[i].rfind("delete ", 0) == 0)
      while (end < points.size() && points[end].rfind(points[i], 0) == 0) ++end;
    if (longer || end - i < 3) {
      for (size_t k = i; k < end; ++k) chosen.push_back(k);
    } else {
      chosen.insert(chosen.end(), {i, (i + end - 1) / 2, end - 1});
    }
    i = end;
  }
  std::vector<std::string> at;
  std::vector<size_t> numbers;
  for (size_t k : chosen) {
    at.push_back(points[k]);
    numbers.push_back(k + 1);
  }
  std::vector<Outcome> outcomes(chosen.size());
  inParallel(chosen.size(), [&](size_t i) {
    outcomes[i] = killRun("k" + std::to_string(chosen[i] + 1), {long(chosen[i] + 1)});
  });
  std::string table;
  const size_t firstComplete = judge("update", at, numbers, outcomes, table);
  size_t lastCopy = 0;
  for (size_t i = 0; i < at.size(); ++i)
    if (at[i].rfind("copy ", 0) == 0) lastCopy = i;
  // The change comes after the last file was copied.
  if (firstComplete <= lastCopy || firstComplete == at.size()) fail << "no clean change from old to new; ";
  std::fprintf(stderr, "%zu kills among %zu points, the first with the complete update at %s\n", chosen.size(),
               points.size(), firstComplete < at.size() ? at[firstComplete].c_str() : "none");

  // Longer: the update killed in the middle of its copy, then the recovery that follows
  // killed at each of its points, then a new start.
  if (longer) {
    long copying = 0;
    for (size_t i = 0; i < points.size(); ++i)
      if (points[i].rfind("copy ", 0) == 0 && points[i].find("/lib/b.so") != std::string::npos) copying = long(i + 1);
    const ProgramBox listed = makeBox("recovery");
    std::vector<std::string> recoveryPoints;
    if (copying == 0 || !runOnce(listed, copying, nullptr) || !runOnce(listed, 0, &recoveryPoints))
      return fail.str() + "recovery points not listed";
    std::vector<Outcome> after(recoveryPoints.size());
    inParallel(recoveryPoints.size(),
               [&](size_t i) { after[i] = killRun("r" + std::to_string(i + 1), {copying, long(i + 1)}); });
    std::vector<size_t> all(recoveryPoints.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
    judge("recovery", recoveryPoints, all, after, table);
    std::fprintf(stderr, "%zu recovery kill points\n%s", recoveryPoints.size(), table.c_str());
  }
  return fail.str().empty() ? "" : fail.str() + "\n" + table;
}

TEST(SandboxRunTest, ProgramKilledAtEveryPointAndStartedAgainLeavesTheOldOrTheNewInstallation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for PID and mount namespaces";
  if (skintest::VirtualDisplay().empty()) GTEST_SKIP() << "no virtual display (Xvfb)";
  EXPECT_EQ(InSandbox(MakeBox(), KillAtEveryPointBody), "OK");
}

}  // namespace
