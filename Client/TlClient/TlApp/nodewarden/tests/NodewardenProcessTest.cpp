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
#include <nstest/NsTest.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAddr = "10.231.29.1";

using nstest::Bin;
using nstest::Child;
using nstest::Hex;
using nstest::Sh;

class AgentProcessTest : public nstest::NetnsTest {
 protected:
  AgentProcessTest() : NetnsTest("tlnw", kAddr) {}
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(root_ / "base" / "config");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    std::string base = (root_ / "base").string();
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
  }
  // The signage player's settings file, in the folder the player names "config".
  void Seed() {
    std::ofstream(root_ / "base" / "config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";
  }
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
