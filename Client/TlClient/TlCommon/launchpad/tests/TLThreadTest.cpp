/*
 * Drives TLThread through CountingThread, a subclass that counts calls to its Ready, Worker and
 * WrapUp hooks while the test thread reads the counts. The counters are atomic because the two
 * threads share them. Each test picks a period, and where needed a run time, far apart from its
 * waiting limits, so that a lost stop or an extra thread shows up as a wrong count or a timeout.
 */
#include <launchpad/TLThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class CountingThread : public TLThread {
 public:
  CountingThread(unsigned long period, bool ready = true, std::chrono::milliseconds runTime = 0ms)
      : TLThread("counter", period), ready_(ready), runTime_(runTime) {}
  // The thread calls this class's overrides and touches its counters, so it is ended here, before
  // the members go and the base destructor runs.
  ~CountingThread() override { StopAndWait(); }
  std::atomic<int> runs{0};
  std::atomic<int> readies{0};
  std::atomic<int> wrapUps{0};

 protected:
  void Worker() override {
    ++runs;
    if (runTime_.count() > 0) std::this_thread::sleep_for(runTime_);
  }

 private:
  bool Ready() override {
    ++readies;
    return ready_;
  }
  void WrapUp() override { ++wrapUps; }
  bool ready_;
  std::chrono::milliseconds runTime_;
};

template <typename F>
bool ThreadWaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  // The condition is tested before the clock, so one that already holds passes whatever the limit.
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(TLThreadTest, RunsAtOnceThenEveryPeriodAndStopsWithHooks) {
  CountingThread t(50);
  EXPECT_FALSE(t.IsWorking());
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() >= 1; }));
  EXPECT_TRUE(t.IsWorking());
  std::this_thread::sleep_for(300ms);
  int seen = t.runs.load();
  // About 6 runs in 300 ms; generous for a loaded machine.
  EXPECT_GE(seen, 2);
  // Runs at 0, 50, 100 and so on up to 300 ms make 7; a worker that skipped its pause would go far
  // past 9.
  EXPECT_LE(seen, 9);
  t.Stop();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_FALSE(t.IsWorking());
  EXPECT_EQ(t.readies.load(), 1);
  EXPECT_EQ(t.wrapUps.load(), 1);
  EXPECT_EQ(t.GetName(), "counter");
}

TEST(TLThreadTest, PeriodZeroRunsBackToBackAndStillStops) {
  CountingThread t(0);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() > 1000; }));
  t.Stop();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_EQ(t.wrapUps.load(), 1);
}

TEST(TLThreadTest, StartTwiceGivesOneThread) {
  // The 10 s period is far longer than the 100 ms watched below, so a second run could only come
  // from a second thread.
  CountingThread t(10000);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() >= 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.runs.load(), 1);
  EXPECT_EQ(t.readies.load(), 1);
}

TEST(TLThreadTest, StopRightAfterStartIsNotLost) {
  for (int i = 0; i < 50; ++i) {
    CountingThread t(60000);
    ASSERT_TRUE(t.Start());
    t.Stop();
    // Without the stop the worker would sleep a full minute after its first run.
    ASSERT_TRUE(t.Join(10000));
    EXPECT_EQ(t.runs.load(), 1);
  }
}

TEST(TLThreadTest, StopDuringRunTakesEffectAfterItWithoutThePause) {
  CountingThread t(60000, true, 300ms);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() == 1; }));
  auto begin = Clock::now();
  t.Stop();
  EXPECT_TRUE(t.Join(10000));
  // The limit lies between the 300 ms left of the run at most and the 60 s pause, so only a
  // skipped pause passes.
  EXPECT_LT(Clock::now() - begin, 5s);
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(TLThreadTest, JoinTimesOutAndForgetsTheThread) {
  CountingThread t(60000, true, 1500ms);
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() == 1; }));
  t.Stop();
  EXPECT_FALSE(t.Join(100));
  // Forgotten: a second Join has no thread.
  EXPECT_FALSE(t.Join(100));
}

TEST(TLThreadTest, ReadyFalseEndsWithoutRunOrWrapUp) {
  CountingThread t(10, false);
  ASSERT_TRUE(t.Start());
  EXPECT_TRUE(t.Join(10000));
  EXPECT_EQ(t.readies.load(), 1);
  EXPECT_EQ(t.runs.load(), 0);
  EXPECT_EQ(t.wrapUps.load(), 0);
  EXPECT_FALSE(t.IsWorking());
}

TEST(TLThreadTest, JoinAndStopWithoutStart) {
  CountingThread t(10);
  t.Stop();
  EXPECT_FALSE(t.Join(10));
}

TEST(TLThreadTest, StartsAgainAfterJoin) {
  CountingThread t(60000);
  ASSERT_TRUE(t.Start());
  t.Stop();
  ASSERT_TRUE(t.Join(10000));
  ASSERT_TRUE(t.Start());
  // The count carries over: one run from the first start, though it was stopped at once, and one
  // from the second.
  ASSERT_TRUE(ThreadWaitFor([&] { return t.runs.load() == 2; }));
  t.Stop();
  EXPECT_TRUE(t.Join(10000));
  EXPECT_EQ(t.readies.load(), 2);
  EXPECT_EQ(t.wrapUps.load(), 2);
}

}  // namespace
