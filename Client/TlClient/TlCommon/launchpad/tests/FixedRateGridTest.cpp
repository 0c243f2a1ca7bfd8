// The fixed-rate grid's steps on a clock of the test's own: where each call lands, with
// calls that take long, a thread that runs late, wake-ups and the catch-up bound.
#include <launchpad/FixedRateGrid.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

using namespace std::chrono_literals;

namespace {

using Clock = FixedRateGrid::Clock;
using Why = FixedRateGrid::Why;

// A poll thread played out on milliseconds: the grid is anchored at 0, every call takes
// callMs (or what `takes` says for its index), and `late` says how long the thread waits
// for a processor before a given call. A wake-up at a time adds a call when the thread is
// next free. Returns the start of each call, in ms since the anchor.
struct GridRun {
  int periodMs = 40;
  int maxCatchUp = 4;
  int callMs = 25;
  std::map<int, int> takes;  // call index -> ms
  std::map<int, int> late;   // call index -> ms the thread ran late
  std::vector<int> wakeUps;  // ms since the anchor
  int calls = 16;

  std::vector<int> Starts() const {
    const Clock::time_point t0{};
    auto ms = [&](int m) { return t0 + std::chrono::milliseconds(m); };
    FixedRateGrid grid;
    std::vector<int> starts;
    std::vector<int> wakes = wakeUps;
    int freeAt = 0;
    for (int n = 0; n < calls; ++n) {
      int at;
      Why why;
      if (n == 0) {
        at = 0;
        why = Why::Regrid;
      } else {
        const int due = static_cast<int>((grid.Due() - t0) / 1ms);
        const auto wake = std::find_if(wakes.begin(), wakes.end(), [&](int w) { return w < due; });
        if (wake != wakes.end()) {
          at = std::max(*wake, freeAt);
          wakes.erase(wake);
          why = Why::WakeUp;
        } else {
          at = std::max(due, freeAt);
          why = Why::Periodic;
        }
      }
      if (auto l = late.find(n); l != late.end()) at += l->second;
      grid.Call(why, ms(at), std::chrono::milliseconds(periodMs), maxCatchUp);
      starts.push_back(at);
      const auto t = takes.find(n);
      freeAt = at + (t != takes.end() ? t->second : callMs);
    }
    return starts;
  }
};

std::vector<int> Grid(std::initializer_list<int> v) { return v; }

TEST(FixedRateGridTest, CallsLandWhereTheGridSays) {
  struct Case {
    const char* what;
    GridRun run;
    std::vector<int> starts;
  };
  GridRun longCalls;  // 25 ms calls every 40 ms: after-call pacing would give 65 ms steps
  longCalls.calls = 6;
  GridRun lateThread = longCalls;  // a call run 30 ms late moves no later call
  lateThread.late = {{2, 30}};
  GridRun lateChain = longCalls;  // lateness does not add up over several late calls
  lateChain.late = {{1, 20}, {2, 20}, {3, 20}};
  GridRun wakeUp = longCalls;  // a wake-up between grid points adds a call; the grid stays
  wakeUp.wakeUps = {110};
  wakeUp.calls = 7;
  GridRun wakeLongCall = wakeUp;  // the periodic call due during the wake-up's call follows it at once
  wakeLongCall.takes = {{3, 45}};
  // Call 2 (due at +100) takes until +605: the late call and three overdue ones follow at
  // once, the grid points beyond the bound are dropped and the next call is due at +650.
  GridRun blocked;
  blocked.periodMs = 50;
  blocked.maxCatchUp = 3;
  blocked.callMs = 0;
  blocked.takes = {{2, 505}};
  blocked.calls = 9;
  GridRun noCatchUp = blocked;
  noCatchUp.maxCatchUp = 0;
  noCatchUp.calls = 6;
  const Case cases[] = {
      {"calls longer than half the period", longCalls, Grid({0, 40, 80, 120, 160, 200})},
      {"one call run late", lateThread, Grid({0, 40, 110, 135, 160, 200})},
      {"several calls run late", lateChain, Grid({0, 60, 105, 150, 175, 200})},
      {"a wake-up between grid points", wakeUp, Grid({0, 40, 80, 110, 135, 160, 200})},
      {"a wake-up whose call is long", wakeLongCall, Grid({0, 40, 80, 110, 155, 180, 205})},
      {"a call that blocks for ten periods", blocked, Grid({0, 50, 100, 605, 605, 605, 605, 650, 700})},
      {"no catch-up at all", noCatchUp, Grid({0, 50, 100, 605, 650, 700})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run.Starts(), c.starts) << c.what;
}

TEST(FixedRateGridTest, AResetGridIsAnchoredAgainByTheNextCall) {
  FixedRateGrid grid;
  const Clock::time_point t0{};
  EXPECT_FALSE(grid.Anchored());
  grid.Call(Why::Periodic, t0 + 7ms, 40ms, 4);
  ASSERT_TRUE(grid.Anchored());
  EXPECT_EQ(grid.Due(), t0 + 47ms);
  grid.Call(Why::Periodic, t0 + 47ms, 40ms, 4);
  EXPECT_EQ(grid.Due(), t0 + 87ms);
  grid.Call(Why::Regrid, t0 + 60ms, 20ms, 4);
  EXPECT_EQ(grid.Due(), t0 + 80ms);
  grid.Reset();
  grid.Call(Why::WakeUp, t0 + 90ms, 20ms, 4);
  EXPECT_EQ(grid.Due(), t0 + 110ms);
}

}  // namespace
