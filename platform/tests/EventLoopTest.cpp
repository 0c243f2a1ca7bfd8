#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/EventLoop.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(EventLoopTest, PostedMessagesRunInOrderOnTheLoopThread) {
  EventLoop loop;
  std::mutex m;
  std::vector<uint32_t> seen;
  std::thread::id where;
  loop.SetMessageProc([&](uint32_t msg, uint64_t w, int64_t l) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(msg);
    EXPECT_EQ(w, msg + 1u);
    EXPECT_EQ(l, -static_cast<int64_t>(msg));
    where = std::this_thread::get_id();
  });
  EXPECT_FALSE(loop.PostMessage(1));  // not started
  ASSERT_TRUE(loop.Start());
  EXPECT_FALSE(loop.Start());
  for (uint32_t i = 1; i <= 100; ++i) ASSERT_TRUE(loop.PostMessage(i, i + 1, -static_cast<int64_t>(i)));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(m);
    return seen.size() == 100;
  }));
  std::lock_guard<std::mutex> g(m);
  for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i + 1);
  EXPECT_EQ(where, loop.ThreadId());
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(EventLoopTest, InvokeWaitsAndRunsInPlaceOnTheLoopThread) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  int value = 0;
  ASSERT_TRUE(loop.Invoke([&] {
    std::this_thread::sleep_for(50ms);
    value = 1;
    // A nested call from the loop thread must not wait for itself.
    EXPECT_TRUE(loop.Invoke([&] { value = 2; }));
  }));
  EXPECT_EQ(value, 2);
  loop.Quit();
  ASSERT_TRUE(WaitFor([&] { return !loop.IsRunning(); }));
  EXPECT_FALSE(loop.Invoke([&] { value = 3; }));
  EXPECT_EQ(value, 2);
}

TEST(EventLoopTest, TimersRepeatRestartAndStop) {
  EventLoop loop;
  std::atomic<int> a{0}, b{0};
  loop.SetTimerProc([&](uint32_t id) { (id == 1 ? a : b)++; });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.SetTimer(1, 50));
  ASSERT_TRUE(loop.SetTimer(2, 60000));
  std::this_thread::sleep_for(500ms);
  EXPECT_GE(a.load(), 3);
  EXPECT_LE(a.load(), 11);
  EXPECT_EQ(b.load(), 0);
  EXPECT_TRUE(loop.KillTimer(1));
  EXPECT_FALSE(loop.KillTimer(1));
  // A call that was already running may still finish.
  std::this_thread::sleep_for(100ms);
  int after = a.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.load(), after);
  // Restart with a short period.
  ASSERT_TRUE(loop.SetTimer(2, 20));
  EXPECT_TRUE(WaitFor([&] { return b.load() >= 2; }));
}

TEST(EventLoopTest, SlowHandlerGetsOneTimerCallNotABacklog) {
  EventLoop loop;
  std::atomic<int> ticks{0};
  loop.SetTimerProc([&](uint32_t) { ++ticks; });
  ASSERT_TRUE(loop.Start());
  ASSERT_TRUE(loop.SetTimer(7, 10));
  ASSERT_TRUE(loop.Post([] { std::this_thread::sleep_for(500ms); }));
  std::this_thread::sleep_for(50ms);
  int before = ticks.load();
  std::this_thread::sleep_for(480ms);
  // The loop was blocked for ~450 ms of 10 ms periods; it must not replay 45 calls.
  EXPECT_LE(ticks.load() - before, 10);
}

TEST(EventLoopTest, QuitDropsQueuedWorkAndDestructorJoins) {
  std::atomic<int> ran{0};
  // The first job runs until the loop was told to quit; the ten behind it are queued.
  Event started, released;
  {
    EventLoop loop;
    ASSERT_TRUE(loop.Start());
    ASSERT_TRUE(loop.Post([&] {
      started.Set();
      released.Wait(10000);
      std::this_thread::sleep_for(50ms);
      ++ran;
    }));
    for (int i = 0; i < 10; ++i) loop.Post([&] { ++ran; });
    ASSERT_TRUE(started.Wait(10000));
    loop.Quit();
    EXPECT_FALSE(loop.Post([&] { ++ran; }));
    released.Set();
  }
  EXPECT_EQ(ran.load(), 1);
}

// A window's loop may be destroyed by one of its own handlers: the loop thread then
// ends by itself, touching nothing of the object, and what was queued is dropped.
TEST(EventLoopTest, DestroyedFromItsOwnHandlerEndsCleanly) {
  for (bool fromTimer : {false, true}) {
    auto loop = std::make_unique<EventLoop>();
    // Shared: the loop thread may still be inside Set when the wait here returns.
    auto destroyed = std::make_shared<Event>(true, false);
    // Set once this thread is done with the object: a caller never uses a loop that
    // one of its handlers is destroying.
    auto bothPosted = std::make_shared<Event>(true, false);
    auto later = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<EventLoop>* owner = &loop;
    auto destroy = [owner, destroyed] {
      owner->reset();
      destroyed->Set();
    };
    if (fromTimer)
      loop->SetTimerProc([destroy, bothPosted](uint32_t) {
        bothPosted->Wait(10000);
        destroy();
      });
    ASSERT_TRUE(loop->Start());
    if (fromTimer) {
      ASSERT_TRUE(loop->SetTimer(1, 10));
      bothPosted->Set();  // the caller is done with the loop before it goes
    } else {
      ASSERT_TRUE(loop->Post([destroy, bothPosted] {
        bothPosted->Wait(10000);
        destroy();
      }));
      ASSERT_TRUE(loop->Post([later] { ++*later; }));
      bothPosted->Set();
    }
    ASSERT_TRUE(destroyed->Wait(10000));
    std::this_thread::sleep_for(100ms);  // the detached loop thread finishes its pass
    EXPECT_EQ(later->load(), 0);
    EXPECT_FALSE(loop);
  }
}

}  // namespace
