// Two real players on simulated PCs (tools/wallsim) show the bottom row's ticker across the
// seam. One starts it two seconds after the other, the clock master starts it again (so the
// other PC is ahead), the other PC is stopped for a second and a half, then starts it again
// itself (so it is behind). After the master's next ticker report the two crawls stand at
// most one step apart at any one instant: each player's crawl origin on the wall clock, as
// its log names it, lies within one crawl period of the other's; the PC behind was moved
// forward and the one ahead back. On the wall's bridge the master's own crawl count never
// goes back while another PC starts or stops, and the counts both PCs report on one tick
// agree once the time between the two reports is allowed for. Captures of one wall instant
// two seconds apart show the text one screen further on: the left screen then shows what the
// right one showed, shifted by no more than a step.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <walldemo/Demo.h>
#include <wallsim/Observer.h>

#include "tests/WallMediaRig.h"
#include "tests/WallTickerRig.h"

namespace tickerinstep {
namespace {

using namespace std::chrono_literals;
using namespace wallticker;

constexpr int64_t kStepNs = 25'000'000;  // one crawl step
// Steps two captures of one wall instant may differ by on a busy machine.
constexpr int kCaptureSteps = 4;
constexpr const char* kOriginKey = "crawl origin [";
constexpr const char* kMovedForward = "steps behind the report";
constexpr const char* kMovedBack = "steps ahead of the report";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last crawl origin (wall clock, ns) a player's log names.
std::optional<int64_t> LastOrigin(const std::string& out) {
  const size_t p = out.rfind(kOriginKey);
  if (p == std::string::npos) return std::nullopt;
  return std::strtoll(out.c_str() + p + std::char_traits<char>::length(kOriginKey), nullptr, 10);
}

size_t Occurrences(const std::string& out, const std::string& what) {
  size_t n = 0;
  for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
  return n;
}

std::string Tail(const std::string& s) { return s.size() > 6000 ? s.substr(s.size() - 6000) : s; }

TEST(WallTickerInStep, APcBehindIsMovedForwardAndOneAheadBackAtTheMastersNextReport) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  walldemo::DemoWall wall(2, wallticker::Bin("screenrunner"));
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const fs::path empty = fs::path(::testing::TempDir()) / "wallticker-instep-none";
  fs::create_directories(empty);
  const std::vector<Cell> cells = {{"VM001", 0, 1}, {"VM002", 1, 1}};
  std::string err;
  for (size_t i = 0; i < wall.Size(); ++i) {
    ASSERT_TRUE(walldemo::SeedPc(wall.Wall().pc(i), empty, &err)) << err;
    WriteTicker(wall.Wall().pc(i).DataRoot() / "repo" / "Contents", cells);
  }
  for (size_t i = 0; i < wall.Size(); ++i) ASSERT_TRUE(wall.StartPlayer(i)) << wall.Output(i);
  wallsim::Observer sniffer(wall.Wall());
  ASSERT_TRUE(sniffer.Error().empty()) << sniffer.Error();
  std::vector<Report> reports;
  auto drain = [&] {
    for (const Report& r : TickerReports(sniffer.Take())) reports.push_back(r);
  };
  auto both = [&] { return Tail(wall.Output(0)) + "\n----\n" + Tail(wall.Output(1)); };

  // The ticker (again) on PC i, until the player says it plays.
  auto play = [&](size_t i) {
    const size_t before = Occurrences(wall.Output(i), "Play Success");
    if (!wall.Play(i, "ticker.tlx")) return false;
    return wallmedia::Until([&] { return Occurrences(wall.Output(i), "Play Success") > before; }, 30s);
  };
  // The two crawl origins at most one step apart: at any instant the counts differ by one
  // step at most.
  auto inStep = [&] {
    const std::optional<int64_t> a = LastOrigin(wall.Output(0)), b = LastOrigin(wall.Output(1));
    return a && b && std::llabs(*a - *b) <= kStepNs;
  };
  // The clock master, as the latest ticker reports name it.
  auto master = [&]() -> std::optional<size_t> {
    drain();
    for (auto r = reports.rbegin(); r != reports.rend(); ++r)
      for (size_t i = 0; i < wall.Size(); ++i)
        if (r->named != 0 && wallsim::AddressText(ntohl(r->named)) == wall.Wall().pc(i).Address()) return i;
    return std::nullopt;
  };
  // When a PC's ticker started again or was stopped (from the request until it was done):
  // the master's counts may start again there.
  struct Restart {
    std::string addr;
    int64_t from, to;
  };
  std::vector<Restart> restarts;
  // Stretches in which both PCs should report the same steps.
  std::vector<std::pair<int64_t, int64_t>> settled;

  // PC 2 first, PC 1 two seconds (80 steps) later.
  ASSERT_TRUE(play(1)) << wall.Output(1);
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(play(0)) << wall.Output(0);
  EXPECT_TRUE(wallmedia::Until(inStep, 10s)) << "started 2 s apart\n" << both();
  ASSERT_TRUE(wallmedia::Until([&] { return master().has_value(); }, 10s)) << "no ticker report on the wall";

