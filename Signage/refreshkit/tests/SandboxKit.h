#pragma once
// The real updater program in PID and mount namespaces (root): a fresh /proc that shows
// only the sandbox's processes, the data root on a tmpfs, the shortcut folders hidden, the
// machine's reboot a stand-in systemctl that only writes it down.
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <platform/Text.h>

#include "../../skinkit/tests/ChildProcess.h"
#include "RefreshFixture.h"

namespace rksandbox {

namespace fs = std::filesystem;

// Runs body as the first process of new PID and mount namespaces; what it returns
// ("OK" for an empty answer), or why the namespaces could not be made.
inline std::string InSandbox(const fs::path& box, const std::function<std::string(const fs::path&)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  pid_t outer = ::fork();
  if (outer < 0) return "fork";
  if (outer == 0) {
    ::close(fds[0]);
    std::string result;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
      result = "unshare failed";
    } else {
      pid_t inner = ::fork();
      if (inner == 0) {
        std::string r = body(box);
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
  return got;
}

inline fs::path MakeBox() {
  char tmpl[] = "/tmp/rkboxXXXXXX";
  return ::mkdtemp(tmpl);
}

// The first steps inside the namespaces: private mounts, a fresh /proc, the box on a tmpfs.
inline std::string MountBox(const fs::path& box) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private failed";
  if (::mount("proc", "/proc", "proc", 0, nullptr) != 0) return "mount proc failed";
  if (::mount("tmpfs", box.c_str(), "tmpfs", 0, "mode=0755") != 0) return "mount tmpfs failed";
  return {};
}

// One installation of the program and its data root.
struct ProgramBox {
  fs::path dir, client, root;
  fs::path Reboots() const { return root / "reboots"; }
  fs::path Status() const { return root / "d/Lumetra/Status/UpdateStatus.dat"; }
  fs::path Backup() const { return root / "c/Lumetra_Backup"; }
};

inline std::string Differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out += " " + k;
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += " +" + k;
  return out;
}

inline std::vector<std::string> ProgramEnv(const ProgramBox& b, const fs::path& stand, long haltAt) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("TILORA_", 0) == 0 || v.rfind("PATH=", 0) == 0) continue;
    env.push_back(v);
  }
  const char* path = std::getenv("PATH");
  env.push_back("PATH=" + stand.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env.push_back("TILORA_ROOT=" + b.root.string());
  env.push_back("TILORA_INSTALL_DIR=" + b.client.string());
  env.push_back("TILORA_BUS_PREFIX=" + b.dir.parent_path().filename().string() + "-" + b.dir.filename().string() + "-");
  env.push_back("TILORA_DEBUG=0");
  env.push_back("NO_AT_BRIDGE=1");
  if (haltAt > 0) env.push_back("TILORA_REFRESHKIT_HALT_AT=" + std::to_string(haltAt));
  return env;
}

inline std::string LogOf(const ProgramBox& b) {
  std::string log;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(b.root / "d/Lumetra/Log", ec)) {
    std::string bytes = rktest::ReadFile(e.path());
    log += plat::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  return log;
}

// Shortcuts go to system folders: tmpfs over them inside the mount namespace.
inline std::string HideShortcutFolders() {
  for (const char* dir : {"/usr/local/share/applications", "/etc/xdg/autostart"}) {
    fs::path p = dir;
    fs::path at = fs::exists(p) ? p : p.parent_path();
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") != 0) return std::string("mount tmpfs on ") + at.string();
    fs::create_directories(p);
  }
  return {};
}

// The real program beside this test binary, and the folder of the stand-in systemctl.
struct Program {
  fs::path exe, stand;
  explicit Program(const fs::path& box)
      : exe(fs::read_symlink("/proc/self/exe").parent_path() / "refreshkit"), stand(box / "bin") {
    rktest::WriteFile(stand / "systemctl", "#!/bin/sh\necho \"$*\" >> \"$TILORA_ROOT/reboots\"\n", 0755);
  }

  // Starts the program on b and kills it where it holds at point haltAt, or (haltAt 0) lets
  // it run until it ends or asks for the reboot, which ends it. The points it passed.
  // why (when given) tells a start that never held or ended: its time and last lines.
  // A start that could not reach the virtual display (it says "no display" and ends before
  // it does anything, as at a boot whose display is not up yet) is made again: the shared
  // display refuses a connection now and then while many programs come and go.
  bool RunOnce(const ProgramBox& b, long haltAt, std::vector<std::string>* passed = nullptr,
               std::string* why = nullptr) const {
    for (int attempt = 1;; ++attempt) {
      bool noDisplay = false;
      const bool ok = RunOnceAt(b, haltAt, passed, why, &noDisplay);
      if (!noDisplay || attempt == 3) return ok;
      std::fprintf(stderr, "a start found no display (attempt %d); started again\n", attempt);
      if (passed) passed->clear();
    }
  }

  bool RunOnceAt(const ProgramBox& b, long haltAt, std::vector<std::string>* passed, std::string* why,
                 bool* noDisplay) const {
    std::error_code ec;
    fs::remove(b.Reboots(), ec);
    skintest::Child run;
    const auto started = std::chrono::steady_clock::now();
    if (!run.Start({exe.string()}, 2, ProgramEnv(b, stand, haltAt > 0 ? haltAt : 1L << 30))) return false;
    bool ok = true;
    if (haltAt > 0) {
      ok = !run.WaitLine("halted ", std::chrono::seconds(90)).empty();
    } else {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (!run.Ended() && !fs::exists(b.Reboots()) && std::chrono::steady_clock::now() < end)
        run.WaitLine("\x01", std::chrono::milliseconds(20));
      ok = run.Ended() || fs::exists(b.Reboots());
    }
    if (ok && why) {
      // What a start that ended at once said, for a caller that finds it did nothing.
      *why = "ended with:";
      for (size_t i = run.seen.size() > 4 ? run.seen.size() - 4 : 0; i < run.seen.size(); ++i) *why += " | " + run.seen[i];
    }
    if (!ok && why) {
      *why = (haltAt > 0 ? "never held at " + std::to_string(haltAt) : std::string("never ended")) + " in " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started).count()) +
             " ms, last lines:";
      for (size_t i = run.seen.size() > 4 ? run.seen.size() - 4 : 0; i < run.seen.size(); ++i) *why += " | " + run.seen[i];
    }
    run.Kill();
    *noDisplay = std::find(run.seen.begin(), run.seen.end(), "refreshkit: no display") != run.seen.end() &&
                 std::none_of(run.seen.begin(), run.seen.end(),
                              [](const std::string& l) { return l.rfind("checkpoint ", 0) == 0; });
    if (passed)
      for (const auto& l : run.seen)
        if (l.rfind("checkpoint ", 0) == 0) passed->push_back(l.substr(l.find(' ', 11) + 1));
    return ok;
  }
};

inline void InParallel(size_t count, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < count;) fn(i);
    });
  for (auto& w : workers) w.join();
}

}  // namespace rksandbox
