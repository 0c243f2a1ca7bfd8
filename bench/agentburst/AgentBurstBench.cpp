// A burst of 1,000 state requests within one second from the simulated wall server's PC
// at an agent on another simulated PC. Reports the agent's resident memory at the start,
// its peak and its level once the burst is worked off (end/start is the figure to watch),
// and how many requests were run (state reports the server got) or logged as dropped.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <wallsim/Wall.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kControlPort = 51002;
constexpr int kBurst = 1000;

// Resolves the running program's own path, so the server script and the agent are found beside it
// whatever the working directory is.
fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Gives -1 when the process is gone or has no VmRSS line; std::max in the polling loop then leaves
// the peak as it was.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// A file that cannot be opened reads as empty, so polling before the server has created its log
// counts zero reports.
std::string FileText(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool Seed(const wallsim::Pc& pc, const std::string& server) {
  fs::path base = pc.DataRoot() / "base";
  fs::create_directories(base / "config");
  // TILORA_ROOT is changed for this whole process while the settings are written, then put back.
  // Unset and empty are treated alike: both end as unset.
  std::string old = std::getenv("TILORA_ROOT") ? std::getenv("TILORA_ROOT") : "";
  ::setenv("TILORA_ROOT", pc.DataRoot().c_str(), 1);
  RegHandler reg;
  // The size passed is two bytes per character plus two for a terminator: a 10-character path
  // gives 22.
  bool ok = reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                               static_cast<unsigned long>(2 * base.string().size() + 2));
  std::ofstream(base / "config" / "Configuration.ini")
      << "[Admin]\r\nRepositoryDir=" << (pc.DataRoot() / "repo").string() << "\r\n[Network]\r\nSelectedAdapter="
      << pc.IfName() << "\r\n";
  // The defaults go to disk first because the next step opens this file and changes only the
  // server address in it.
  std::ofstream(base / "config" / "tilora.cfg") << TiloraDefaultConfigText();
  CConfigManager cm;
  // The first failure skips the remaining steps, but closing and restoring the environment still
  // happen below.
  ok = ok && cm.OpenDirectly("tilora.cfg", (base / "config").string()) &&
       cm.Write("tiloraserver", "ipaddress", server) && cm.Save();
  cm.Close();
  if (old.empty()) ::unsetenv("TILORA_ROOT");
  else ::setenv("TILORA_ROOT", old.c_str(), 1);
  return ok;
}

// Datagrams the kernel of the PC dropped for a full receive buffer.
long RcvbufErrors(const wallsim::Pc& pc) {
  std::string s;
  // These counters are kept per network namespace, so they must be read from inside the PC's own.
  FILE* p = ::popen(("ip netns exec " + pc.Netns() + " cat /proc/net/snmp").c_str(), "r");
  char buf[1024];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) s += buf;
  if (p != nullptr) ::pclose(p);
  // The kernel prints two Udp lines, column names and then values. They are walked in step, so the
  // column is found by name: names "InErrors RcvbufErrors" over values "3 2" give 2.
  size_t first = s.find("Udp: ");
  size_t second = first == std::string::npos ? first : s.find("Udp: ", first + 1);
  if (second == std::string::npos) return 0;
  std::istringstream names(s.substr(first + 5, s.find('\n', first) - first - 5));
  std::istringstream values(s.substr(second + 5, s.find('\n', second) - second - 5));
  std::string n;
  long v = 0;
  while (names >> n && values >> v)
    if (n == "RcvbufErrors") return v;
  return 0;
}

}  // namespace

