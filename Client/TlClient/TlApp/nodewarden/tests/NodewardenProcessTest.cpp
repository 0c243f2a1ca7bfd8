// The agent as a program, in a network namespace of its own (its own "PC"), beside a
// stand-in for the signage player's agent and watcher on the window bus.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddr = "10.231.29.1";

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// A program in the namespace; its output is collected by a thread.
class Child {
 public:
  Child(const std::string& ns, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> all = {"ip", "netns", "exec", ns};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("ip", argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(out_, buf, sizeof(buf))) > 0) {
        std::lock_guard<std::mutex> g(lock_);
        text_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait(10s);
    }
    if (in_ >= 0) ::close(in_);
    if (reader_.joinable()) reader_.join();
    ::close(out_);
  }
  void Send(const std::string& line) {
    std::string l = line + "\n";
    EXPECT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  size_t Count(const std::string& what) {
    std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1)) ++n;
    return n;
  }
  bool WaitText(const std::string& what, std::chrono::seconds limit, size_t times = 1) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Count(what) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return Count(what) >= times;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // The wait status, or -1 when it did not end in time.
  int Wait(std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        return st;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex lock_;
  std::string text_;
};

std::string Hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

class AgentProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to build a network namespace";
    ns_ = "tlnw" + std::to_string(::getpid());
    Sh("ip netns del " + ns_);
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set lo up"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link add v0 type veth peer name v1"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " addr add " + std::string(kAddr) + "/24 dev v0"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set v0 up"), 0);
    ASSERT_EQ(Sh("ip -n " + ns_ + " link set v1 up"), 0);
    root_ = fs::temp_directory_path() / ("nodewarden." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "base" / "config");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    std::string base = (root_ / "base").string();
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    env_ = {"TILORA_ROOT=" + root_.string(), "TILORA_BUS_PREFIX=" + ns_, "TILORA_INSTALL_DIR=" + root_.string()};
  }
  void TearDown() override {
    if (!ns_.empty()) Sh("ip netns del " + ns_);
    if (!root_.empty()) fs::remove_all(root_);
  }
  // The signage player's settings file, in the folder the player names "config".
  void Seed() {
    std::ofstream(root_ / "base" / "config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";
  }
  std::unique_ptr<Child> Start(const std::vector<std::string>& args) {
    return std::make_unique<Child>(ns_, args, env_);
  }
  std::string UdpPorts() {
    std::string out;
    FILE* p = ::popen(("ip netns exec " + ns_ + " ss -ulnH").c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    if (p != nullptr) ::pclose(p);
    return out;
  }

  std::string ns_;
  fs::path root_;
  std::vector<std::string> env_;
};

TEST_F(AgentProcessTest, WithoutThePlayersSettingsTheLoadFails) {
  auto agent = Start({Bin("nodewarden").string()});
  int st = agent->Wait(60s);
  ASSERT_NE(st, -1) << agent->Text();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
  EXPECT_NE(agent->Text().find("Failed to load Ostrel-e Player Configuration."), std::string::npos) << agent->Text();
  EXPECT_NE(agent->Text().find("Failed to load config"), std::string::npos) << agent->Text();
  EXPECT_FALSE(fs::exists(root_ / "base" / "config" / "tilora.cfg"));
}

TEST_F(AgentProcessTest, StartsWithTheDefaultFileHeartbeatsAndLogsAFault) {
  Seed();
  auto peer = Start({Bin("tl_buspeer").string(), "Lumetra Player E - Agent", "Lumetra Player E - Watcher"});
  ASSERT_TRUE(peer->WaitText("ready", 20s)) << peer->Text();
  auto agent = Start({Bin("nodewarden").string(), "-b"});

  ASSERT_TRUE(peer->WaitText("got Lumetra Player E - Agent msg=3956 wparam=0 lparam=0", 60s))
      << peer->Text() << agent->Text();
  auto started = Clock::now();
  std::ifstream in(root_ / "base" / "config" / "tilora.cfg", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), std::string(TiloraDefaultConfigText()));
  EXPECT_FALSE(fs::exists(root_ / "base" / "Config"));
  // The default names no multicast group: unicast alone, and said so.
  EXPECT_NE(agent->Text().find("No multicast group configured [0.0.0.0]"), std::string::npos) << agent->Text();
  EXPECT_NE(UdpPorts().find(":51002 "), std::string::npos) << UdpPorts();

  // A second agent on this PC ends at once and leaves the first alone.
  {
    auto second = Start({Bin("nodewarden").string()});
    int st = second->Wait(30s);
    ASSERT_NE(st, -1);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0);
    EXPECT_NE(second->Text().find("Tilora Agent is alreay running....\n"), std::string::npos) << second->Text();
  }

  // A relayed command reaches the request window and is logged by its name.
  std::vector<uint8_t> corvex(52, 0);
  corvex[0] = 'R';
  corvex[2] = 'E';
  corvex[4] = 'Q';
  peer->Send("copydata 3924 " + Hex(corvex) + " Lumetra Tilora Agent RL");
  EXPECT_TRUE(agent->WaitText("CORVEX MESSAGE RECEIVED [3924][DT_KSGN2KTLR_LAYOUT_CONF_START]", 15s)) << agent->Text();

  // The watcher's heartbeat comes 10 s after the start.
  ASSERT_TRUE(peer->WaitText("got Lumetra Player E - Watcher msg=3957 wparam=0 lparam=0", 30s)) << peer->Text();
  EXPECT_GE(Clock::now() - started, 8s);
  EXPECT_EQ(peer->Count("msg=3956 "), 1u);

  // A fault (here an abort, as an exception nobody caught ends in) writes the exception
  // log beside the other logs, and the program ends.
  agent->Signal(SIGABRT);
  int st = agent->Wait(30s);
  ASSERT_NE(st, -1) << agent->Text();
  EXPECT_TRUE(WIFSIGNALED(st)) << st;
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(root_ / "log"))
    if (e.path().filename().string().rfind("ExceptionLog_", 0) == 0) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  std::string name = logs[0].filename().string();
  EXPECT_EQ(name.substr(name.size() - 11), "_nodewarden");
  std::ifstream log(logs[0], std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(log)), {});
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xFE);
  std::string wide;
  for (char c : std::string("EXCEPTION OCCURRED")) wide += std::string{c, '\0'};
  EXPECT_NE(bytes.find(wide), std::string::npos);
  // Start-up lines went through the log writer before the configuration named its folder.
  std::ifstream startLog(root_ / "log" / "nodewarden.log");
  std::string lines((std::istreambuf_iterator<char>(startLog)), {});
  EXPECT_NE(lines.find("CnodewardenApp::InitInstance()-#"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Started()"), std::string::npos) << lines;
  peer->Send("quit");
}

}  // namespace
