// The engine's C interface driven as the audience program drives it, with a scripted core
// behind the pass seam and 864 x 486 frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include <manager/CUAManager.h>
#include <manager/UAEngine.h>

#include "ScriptedCore.h"

using namespace uatest;
using namespace std::chrono_literals;

namespace {

UAStartParam ShellParam(uint32_t mode) {
  UAStartParam p{};
  p.width = kWidth;
  p.height = kHeight;
  p.mode = mode;
  p.gaFlagA = 1;
  p.gaFlagB = 1;
  p.reportPeriod = 300;
  return p;
}

std::string Observe() {
  auto inst = UASingleInstance();
  if (!inst) return "none";
  switch (inst->State()) {
    case UA_STATE_RUNNING: return "running";
    case UA_STATE_PAUSED: return "paused";
    default: return "stopped";
  }
}

bool WaitAlive() {
  for (int i = 0; i < 500; ++i) {
    auto inst = UASingleInstance();
    if (inst && inst->IsAlive()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool WaitIdle() {
  for (int i = 0; i < 500; ++i) {
    auto inst = UASingleInstance();
    if (inst && inst->IsWaiting()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::atomic<int> g_cb1{0};
std::atomic<int> g_cb2{0};
void Callback1(UAReport*) { ++g_cb1; }
void Callback2(UAReport*) { ++g_cb2; }

class EngineInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreScript::Get().Clear();
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig());
    UseScriptedCore();
    g_cb1 = 0;
    g_cb2 = 0;
  }
  void TearDown() override {
    OPSE_UAStop();
    UASetEngineHooks({});
  }
  static void UseScriptedCore() {
    UAEngineHooks h;
    h.makePass = MakeScriptedCore;
    UASetEngineHooks(h);
  }
  // Running, with one pass done and the thread waiting for the next frame.
  void BringUp() {
    ASSERT_EQ(OPSE_UAStart(&param_), 0);
    ASSERT_TRUE(WaitAlive());
    ASSERT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
    ASSERT_TRUE(CoreScript::Get().WaitPasses(1));
    ASSERT_TRUE(WaitIdle());
  }

  WorkFolder work_;
  UAStartParam param_ = ShellParam(UA_MODE_DUAL);
  std::vector<uint8_t> frame_ = MakeFrame(1);
};

}  // namespace

// Every cell of the state table, with its result code, the state after it and its log
// line. A failed start leaves no instance behind, so its row is the "none" row and a
// retry needs no stop.
TEST_F(EngineInterface, StateTable) {
  struct Cell {
    const char* state;
    const char* action;
    int result;
    const char* after;
    bool passRuns;
    const char* log;
  };
  const Cell cells[] = {
      {"none", "start", 0, "running", false, "Version = A-BEXOLMAT-1000.0(2015-02-24)\n"},
      {"none", "pause", 0x200, "none", false, nullptr},
      {"none", "resume", 0x400, "none", false, nullptr},
      {"none", "frame", 0, "none", false, nullptr},
      {"none", "null-frame", 0, "none", false, nullptr},
      {"none", "stop", 0x300, "none", false, nullptr},
      {"running", "start", 0x500, "running", false, nullptr},
      {"running", "pause", 0x200, "paused", false, nullptr},
      {"running", "resume", 0x400, "running", false, nullptr},
      {"running", "frame", 0, "running", true, nullptr},
      {"running", "null-frame", 3, "running", false, nullptr},
      {"running", "stop", 0x300, "none", false, nullptr},
      {"paused", "start", 0x500, "paused", false, nullptr},
      {"paused", "pause", 0x200, "paused", false, nullptr},
      {"paused", "resume", 0x400, "running", false, nullptr},
      {"paused", "frame", 0, "paused", false, nullptr},
      {"paused", "null-frame", 0, "paused", false, nullptr},
      {"paused", "stop", 0x300, "none", false, nullptr},
      {"failed", "start", 0, "running", false, "pthread_create(CUAManager) Success!\n"},
      {"failed", "pause", 0x200, "none", false, nullptr},
      {"failed", "resume", 0x400, "none", false, nullptr},
      {"failed", "frame", 0, "none", false, nullptr},
      {"failed", "stop", 0x300, "none", false, nullptr},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::string(c.state) + " / " + c.action);
    CoreScript::Get().Clear();
    const std::string state = c.state;
    if (state == "running" || state == "paused") {
      BringUp();
      if (state == "paused") {
        ASSERT_EQ(OPSE_UAPause(), 0x200);
      }
    } else if (state == "failed") {
      StderrCapture err;
      UAStartParam bad = param_;
      bad.mode = 3;
      ASSERT_EQ(OPSE_UAStart(&bad), 0x100);
      EXPECT_NE(err.Text().find("]UAMode setting failed !!!\n"), std::string::npos);
    }
    ASSERT_EQ(Observe(), state == "failed" ? "none" : state);
    const size_t passesBefore = CoreScript::Get().PassCount();
    const size_t initsBefore = CoreScript::Get().inits.size();
    std::vector<uint8_t> next = MakeFrame(2);
    int result = -1;
    std::string log;
    {
      StderrCapture err;
      const std::string action = c.action;
      if (action == "start") result = OPSE_UAStart(&param_);
      if (action == "pause") result = OPSE_UAPause();
      if (action == "resume") result = OPSE_UAResume();
      if (action == "frame") result = OPSE_CallBackCamera(next.data(), kFrameBytes);
      if (action == "null-frame") result = OPSE_CallBackCamera(nullptr, kFrameBytes);
      if (action == "stop") result = OPSE_UAStop();
      log = err.Text();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Observe(), c.after);
    if (c.log != nullptr) {
      EXPECT_NE(log.find(std::string("[UA/Fatal] [")), std::string::npos) << log;
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (c.passRuns) {
      EXPECT_TRUE(CoreScript::Get().WaitPasses(passesBefore + 1));
    } else {
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(CoreScript::Get().PassCount(), passesBefore);
    }
    if (state == "running" && std::string(c.action) == "start") {
      // The running engine is left alone: no second initialisation.
      EXPECT_EQ(CoreScript::Get().inits.size(), initsBefore);
    }
    OPSE_UAStop();
    EXPECT_EQ(Observe(), "none");
  }
}

// The shell's first start (dual mode, period 300) and its audience mode.
TEST_F(EngineInterface, ModeGivesModuleSetAndLogLine) {
  struct Row {
    uint32_t mode;
    uint8_t a, b;
    int result;
    int moduleSet;
    const char* log;
  };
  const Row rows[] = {
      {2, 1, 1, 0, 15, "]UAMode : Dual Mode (Audience Measurement + Traffic) !!!\n"},
      {0, 1, 1, 0, 7, "]UAMode : Audience Measurement Mode !!!\n"},
      {0, 1, 0, 0, 5, "]UAMode : Audience Measurement Mode !!!\n"},
      {0, 0, 1, 0, 3, "]UAMode : Audience Measurement Mode !!!\n"},
      {0, 0, 0, 0, 1, "]UAMode : Audience Measurement Mode !!!\n"},
      {1, 1, 1, 0, 8, "]UAMode : Traffic Mode !!!\n"},
      {3, 1, 1, 0x100, -1, "]UAMode setting failed !!!\n"},
      {0xFFFFFFFFu, 1, 1, 0x100, -1, "]UAMode setting failed !!!\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode * 100 + r.a * 10 + r.b);
    CoreScript::Get().Clear();
    UAStartParam p = ShellParam(r.mode);
    p.gaFlagA = r.a;
    p.gaFlagB = r.b;
    StderrCapture err;
    EXPECT_EQ(OPSE_UAStart(&p), r.result);
    EXPECT_NE(err.Text().find(r.log), std::string::npos) << err.Text();
    if (r.moduleSet >= 0) {
      EXPECT_EQ(CoreScript::Get().LastInit().moduleSet, r.moduleSet);
      EXPECT_EQ(CoreScript::Get().LastInit().reportPeriodMs, 1000);
      EXPECT_NE(err.Text().find("]initialize_AIManager Initialized = 1\n"), std::string::npos);
      EXPECT_NE(err.Text().find("]Success reading UAConfig.ini file !!! -- (./AMData/UAConfig_Win32.ini)\n"),
                std::string::npos);
    }
    OPSE_UAStop();
  }
}

TEST_F(EngineInterface, ReportPeriodFromParameterOrFile) {
  struct Row {
    uint32_t period;
    const char* iniLine;
    int64_t expected;
  };
  const Row rows[] = {
      {300, "", 1000},       {999, "", 1000},         {1000, "", 1000},
      {5000, "", 5000},      {300, "AIA_REPORT_PERIOD = 2500\n", 2500},
      {300, "AIA_REPORT_PERIOD = abc\n", 0},           {300, "AIA_REPORT_PERIOD = -1\n", -1},
      {4000000000u, "AIA_REPORT_PERIOD = 0\n", 4000000000LL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.iniLine) + std::to_string(r.period));
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig() + r.iniLine);
    // The standard text sets the period; a row's own line comes later and wins.
    UAStartParam p = param_;
    p.reportPeriod = r.period;
    ASSERT_EQ(OPSE_UAStart(&p), 0);
    EXPECT_EQ(CoreScript::Get().LastInit().reportPeriodMs, r.expected);
    OPSE_UAStop();
  }
}

// Starts refused for what no camera frame can have, for report buffers too small for
// the user table, and for a core or a thread that does not come up; none leaves an
// instance, and the next good start needs no stop.
TEST_F(EngineInterface, RefusedStartsLeaveNothingBehind) {
  struct Row {
    const char* name;
    uint32_t width, height;
    const char* ini;
    bool failCore;
    bool failThread;
    const char* log;
  };
  const Row rows[] = {
      {"zero width", 0, 486, "", false, false, "frame size 0x486 refused"},
      {"zero height", 864, 0, "", false, false, "frame size 864x0 refused"},
      {"odd width", 865, 486, "", false, false, "frame size 865x486 refused"},
      {"odd height", 864, 487, "", false, false, "frame size 864x487 refused"},
      {"too wide", 1922, 1080, "", false, false, "frame size 1922x1080 refused"},
      {"too high", 1920, 1082, "", false, false, "frame size 1920x1082 refused"},
      {"huge", 0x80000000u, 2, "", false, false, "frame size 2147483648x2 refused"},
      {"buffers equal to users", 864, 486, "NUM_MAX_USER = 100\n", false, false,
       "AIA_NUM_MAX_USER_FOR_AMREPORT (100) must be above NUM_MAX_USER (100)"},
      {"buffers below users", 864, 486, "AIA_NUM_MAX_USER_FOR_AMREPORT = 5\n", false, false,
       "AIA_NUM_MAX_USER_FOR_AMREPORT (5) must be above NUM_MAX_USER (10)"},
      {"negative users", 864, 486, "NUM_MAX_USER = -1\n", false, false, "must be above NUM_MAX_USER (-1)"},
      {"core fails", 864, 486, "", true, false, "]AM init failed : check DB file path !!!\n"},
      {"thread fails", 864, 486, "", false, true, "engine thread cannot be created"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CoreScript::Get().Clear();
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig(r.ini));
    CoreScript::Get().failInit = r.failCore;
    if (r.failThread) {
      UAEngineHooks h;
      h.makePass = MakeScriptedCore;
      h.startThread = [](std::function<void()>) -> std::thread {
        throw std::system_error(EAGAIN, std::generic_category(), "no threads left");
      };
      UASetEngineHooks(h);
    }
    UAStartParam p = param_;
    p.width = r.width;
    p.height = r.height;
    {
      StderrCapture err;
      EXPECT_EQ(OPSE_UAStart(&p), 0x100);
      EXPECT_NE(err.Text().find(r.log), std::string::npos) << err.Text();
      if (r.failCore) {
        EXPECT_NE(err.Text().find("]initialize_AIManager Initialized = 0\n"), std::string::npos);
      }
    }
    EXPECT_EQ(Observe(), "none");
    {
      std::lock_guard<std::mutex> lock(CoreScript::Get().m);
      EXPECT_EQ(CoreScript::Get().destroyed, static_cast<int>(CoreScript::Get().inits.size()));
    }
    EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
    // A retry without a stop, with everything in order again.
    UseScriptedCore();
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig());
    CoreScript::Get().failInit = false;
    EXPECT_EQ(OPSE_UAStart(&param_), 0);
    OPSE_UAStop();
  }
  // The largest frame the detectors take is accepted.
  UAStartParam p = param_;
  p.width = 1920;
  p.height = 1080;
  EXPECT_EQ(OPSE_UAStart(&p), 0);
  OPSE_UAStop();
  EXPECT_EQ(OPSE_UAStart(nullptr), 0x100);
  EXPECT_EQ(Observe(), "none");
}

TEST_F(EngineInterface, FrameLengthIsChecked) {
  BringUp();
  struct Row {
    int length;
    int result;
  };
  const Row rows[] = {{kFrameBytes - 1, 0x100}, {0, 0x100}, {-1, 0x100}, {kFrameBytes, 0}, {kFrameBytes + 16, 0}};
  std::vector<uint8_t> big = MakeFrame(7);
  big.resize(kFrameBytes + 16);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    const size_t before = CoreScript::Get().PassCount();
    StderrCapture err;
    EXPECT_EQ(OPSE_CallBackCamera(big.data(), r.length), r.result);
    if (r.result == 0) {
      EXPECT_TRUE(CoreScript::Get().WaitPasses(before + 1));
      ASSERT_TRUE(WaitIdle());
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(CoreScript::Get().PassCount(), before);
    }
    if (r.length == kFrameBytes - 1) {
      EXPECT_NE(err.Text().find("frame of 629855 bytes refused: 629856 expected"), std::string::npos);
    }
  }
}

