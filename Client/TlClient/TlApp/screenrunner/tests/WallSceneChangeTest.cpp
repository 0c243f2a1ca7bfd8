// The wall's scene change as three real players on tools/wallsim make it, seen in what the
// wall shows (composed pictures, the frame codes of a video) and writes (proof-of-play
// day files). A fourth PC runs no player: a host on the wall's subnet that sends what any
// host there can send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>

#include <wallsim/Observer.h>

#include "sync/SyncPacket.h"
#include "tests/WallMediaRig.h"

namespace wallscenechange {

using namespace wallmedia;

constexpr size_t kPlayers = 3;

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A datagram from the host to the subnet's broadcast address.
bool BroadcastFrom(const wallsim::Wall& wall, const wallsim::Pc& host, int port, const wallsync::_SyncPacket& p) {
  const wallsync::SyncBytes bytes = p.Encode();
  return wallmedia::BroadcastFrom(wall, host, port, bytes.data(), bytes.size());
}

// The frame number the demonstration video shows in a capture of the whole screen.
std::optional<int> FrameShown(const wallsim::Pc& pc) {
  std::optional<walldemo::Image> cap = Capture(pc);
  if (!cap) return std::nullopt;
  const walldemo::Image video = walldemo::WholeWall(*cap);
  return walldemo::ReadCode(video, walldemo::kCodeX, walldemo::kCodeY);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lines of a PC's proof-of-play day files (UTF-16LE, ASCII content here).
std::vector<std::string> PopLines(const wallsim::Pc& pc) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::directory_iterator it(pc.DataRoot() / "base" / "ProofOfPlay", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) text += bytes[i];
    for (size_t from = 0, eol; (eol = text.find("\r\n", from)) != std::string::npos; from = eol + 2)
      lines.push_back(text.substr(from, eol - from));
  }
  return lines;
}

// Seconds since 1970 of a day file's "YYYY-MM-DD hh:mm:ss" (local time).
std::optional<int64_t> PopTime(const std::string& field) {
  std::tm tm{};
  if (std::sscanf(field.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  for (size_t from = 0;;) {
    size_t comma = line.find(',', from);
    f.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) return f;
    from = comma + 1;
  }
}

class WallSceneChangeTest : public ::testing::Test {
 protected:
  // Seeds the players' PCs with the layout (and a 25 fps coded video when videoMs > 0),
  // starts the players and sends each its play message.
  void Begin(const std::string& layout, int videoMs = 0, std::vector<wallsim::PcOptions> pcs = {}) {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = kPlayers + 1;  // the last PC is the outside host
    opt.pc = std::move(pcs);
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    fs::path video;
    if (videoMs > 0) {
      video = wall_->Folder() / "clip.mp4";
      std::string err;
      ASSERT_TRUE(walldemo::MakeVideo(video, videoMs * walldemo::kFps / 1000, &err)) << err;
    }
    for (size_t i = 0; i < kPlayers; ++i) {
      Seed(wall_->pc(i), layout);
      if (!video.empty())
        fs::copy_file(video, wall_->pc(i).DataRoot() / "repo" / "Contents" / "media" / "clip.mp4");
    }
    players_ = std::make_unique<Players>(*wall_);
    for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Start(i));
    ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
    for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Play(i));
  }
  void TearDown() override {
    if (players_) players_->Stop();
  }
  const wallsim::Pc& Host() const { return wall_->pc(kPlayers); }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Players> players_;
};

// The tick counts at which a player's scenes started, in order (its "Scene started at" lines).
std::vector<uint32_t> SceneStarts(const std::string& out) {
  std::vector<uint32_t> starts;
  const std::string key = "Scene started at ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size()))
    starts.push_back(static_cast<uint32_t>(std::strtoul(out.c_str() + at + key.size(), nullptr, 10)));
  return starts;
}

