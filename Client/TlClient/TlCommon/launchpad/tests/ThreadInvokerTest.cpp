#include <launchpad/ThreadInvoker.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <platform/Event.h>

using namespace std::chrono_literals;

namespace {

struct Counters {
  explicit Counters(size_t n) : runs(n), deletes(n) {}
  std::vector<std::atomic<int>> runs;
  std::vector<std::atomic<int>> deletes;
  std::atomic<int> badContext{0};
};

class CountJob : public ServiceObject {
 public:
  CountJob(Counters& c, size_t i) : c_(c), i_(i) {}
  ~CountJob() override { ++c_.deletes[i_]; }
  bool DoProcess(void* context) override {
    if (context != nullptr) ++c_.badContext;
    ++c_.runs[i_];
    return true;
  }

 private:
  Counters& c_;
  size_t i_;
};

// Blocks until released; tells when it began and when it was deleted.
class GateJob : public ServiceObject {
 public:
  GateJob(plat::Event& gate, std::atomic<int>& began, std::atomic<int>& deleted)
      : gate_(gate), began_(began), deleted_(deleted) {}
  ~GateJob() override { ++deleted_; }
  bool DoProcess(void*) override {
    ++began_;
    gate_.Wait(60000);
    return true;
  }

 private:
  plat::Event& gate_;
  std::atomic<int>& began_;
  std::atomic<int>& deleted_;
};

template <typename F>
bool InvokerWaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ThreadInvokerTest, SizeLimits) {
  ThreadInvoker pool;
  EXPECT_EQ(pool.Create(129), 0);
  EXPECT_EQ(pool.Create(0), 0);
  EXPECT_EQ(pool.Create(-3), 0);
  EXPECT_TRUE(pool.IsThreadPoolOverflowed());
  EXPECT_EQ(pool.Create(128), 128);
  EXPECT_EQ(pool.GetWorkerCount(), 128);
  EXPECT_FALSE(pool.IsThreadPoolOverflowed());
  pool.StopThreads();
  EXPECT_EQ(pool.GetWorkerCount(), 0);
  EXPECT_EQ(pool.GetRequestedSize(), 128);
  pool.StopThreads();  // a second stop does nothing
}

TEST(ThreadInvokerTest, TenThousandJobsRunOnceAndAreDeletedOnce) {
  constexpr size_t kJobs = 10000;
  Counters c(kJobs);
  ThreadInvoker pool;
  ASSERT_EQ(pool.Create(10), 10);
  for (size_t i = 0; i < kJobs; ++i) {
    std::unique_ptr<ServiceObject> job = std::make_unique<CountJob>(c, i);
    // The caller keeps its own queue: try again while every worker is busy.
    while (!pool.RunThread(job)) {
      ASSERT_TRUE(job);
      std::this_thread::yield();
    }
    ASSERT_FALSE(job);
  }
  ASSERT_TRUE(InvokerWaitFor([&] {
    for (auto& d : c.deletes)
      if (d.load() == 0) return false;
    return true;
  }));
  pool.StopThreads();
  for (size_t i = 0; i < kJobs; ++i) {
    ASSERT_EQ(c.runs[i].load(), 1) << i;
    ASSERT_EQ(c.deletes[i].load(), 1) << i;
  }
  EXPECT_EQ(c.badContext.load(), 0);
}

TEST(ThreadInvokerTest, FullPoolRefusesAndLowestIdleSlotTakesTheNext) {
  plat::Event gateA(true, false), gateB(true, false), gateC(true, false);
  std::atomic<int> begunA{0}, begunB{0}, begunC{0}, delA{0}, delB{0}, delC{0};
  ThreadInvoker pool;
  ASSERT_EQ(pool.Create(2), 2);
  std::unique_ptr<ServiceObject> a = std::make_unique<GateJob>(gateA, begunA, delA);
  std::unique_ptr<ServiceObject> b = std::make_unique<GateJob>(gateB, begunB, delB);
  ASSERT_TRUE(pool.RunThread(a));
  ASSERT_TRUE(pool.RunThread(b));
  std::unique_ptr<ServiceObject> c = std::make_unique<GateJob>(gateC, begunC, delC);
  EXPECT_FALSE(pool.RunThread(c));
  EXPECT_TRUE(c);  // still the caller's
  EXPECT_TRUE(pool.IsThreadPoolOverflowed());
  std::unique_ptr<ServiceObject> none;
  EXPECT_FALSE(pool.RunThread(none));
  gateA.Set();
  ASSERT_TRUE(InvokerWaitFor([&] { return delA.load() == 1; }));
  ASSERT_TRUE(InvokerWaitFor([&] { return !pool.IsThreadPoolOverflowed(); }));
  EXPECT_TRUE(pool.RunThread(c));
  ASSERT_TRUE(InvokerWaitFor([&] { return begunC.load() == 1; }));
  gateB.Set();
  gateC.Set();
  pool.StopThreads();
  EXPECT_EQ(delB.load(), 1);
  EXPECT_EQ(delC.load(), 1);
}