TEST_F(EngineInterface, FrameBeforeTheThreadBegins) {
  std::atomic<bool> gate{false};
  UAEngineHooks h;
  h.makePass = MakeScriptedCore;
  h.startThread = [&gate](std::function<void()> body) {
    return std::thread([&gate, body] {
      while (!gate) std::this_thread::sleep_for(1ms);
      body();
    });
  };
  UASetEngineHooks(h);
  ASSERT_EQ(OPSE_UAStart(&param_), 0);
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0x100);
  gate = true;
  ASSERT_TRUE(WaitAlive());
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
  EXPECT_TRUE(CoreScript::Get().WaitPasses(1));
}

TEST_F(EngineInterface, CallbackRegistration) {
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback1), 0x100);
  work_.WriteConfig(StandardConfig("AIA_REPORT_PERIOD = 0\n"));
  BringUp();
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback2), 0);
  EXPECT_EQ(OPSE_UASetCallbackForEvent(Callback1), 0);  // replaces the first
  EXPECT_EQ(OPSE_UASetCallbackForEvent(nullptr), 0);    // keeps the second
  EXPECT_EQ(g_cb2.load(), 0);
  for (uint32_t code = 10; code < 14; ++code) {
    std::vector<uint8_t> f = MakeFrame(code);
    const size_t before = CoreScript::Get().PassCount();
    ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
    ASSERT_TRUE(CoreScript::Get().WaitPasses(before + 1));
    ASSERT_TRUE(WaitIdle());
  }
  EXPECT_GE(g_cb1.load(), 4);
  EXPECT_EQ(g_cb2.load(), 0);
  // A stop forgets the callback: the next start reports to nobody until one registers.
  OPSE_UAStop();
  g_cb1 = 0;
  BringUp();
  std::vector<uint8_t> f = MakeFrame(20);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  EXPECT_EQ(g_cb1.load(), 0);
}

