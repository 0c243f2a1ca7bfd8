// The throttle on an injected clock: the per-call cap, the window that fills and sleeps, the
// window that lapses, the resets, and many threads counting into one window.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "Throttle.h"

namespace trafficcap {
namespace {

TEST(ThrottleTest, EachCallAsksForAtMostASecondsWorth) {
  // The cap depends on the limit alone, so a clock that stands still is enough.
  Throttle t([] { return int64_t{1}; }, [](int64_t) {});
  EXPECT_EQ(t.Cap(1048576), 1048576u) << "no limit: no cap";
  t.SetLimit(100);
  EXPECT_EQ(t.Cap(1048576), 102400u);
  EXPECT_EQ(t.Cap(1000), 1000u);
  // Past 32 bits: 5,000,000 KB/s is 5,120,000,000 bytes, not 825,032,704.
  t.SetLimit(5000000);
  EXPECT_EQ(t.Cap(size_t{6000000000}), size_t{5120000000});
  t.SetLimit(UINT32_MAX);
  // 4294967295 * 1024 is 4,398,046,510,080, which needs the 64-bit product.
  EXPECT_EQ(t.Cap(SIZE_MAX), uint64_t{UINT32_MAX} * 1024);
}

// Runs one throttle through a table of receives. Each row starts from the state the row before it
// left, so rows cannot be moved or dropped alone.
TEST(ThrottleTest, WindowsFillSleepLapseAndReset) {
  int64_t now = 0;
  std::vector<int64_t> slept;
  // The sleep callback needs the throttle, which does not exist yet while its own constructor
  // arguments are built; the pointer is filled in before the first receive.
  Throttle* self = nullptr;
  Throttle t([&] { return now; },
             [&](int64_t ms) {
               slept.push_back(ms);
               EXPECT_EQ(self->Limit(), 100u) << "the sleep is taken without the lock";
             });
  self = &t;
  t.SetLimit(100);
  struct Step {
    const char* what;
    int64_t now;
    ssize_t n;
    int err;
    int64_t sleep;  // -1: none
    int64_t windowStart;
    double windowBytes, totalBytes;
    int64_t transferStart;
  };
  // The third row fills the window: 102400 bytes / 100 gives 1024 ms, less the 500 ms since 10000
  // leaves 524. The injected clock does not move during the sleep, so the new window start is
  // 10500 + 524 = 11024. The last row took 2000 ms for the same bytes, more than 1024, so nothing
  // is slept.
  const Step steps[] = {
      {"first read opens the window", 10000, 40000, 0, -1, 10000, 40000, 40000, 10000},
      {"within the window", 10200, 40000, 0, -1, 10000, 80000, 80000, 10000},
      {"102400 bytes in 500 ms: sleep 524", 10500, 22400, 0, 524, 11024, 0, 102400, 10000},
      {"would block keeps the window", 11100, -1, EAGAIN, -1, 11024, 0, 102400, 10000},
      {"a small read counts in an open window", 11200, 50, 0, -1, 11024, 50, 102450, 10000},
      {"over a second: a new empty window", 12300, 500, 0, -1, 12300, 0, 102950, 10000},
      {"an error resets", 12400, -1, ECONNRESET, -1, 0, 0, 0, 0},
      {"a small read with no window opens one without its bytes", 20000, 50, 0, -1, 20000, 0, 50, 0},
      {"the peer closed: reset", 20100, 0, 0, -1, 0, 0, 0, 0},
      {"a large read opens", 30000, 200, 0, -1, 30000, 200, 200, 30000},
      {"filled too late: no sleep, a new window", 32000, 102200, 0, -1, 32000, 0, 102400, 30000},
  };
  for (const Step& s : steps) {
    // Cleared per row, so a sleep is charged to the receive that caused it.
    slept.clear();
    now = s.now;
    t.After(s.n, s.err);
    Throttle::State st = t.Snapshot();
    EXPECT_EQ(slept, s.sleep < 0 ? std::vector<int64_t>{} : std::vector<int64_t>{s.sleep}) << s.what;
    EXPECT_EQ(st.windowStart, s.windowStart) << s.what;
    EXPECT_EQ(st.windowBytes, s.windowBytes) << s.what;
    EXPECT_EQ(st.totalBytes, s.totalBytes) << s.what;
    EXPECT_EQ(st.transferStart, s.transferStart) << s.what;
  }
  // The 102400 expected below is the total left by the last row: switching off neither adds to it
  // nor clears it.
  t.SetLimit(0);
  now = 40000;
  t.After(500000, 0);
  EXPECT_EQ(t.Snapshot().totalBytes, 102400) << "switched off: nothing counted";
}

// Four threads make 8000 receives of 1024 bytes. A window at 64 KB/s holds 65536 bytes, or 64
// receives, so about 125 windows fill.
TEST(ThrottleTest, ThreadsCountIntoOneWindow) {
  std::atomic<int64_t> now{1000};
  std::atomic<int64_t> sleptMs{0};
  // Clock and sleep are called from four threads, hence the atomics. The sleep moves the clock
  // forward itself, so the test takes no real waiting time.
  Throttle t([&] { return now.fetch_add(1); },
             [&](int64_t ms) {
               sleptMs += ms;
               now += ms;
             });
  t.SetLimit(64);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) t.After(1024, 0);
    });
  for (auto& th : threads) th.join();
  // The total must be exact: one update lost between threads would leave it 1024 short.
  EXPECT_EQ(t.Snapshot().totalBytes, 4 * 2000 * 1024.0);
  // 8000 KB at 64 KB/s is 125 s; each read moves the clock 1 ms, so most of it is slept.
  EXPECT_GT(sleptMs.load(), 125000 - 8000 - 1024);
  EXPECT_LT(sleptMs.load(), 250000);
}

}  // namespace
}  // namespace trafficcap
