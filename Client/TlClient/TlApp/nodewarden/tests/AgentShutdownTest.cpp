// The agent as a program told to end (SIGTERM) while a contents update downloads: it ends
// at once and cleanly, with nothing freed under the update's threads.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// Named: the tests of this folder build as one unit.
namespace agent_shutdown_test {

using Clock = std::chrono::steady_clock;

// Runs the real agent program against a Python wall server inside a network namespace and ends it
// in the middle of a download. SetUp lays down the registry value, the player's settings and the
// agent's configuration before either process starts, because the agent reads them at start-up.
// The server's log file is the test's view of progress: it shows when the media transfer has begun
// and whether a result was reported. The signal goes out once that transfer is seen, and exit
// time, exit status and the agent's output are then checked.
constexpr const char* kAddr = "10.231.31.1";

using nstest::Bin;

class AgentShutdownTest : public nstest::NetnsTest {
 protected:
  AgentShutdownTest() : NetnsTest("tlsd", kAddr) {}
  void SetUp() override {
    NetnsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before root_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    base_ = root_ / "base";
    fs::create_directories(base_ / "config");
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    RegHandler reg;
    std::string base = base_.string();
    // The size is given in bytes, two for each character and two for the terminator: a path of 10
    // characters gives 22.
    ASSERT_TRUE(reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base,
                                   static_cast<unsigned long>(2 * base.size() + 2)));
    std::ofstream(base_ / "config" / "Configuration.ini")
        << "[Admin]\r\nRepositoryDir=" << (root_ / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=v0\r\n";
    std::ofstream(base_ / "config" / "tilora.cfg") << TiloraDefaultConfigText();
    CConfigManager cm;
    ASSERT_TRUE(cm.OpenDirectly("tilora.cfg", (base_ / "config").string()));
    ASSERT_TRUE(cm.Write("tiloraserver", "ipaddress", kAddr));
    ASSERT_TRUE(cm.Save());
    cm.Close();
  }
  std::string Log() {
    std::ifstream in(root_ / "wallserver.jsonl");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path base_;
};

void WriteBytes(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::string data(n, '\0');
  // Gives a repeatable pattern in place of zeros: the first bytes are 0, 16, 32 and 49, and larger
  // values wrap to their low eight bits.
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 131) >> 3);
  std::ofstream(p, std::ios::binary) << data;
}

TEST_F(AgentShutdownTest, SigtermDuringAContentsUpdateEndsTheAgentWithinTenSeconds) {
  const std::string cid = "0000C0DE-0000-4000-8000-000000000001";
  fs::path files = root_ / "files";
  std::string layout = "<TLL><FileItems>";
  for (int i = 0; i < 3; ++i) {
    std::string id = "0000F11E-0000-4000-8000-00000000000" + std::to_string(i);
    layout += "<FileItem FileID=\"" + id + "\">x\\m" + std::to_string(i) + ".bin</FileItem>";
    WriteBytes(files / id / ("m" + std::to_string(i) + ".bin"), 4 << 20);
  }
  layout += "</FileItems></TLL>";
  fs::create_directories(files / cid);
  std::ofstream(files / cid / "wall.tll") << layout;

  // At 262144 bytes a second a 4 MiB file takes about 16 seconds, longer than the ten allowed for
  // the exit. An agent that waited for its downloads would therefore miss the limit.
  auto server = Start({"python3", Bin("wallserver.py").string(), "--bind", kAddr, "--control-port", "51002",
                       "--download-port", "51005", "--files", files.string(), "--log",
                       (root_ / "wallserver.jsonl").string(), "--oper-mode", "Scene Control", "--rate", "262144"});
  ASSERT_TRUE(server->WaitText("READY", 30s)) << server->Text();
  auto agent = Start({Bin("nodewarden").string(), "-b"});
  ASSERT_TRUE(agent->WaitText("TlAgent is ready to roll!", 60s)) << agent->Text();

  server->Send("{\"cmd\": \"offer\", \"kind\": \"contents\", \"vmid\": \"VM042\", \"id\": \"" + cid +
               "\", \"filename\": \"wall.tll\"}");
  server->Send(std::string("{\"cmd\": \"udp\", \"to\": \"") + kAddr + "\", \"port\": 51002, \"id\": \"0x1002\"}");
  // The media files are on their way (slowly: 12 MiB at 256 KiB/s each).
  auto until = Clock::now() + 60s;
  while (Log().find("m0.bin") == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(50ms);
  // The loop above also ends when its 60 seconds run out, so this tells a started transfer from a
  // timeout.
  ASSERT_NE(Log().find("m0.bin"), std::string::npos) << agent->Text();
  std::this_thread::sleep_for(300ms);

  auto t0 = Clock::now();
  agent->Signal(SIGTERM);
  // The wait is longer than the limit tested below, so an exit after 20 seconds is still measured
  // and fails on its time.
  int st = agent->Wait(60s);
  auto took = Clock::now() - t0;
  ASSERT_NE(st, -1) << agent->Text();
  EXPECT_LT(took, 10s);
  RecordProperty("exit_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // A process killed by the default action of SIGTERM does not count as exited, so the agent has
  // to handle the signal and return 0 itself.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << agent->Text();
  // Under the address sanitizer a use after free or a leak would be reported here.
  EXPECT_EQ(agent->Text().find("Sanitizer"), std::string::npos) << agent->Text();
  EXPECT_EQ(agent->Text().find("still busy"), std::string::npos) << agent->Text();
  // The update was left, not reported as done or played.
  EXPECT_EQ(Log().find("\"0x1012\""), std::string::npos);
  server->Send("{\"cmd\": \"quit\"}");
}

}  // namespace agent_shutdown_test