int main() {
  std::string why = wallsim::Wall::Unavailable();
  if (!why.empty()) {
    std::printf("agentburst: skipped: %s\n", why.c_str());
    // A machine that cannot simulate the wall counts as skipped, not as failed.
    return 0;
  }
  wallsim::WallOptions o;
  o.pcs = 2;
  // The process id picks 20 to 219, so runs side by side usually get different subnets: id 4321
  // gives 121 + 20 = 141.
  o.subnet = "10.64." + std::to_string(::getpid() % 200 + 20);
  wallsim::Wall wall(o);
  if (!wall.Error().empty()) {
    std::printf("agentburst: no wall: %s\n", wall.Error().c_str());
    return 1;
  }
  const wallsim::Pc& srv = wall.pc(0);
  const wallsim::Pc& pc = wall.pc(1);
  // Must come before the agent starts, since these settings tell it which server to use.
  if (!Seed(pc, srv.Address())) {
    std::printf("agentburst: cannot write the agent's settings\n");
    return 1;
  }
  fs::path log = wall.Folder() / "wallserver.jsonl";
  auto server = srv.Start({"python3", Bin("wallserver.py").string(), "--bind", srv.Address(), "--control-port",
                           std::to_string(kControlPort), "--log", log.string()});
  auto agent = pc.Start({Bin("nodewarden").string(), "-b"}, {"TILORA_DEBUG=1"});
  if (!server || !agent) {
    std::printf("agentburst: cannot start the programs\n");
    return 1;
  }
  auto ready = Clock::now() + 60s;
  while (agent->Output().find("TlAgent is ready to roll!") == std::string::npos && Clock::now() < ready)
    std::this_thread::sleep_for(100ms);
  // The wait ends on the message or on the deadline; this second look tells which.
  if (agent->Output().find("TlAgent is ready to roll!") == std::string::npos) {
    std::printf("agentburst: the agent did not start:\n%s\n", agent->Output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  long start = RssKiB(agent->Pid());
  // The kernel's counter is cumulative, so losses are reported as the difference from this
  // reading.
  long lostBefore = RcvbufErrors(pc);

  // The burst, from the server's address.
  bool sent = srv.RunInside([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, srv.Address().c_str(), &from.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    ::inet_pton(AF_INET, pc.Address().c_str(), &to.sin_addr);
    to.sin_port = htons(kControlPort);
    unsigned char msg[24] = {'Q', 'R', 'T', 'A', 2, 2, 0, 0, 0, 0, 0, 0, 0x01, 0x10};
    auto t0 = Clock::now();
    for (int i = 0; i < kBurst; ++i) {
      // Each send is due at a time counted from t0, so a late one does not delay the rest: request
      // 500 is due at 500,000 microseconds, the last at 999,000.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(1000000LL * i / kBurst));
      ::sendto(fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  });
  auto burstEnd = Clock::now();
  long peak = start;
  size_t run = 0, dropped = 0, failed = 0;
  long lost = 0;
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    peak = std::max(peak, RssKiB(agent->Pid()));
    // Log and output are reread whole each round, so these are fresh totals and nothing is added
    // twice.
    run = Count(FileText(log), "\"hex\": \"0x1001\"");
    std::string out = agent->Output();
    dropped = Count(out, "Request queue full") + Count(out, "No idle worker");
    failed = Count(out, "Failed to Connect") + Count(out, "Failed to Receive");
    lost = RcvbufErrors(pc) - lostBefore;
    // Done once every request has an outcome: 900 run, 60 dropped and 40 lost make 1,000.
    // Otherwise the 60-second deadline ends the wait.
    if (run + dropped + failed + static_cast<size_t>(lost) >= kBurst) break;
    std::this_thread::sleep_for(100ms);
  }
  // Taken before the settling pause below, which would otherwise count as drain time.
  double drainS = std::chrono::duration<double>(Clock::now() - burstEnd).count();
  std::this_thread::sleep_for(3s);
  long end = RssKiB(agent->Pid());
  std::printf("agentburst: %d requests sent=%s: run %zu, run but the report failed %zu, logged as dropped %zu, "
              "lost in the kernel's receive buffer %ld; worked off %.1f s after the burst\n",
              kBurst, sent ? "yes" : "no", run, failed, dropped, lost, drainS);
  // Ratios print as 0 when the starting memory could not be read. A start of 20,000 KiB and an end
  // of 21,000 give 1.050.
  std::printf("agentburst: agent RSS start %ld KiB, peak %ld KiB, end %ld KiB; end/start %.3f, peak/start %.3f\n", start,
              peak, end, start > 0 ? static_cast<double>(end) / start : 0.0,
              start > 0 ? static_cast<double>(peak) / start : 0.0);
  // The figures are only reported; no memory growth or drop count makes the run fail.
  return 0;
}
