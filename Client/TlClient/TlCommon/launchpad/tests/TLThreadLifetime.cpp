// Runs of a TLThread never outlive the object they run on, also after a Join that gave
// up. Built as its own binary so that it also runs in the ASan build, where a run on a
// destroyed object shows as a use after free.
#include <launchpad/TLThread.h>
#include <platform/DebugOut.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// What the test sees after the object is gone.
struct Outcome {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> wrapUps{0};
  std::atomic<int> joinResults{0};  // Joins in the destructor that ended in time
};

// Its runs use heap members, which the destructor frees once StopAndWait returned.
class SlowThread : public TLThread {
 public:
  SlowThread(std::shared_ptr<Outcome> out, std::chrono::milliseconds runTime, bool stopBeforeJoin)
      : TLThread("slow", 60000), out_(std::move(out)), runTime_(runTime), stopBeforeJoin_(stopBeforeJoin) {}
  ~SlowThread() override {
    if (stopBeforeJoin_) Stop();
    if (Join(50)) ++out_->joinResults;
    StopAndWait();
  }

 protected:
  void Worker() override {
    ++out_->started;
    std::this_thread::sleep_for(runTime_);
    {
      // A run that a Join forgot may overlap the next start's.
      std::lock_guard<std::mutex> g(membersLock_);
      seen_.push_back(static_cast<int>(seen_.size()));
      note_ += "run ";
    }
    ++out_->finished;
  }

 private:
  void WrapUp() override {
    std::lock_guard<std::mutex> g(membersLock_);
    note_ += "done";
    ++out_->wrapUps;
  }

  std::shared_ptr<Outcome> out_;
  std::chrono::milliseconds runTime_;
  bool stopBeforeJoin_;
  std::mutex membersLock_;
  std::vector<int> seen_;
  std::string note_ = std::string(64, 'x');  // on the heap
};

bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The destructor's Join gives up while the run still sleeps; the object must not die
// before the run has finished and wrapped up.
TEST(TLThreadLifetime, TimedOutJoinInTheDestructorStillWaitsForTheRun) {
  struct Case {
    const char* what;
    bool stopBeforeJoin;
    bool restartAfterTimedOutJoin;  // a forgotten run and a current one at once
  } cases[] = {
      {"stop then join", true, false},
      {"join without stop", false, false},
      {"forgotten run plus a new one", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<Outcome>();
    auto t = std::make_unique<SlowThread>(out, 600ms, c.stopBeforeJoin);
    ASSERT_TRUE(t->Start());
    ASSERT_TRUE(WaitFor([&] { return out->started.load() == 1; }));
    int runs = 1;
    if (c.restartAfterTimedOutJoin) {
      EXPECT_FALSE(t->Join(10));
      ASSERT_TRUE(t->Start());
      ASSERT_TRUE(WaitFor([&] { return out->started.load() == 2; }));
      runs = 2;
    }
    t.reset();
    EXPECT_EQ(out->joinResults.load(), 0);
    EXPECT_EQ(out->finished.load(), runs);
    EXPECT_EQ(out->wrapUps.load(), runs);
  }
}

TEST(TLThreadLifetime, SlowRunIsReportedWhileWaitedFor) {
  std::vector<std::string> lines;
  std::mutex m;
  plat::SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(m);
    lines.emplace_back(l);
  });
  auto out = std::make_shared<Outcome>();
  {
    SlowThread t(out, std::chrono::milliseconds(TLThread::kSlowStopWarnMs + 1500), true);
    ASSERT_TRUE(t.Start());
    ASSERT_TRUE(WaitFor([&] { return out->started.load() == 1; }));
  }
  plat::SetDebugSink({});
  EXPECT_EQ(out->wrapUps.load(), 1);
  bool warned = false;
  for (const auto& l : lines) warned = warned || l.find("TLThread slow: worker still running") != std::string::npos;
  EXPECT_TRUE(warned);
}

// A derived class that lets its members die with the run still going is stopped
// loudly instead of running on freed memory.
class CarelessThread : public TLThread {
 public:
  CarelessThread() : TLThread("careless", 60000) {}
  std::atomic<bool> inRun{false};

 protected:
  // Still inside its one run when the object goes.
  void Worker() override {
    inRun = true;
    std::this_thread::sleep_for(30s);
  }
};

TEST(TLThreadLifetimeDeathTest, DestroyedWithoutStopAndWaitWhileRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CarelessThread t;
        t.Start();
        while (!t.inRun) std::this_thread::sleep_for(1ms);
      },
      "careless destroyed while its worker runs");
}

}  // namespace
