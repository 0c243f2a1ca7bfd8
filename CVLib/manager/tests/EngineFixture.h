// The engine's C interface driven as the audience program drives it: shared helpers and
// the fixture of the interface tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <manager/CUAManager.h>
#include <manager/UAEngine.h>

#include "ScriptedCore.h"

namespace uatest {

using namespace std::chrono_literals;

inline UAStartParam ShellParam(uint32_t mode) {
  UAStartParam p{};
  p.width = kWidth;
  p.height = kHeight;
  p.mode = mode;
  p.gaFlagA = 1;
  p.gaFlagB = 1;
  p.reportPeriod = 300;
  return p;
}

inline std::string Observe() {
  auto inst = UASingleInstance();
  if (!inst) return "none";
  switch (inst->State()) {
    case UA_STATE_RUNNING: return "running";
    case UA_STATE_PAUSED: return "paused";
    default: return "stopped";
  }
}

// Polls for up to about five seconds, 500 tries 10 ms apart, and fetches the instance anew each
// time, so it may be called while none exists yet. A timeout gives false.
inline bool WaitAlive() {
  for (int i = 0; i < 500; ++i) {
    auto inst = UASingleInstance();
    if (inst && inst->IsAlive()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline bool WaitIdle() {
  for (int i = 0; i < 500; ++i) {
    auto inst = UASingleInstance();
    if (inst && inst->IsWaiting()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

inline std::atomic<int> g_cb1{0};
inline std::atomic<int> g_cb2{0};
inline void Callback1(UAReport*) { ++g_cb1; }
inline void Callback2(UAReport*) { ++g_cb2; }

class EngineInterface : public ::testing::Test {
 protected:
  // The configuration settings are process-wide, so they go back to their defaults before the work
  // folder gets its file. That file and the core hook must both be in place before a test starts
  // the engine.
  void SetUp() override {
    CoreScript::Get().Clear();
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig());
    UseScriptedCore();
    g_cb1 = 0;
    g_cb2 = 0;
  }
  // The engine stops before its hooks are cleared. Stopping when nothing runs is harmless, so
  // tests may stop it themselves.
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
    // A frame sent before the thread has begun is refused with 0x100.
    ASSERT_TRUE(WaitAlive());
    ASSERT_EQ(OPSE_CallBackCamera(frame_.data(), kFrameBytes), 0);
    ASSERT_TRUE(CoreScript::Get().WaitPasses(1));
    // The pass is recorded before the thread goes back to waiting, so seeing it is not enough.
    ASSERT_TRUE(WaitIdle());
  }

  WorkFolder work_;
  UAStartParam param_ = ShellParam(UA_MODE_DUAL);
  std::vector<uint8_t> frame_ = MakeFrame(1);
};

}  // namespace uatest