  // Steps the left screen (PC 1) is ahead of the right one (PC 2) at one instant, as their
  // captures of one wall instant show it: two seconds on, the text has crawled a screen's
  // width (80 steps) to the left, so the left screen then shows what the right one showed,
  // shifted by the steps the two are apart. None when no pair of captures could be compared
  // (too little text in view, the message starting its lap again in between).
  std::vector<double> captured;
  auto captureApart = [&](const char* when) {
    std::string why;
    for (int attempt = 0; attempt < 4; ++attempt) {
      int64_t a = 0, b = 0;
      const std::vector<std::optional<walldemo::Image>> first = wall.CaptureAll({0, 1}, 10s, 0, &a);
      const std::vector<std::optional<walldemo::Image>> second =
          wall.CaptureAll({0, 1}, 10s, a + 2'000'000'000LL, &b);
      // A busy machine may answer late: then the second instant is later, and less of the
      // text is on both.
      if (!first[1] || !second[0]) {
        why += " no capture;";
        continue;
      }
      if (b - a > 3'500'000'000LL) {
        why += " captures " + std::to_string((b - a) / 1000000) + " ms apart;";
        continue;
      }
      const Band right = TickerBand(*first[1]), left = TickerBand(*second[0]);
      if (left.w != right.w || !ShowsText(left) || !ShowsText(right)) {
        why += " too little text;";
        continue;
      }
      const double step = kStepPx * left.w / 640.0;  // a crawl step in capture pixels
      const int expected = static_cast<int>(std::lround((kStepPx * ((b - a) / kStepNs) - 640) * left.w / 640.0));
      const int range = static_cast<int>(std::lround(20 * step));
      const Match m =
          BestShift(left, right, expected - range, expected + range, std::max(48, left.w - std::abs(expected) - range));
      if (m.err > 4) {
        why += " no match (err " + std::to_string(m.err) + ");";
        continue;
      }
      const double apart = (m.shift - expected) / step;
      std::printf("%s: captures %lld ms apart, the left screen %+.2f steps ahead (err %.1f)\n", when,
                  static_cast<long long>((b - a) / 1000000), apart, m.err);
      captured.push_back(apart);
      // The crawl's counts agree within a step (the reports say so, checked below); a capture
      // shows the crawl as the PC last drew it, and a starved PC draws it up to a few steps
      // late. A PC that was not moved stays hundreds of steps off.
      EXPECT_LE(std::abs(std::lround(apart)), kCaptureSteps) << when;
      return;
    }
    std::printf("%s: no pair of captures to compare:%s\n", when, why.c_str());
  };
  captureApart("started 2 s apart");

  // Moves each player's log shows, of each kind.
  auto moves = [&](size_t i) {
    const std::string out = wall.Output(i);
    return std::make_pair(Occurrences(out, kMovedForward), Occurrences(out, kMovedBack));
  };
  struct Phase {
    const char* what;
    bool onMaster;  // the disturbance is on the master (else on the other PC)
    bool stop;      // the player's process stopped for a while (else its ticker started again)
  } const phases[] = {
      {"the master starts the ticker again: the other PC is ahead", true, false},
      {"the other PC is stopped for 1.5 s", false, true},
      {"the other PC starts the ticker again: it is behind", false, false},
  };
  std::vector<size_t> masters;
  int forward = 0, back = 0;
  int64_t settledFrom = NowNs();
  for (const Phase& ph : phases) {
    std::this_thread::sleep_for(1500ms);
    settled.emplace_back(settledFrom, 0);
    const std::optional<size_t> m = master();
    ASSERT_TRUE(m) << ph.what;
    masters.push_back(*m);
    const size_t target = ph.onMaster ? *m : 1 - *m;
    const std::pair<size_t, size_t> before[2] = {moves(0), moves(1)};
    auto moved = [&] { return moves(0) != before[0] || moves(1) != before[1]; };
    const std::optional<int64_t> originBefore = LastOrigin(wall.Output(target));
    const int64_t at = NowNs();
    settled.back().second = at;
    if (ph.stop) {
      wall.KillPlayer(target, SIGSTOP);
      std::this_thread::sleep_for(1500ms);
      wall.KillPlayer(target, SIGCONT);
    } else {
      ASSERT_TRUE(play(target)) << ph.what << "\n" << wall.Output(target);
    }
    restarts.push_back({wall.Wall().pc(target).Address(), at, NowNs()});
    std::printf("%s (master PC %zu)\n", ph.what, *m + 1);
    if (ph.stop) {
      // Stopped and let go, the crawl goes on from the wall clock: nothing to put right, and
      // the reports read late after the stop take it nowhere.
      std::this_thread::sleep_for(2500ms);
      EXPECT_TRUE(inStep()) << ph.what << "\n" << both();
      EXPECT_FALSE(moved()) << ph.what << "\n" << both();
      EXPECT_EQ(LastOrigin(wall.Output(target)), originBefore) << ph.what << "\n" << both();
      settledFrom = NowNs();
      captureApart(ph.what);
      continue;
    }
    // The master's next report puts them in step: the PC that follows it is moved, back
    // when the master started again (the other is ahead), else forward.
    EXPECT_TRUE(wallmedia::Until([&] { return inStep() && moved(); }, 10s)) << ph.what << "\n" << both();
    settledFrom = NowNs() + 1000'000'000LL;  // the tick under way may still be the old one
    const std::optional<size_t> now = master();
    ASSERT_TRUE(now) << ph.what;
    masters.push_back(*now);
    const size_t follower = 1 - *now;
    const std::pair<size_t, size_t> after = moves(follower);
    const bool ahead = target == *now;  // the master started again: the follower is ahead
    EXPECT_GT(ahead ? after.second : after.first, ahead ? before[follower].second : before[follower].first)
        << ph.what << "\n" << both();
    forward += static_cast<int>(after.first - before[follower].first);
    back += static_cast<int>(after.second - before[follower].second);
    captureApart(ph.what);
  }
  std::this_thread::sleep_for(2500ms);
  settled.emplace_back(settledFrom, NowNs());
  EXPECT_TRUE(inStep()) << "at the end\n" << both();
  drain();
  std::printf("moved forward %d times, back %d times\n", forward, back);
  // What the screens show: most pairs of captures could be compared (the others came at a
  // blank stretch or a new lap).
  EXPECT_GE(captured.size(), 2u);
  EXPECT_GE(forward, 1);
  EXPECT_GE(back, 1);

  // What each player did to its crawl.
  for (size_t i = 0; i < wall.Size(); ++i) {
    const std::string out = wall.Output(i);
    for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
      const std::string line = out.substr(p, e - p);
      if (line.find(kOriginKey) != std::string::npos || line.find("read late") != std::string::npos)
        std::printf("PC %zu: %s\n", i + 1, line.c_str());
    }
  }

