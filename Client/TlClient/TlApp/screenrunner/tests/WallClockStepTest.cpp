// A wall of three real players on tools/wallsim whose PC 2 has a calendar clock that steps
// two seconds ahead in the middle of a video scene and two seconds back a few seconds later,
// as a PC's time client may step it. The wall's time is the clock master's, so PC 2 shows
// what the others show all along: captures of one wall instant carry the same frame of the
// 25 fps coded video on every PC, no PC starts the video again or jumps in it, and the
// next scene starts at the same tick on every PC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <platform/Time.h>

#include "tests/WallMediaRig.h"

namespace wallclockstep {

using namespace wallmedia;

constexpr size_t kPlayers = 3;
constexpr size_t kStepped = 1;  // PC 2: not the clock master
constexpr int64_t kMsNs = 1'000'000;
constexpr int kVideoMs = 16000;

constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// The frame of the coded video in a capture, -1 when it shows none.
int FrameOf(const std::optional<walldemo::Image>& cap) {
  if (!cap) return -1;
  std::optional<int> code = walldemo::ReadCode(walldemo::WholeWall(*cap), walldemo::kCodeX, walldemo::kCodeY);
  return code && *code < 4000 ? *code : -1;
}

// The wall instant of a PC's latest capture, from the player's own line.
int64_t LastCaptureInstant(const std::string& out) {
  const std::string key = "CapturePlayerScreen: wall instant ";
  const size_t at = out.rfind(key);
  return at == std::string::npos ? 0 : std::strtoll(out.c_str() + at + key.size(), nullptr, 10) * kMsNs;
}

struct Round {
  int64_t atNs = 0;
  std::vector<int> frame;
  std::vector<int64_t> captured;  // the instant each PC captured
  std::string Text() const {
    std::string t = std::to_string(atNs / kMsNs % 100000) + " ms:";
    for (size_t i = 0; i < frame.size(); ++i)
      t += " " + std::to_string(frame[i]) + "@" + std::to_string((captured[i] - atNs) / kMsNs);
    return t;
  }
};

// Every PC's picture of the next feasible instant of the capture grid (this process's wall
// time is the calendar clock the master's wall time began from).
Round TakeRound(const wallsim::Wall& wall, const Players& players) {
  Round r;
  r.atNs = walldemo::CaptureInstantFor(plat::WallNs() + 20 * kMsNs);
  r.atNs = (r.atNs + walldemo::kCaptureGridNs - 1) / walldemo::kCaptureGridNs * walldemo::kCaptureGridNs;
  r.frame.assign(kPlayers, -1);
  r.captured.assign(kPlayers, 0);
  const int64_t send = r.atNs - 2 * walldemo::kCaptureGridNs + 3 * kMsNs;
  if (const int64_t wait = send - plat::WallNs(); wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  std::vector<std::thread> asks;
  for (size_t i = 0; i < kPlayers; ++i)
    asks.emplace_back([&, i] {
      r.frame[i] = FrameOf(Capture(wall.pc(i), 5000ms));
      r.captured[i] = LastCaptureInstant(players.Output(i));
    });
  for (std::thread& t : asks) t.join();
  return r;
}

// The tick counts at which a player started its scenes (the PCs' monotonic clocks agree).
std::vector<uint32_t> SceneStarts(const std::string& out) {
  std::vector<uint32_t> starts;
  const std::string key = "Scene started at ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size()))
    starts.push_back(static_cast<uint32_t>(std::strtoul(out.c_str() + at + key.size(), nullptr, 10)));
  return starts;
}

TEST(WallClockStepTest, ACalendarStepOnOnePcMovesNothingTheWallShows) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizer build: its players neither decode nor capture on time";
  wallsim::Wall wall(wallsim::WallOptions{static_cast<int>(kPlayers), {}, "10.60.0"});
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const fs::path video = wall.Folder() / "clip.mp4";
  std::string err;
  ASSERT_TRUE(walldemo::MakeVideo(video, kVideoMs * walldemo::kFps / 1000, &err)) << err;
  Item clip{"clip.mp4", kVideoMs};
  clip.video = true;
  const std::string layout = ScenesLayout({{kVideoMs, {clip}, 1}, {3000, {{"red.bmp", 3000}}, 2}});
  for (size_t i = 0; i < kPlayers; ++i) {
    Seed(wall.pc(i), layout);
    fs::copy_file(video, wall.pc(i).DataRoot() / "repo" / "Contents" / "media" / "clip.mp4");
  }
  // PC 2's clocks are its own from the start; its calendar steps come later.
  wall.pc(kStepped).SetClock(wallsim::PcClock{});
  Players players(wall);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players.Start(i));
  ASSERT_TRUE(players.WaitUp()) << players.Outputs();
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players.Play(i));
  ASSERT_TRUE(players.WaitAll("clip.mp4]", 40s)) << players.Outputs();
  // Every PC shows the video (a late loader joins the wall's position within a tick or two).
  ASSERT_TRUE(Until(
      [&] {
        for (size_t i = 0; i < kPlayers; ++i)
          if (FrameOf(Capture(wall.pc(i))) < 0) return false;
        return true;
      },
      20s))
      << players.Outputs();
  std::this_thread::sleep_for(1s);

  const auto now = std::chrono::system_clock::now();
  wallsim::PcClock steps;
  steps.steps = {{now + 500ms, 2000ms}, {now + 4500ms, -2000ms}};
  wall.pc(kStepped).SetClock(steps);
  std::vector<Round> rounds;
  const auto until = Clock::now() + 7s;
  while (Clock::now() < until) rounds.push_back(TakeRound(wall, players));

  // The rounds that show the wall at one instant on PC 1 and PC 3 judge PC 2.
  size_t judged = 0;
  for (const Round& r : rounds) {
    std::printf("%s\n", r.Text().c_str());
    if (r.captured[0] != r.atNs || r.captured[2] != r.atNs || r.frame[0] < 0) continue;
    ++judged;
    // This process's clock is not the wall's: a PC may take the instant before or, busy, a
    // step or two of the grid after the one asked for; never seconds off.
    const int64_t off = r.captured[kStepped] - r.atNs;
    EXPECT_TRUE(off >= -walldemo::kCaptureGridNs && off <= 2 * walldemo::kCaptureGridNs)
        << "PC 2 captured another instant: " << r.Text();
    if (off == 0 && r.frame[kStepped] >= 0)
      EXPECT_LE(std::abs(r.frame[kStepped] - r.frame[0]), 2) << "PC 2 shows another frame: " << r.Text();
  }
  std::printf("%zu of %zu rounds judged\n", judged, rounds.size());

  // The scene after the video starts at one tick on every PC, within a refresh.
  ASSERT_TRUE(players.WaitAll("Scene changing from 0 to 1", 30s)) << players.Outputs();
  std::vector<std::vector<uint32_t>> starts(kPlayers);
  for (size_t i = 0; i < kPlayers; ++i) starts[i] = SceneStarts(players.Output(i));
  ASSERT_FALSE(starts[0].empty());
  const uint32_t change = starts[0].back();
  for (size_t i = 1; i < kPlayers; ++i) {
    uint32_t best = UINT32_MAX;
    for (uint32_t u : starts[i]) best = std::min(best, u > change ? u - change : change - u);
    std::printf("the change: PC %zu started %u ms from PC 1\n", i + 1, best);
    EXPECT_LE(best, 17u) << "PC " << i + 1 << "\n" << players.Outputs();
  }
  // No PC started the video again or went back in it.
  for (size_t i = 0; i < kPlayers; ++i) {
    int last = -1;
    for (const Round& r : rounds) {
      if (r.captured[i] != r.atNs || r.frame[i] < 0) continue;
      EXPECT_GE(r.frame[i], last - 2) << "PC " << i + 1 << " went back in the video: " << r.Text();
      last = r.frame[i];
    }
  }
}