TEST_F(EngineInterface, ConfigurationPersistsFromStartToStart) {
  work_.WriteConfig(StandardConfig("NUM_MAX_USER = 20\nMVFD_DB = ./models/mv/\n"));
  ASSERT_EQ(OPSE_UAStart(&param_), 0);
  OPSE_UAStop();
  work_.WriteConfig(StandardConfig().replace(StandardConfig().find("NUM_MAX_USER = 10\n"), 18, ""));
  ASSERT_EQ(OPSE_UAStart(&param_), 0);
  EXPECT_EQ(CoreScript::Get().LastInit().config.NUM_MAX_USER, 20);
  EXPECT_EQ(CoreScript::Get().LastInit().config.MVFD_DB, "./models/mv/");
  OPSE_UAStop();
  // No file at all: the values in force stay, and the outcome is logged.
  work_.RemoveConfig();
  StderrCapture err;
  ASSERT_EQ(OPSE_UAStart(&param_), 0);
  EXPECT_NE(err.Text().find("]UAConfig.ini file read fail !!! -- (./AMData/UAConfig_Win32.ini)\n"),
            std::string::npos);
  EXPECT_EQ(CoreScript::Get().LastInit().config.NUM_MAX_USER, 20);
}

// The engine's own core: the shipped AMData starts it; without a file the empty cost
// table path fails every start.
TEST_F(EngineInterface, ShippedFilesStartTheBuiltInCore) {
  UASetEngineHooks({});
  work_.RemoveConfig();
  {
    StderrCapture err;
    EXPECT_EQ(OPSE_UAStart(&param_), 0x100);
    EXPECT_NE(err.Text().find("]AM init failed : check DB file path !!!\n"), std::string::npos);
  }
  const char* src = std::getenv("TILORA_TEST_SRC");
  ASSERT_NE(src, nullptr);
  std::filesystem::path shipped = std::filesystem::path(src).parent_path() / "AMData";
  std::filesystem::copy(shipped, work_.Path() / "AMData",
                        std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  UAConfigRestoreDefaults();
  {
    StderrCapture err;
    ASSERT_EQ(OPSE_UAStart(&param_), 0);
    EXPECT_NE(err.Text().find("]Success reading UAConfig.ini file !!!"), std::string::npos) << err.Text();
  }
  ASSERT_EQ(OPSE_UASetCallbackForEvent(Callback1), 0);
  ASSERT_TRUE(WaitAlive());
  // Empty reports keep coming once a period has passed.
  for (int i = 0; i < 300 && g_cb1.load() == 0; ++i) {
    OPSE_CallBackCamera(frame_.data(), kFrameBytes);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(g_cb1.load(), 0);
}

TEST_F(EngineInterface, ExFamily) {
  CUAManager* inst = nullptr;
  EXPECT_EQ(OPSE_UAStartEx(nullptr, &inst), 0x100);
  EXPECT_EQ(OPSE_UAStartEx(&param_, nullptr), 0x100);
  UAStartParam bad = param_;
  bad.mode = 7;
  EXPECT_EQ(OPSE_UAStartEx(&bad, &inst), 0x100);
  EXPECT_EQ(inst, nullptr);
  EXPECT_EQ(Observe(), "none");

  ASSERT_EQ(OPSE_UAStartEx(&param_, &inst), 0);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(UASingleInstance().get(), inst);
  ASSERT_TRUE(WaitAlive());
  // The started flag belongs to the plain family: its frames are ignored here.
  const size_t before = CoreScript::Get().PassCount();
  EXPECT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CoreScript::Get().PassCount(), before);
  EXPECT_EQ(OPSE_UASetCallbackForEventEx(nullptr, Callback1), 0x100);
  EXPECT_EQ(OPSE_UASetCallbackForEventEx(inst, Callback1), 0);
  const int32_t rect[4] = {10, 20, 300, 200};
  EXPECT_EQ(OPSE_UASetTrafficRectEx(inst, rect), 0);
  EXPECT_EQ(OPSE_UASetTrafficRectEx(inst, nullptr), 0);
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, frame_.data(), kFrameBytes), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(before + 1));
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    ASSERT_FALSE(CoreScript::Get().rects.empty());
    EXPECT_EQ(CoreScript::Get().rects.back(), (std::array<int32_t, 4>{10, 20, 300, 200}));
  }
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, nullptr, 0), 0);
  EXPECT_EQ(OPSE_UAGetEngineStatusEx(), 0);
  EXPECT_EQ(OPSE_UAStopEx(nullptr), 0);
  int notAnInstance = 0;
  EXPECT_EQ(OPSE_UAStopEx(reinterpret_cast<CUAManager*>(&notAnInstance)), 0);
  EXPECT_EQ(OPSE_UAStopEx(inst), 0);
  EXPECT_EQ(Observe(), "none");
  EXPECT_EQ(OPSE_CallBackCameraEx(inst, frame_.data(), kFrameBytes), 0);  // gone: ignored

  EXPECT_STREQ(OPSE_UAGetVersion(), "A-BEXOLMAT-1000.0(2015-02-24)");
  EXPECT_EQ(OPSE_UASetTrafficRect(), 0);
  const int32_t v = 5;
  EXPECT_EQ(OPSE_SetCameraCallbackFunction(&v), 0);
  EXPECT_EQ(OPSE_SetCameraCallbackFunction(nullptr), 0);
  OPSE_SetCore(1);
}

