// The agent program's start-up inside the test process: command line, locks, the
// attempts on a PC with only the loopback, and the heartbeat to the watcher.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/DebugOut.h>
#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

#include "CnodewardenApp.h"
#include <platform/InstanceLock.h>
#include "TiloAgent.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(CnodewardenAppTest, CommandLineSelectsTheFile) {
  struct Case {
    const char* line;
    const char* value;
    const char* prefix;
  };
  // After -c the rest of the line is the value, spaces included, while -s needs two tokens. The
  // prefix is cut to 15 characters: 0123456789abcdefXYZ becomes 0123456789abcde, and the doubled
  // space before it does not count.
  const Case cases[] = {
      {"", "", ""},
      {"-b", "", ""},
      {"-B", "", ""},
      {"restart", "", ""},          // no option: the default file
      {"-cx OtherPath", "", ""},    // more than two characters matches no option
      {"-c OtherPath", "OtherPath", ""},
      {"-C Other Path", "Other Path", ""},
      {"-s OtherPath", "", ""},     // one token only: the default file
      {"-s OtherPath wall2", "OtherPath", "wall2"},
      {"-S OtherPath  0123456789abcdefXYZ", "OtherPath", "0123456789abcde"},
  };
  for (const Case& c : cases) {
    AgentCommandLine cl = CnodewardenApp::ParseCommandLine(c.line);
    EXPECT_EQ(cl.valueName, c.value) << c.line;
    EXPECT_EQ(cl.prefix, c.prefix) << c.line;
  }
}

class AppStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nwapp." + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("nwa" + std::to_string(::getpid())).c_str(), 1);
    // Lines may come from other threads, so the sink and Text() share the lock.
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += line;
      text_ += '\n';
    });
  }
  void TearDown() override {
    // The sink refers to this fixture, so it has to go before the text and the lock are destroyed.
    plat::SetDebugSink({});
    fs::remove_all(root_);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  fs::path root_;
  std::mutex lock_;
  std::string text_;
};

TEST_F(AppStartTest, AnotherAgentOnThisPcEndsTheStart) {
  struct Case {
    const char* held;
    const char* line;
  };
  for (const Case& c : {Case{kOldAgentMutexName, "[WARNING] Tilora Agent: Lumetra Tilora 1 is on running"},
                        Case{kAgentMutexName, "Tilora Agent is alreay running...."}}) {
    // Released at the end of each round, so the second name is tested without the first still
    // held.
    plat::InstanceLock other;
    ASSERT_TRUE(other.Acquire(c.held));
    CnodewardenApp app;
    EXPECT_FALSE(app.InitInstance("-b"));
    // Called after a failed start too, so it must cope with an agent that was not created.
    app.ExitInstance();
    EXPECT_NE(Text().find(c.line), std::string::npos) << Text();
    EXPECT_EQ(app.GetAgent(), nullptr);
  }
}

// A PC whose only interface is the loopback never gets past initialisation: the agent
// tries the Part's number of times and gives up (run in a network namespace of its own).
TEST_F(AppStartTest, OnlyLoopbackMakesTwentyAttempts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
  // The child gets the new namespace and the parent keeps its network. The child leaves through
  // _exit, so it does not run the test program's own exit handlers.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(101);
    std::atomic<int> attempts{0};
    // Counts one log line for each failed attempt, replacing the fixture's sink in the child
    // alone.
    plat::SetDebugSink([&](std::string_view line) {
      if (line.find("Failed to Init Socket") != std::string_view::npos) ++attempts;
    });
    // The inner block destroys the application before _exit, which runs no destructors.
    int code = 0;
    {
      CnodewardenApp app;
      app.SetRetries(121, 20, 10);
      bool ok = app.InitInstance("");
      app.ExitInstance();
      // The exit status carries the result: the number of attempts, 100 for a start that
      // succeeded, or 101 if the namespace could not be made. A status holds eight bits, so 20
      // fits.
      code = ok ? 100 : attempts.load();
    }
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 20);
}

TEST_F(AppStartTest, WatcherGetsTheHeartbeatOnEveryPeriod) {
  std::atomic<int> beats{0};
  std::atomic<bool> wrong{false};
  // The window takes the watcher's title, under which the agent looks for it. Anything but a bare
  // 3957 without parameters or data is noted as wrong.
  auto watcher = plat::BusWindow::Create(kSignageWatcherTitle, [&](const plat::WindowMessage& m) -> int64_t {
    if (m.msg == 3957) ++beats;
    if (m.msg != 3957 || m.wParam != 0 || m.lParam != 0 || m.size != 0) wrong = true;
    return 0;
  });
  ASSERT_TRUE(watcher);
  plat::EventLoop loop;
  TiloAgent agent(&loop);
  // The timer procedure is set before the loop starts, so the first tick already reaches the
  // agent.
  loop.SetTimerProc([&](uint32_t id) { agent.OnTimer(id); });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(agent.Create());
  EXPECT_NE(plat::FindWindow(kAgentWindowTitle), 0u);
  agent.StartHeartbeat(100);
  auto end = std::chrono::steady_clock::now() + 20s;
  while (beats.load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GE(beats.load(), 3);
  EXPECT_FALSE(wrong.load());
  // Without a watcher the timer goes on quietly.
  watcher.reset();
  // About three periods pass without a window to send to.
  std::this_thread::sleep_for(300ms);
  loop.Quit();
}

}  // namespace
