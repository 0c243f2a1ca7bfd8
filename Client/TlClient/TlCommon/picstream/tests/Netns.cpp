/*
 * Builds two network namespaces joined by a veth link, so that tests can send real datagrams,
 * multicast included, between separate network stacks. The constructor clears leftovers of dead
 * processes, runs a chain of ip commands and then waits for the link; a failed command is reported
 * through error_, not thrown. RunIn executes a function inside one namespace on a thread of its
 * own, and the destructor deletes both namespaces. Making them needs root, which Unavailable
 * checks.
 */
#include "Netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace picstream::test {
namespace {

constexpr const char* kPrefix = "tlpic-";

// Runs ip with the arguments (no shell); true on exit code 0.
bool Ip(std::vector<std::string> args) {
  // The program name must go in before the pointers are collected, since an insert moves the
  // strings.
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  // Waits again when a signal interrupts the call.
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Namespaces of earlier test processes that are gone.
void RemoveStale() {
  // With the error code overload, a directory that can't be opened gives an empty loop instead of
  // an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    std::string n = e.path().filename();
    if (n.rfind(kPrefix, 0) != 0) continue;
    // The process id follows the prefix and atol stops at the next dash: "tlpic-1234-0-a" gives
    // 1234.
    pid_t pid = static_cast<pid_t>(std::atol(n.c_str() + std::char_traits<char>::length(kPrefix)));
    // Signal 0 only probes for the process. Only ESRCH proves it gone; a refusal for lack of
    // permission means it still runs.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) Ip({"netns", "del", n});
  }
}

}  // namespace

std::string NetnsPair::Unavailable() {
  if (geteuid() != 0) return "network-namespace tests need root (run as root to include them)";
  return {};
}

NetnsPair::NetnsPair() {
  // Keeps the names of several pairs in one process apart.
  static std::atomic<int> counter{0};
  RemoveStale();
  std::string base = kPrefix + std::to_string(getpid()) + "-" + std::to_string(counter++);
  a_ = base + "-a";
  b_ = base + "-b";
  // The order matters: the link needs both namespaces, and a route through a device needs that
  // device up. The first failure stops the chain.
  bool ok = Ip({"netns", "add", a_}) && Ip({"netns", "add", b_}) &&
            Ip({"-n", a_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1", "netns", b_}) &&
            Ip({"-n", a_, "addr", "add", std::string(kAddrA) + "/24", "dev", "veth0"}) &&
            Ip({"-n", b_, "addr", "add", std::string(kAddrB) + "/24", "dev", "veth1"}) &&
            Ip({"-n", a_, "link", "set", "veth0", "up"}) && Ip({"-n", b_, "link", "set", "veth1", "up"}) &&
            Ip({"-n", a_, "link", "set", "lo", "up"}) && Ip({"-n", b_, "link", "set", "lo", "up"}) &&
            // Groups go out of, and are joined on, the pair's link.
            Ip({"-n", a_, "route", "add", "224.0.0.0/4", "dev", "veth0"}) &&
            Ip({"-n", b_, "route", "add", "224.0.0.0/4", "dev", "veth1"});
  // a_ and b_ stay set, so the destructor still removes whatever was made.
  if (!ok) {
    error_ = "cannot make the network namespaces " + a_ + " and " + b_ + " with ip";
    return;
  }
  // Wait until both ends report carrier, so the first datagrams are not lost.
  for (int i = 0; i < 100; ++i) {
    bool up = true;
    for (const auto& end : {std::pair{a_, "veth0"}, std::pair{b_, "veth1"}}) {
      const std::string& ns = end.first;
      const char* dev = end.second;
      bool running = false;
      // RunIn joins its thread before returning, so the lambda may safely write to the local
      // running by reference.
      RunIn(ns, [&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", dev);
        running = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING) != 0;
        ::close(fd);
      });
      up = up && running;
    }
    if (up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

NetnsPair::~NetnsPair() {
  // Deleting a namespace takes its end of the veth pair, and with it the other end.
  if (!a_.empty()) Ip({"netns", "del", a_});
  // Deleting the first namespace removed the link, but this namespace still exists by itself.
  if (!b_.empty()) Ip({"netns", "del", b_});
}

void NetnsPair::RunIn(const std::string& ns, const std::function<void()>& fn) {
  // setns moves only the calling thread, so a short-lived thread leaves the caller in its own
  // namespace.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // Aborts rather than run fn in the wrong namespace, where it would act on the host's network.
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "cannot enter namespace %s\n", ns.c_str());
      std::abort();
    }
    ::close(fd);
    fn();
  });
  t.join();
}

}  // namespace picstream::test