// PC 3's link delays the scene, media and ticker datagrams by 40 ms, so it hears each
// announcement 40 ms after the others: all the same, every player starts each scene at the
// one instant of the tick it was changed on (the PCs here share one clock, so their tick
// counts compare). The ticks themselves come on time: they carry the wall's time, and a
// tick path 40 ms long one way would put that PC's wall time 40 ms behind (no tick comes
// back to tell the way's length from the clocks' difference).
TEST_F(WallSceneChangeTest, ScenesStartAtTheTicksInstantOnEveryPlayerWhateverTheWay) {
  std::vector<wallsim::PcOptions> pcs(kPlayers + 1);
  pcs[2].link.delay = 40ms;
  pcs[2].link.udpPorts = {wallsync::kDefaultSceneSyncPort, wallsync::kDefaultMediaSyncPort,
                          wallsync::kDefaultTextSyncPort};
  Begin(ScenesLayout({{2000, {{"red.bmp", 2000}}}, {2000, {{"green.bmp", 2000}}}, {2000, {{"blue.bmp", 2000}}}}), 0,
        pcs);
  if (IsSkipped() || HasFatalFailure()) return;
  constexpr size_t kChanges = 4;
  std::vector<std::vector<uint32_t>> starts(kPlayers);
  const bool enough = Until(
      [&] {
        for (size_t i = 0; i < kPlayers; ++i) {
          starts[i] = SceneStarts(players_->Output(i));
          if (starts[i].size() < kChanges + 2) return false;
        }
        return true;
      },
      40s);
  ASSERT_TRUE(enough) << players_->Outputs();
  // Each change of PC 1 (not its first scene, nor a last one the others may not have logged
  // yet) against the nearest start the others logged.
  for (size_t k = 1; k + 1 < starts[0].size(); ++k) {
    const uint32_t t = starts[0][k];
    for (size_t i = 1; i < kPlayers; ++i) {
      uint32_t best = UINT32_MAX;
      for (uint32_t u : starts[i]) best = std::min(best, u > t ? u - t : t - u);
      std::printf("change %zu: PC %zu started %u ms from PC 1\n", k, i + 1, best);
      // Within a display refresh: each PC's wall time trails the master's by its ticks' way
      // (a fraction of a millisecond, a few on a loaded machine), a 40 ms late announcement
      // is far beyond it.
      EXPECT_LE(best, 16u) << "change " << k << " on PC " << i + 1 << "\n" << players_->Outputs();
    }
  }
}

// A pause datagram from the outside host to the broadcast address holds every player's
// media while red shows; the next scene's green loads on every PC all the same.
TEST_F(WallSceneChangeTest, PauseHoldsMediaOnlyUntilTheNextSceneChange) {
  constexpr int kSceneMs = 6000;
  Begin(ScenesLayout({{kSceneMs, {{"red.bmp", kSceneMs}}}, {60000, {{"green.bmp", 60000}}}}));
  if (IsSkipped() || HasFatalFailure()) return;
  wallsim::Observer observer(*wall_);
  const std::optional<int16_t> wallId = WallIdHeard(observer, wallsync::kDefaultSyncClockPort, 10s);
  ASSERT_TRUE(wallId) << "no clock on the wall\n" << players_->Outputs();
  ASSERT_TRUE(players_->WaitAll("red.bmp]", 30s)) << players_->Outputs();
  wallsync::_SyncPacket pause;
  pause.type = wallsync::TLC_PAUSE_SYNC;
  pause.wallId = *wallId;
  pause.sender = wallsync::InetAddr(Host().Address());
  ASSERT_TRUE(BroadcastFrom(*wall_, Host(), wallsync::kDefaultMediaSyncPort, pause));
  for (size_t i = 0; i < kPlayers; ++i)
    ASSERT_TRUE(Until([&] { return players_->Output(i).find("Media Sync Paused") != std::string::npos; }, 10s))
        << "PC " << i + 1 << " never held\n"
        << players_->Output(i);

  ASSERT_TRUE(players_->WaitAll("green.bmp]", std::chrono::milliseconds(kSceneMs + 15000))) << players_->Outputs();
  for (size_t i = 0; i < kPlayers; ++i)
    std::printf("PC %zu loaded green %lld ms after red\n", i + 1,
                Ms(*players_->Seen(i, "green.bmp]") - *players_->Seen(i, "red.bmp]")));
  for (size_t i = 0; i < kPlayers; ++i)
    EXPECT_TRUE(Until([&] { return ShowsColour(wall_->pc(i), layoutfiles::kGreen); }, 5s)) << "PC " << i + 1;
}

