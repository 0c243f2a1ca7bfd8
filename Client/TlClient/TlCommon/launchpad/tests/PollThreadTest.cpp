#include <launchpad/PollThread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <platform/DebugOut.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

class Recorder : public PollService {
 public:
  explicit Recorder(std::chrono::milliseconds callTime = 0ms)
      : callTime_([callTime](int) {
          if (callTime.count() > 0) std::this_thread::sleep_for(callTime);
        }) {}
  // How long a call takes comes from callTime (given the call's index).
  explicit Recorder(std::function<void(int)> callTime) : callTime_(std::move(callTime)) {}
  virtual ~Recorder() = default;
  uint32_t PollHandler() override {
    int n;
    {
      std::lock_guard<std::mutex> g(m_);
      n = static_cast<int>(starts_.size());
      starts_.push_back(Clock::now());
    }
    inCall_ = true;
    callTime_(n);
    inCall_ = false;
    {
      std::lock_guard<std::mutex> g(m_);
      endTimes_.push_back(Clock::now());
    }
    ++ends_;
    return 0;
  }
  int Calls() {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(starts_.size());
  }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard<std::mutex> g(m_);
    return starts_;
  }
  std::vector<Clock::time_point> Ends() {
    std::lock_guard<std::mutex> g(m_);
    return endTimes_;
  }
  std::atomic<bool> inCall_{false};
  std::atomic<int> ends_{0};

 private:
  std::mutex m_;
  std::vector<Clock::time_point> starts_, endTimes_;
  std::function<void(int)> callTime_;
};

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(PollThreadTest, CallsAtOnceThenAboutEveryPeriod) {
  Recorder rec;
  PollThread t;
  EXPECT_EQ(t.GetPollingTime(), -1);
  ASSERT_TRUE(t.Start(&rec));
  EXPECT_NE(t.GetThreadID(), 0u);
  auto set = Clock::now();
  t.SetPollingTime(100);
  EXPECT_EQ(t.GetPollingTime(), 100);
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() >= 1; }));
  std::this_thread::sleep_for(1000ms);
  t.Stop();
  EXPECT_TRUE(t.IsStopping());
  auto starts = rec.Starts();
  ASSERT_GE(starts.size(), 2u);
  // The first call comes right after SetPollingTime (bound generous for a loaded
  // machine; InfinitePeriodNeverCallsOnItsOwn shows the call is the wake-up's).
  EXPECT_LT(starts[0] - set, 1000ms);
  // About 10 more in a second; generous for a loaded machine, and never faster.
  EXPECT_GE(starts.size(), 5u);
  EXPECT_LE(starts.size(), 12u);
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 95ms);
}

TEST(PollThreadTest, InfinitePeriodNeverCallsOnItsOwn) {
  Recorder rec;
  PollThread t;
  ASSERT_TRUE(t.Start(&rec));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Calls(), 0);
  // Parked after a period: a wake-up gives exactly one call.
  t.SetPollingTime(-1);
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() == 1; }));
  ASSERT_TRUE(t.WakeUpThread());
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() == 2; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Calls(), 2);
  t.Stop();
}

TEST(PollThreadTest, WakeUpsDuringOneCallFoldIntoOneExtraCall) {
  Recorder rec(300ms);
  PollThread t;
  ASSERT_TRUE(t.Start(&rec));
  ASSERT_TRUE(t.WakeUpThread());
  ASSERT_TRUE(WaitFor([&] { return rec.inCall_.load(); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.WakeUpThread());
  ASSERT_TRUE(WaitFor([&] { return rec.ends_.load() == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rec.Calls(), 2);
  t.Stop();
}

TEST(PollThreadTest, StopDuringACallTakesEffectAfterIt) {
  auto rec = std::make_unique<Recorder>(400ms);
  auto t = std::make_unique<PollThread>();
  ASSERT_TRUE(t->Start(rec.get()));
  t->SetPollingTime(10);
  ASSERT_TRUE(WaitFor([&] { return rec->inCall_.load(); }));
  t->WakeUpThread();  // a wake-up set with the stop: no further call
  t->Stop();
  EXPECT_FALSE(rec->inCall_.load());
  EXPECT_EQ(rec->Calls(), 1);
  EXPECT_EQ(rec->ends_.load(), 1);
  // Callers delete both at once; nothing may run on them afterwards.
  t.reset();
  rec.reset();
}

TEST(PollThreadTest, StopOfAHandlerBeyondFiveSecondsWaitsForItBeforeReturning) {
  std::vector<std::string> lines;
  std::mutex lm;
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(lm);
    lines.emplace_back(l);
  });
  auto rec = std::make_unique<Recorder>(6000ms);
  auto t = std::make_unique<PollThread>();
  ASSERT_TRUE(t->Start(rec.get()));
  t->WakeUpThread();
  ASSERT_TRUE(WaitFor([&] { return rec->inCall_.load(); }));
  auto begin = Clock::now();
  t->Stop();
  EXPECT_GE(Clock::now() - begin, 4900ms);
  EXPECT_FALSE(rec->inCall_.load());
  t.reset();
  rec.reset();
  plat::SetDebugSink({});
  std::lock_guard<std::mutex> g(lm);
  bool told = false;
  for (auto& l : lines) told |= l.find("still in its handler") != std::string::npos;
  EXPECT_TRUE(told);
}

TEST(PollThreadTest, NullHandlerAndHandlerSwap) {
  PollThread t;
  ASSERT_TRUE(t.Start(nullptr));
  t.SetPollingTime(10);
  std::this_thread::sleep_for(100ms);  // waits and wakes, calls nothing
  Recorder rec;
  t.SetHandler(&rec);
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() >= 2; }));
  t.SetHandler(nullptr);
  std::this_thread::sleep_for(50ms);
  int n = rec.Calls();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Calls(), n);
  t.Stop();
}

