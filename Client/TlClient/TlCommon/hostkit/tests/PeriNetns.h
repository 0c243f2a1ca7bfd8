#pragma once
// Network namespaces made by the tests themselves: two "PCs" joined by a veth pair.
// Commands run with an argv through posix_spawn, never through a shell.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/LinkTable.h>

extern char** environ;

namespace peritest {

inline bool IsRoot() { return ::geteuid() == 0; }

// Runs a program with its arguments; its exit code, or -1 when it could not start.
inline int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Namespaces "tlperi-...-<pid>" of a test process that died before its clean-up (a
// crash, a kill on time-out) are removed by the next run, once per process.
inline void RemoveStaleNamespaces() {
  static const bool done = [] {
    DIR* d = ::opendir("/run/netns");
    if (d == nullptr) return true;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind("tlperi-", 0) != 0) continue;
      const size_t dash = n.rfind('-');
      const long pid = std::strtol(n.c_str() + dash + 1, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : stale) Run({"ip", "netns", "del", n});
    return true;
  }();
  (void)done;
}

// A named namespace that lives as long as the object.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {
    RemoveStaleNamespaces();
    Run({"ip", "netns", "del", name_});
    ok_ = Run({"ip", "netns", "add", name_}) == 0 && Ip({"link", "set", "lo", "up"});
  }
  ~Netns() { Run({"ip", "netns", "del", name_}); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // "ip -n <ns> ..."
  bool Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", name_});
    return Run(args) == 0;
  }

  // Runs fn on a thread of its own that has entered the namespace; sockets, netlink
  // and ioctls made there see only this namespace.
  bool RunInside(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Two namespaces joined by veth: a (10.77.<n>.1/24, device "peri0") and
// b (10.77.<n>.2/24, device "peri1").
struct VethPair {
  Netns a, b;
  std::string addrA, addrB;
  bool ok = false;

  explicit VethPair(const std::string& tag, int subnet, int mtu = 1500)
      : a("tlperi-" + tag + "-a-" + std::to_string(::getpid())),
        b("tlperi-" + tag + "-b-" + std::to_string(::getpid())),
        addrA("10.77." + std::to_string(subnet) + ".1"),
        addrB("10.77." + std::to_string(subnet) + ".2") {
    const std::string m = std::to_string(mtu);
    ok = a.ok() && b.ok() &&
         a.Ip({"link", "add", "peri0", "mtu", m, "type", "veth", "peer", "name", "peri1", "mtu", m, "netns", b.name()}) &&
         a.Ip({"addr", "add", addrA + "/24", "dev", "peri0"}) && b.Ip({"addr", "add", addrB + "/24", "dev", "peri1"}) &&
         a.Ip({"link", "set", "peri0", "up"}) && b.Ip({"link", "set", "peri1", "up"}) &&
         Operational(a, "peri0") && Operational(b, "peri1");
  }

  // A veth end reports carrier a moment after "up"; tests start from a working link.
  static bool Operational(const Netns& ns, const std::string& dev) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      bool up = false;
      ns.RunInside([&] {
        std::vector<hostkit::LinkRow> rows;
        if (!hostkit::ReadLinkTable(rows)) return;
        for (const auto& r : rows)
          if (r.name == dev) up = r.adminUp && r.operUp;
      });
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace peritest