  // The master is moved by no report while it stays master (one clock master all along, as
  // a wall whose players do not fail keeps it).
  const std::optional<size_t> m = master();
  ASSERT_TRUE(m);
  masters.push_back(*m);
  const bool oneMaster = std::all_of(masters.begin(), masters.end(), [&](size_t x) { return x == *m; });
  if (oneMaster) {
    const std::pair<size_t, size_t> mm = moves(*m);
    EXPECT_EQ(mm.first + mm.second, 0u) << Tail(wall.Output(*m));
  } else {
    std::printf("the clock master changed during the test\n");
  }
  const std::string masterAddr = wall.Wall().pc(*m).Address();
  const std::string otherAddr = wall.Wall().pc(1 - *m).Address();

  // On the bridge: the master's count against the wall clock never drops by more than a few
  // steps (a report read late counts a little low) except where it started its ticker again.
  std::vector<Report> own, others;
  for (const Report& r : reports) (r.from == masterAddr ? own : others).push_back(r);
  ASSERT_GE(own.size(), 8u);
  // Only while it was master (its reports name itself).
  own.erase(std::remove_if(own.begin(), own.end(),
                           [&](const Report& r) { return wallsim::AddressText(ntohl(r.named)) != masterAddr; }),
            own.end());
  auto steps = [](const Report& r) { return r.count - static_cast<double>(r.ns) / kStepNs; };
  int droppedBack = 0;
  for (size_t k = 1; k < own.size(); ++k) {
    bool restarted = false;
    for (const Restart& r : restarts) restarted |= r.addr == masterAddr && own[k - 1].ns < r.to && r.from <= own[k].ns;
    if (restarted) continue;
    const double drop = steps(own[k - 1]) - steps(own[k]);
    if (drop > 10) {
      ++droppedBack;
      std::printf("master's count went back %.0f steps: %d then %d\n", drop, own[k - 1].count, own[k].count);
    }
  }
  EXPECT_EQ(droppedBack, 0) << "the master was taken back by another PC's report";

  // Both PCs' reports of one tick, in the settled stretches: the difference of their counts
  // less the steps between the two reports.
  std::vector<double> apart;
  for (const Report& o : others) {
    if (o.from != otherAddr) continue;
    bool in = false;
    for (const auto& [from, to] : settled) in |= from <= o.ns && o.ns <= to;
    if (!in) continue;
    const Report* near = nullptr;
    for (const Report& r : own)
      if (std::llabs(r.ns - o.ns) < 200'000'000 && (!near || std::llabs(r.ns - o.ns) < std::llabs(near->ns - o.ns)))
        near = &r;
    if (!near) continue;
    const double d = (o.count - near->count) - static_cast<double>(o.ns - near->ns) / kStepNs;
    std::printf("tick: master %d, other %d, %+.1f ms apart: %+.2f steps\n", near->count, o.count,
                (o.ns - near->ns) / 1e6, d);
    apart.push_back(std::fabs(d));
  }
  ASSERT_GE(apart.size(), 4u);
  std::sort(apart.begin(), apart.end());
  EXPECT_LE(apart[apart.size() / 2], 1.0) << "median steps apart on one tick";
}

}  // namespace
}  // namespace tickerinstep
