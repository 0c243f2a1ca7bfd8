// Pacing of the engine thread with an injected process clock: the scripted core moves the
// clock on inside its pass and hands in frames while the pass runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <manager/CUAManager.h>
#include <manager/UAEngine.h>

#include "ScriptedCore.h"

using namespace uatest;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_clockMs{100000};

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class EnginePacing : public ::testing::Test {
 protected:
  void SetUp() override {
    CoreScript::Get().Clear();
    UAConfigRestoreDefaults();
    work_.WriteConfig(StandardConfig());
    UAEngineHooks h;
    h.makePass = MakeScriptedCore;
    h.processClockMs = [] { return g_clockMs.load(); };
    h.startThread = [this](std::function<void()> body) {
      return std::thread([this, body] {
        body();
        threadEnded_ = true;
      });
    };
    UASetEngineHooks(h);
    UAStartParam p{};
    p.width = kWidth;
    p.height = kHeight;
    p.mode = UA_MODE_AUDIENCE;
    p.gaFlagA = p.gaFlagB = 1;
    p.reportPeriod = 300;
    ASSERT_EQ(OPSE_UAStart(&p), 0);
    ASSERT_TRUE(WaitFor([] { return UASingleInstance() && UASingleInstance()->IsAlive(); }));
  }
  void TearDown() override {
    OPSE_UAStop();
    UASetEngineHooks({});
  }
  static bool Idle() {
    auto inst = UASingleInstance();
    return inst && inst->IsWaiting();
  }
  int Hand(uint32_t code) {
    std::vector<uint8_t> f = MakeFrame(code);
    return OPSE_CallBackCamera(f.data(), kFrameBytes);
  }
  // The next pass blocks inside the core until released, after advancing the clock.
  void HoldNextPass(int64_t passMs) {
    entered_ = false;
    release_ = false;
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    CoreScript::Get().onPass = [this, passMs](UAFrame&, int, int) {
      if (entered_.exchange(true)) return;  // only the first pass is held
      g_clockMs += passMs;
      while (!release_) std::this_thread::sleep_for(1ms);
    };
  }
  PassSeen Pass(size_t i) {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    return CoreScript::Get().passes.at(i);
  }

  WorkFolder work_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> threadEnded_{false};
};

}  // namespace

// A 70 ms pass during which two frames came: the newer runs at once, on half of what is
// left of the folded interval.
TEST_F(EnginePacing, LongPassThenNewestFrameAtOnce) {
  HoldNextPass(70);
  ASSERT_EQ(Hand(1), 0);
  ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
  ASSERT_EQ(Hand(2), 0);
  ASSERT_EQ(Hand(3), 0);
  release_ = true;
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  EXPECT_EQ(Pass(0).budget, 33000);
  EXPECT_EQ(Pass(0).code, 1u);
  EXPECT_EQ(Pass(1).budget, 14500);
  EXPECT_EQ(Pass(1).code, 3u);
  EXPECT_EQ(Pass(1).frameNumber, 3);
  EXPECT_TRUE(Pass(1).intact);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(CoreScript::Get().PassCount(), 2u);
}

TEST_F(EnginePacing, BudgetFromPassTime) {
  struct Row {
    int64_t passMs;
    int budget;
  };
  // elapsed folds into 1..33,000 us; the budget is half of what remains.
  const Row rows[] = {{1, 16000}, {20, 6500}, {33, 0}, {34, 16000}, {66, 0}, {70, 14500}};
  uint32_t code = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.passMs);
    ASSERT_TRUE(WaitFor(Idle));
    const size_t before = CoreScript::Get().PassCount();
    HoldNextPass(r.passMs);
    ASSERT_EQ(Hand(code++), 0);
    ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
    ASSERT_EQ(Hand(code++), 0);
    release_ = true;
    ASSERT_TRUE(CoreScript::Get().WaitPasses(before + 2));
    EXPECT_EQ(Pass(before + 1).budget, r.budget);
  }
}

