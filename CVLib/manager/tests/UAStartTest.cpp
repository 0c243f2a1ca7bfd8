// Start parameters and settings as the engine takes them: modes, report periods, refused
// starts, settings kept from start to start and the shipped files.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "EngineFixture.h"

using namespace uatest;
using namespace std::chrono_literals;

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
      {"buffers too large", 864, 486, "AIA_NUM_MAX_USER_FOR_AMREPORT = 2147483647\n", false, false,
       "AIA_NUM_MAX_USER_FOR_AMREPORT (2147483647) above 100000"},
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
  // The build's AMData/ beside the programs: the shipped settings with the generated models.
  const std::filesystem::path shipped = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "AMData";
  ASSERT_TRUE(std::filesystem::exists(shipped / "UAConfig_Win32.ini")) << shipped;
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
