// The update run in its own PID and mount namespaces: a fresh /proc that shows only the
// sandbox's processes, so the real process lookup and SIGKILL meet only the dummy
// programs started here; the data root on a tmpfs; a power control that only counts.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <sstream>

#include <platform/Spawn.h>
#include <platform/Text.h>

#include "RefreshFixture.h"
#include "UpdateProcess.h"

namespace fs = std::filesystem;
using namespace refreshkit;
using rktest::ReadFile;
using rktest::WriteFile;

namespace {

// Runs inside the namespaces as their first process; returns what went wrong.
std::string SandboxBody(const fs::path& box) {
  std::ostringstream fail;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return "mount proc failed";
  if (::mount("tmpfs", box.c_str(), "tmpfs", 0, "mode=0755") != 0) return "mount tmpfs failed";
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
  char tmpl[] = "/tmp/rkboxXXXXXX";
  fs::path box = ::mkdtemp(tmpl);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    ::close(fds[0]);
    std::string result;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      result = "unshare failed";
    } else {
      pid_t inner = ::fork();
      if (inner == 0) {
        std::string r = SandboxBody(box);
        r = r.empty() ? "OK" : r;
        (void)!::write(fds[1], r.data(), r.size());
        ::_exit(0);
      }
      int st = 0;
      ::waitpid(inner, &st, 0);
    }
    if (!result.empty()) (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(outer, &status, 0);
  std::error_code ec;
  fs::remove_all(box, ec);
  EXPECT_EQ(got, "OK");
}

}  // namespace