// Scene datagrams from the outside host that name the running scene with an elapsed time
// an hour past its end: the wall keeps its schedule, red's scene lasts its time. (Blue goes
// first, so that red's scene starts with a scene change, as it ends with one.)
TEST_F(WallSceneChangeTest, HugeElapsedFromAnOutsideHostMovesNoSceneStart) {
  constexpr int kSceneMs = 8000;
  Begin(ScenesLayout({{3000, {{"blue.bmp", 3000}}},
                      {kSceneMs, {{"red.bmp", kSceneMs}}},
                      {60000, {{"green.bmp", 60000}}}}));
  if (IsSkipped() || HasFatalFailure()) return;
  wallsim::Observer observer(*wall_);
  const std::optional<int16_t> wallId = WallIdHeard(observer, wallsync::kDefaultSyncClockPort, 10s);
  ASSERT_TRUE(wallId) << "no clock on the wall\n" << players_->Outputs();
  const std::string into = "Scene changing from 0 to 1", out = "Scene changing from 1 to 2";
  players_->Watch({into, "red.bmp]"}, [&] { return players_->AllSeen(into) && players_->AllSeen("red.bmp]"); }, 30s);
  ASSERT_TRUE(players_->AllSeen(into) && players_->AllSeen("red.bmp]")) << players_->Outputs();
  // Three seconds of them, one every 100 ms, from a second after red showed everywhere
  // (a player changed scene within 2 s does not move its start).
  std::this_thread::sleep_for(1s);
  wallsync::_SyncPacket forged;
  forged.type = wallsync::TLC_SCENE_SYNC;
  forged.wallId = *wallId;
  forged.sender = wallsync::InetAddr(Host().Address());
  forged.sceneIndex = 1;
  forged.valueA = 3600000;
  forged.valueB = 0;
  for (int k = 0; k < 30; ++k) {
    ASSERT_TRUE(BroadcastFrom(*wall_, Host(), wallsync::kDefaultSceneSyncPort, forged));
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(players_->WaitAll(out, std::chrono::milliseconds(kSceneMs + 10000))) << players_->Outputs();
  // The scene ends at the first tick of the wall's clock after its time: red's scene lasts
  // its time and at most a tick more (on a loaded machine a little beyond).
  for (size_t i = 0; i < kPlayers; ++i) {
    const long long ran = Ms(*players_->Seen(i, out) - *players_->Seen(i, into));
    std::printf("PC %zu played red's scene for %lld ms (scene %d ms)\n", i + 1, ran, kSceneMs);
    EXPECT_GE(ran, kSceneMs - 500) << "PC " << i + 1 << " left its scene early";
    EXPECT_LE(ran, kSceneMs + 2000) << "PC " << i + 1 << " started its scene again";
  }
  for (size_t i = 0; i < kPlayers; ++i)
    EXPECT_TRUE(Until([&] { return ShowsColour(wall_->pc(i), layoutfiles::kGreen); }, 10s)) << "PC " << i + 1;
}

// The moment a player's tick count read `tick` (the tick count is the system's monotonic
// clock in milliseconds, the clock this test reads too).
Clock::time_point TickTime(uint32_t tick) {
  const Clock::time_point now = Clock::now();
  const auto nowTick = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  return now - std::chrono::milliseconds(static_cast<uint32_t>(nowTick - tick));
}

// When a player first started scene `to` coming from the scene before it (its "Scene
// started at" line before its first "Scene changing from to-1 to to"), or nothing yet.
std::optional<Clock::time_point> FirstStartOf(const std::string& out, int to) {
  const size_t at = out.find("Scene changing from " + std::to_string(to - 1) + " to " + std::to_string(to));
  if (at == std::string::npos) return std::nullopt;
  const std::string key = "Scene started at ";
  const size_t s = out.rfind(key, at);
  if (s == std::string::npos) return std::nullopt;
  return TickTime(static_cast<uint32_t>(std::strtoul(out.c_str() + s + key.size(), nullptr, 10)));
}

// A scene that carries on (its screens name no media of their own) takes over the video
// the scene before it plays, and hands it on to the next such scene: after each change the
// video is further on than a video started at the change could be, and further on than
// just before it. The video's scene is the longest: the layout's first scene has no agreed
// start, and on a loaded machine its video may start seconds into it.
TEST_F(WallSceneChangeTest, CarryOnScenesKeepTheRunningVideoAcrossTheChanges) {
  constexpr int kVideoMs = 21000, kFirstMs = 10000, kSceneMs = 6000;
  Item clip{"clip.mp4", kVideoMs};
  clip.video = true;
  const SceneSpec video{kFirstMs, {clip}, 1};
  const SceneSpec carryOn{kSceneMs, {}, 1, true};
  const SceneSpec after{4000, {{"red.bmp", 4000}}, 2};
  Begin(ScenesLayout({video, carryOn, carryOn, after}), kVideoMs);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(players_->WaitAll("clip.mp4]", 30s)) << players_->Outputs();
  // The first scene started no later than its video loaded.
  Clock::time_point lastStart = *players_->Seen(0, "clip.mp4]");
  for (int to = 1; to <= 2; ++to) {
    SCOPED_TRACE("change to scene " + std::to_string(to));
    // Captures before the change (each waits for the next whole quarter second of wall
    // time), taken side by side while the change is awaited: on a loaded machine they may
    // end after it, which only makes them later frames of the same run.
    std::this_thread::sleep_until(lastStart + std::chrono::milliseconds((to == 1 ? kFirstMs : kSceneMs) - 3000));
    std::vector<std::future<std::optional<int>>> pending;
    for (size_t i = 0; i < kPlayers; ++i)
      pending.push_back(std::async(std::launch::async, [this, i] { return FrameShown(wall_->pc(i)); }));
    std::vector<std::optional<Clock::time_point>> started(kPlayers);
    const bool changed = Until(
        [&] {
          for (size_t i = 0; i < kPlayers; ++i)
            if (!started[i] && !(started[i] = FirstStartOf(players_->Output(i), to))) return false;
          return true;
        },
        15s);
    std::vector<std::optional<int>> before;
    for (auto& f : pending) before.push_back(f.get());
    ASSERT_TRUE(changed) << players_->Outputs();
    for (size_t i = 0; i < kPlayers; ++i) {
      std::this_thread::sleep_until(*started[i] + 1s);
      const std::optional<int> after = FrameShown(wall_->pc(i));
      const Clock::time_point shot = Clock::now();
      ASSERT_TRUE(after) << "PC " << i + 1 << " shows no frame code a second after the change\n" << players_->Outputs();
      // A video started at the change has shown at most the frames of the time since it
      // (half a second more for any lead of a start), however long the capture took; the
      // carried one ran through the scene before.
      const long long sinceMs = Ms(shot - *started[i]);
      const long long restartedAtMost = (sinceMs + 500) * walldemo::kFps / 1000;
      std::printf("change to scene %d: PC %zu frame %d before, %d %lld ms after it (a video started at the change: "
                  "at most %lld)\n",
                  to, i + 1, before[i].value_or(-1), *after, sinceMs, restartedAtMost);
      EXPECT_GT(*after, restartedAtMost) << "PC " << i + 1 << " started the video again";
      if (before[i]) {
        EXPECT_GE(*after, *before[i]) << "PC " << i + 1 << " went back in the video";
      }
    }
    lastStart = *started[0];
  }
}

// A layout of one scene with one picture, each run of the scene cut off by the change to
// the next run: three runs leave three lines on every PC, each with its own start and end.
TEST_F(WallSceneChangeTest, OneItemSceneLeavesAProofOfPlayLinePerRun) {
  constexpr int kSceneMs = 10000;
  Begin(ScenesLayout({{kSceneMs, {{"red.bmp", kSceneMs}}}}));
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(players_->WaitAll("red.bmp]", 30s)) << players_->Outputs();
  const std::string third = "Scene changing from 0 to 0";
  ASSERT_TRUE(Until(
      [&] {
        for (size_t i = 0; i < kPlayers; ++i)
          if (Count(players_->Output(i), third) < 3) return false;
        return true;
      },
      std::chrono::milliseconds(3 * kSceneMs + 15000)))
      << players_->Outputs();
  // The players write what is queued as they end.
  players_->Stop();
  for (size_t i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE("PC " + std::to_string(i + 1));
    const std::vector<std::string> lines = PopLines(wall_->pc(i));
    ASSERT_EQ(lines.size(), 3u);
    std::optional<int64_t> lastEnd;
    for (size_t k = 0; k < lines.size(); ++k) {
      const std::string& l = lines[k];
      const std::vector<std::string> f = Fields(l);
      ASSERT_GE(f.size(), 15u) << l;
      EXPECT_EQ(f[2], "red.bmp") << l;
      const std::optional<int64_t> start = PopTime(f[4]), end = PopTime(f[5]);
      ASSERT_TRUE(start && end) << l;
      std::printf("PC %zu: %s .. %s\n", i + 1, f[4].c_str(), f[5].c_str());
      // Cut off by the change: it played its scene's time, give or take a tick (the first
      // from when the player first loaded it).
      EXPECT_GE(*end - *start, k == 0 ? 3 : 8) << l;
      EXPECT_LE(*end - *start, 12) << l;
      if (lastEnd) {
        EXPECT_GE(*start, *lastEnd - 1) << l;
      }
      lastEnd = end;
    }
  }
}

// Scene control takes every player to scene 2. A report of scene 1 that was on its way
// when the change came (from the outside host here; on a wall, the clock master's report
// sent just before its own change) takes no player back: the wall stays on the scene asked.
TEST_F(WallSceneChangeTest, AReportOfTheOldSceneJustAfterSceneControlTakesNoPlayerBack) {
  Begin(ScenesLayout({{600000, {{"red.bmp", 600000}}}, {600000, {{"blue.bmp", 600000}}}}));
  if (IsSkipped() || HasFatalFailure()) return;
  wallsim::Observer observer(*wall_);
  const std::optional<int16_t> wallId = WallIdHeard(observer, wallsync::kDefaultSyncClockPort, 10s);
  ASSERT_TRUE(wallId) << "no clock on the wall\n" << players_->Outputs();
  ASSERT_TRUE(players_->WaitAll("red.bmp]", 30s)) << players_->Outputs();
  const std::string changed = "Scene changed to 2 by scene control";
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(SendToPlayer(wall_->pc(i), SceneControl(0x3004, 2)));
  ASSERT_TRUE(players_->WaitAll(changed, 10s)) << players_->Outputs();
  // Scene 1 well inside its time, five times in half a second from the moment the last
  // player changed.
  std::vector<size_t> from;
  for (size_t i = 0; i < kPlayers; ++i) from.push_back(players_->Output(i).size());
  wallsync::_SyncPacket stale;
  stale.type = wallsync::TLC_SCENE_SYNC;
  stale.wallId = *wallId;
  stale.sender = wallsync::InetAddr(Host().Address());
  stale.sceneIndex = 0;
  stale.valueA = 2000;
  stale.valueB = 598000;
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(BroadcastFrom(*wall_, Host(), wallsync::kDefaultSceneSyncPort, stale));
    std::this_thread::sleep_for(100ms);
  }
  const std::string back = "Scene changing from 1 to 0";
  auto wentBack = [&](size_t i) { return players_->Output(i).find(back, from[i]) != std::string::npos; };
  Until(
      [&] {
        for (size_t i = 0; i < kPlayers; ++i)
          if (wentBack(i)) return true;
        return false;
      },
      3s);
  for (size_t i = 0; i < kPlayers; ++i) {
    SCOPED_TRACE("PC " + std::to_string(i + 1));
    EXPECT_FALSE(wentBack(i)) << players_->Output(i);
    EXPECT_TRUE(Until([&] { return ShowsColour(wall_->pc(i), layoutfiles::kBlue); }, 10s)) << players_->Output(i);
  }
}

}  // namespace wallscenechange