// Calls of 25 ms every 40 ms. Where each call lands is the grid's (its own test); here the
// thread must follow it. What holds however busy the machine: no periodic call comes before
// its grid point, counted from SetPollingTime's call, and after-call pacing could never start
// two calls less than 65 ms apart, while a fixed rate does so at nearly every step.
TEST(PollThreadTest, FixedRateKeepsToItsGridWhateverTheCallsTake) {
  Recorder rec([](int) { std::this_thread::sleep_for(25ms); });
  PollThread t;
  t.SetFixedRate(true);
  EXPECT_TRUE(t.IsFixedRate());
  ASSERT_TRUE(t.Start(&rec));
  const Clock::time_point set = Clock::now();
  t.SetPollingTime(40);
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() >= 20; }));
  std::vector<Clock::time_point> s = rec.Starts();
  int quick = 0;
  for (int k = 1; k < 20; ++k) {
    EXPECT_GE(s[k] - set, k * 40ms) << "call " << k << " came early";
    quick += s[k] - s[k - 1] < 65ms ? 1 : 0;
  }
  EXPECT_GT(quick, 0) << "every call waited a whole period after the one before";

  // A wake-up between two grid points adds a call; the periodic calls after it keep to the
  // grid: each is due a whole number of periods after the anchor.
  const int before = rec.Calls();
  std::this_thread::sleep_until(rec.Starts().back() + 30ms);
  ASSERT_TRUE(t.WakeUpThread());
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() >= before + 4; }));
  t.Stop();
  s = rec.Starts();
  for (size_t k = before + 1; k < s.size(); ++k)
    EXPECT_GE(s[k] - set, static_cast<int>(k - 1) * 40ms) << "call " << k << " came early";
}

// One call blocks for ten periods: the late call is followed at once by three overdue ones
// (the bound), the rest are dropped and the next call keeps to the grid. "At once" has no
// bound on a busy machine; the count of calls before the next grid point has.
TEST(PollThreadTest, ALateFixedRateCallIsFollowedByAtMostTheBoundOfOverdueCalls) {
  std::atomic<int64_t> anchorNs{0};
  Recorder rec([&](int n) {
    if (n == 0) anchorNs = Clock::now().time_since_epoch().count();
    // Call 2 (due at +100) ends after the grid point +600.
    if (n == 2) std::this_thread::sleep_until(Clock::time_point(Clock::duration(anchorNs.load())) + 605ms);
  });
  PollThread t;
  t.SetFixedRate(true, 3);
  ASSERT_TRUE(t.Start(&rec));
  const Clock::time_point set = Clock::now();
  t.SetPollingTime(50);
  ASSERT_TRUE(WaitFor([&] { return rec.Calls() >= 9; }));
  t.Stop();
  const std::vector<Clock::time_point> s = rec.Starts();
  // Calls 3-6 are the late one and the three overdue ones the bound keeps; the grid points
  // beyond them are dropped, so call 7 waits for +650 (without the bound it would be overdue
  // too). How soon the overdue calls follow has no bound on a busy machine: the grid's own
  // test counts them.
  EXPECT_GE(s[7] - set, 650ms);
  EXPECT_GE(s[8] - set, 700ms);
}

TEST(PollThreadTest, SecondStartWhileRunningIsRefused) {
  Recorder rec;
  PollThread t;
  ASSERT_TRUE(t.Start(&rec));
  EXPECT_FALSE(t.Start(&rec));
  t.Stop();
  // Destroyed without Stop: the destructor ends the thread.
  PollThread u;
  ASSERT_TRUE(u.Start(&rec));
  u.SetPollingTime(5);
}

}  // namespace
