// A player on a PC of its own (a network namespace) beside a stand-in for the wall agent:
// a heartbeat every 200 ms, then 60 s of 1,000 scene changes a second to the player's
// scene-control port, then a minute more of heartbeats. Prints the latest heartbeat answer
// during and after the flood, the player's queue-full reports, and its resident memory
// before the flood, at its end and a minute after (after - before is the figure to watch).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

#include "tests/PlayerFloodTools.h"

namespace fs = std::filesystem;
using namespace playerflood;

namespace {

// The flood thread sends this in batches of kPerSecond / 100 every 10 ms, so 1000 gives 10
// datagrams a batch. The division is whole: 1050 would still send 10, and a value under 100 none.
constexpr int kPerSecond = 1000;
constexpr auto kFlood = 60s;
constexpr auto kAfter = 60s;

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Gives back the raw status of std::system, so callers compare it with 0 only; the command's own
// output is thrown away.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Heartbeats every 200 ms until end; the latest answer of them in ms (-1: one missing).
long long Beat(HeartbeatClock& agent, Clock::time_point end) {
  agent.Reset();
  while (Clock::now() < end) {
    agent.Ask();
    std::this_thread::sleep_for(200ms);
  }
  // Late answers get up to 100 x 20 ms = 2 s more, cut short once every question is answered. Beat
  // can therefore return up to about 2 s after end.
  for (int i = 0; i < 100 && agent.Answers() < agent.Asked(); ++i) std::this_thread::sleep_for(20ms);
  return agent.WorstMs();
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::printf("playerflood: needs root for a network namespace\n");
    return 0;
  }
  // The process id keeps runs at the same time apart: the one name serves the namespace, the
  // temporary directory and the bus prefix.
  const std::string ns = "tlpfb" + std::to_string(::getpid());
  const fs::path root = fs::temp_directory_path() / ns;
  Sh("ip netns del " + ns);
  // The chain stops at the first failure, and its order matters: the link needs the namespace, the
  // address needs the link. v1 must be up as well, since one end of a veth pair has no carrier
  // while its peer is down.
  if (Sh("ip netns add " + ns) != 0 || Sh("ip -n " + ns + " link set lo up") != 0 ||
      Sh("ip -n " + ns + " link add v0 type veth peer name v1") != 0 ||
      Sh("ip -n " + ns + " addr add " + std::string(kAddr) + "/24 dev v0") != 0 ||
      Sh("ip -n " + ns + " link set v0 up") != 0 || Sh("ip -n " + ns + " link set v1 up") != 0) {
    std::printf("playerflood: cannot build the namespace\n");
    return 1;
  }
  fs::remove_all(root);
  fs::create_directories(root / "base" / "Config");
  fs::create_directories(root / "repo");
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  ::setenv("TILORA_BUS_PREFIX", ns.c_str(), 1);
  ::setenv("TILORA_INSTALL_DIR", root.c_str(), 1);
  ::setenv("TILORA_HEADLESS", "1", 1);
  fs::path base = root / "base";
  RegHandler reg;
  // The size counts two bytes a character and two for the terminator: a path of 20 characters
  // gives 42.
  reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                     static_cast<unsigned long>(2 * base.string().size() + 2));
  // Both streams are temporaries that close at the end of their statement, so the files are
  // complete before the fork.
  std::ofstream(base / "Config" / "tilora.cfg") << TiloraDefaultConfigText();
  std::ofstream(base / "Config" / "Configuration.ini")
      << "[Admin]\r\nRepositoryDir=" << (root / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";

  // The player's log goes to a file: its queue-full reports are counted there.
  const fs::path log = root / "player.out";
  // Forked before this program starts its threads, so the child may still build strings and
  // vectors ahead of exec.
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::string bin = Bin("screenrunner").string();
    // "ip netns exec" replaces itself with the command, so pid becomes the player's own, which
    // RssKb and the signals below rely on.
    std::vector<std::string> args = {"ip", "netns", "exec", ns, bin, "restart"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("ip", argv.data());
    ::_exit(127);
  }

  // Every early return from the thread leaves this 1; only a finished measurement changes it, to 0
  // or 2.
  int rc = 1;
  // setns moves only the calling thread, so the measuring is done in a thread of its own and main
  // stays in the first network. The sockets are opened after the move because a socket belongs to
  // the namespace it was made in; the flood thread inherits that namespace.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    HeartbeatClock agent;
    if (!agent.Open()) return;
    bool up = false;
    // Start-up may take up to 600 x 100 ms = 60 s, with a new question each round.
    for (int i = 0; i < 600 && !up; ++i) {
      agent.Ask();
      std::this_thread::sleep_for(100ms);
      up = agent.Answers() > 0;
    }
    if (!up) {
      std::printf("playerflood: the player never answered\n");
      return;
    }
    long long idle = Beat(agent, Clock::now() + 5s);
    long before = RssKb(pid);

    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::thread flood([&] {
      int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(51007);
      inet_pton(AF_INET, kAddr, &to.sin_addr);
      auto m = SceneChange("VM001", 1);
      auto next = Clock::now();
      while (flooding) {
        for (int i = 0; i < kPerSecond / 100; ++i, ++sent)
          ::sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        // The next deadline comes from the last one, not from the present time, so delays don't
        // lower the rate: woken 25 ms late, the thread sends the next two batches without
        // sleeping.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
      ::close(s);
    });
    long long during = Beat(agent, Clock::now() + kFlood);
    // Cleared only after Beat returns, so the flood also runs through Beat's wait for late
    // answers.
    flooding = false;
    flood.join();
    long atEnd = RssKb(pid);
    long long after = Beat(agent, Clock::now() + kAfter);
    long later = RssKb(pid);

    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    size_t reports = 0, most = 0;
    const std::string key = "request queue full (";
    // strtoul reads the number right behind the key and stops at the first character that isn't a
    // digit; searching on from p + 1 keeps a report from being counted twice.
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1), ++reports)
      most = std::max<size_t>(most, std::strtoul(text.c_str() + p + key.size(), nullptr, 10));
    std::printf("flood: %llu scene changes in %lld s from another process on the player's network\n",
                static_cast<unsigned long long>(sent.load()), static_cast<long long>(kFlood.count()));
    std::printf("latest heartbeat answer: %lld ms before, %lld ms during, %lld ms in the minute after "
                "(-1: one unanswered)\n",
                idle, during, after);
    std::printf("queue-full reports: %zu, at most %zu requests from the network waiting\n", reports, most);
    std::printf("resident memory: %ld kB before, %ld kB at the flood's end, %ld kB a minute after (%+ld kB)\n",
                before, atEnd, later, later - before);
    // A missing answer is -1 and fails the >= 0 tests. Growth from 50000 to 52048 kB still passes,
    // one kB more gives 2. The idle figure is printed but not judged.
    rc = (during >= 0 && during <= 1000 && after >= 0 && after <= 1000 && later - before <= 2048) ? 0 : 2;
  });
  t.join();
  ::kill(pid, SIGTERM);
  // The player has 300 x 100 ms = 30 s to end after SIGTERM before SIGKILL follows.
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  Sh("ip netns del " + ns);
  // The player's log lies under root and goes too, so the printed figures are all that remains of
  // a run.
  fs::remove_all(root);
  return rc;
}