// How many times a player's wall time moved at once to another master's time.
size_t MovesAtOnce(const std::string& out) {
  size_t n = 0;
  for (size_t at = out.find("wall time moved at once"); at != std::string::npos;
       at = out.find("wall time moved at once", at + 1))
    ++n;
  return n;
}

// Three players whose calendars disagree by tens of milliseconds start a wall together:
// the PCs ahead reach their first tick instant first and tick before the PC of the lowest
// address, which keeps the clock. The wall's time is the one the first tick carried, on
// every PC from its first lock on; a PC that later jumped to the winner's time would move
// its picture in the wall's first scenes.
TEST(WallClockStepTest, PlayersWhoseCalendarsDisagreeStartOnOneWallTime) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::Wall wall(wallsim::WallOptions{static_cast<int>(kPlayers), {}, "10.60.0"});
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  wallsim::PcClock ahead;
  ahead.offset = 25ms;
  wall.pc(1).SetClock(ahead);
  ahead.offset = 60ms;
  wall.pc(2).SetClock(ahead);
  const std::string layout = ScenesLayout({{2000, {{"red.bmp", 2000}}, 1}, {2000, {{"green.bmp", 2000}}, 2}});
  for (size_t i = 0; i < kPlayers; ++i) Seed(wall.pc(i), layout);
  Players players(wall);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players.Start(i));
  ASSERT_TRUE(players.WaitUp()) << players.Outputs();
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players.Play(i));
  // The wall settles on one master within a few ticks; the scenes go round meanwhile.
  ASSERT_TRUE(players.WaitAll("Scene changing from 1 to 0", 40s)) << players.Outputs();
  std::this_thread::sleep_for(3s);
  size_t locked = 0;
  for (size_t i = 0; i < kPlayers; ++i) {
    const std::string out = players.Output(i);
    locked += out.find("wall time locked to") != std::string::npos ? 1 : 0;
    EXPECT_EQ(MovesAtOnce(out), 0u) << "PC " << i + 1 << " jumped to another master's time\n" << players.Outputs();
  }
  // Two of the three at least follow a master; the one that keeps the clock may never have.
  EXPECT_GE(locked, kPlayers - 1) << players.Outputs();
}

}  // namespace wallclockstep