// A pass that took no time while a frame came: the thread waits for the next frame.
TEST_F(EnginePacing, ZeroLengthPassWaitsForNextFrame) {
  HoldNextPass(0);
  ASSERT_EQ(Hand(1), 0);
  ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
  ASSERT_EQ(Hand(2), 0);
  release_ = true;
  ASSERT_TRUE(WaitFor(Idle));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(CoreScript::Get().PassCount(), 1u);
  ASSERT_EQ(Hand(3), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  EXPECT_EQ(Pass(1).code, 3u);
  EXPECT_EQ(Pass(1).budget, 33000);
}

// A null frame while idle: reply 3, frames released, core reset keeping totals; the next
// real frame is analysed as usual.
TEST_F(EnginePacing, CameraLostWhileIdle) {
  ASSERT_EQ(Hand(1), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(1));
  ASSERT_TRUE(WaitFor(Idle));
  UAFrame* kept = nullptr;
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    CoreScript::Get().onPass = [&kept](UAFrame& f, int, int) { kept = &f; };
  }
  ASSERT_EQ(Hand(2), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  ASSERT_TRUE(WaitFor(Idle));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->hold, UA_HOLD_HISTORY);
  EXPECT_EQ(OPSE_CallBackCamera(nullptr, 0), 3);
  EXPECT_EQ(kept->hold, 0u);
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    EXPECT_EQ(CoreScript::Get().resets, 1);
    CoreScript::Get().onPass = nullptr;
  }
  ASSERT_EQ(Hand(3), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(3));
  EXPECT_EQ(Pass(2).code, 3u);
}

// A null frame during a pass only marks the loss: no reset, and a frame that was pending
// then is skipped with the log line; the next frame runs.
TEST_F(EnginePacing, CameraLostWhileBusy) {
  HoldNextPass(40);
  ASSERT_EQ(Hand(1), 0);
  ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
  ASSERT_EQ(Hand(2), 0);
  StderrCapture err;
  EXPECT_EQ(OPSE_CallBackCamera(nullptr, 0), 3);
  release_ = true;
  ASSERT_TRUE(WaitFor([&err] { return err.Text().find("]AM Thread Camera NULL Frame --- \n") != std::string::npos; }));
  ASSERT_TRUE(WaitFor(Idle));
  EXPECT_EQ(CoreScript::Get().PassCount(), 1u);
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    EXPECT_EQ(CoreScript::Get().resets, 0);
  }
  ASSERT_EQ(Hand(4), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(2));
  EXPECT_EQ(Pass(1).code, 4u);
}

// A stop while paused wakes the thread, which sees the stop and ends before the call
// returns; likewise a stop in the middle of a pass.
TEST_F(EnginePacing, StopJoinsTheThread) {
  ASSERT_EQ(Hand(1), 0);
  ASSERT_TRUE(CoreScript::Get().WaitPasses(1));
  EXPECT_EQ(OPSE_UAPause(), 0x200);
  EXPECT_EQ(Hand(2), 0);  // ignored while paused
  EXPECT_FALSE(threadEnded_.load());
  EXPECT_EQ(OPSE_UAStop(), 0x300);
  EXPECT_TRUE(threadEnded_.load());
  {
    std::lock_guard<std::mutex> lock(CoreScript::Get().m);
    EXPECT_EQ(CoreScript::Get().destroyed, 1);
    EXPECT_EQ(CoreScript::Get().passes.size(), 1u);
  }

  threadEnded_ = false;
  UAStartParam p{};
  p.width = kWidth;
  p.height = kHeight;
  p.mode = UA_MODE_TRAFFIC;
  p.reportPeriod = 1000;
  ASSERT_EQ(OPSE_UAStart(&p), 0);
  ASSERT_TRUE(WaitFor([] { return UASingleInstance() && UASingleInstance()->IsAlive(); }));
  HoldNextPass(10);
  ASSERT_EQ(Hand(5), 0);
  ASSERT_TRUE(WaitFor([this] { return entered_.load(); }));
  std::thread releaser([this] {
    std::this_thread::sleep_for(100ms);
    release_ = true;
  });
  EXPECT_EQ(OPSE_UAStop(), 0x300);
  EXPECT_TRUE(threadEnded_.load());
  EXPECT_TRUE(release_.load());
  releaser.join();
}