// The shell's answer to a failed start: stop, wait, start again.
TEST_F(EngineInterface, ShellRetryAfterFailedStart) {
  CoreScript::Get().failInit = true;
  EXPECT_EQ(OPSE_UAStart(&param_), 0x100);
  EXPECT_EQ(OPSE_UAStop(), 0x300);
  CoreScript::Get().failInit = false;
  EXPECT_EQ(OPSE_UAStart(&param_), 0);
  EXPECT_EQ(Observe(), "running");
}

namespace {
std::atomic<int> g_stopFromCallback{-1};
void StoppingCallback(UAReport*) { g_stopFromCallback = OPSE_UAStop(); }
}  // namespace

// A host that stops the engine from inside its callback would wait for itself: refused.
TEST_F(EngineInterface, StopFromTheCallbackIsRefused) {
  work_.WriteConfig(StandardConfig("AIA_REPORT_PERIOD = 0\n"));
  BringUp();
  ASSERT_EQ(OPSE_UASetCallbackForEvent(StoppingCallback), 0);
  StderrCapture err;
  std::vector<uint8_t> f = MakeFrame(5);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(g_stopFromCallback.load(), 0x300);
  EXPECT_NE(err.Text().find("cannot be stopped from its own callback"), std::string::npos);
  EXPECT_EQ(Observe(), "running");
  // Frames still go in.
  const size_t before = CoreScript::Get().PassCount();
  f = MakeFrame(6);
  ASSERT_EQ(OPSE_CallBackCamera(f.data(), kFrameBytes), 0);
  EXPECT_TRUE(CoreScript::Get().WaitPasses(before + 1));
}