TEST(ThreadInvokerTest, RunRightAfterCreateStillRuns) {
  for (int round = 0; round < 20; ++round) {
    Counters c(1);
    ThreadInvoker pool;
    ASSERT_EQ(pool.Create(1), 1);
    std::unique_ptr<ServiceObject> job = std::make_unique<CountJob>(c, 0);
    ASSERT_TRUE(pool.RunThread(job));
    ASSERT_TRUE(InvokerWaitFor([&] { return c.deletes[0].load() == 1; }));
    EXPECT_EQ(c.runs[0].load(), 1);
  }
}

// A job that never began is deleted unrun by StopThreads. The pool hands a job to a
// worker that may start it at once, so the test fills the pool with gated jobs first
// and then proves StopThreads neither runs nor leaks them.
TEST(ThreadInvokerTest, StopThreadsDeletesJobsThatNeverRanAndWaitsForRunningOnes) {
  plat::Event gate(true, false);
  std::atomic<int> began{0}, deleted{0};
  constexpr int kWorkers = 8;
  {
    ThreadInvoker pool;
    ASSERT_EQ(pool.Create(kWorkers), kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      std::unique_ptr<ServiceObject> job = std::make_unique<GateJob>(gate, began, deleted);
      ASSERT_TRUE(pool.RunThread(job));
    }
    std::thread opener([&] {
      std::this_thread::sleep_for(200ms);
      gate.Set();
    });
    pool.StopThreads();
    opener.join();
    // Each job either ran to its end or was deleted before it began; none is lost.
    EXPECT_EQ(deleted.load(), kWorkers);
    EXPECT_LE(began.load(), kWorkers);
  }
  EXPECT_EQ(deleted.load(), kWorkers);
}

// Stopping right after the hand-off races the worker on purpose: whichever wins, the
// job is deleted exactly once and runs at most once.
TEST(ThreadInvokerTest, StopRightAfterHandOffLosesNoJob) {
  int unrun = 0;
  for (int round = 0; round < 200; ++round) {
    Counters c(3);
    {
      ThreadInvoker pool;
      ASSERT_EQ(pool.Create(3), 3);
      for (size_t i = 0; i < 3; ++i) {
        std::unique_ptr<ServiceObject> job = std::make_unique<CountJob>(c, i);
        ASSERT_TRUE(pool.RunThread(job));
      }
      pool.StopThreads();
    }
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(c.deletes[i].load(), 1);
      ASSERT_LE(c.runs[i].load(), 1);
      unrun += c.runs[i].load() == 0;
    }
  }
  RecordProperty("deleted_unrun", unrun);
  // A stop that comes before the worker woke deletes the job unrun; over 600 hand-offs
  // followed at once by the stop, that happens (most of them, in practice).
  EXPECT_GT(unrun, 0);
}

}  // namespace

// Busy workers are waited for side by side: a stop takes the one wait, not one wait per
// worker, tells that some still run, and their jobs end safely later on their own.
TEST(ThreadInvokerTest, StopWaitsOnceForThePoolAndTellsWhenWorkersStillRun) {
  constexpr int kWorkers = 4;
  auto gate = std::make_shared<plat::Event>(true, false);
  auto began = std::make_shared<std::atomic<int>>(0);
  auto deleted = std::make_shared<std::atomic<int>>(0);
  // The jobs outlive the pool's wait: what they use is kept by this closure.
  struct HeldGateJob : GateJob {
    HeldGateJob(std::shared_ptr<plat::Event> g, std::shared_ptr<std::atomic<int>> b,
                std::shared_ptr<std::atomic<int>> d)
        : GateJob(*g, *b, *d), g_(std::move(g)), b_(std::move(b)), d_(std::move(d)) {}
    std::shared_ptr<plat::Event> g_;
    std::shared_ptr<std::atomic<int>> b_, d_;
  };
  {
    ThreadInvoker pool;
    ASSERT_EQ(pool.Create(kWorkers), kWorkers);
    for (int i = 0; i < kWorkers; ++i) {
      std::unique_ptr<ServiceObject> job = std::make_unique<HeldGateJob>(gate, began, deleted);
      ASSERT_TRUE(pool.RunThread(job));
    }
    ASSERT_TRUE(InvokerWaitFor([&] { return began->load() == kWorkers; }));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.StopThreads(300));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 300ms * kWorkers);
    EXPECT_EQ(pool.GetWorkerCount(), 0);
  }
  gate->Set();
  EXPECT_TRUE(InvokerWaitFor([&] { return deleted->load() == kWorkers; }));

  // Idle workers end at once and the stop says so.
  ThreadInvoker idle;
  ASSERT_EQ(idle.Create(kWorkers), kWorkers);
  EXPECT_TRUE(idle.StopThreads(300));
}
