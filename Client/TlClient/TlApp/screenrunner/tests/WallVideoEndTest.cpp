// A video's end on a wall of four real players on tools/wallsim, seen in what each PC
// shows: captures of one wall instant on every PC (the capture grid the agents use), the
// frame code of the 25 fps coded video read from each. Every PC must show the video's last
// frame from its time on and hold it until the next scene's picture, all PCs alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <platform/Time.h>

#include "tests/WallMediaRig.h"

namespace wallvideoend {

using namespace wallmedia;

constexpr size_t kPlayers = 4;
constexpr int64_t kFrameNs = 1'000'000'000LL / walldemo::kFps;
constexpr int64_t kMsNs = 1'000'000;

// Sanitizer builds decode and compose several times slower.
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

// What one PC shows at one instant: a frame of the video, a picture of one colour, or
// something else (no capture, or a picture that reads as none of these).
struct Shown {
  enum Kind { None, Frame, Red, Green, Blue } kind = None;
  int frame = -1;
  int64_t atNs = 0;  // the instant the player captured
  bool Same(const Shown& o) const { return kind == o.kind && frame == o.frame; }
  std::string Text() const {
    switch (kind) {
      case Frame: return std::to_string(frame);
      case Red: return "red";
      case Green: return "green";
      case Blue: return "blue";
      default: return "?";
    }
  }
};

Shown Read(const std::optional<walldemo::Image>& cap) {
  Shown s;
  if (!cap) return s;
  const walldemo::Image video = walldemo::WholeWall(*cap);
  // A picture of one colour reads as a code of all ones.
  if (std::optional<int> code = walldemo::ReadCode(video, walldemo::kCodeX, walldemo::kCodeY); code && *code < 4000) {
    s.kind = Shown::Frame;
    s.frame = *code;
    return s;
  }
  const uint8_t* p = cap->At(cap->w / 2, cap->h / 2);
  auto near = [&](const layoutfiles::Rgb& c) {
    return std::abs(p[0] - c.r) < 60 && std::abs(p[1] - c.g) < 60 && std::abs(p[2] - c.b) < 60;
  };
  if (near(layoutfiles::kRed)) s.kind = Shown::Red;
  if (near(layoutfiles::kGreen)) s.kind = Shown::Green;
  if (near(layoutfiles::kBlue)) s.kind = Shown::Blue;
  return s;
}

// The wall instant of a PC's latest capture, from the player's own line.
int64_t LastCaptureInstant(const std::string& out) {
  const std::string key = "CapturePlayerScreen: wall instant ";
  const size_t at = out.rfind(key);
  return at == std::string::npos ? 0 : std::strtoll(out.c_str() + at + key.size(), nullptr, 10) * kMsNs;
}

// One round: every PC's picture of the wall instant atNs (a step of the capture grid), the
// requests sent together a moment into the step that makes the players pick it.
struct Round {
  int64_t atNs = 0;
  std::vector<Shown> shown;
  // Every PC captured the instant asked for: the round shows the wall at one instant.
  bool OneInstant() const {
    return std::all_of(shown.begin(), shown.end(), [&](const Shown& s) { return s.atNs == atNs; });
  }
  bool Same() const {
    return std::all_of(shown.begin(), shown.end(), [&](const Shown& s) { return s.Same(shown[0]); });
  }
  std::string Text() const {
    std::string t = std::to_string(atNs / 1'000'000'000LL % 1000) + "." +
                    std::to_string(atNs / kMsNs % 1000 + 1000).substr(1) + " s:";
    for (const Shown& s : shown) {
      t += " " + s.Text();
      if (s.atNs != atNs) t += "@" + std::to_string((s.atNs - atNs) / kMsNs);
    }
    return t;
  }
};

// The first instant of the capture grid at or after notBeforeNs whose requests can still go
// out in time.
int64_t Feasible(int64_t notBeforeNs) {
  const int64_t at = std::max(walldemo::CaptureInstantFor(plat::WallNs() + 20 * kMsNs), notBeforeNs);
  return (at + walldemo::kCaptureGridNs - 1) / walldemo::kCaptureGridNs * walldemo::kCaptureGridNs;
}

Round TakeRound(const wallsim::Wall& wall, const Players& players, int64_t atNs) {
  Round r;
  r.atNs = atNs;
  r.shown.resize(kPlayers);
  const int64_t send = atNs - 2 * walldemo::kCaptureGridNs + 3 * kMsNs;
  if (const int64_t wait = send - plat::WallNs(); wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  std::vector<std::thread> asks;
  for (size_t i = 0; i < kPlayers; ++i)
    asks.emplace_back([&, i] {
      r.shown[i] = Read(Capture(wall.pc(i), 5000ms));
      r.shown[i].atNs = LastCaptureInstant(players.Output(i));
    });
  for (std::thread& t : asks) t.join();
  return r;
}

// Rounds from the video's first frame until every PC shows `next` (the following scene's
// picture). From the last frame's time on, every PC shows the last frame until `next`
// replaces it, and every round of one instant from a second before that time on is in
// step (the rounds before it are not judged: a player that loads the video late catches
// up within a tick or two), or from inStepFromMs about that time. A PC never starts the
// video again once it showed its last frame.
//
// The layout's first scene has no agreed start: each PC counts it from its own load. A PC
// follows the position of a peer only while the peer's scene still runs, so the last
// frame's time is that of the PC furthest on that at least half the wall could follow (it
// showed the video two seconds before that time), and whose last frame came before the
// wall changed scene: a PC that loaded the video a whole video before the others was over
// by its own count when they started it, and they play it from its start. It holds its last
// frame, and is judged in step from the wall's last frame on. A PC that showed the video
// less than two seconds before that time (a machine too busy) may join the wall only at the
// next scene: it is not judged.
void CheckEnd(const wallsim::Wall& wall, Players& players, int videoMs, Shown::Kind next, const char* what,
              int inStepFromMs = -1000) {
  SCOPED_TRACE(what);
  const int last = videoMs * walldemo::kFps / 1000 - 1;
  std::vector<Round> rounds;
  // A frame shown at an instant was due by then: the last one is due by as much later. Not
  // the first frame: a loaded video shows it while it waits for its start.
  std::vector<std::optional<int64_t>> dueOf(kPlayers);
  auto note = [&](const Round& r) {
    for (size_t i = 0; i < kPlayers; ++i) {
      const Shown& s = r.shown[i];
      if (s.kind == Shown::Frame && s.frame > 0 && s.frame < last && s.atNs != 0) {
        const int64_t due = s.atNs + (last - s.frame) * kFrameNs;
        if (!dueOf[i] || due < *dueOf[i]) dueOf[i] = due;
      }
    }
  };
  bool followed = false;
  const auto limit = Clock::now() + 20s;
  int64_t at = Feasible(plat::WallNs());
  while (!followed && Clock::now() < limit) {
    Round r = TakeRound(wall, players, at);
    std::printf("%s: %s\n", what, r.Text().c_str());
    note(r);
    rounds.push_back(r);
    followed = std::all_of(r.shown.begin(), r.shown.end(), [&](const Shown& x) { return x.kind == next; });
    // The round just after a PC's last frame's time is taken when it comes up, none in the
    // second and a half before it (a round takes longer than a step of the grid).
    std::optional<int64_t> coming;
    for (const std::optional<int64_t>& d : dueOf)
      if (d && *d > r.atNs && (!coming || *d < *coming)) coming = d;
    int64_t after = r.atNs + 1;
    if (coming && Feasible(after) > *coming - 1'500 * kMsNs) after = *coming;
    at = Feasible(after);
  }
  ASSERT_TRUE(std::any_of(dueOf.begin(), dueOf.end(), [](const auto& d) { return d.has_value(); }))
      << "the video never showed\n" << players.Outputs();
  ASSERT_TRUE(followed) << "the next scene never showed everywhere\n" << players.Outputs();
  // The layout goes round: a PC too late for the first pass (a busy machine) keeps the rounds
  // going into the next one, where the others show the video again as a new scene. Once a PC
  // showed the next scene, its later rounds belong to that next pass.
  for (size_t i = 0; i < kPlayers; ++i) {
    bool moved = false;
    for (Round& r : rounds) {
      if (moved && r.shown[i].atNs != 0) r.shown[i] = Shown{next, -1, r.shown[i].atNs};
      if (r.shown[i].kind == next) moved = true;
    }
  }
  std::fill(dueOf.begin(), dueOf.end(), std::nullopt);
  for (const Round& r : rounds) note(r);

  // When each PC began the video by its frames: the latest beginning they tell (one that
  // moved on to a peer's position shows later frames, which tell an earlier one); by the
  // last frame, which stays up, only when it showed no other. And the first instant a PC
  // showed the next scene.
  std::vector<std::optional<int64_t>> begunBy(kPlayers), endedBy(kPlayers);
  std::optional<int64_t> nextAt;
  for (const Round& r : rounds)
    for (size_t i = 0; i < kPlayers; ++i) {
      const Shown& s = r.shown[i];
      if (s.atNs == 0) continue;
      if (s.kind == Shown::Frame) {
        const int64_t begun = s.atNs - s.frame * kFrameNs;
        if (s.frame < last && (!begunBy[i] || begun > *begunBy[i])) begunBy[i] = begun;
        if (s.frame == last && (!endedBy[i] || begun < *endedBy[i])) endedBy[i] = begun;
      }
      if (s.kind == next && (!nextAt || s.atNs < *nextAt)) nextAt = s.atNs;
    }
  for (size_t i = 0; i < kPlayers; ++i)
    if (!begunBy[i]) begunBy[i] = endedBy[i];
  // A PC has shown the video from the first round that saw a frame of it on, whatever its
  // frames tell: one that loads late seeks to a peer's position, and its first frame tells
  // a beginning before its load.
  for (size_t i = 0; i < kPlayers; ++i)
    for (const Round& r : rounds) {
      const Shown& s = r.shown[i];
      if (s.atNs == 0 || s.kind != Shown::Frame) continue;
      if (!begunBy[i] || s.atNs > *begunBy[i]) begunBy[i] = s.atNs;
      break;
    }
  auto canFollow = [&](size_t i, int64_t dueNs) { return begunBy[i] && *begunBy[i] < dueNs - 2'000 * kMsNs; };
  std::vector<size_t> order;
  for (size_t i = 0; i < kPlayers; ++i)
    if (dueOf[i]) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return *dueOf[a] < *dueOf[b]; });
  std::optional<int64_t> lastDueNs;
  for (size_t c : order) {
    if (nextAt && *dueOf[c] >= *nextAt) continue;  // the wall changed scene before it: cut short
    size_t followers = 0;
    for (size_t i = 0; i < kPlayers; ++i)
      if (canFollow(i, *dueOf[c])) ++followers;
    if (2 * followers >= kPlayers) {
      lastDueNs = dueOf[c];
      break;
    }
  }
  // None that half the wall could follow: the PC furthest on.
  if (!lastDueNs) lastDueNs = dueOf[order.front()];
  std::vector<bool> judged(kPlayers), ahead(kPlayers, false);
  for (size_t i = 0; i < kPlayers; ++i) {
    judged[i] = canFollow(i, *lastDueNs);
    if (!judged[i]) std::printf("%s: PC %zu joined too late to follow the wall: not judged\n", what, i + 1);
  }
  for (const Round& r : rounds)
    for (size_t i = 0; i < kPlayers; ++i) {
      const Shown& x = r.shown[i];
      if (x.kind == Shown::Frame && x.frame == last && x.atNs != 0 && x.atNs < *lastDueNs - 1'000 * kMsNs)
        ahead[i] = true;
    }
  for (size_t i = 0; i < kPlayers; ++i)
    if (ahead[i] && judged[i])
      std::printf("%s: PC %zu ended the video a whole video before the wall: judged from its last frame on\n", what,
                  i + 1);

  std::vector<int> atLast(kPlayers, 0);
  std::vector<bool> sawLast(kPlayers, false);
  auto of = [&](const Round& r) {
    Round j;
    j.atNs = r.atNs;
    for (size_t i = 0; i < kPlayers; ++i)
      if (judged[i] && (!ahead[i] || r.atNs >= *lastDueNs)) j.shown.push_back(r.shown[i]);
    return j;
  };
  for (const Round& r : rounds) {
    // A PC that showed the last frame shows it until the next scene: the video never
    // starts again, whenever that PC loaded it.
    for (size_t i = 0; i < kPlayers; ++i) {
      const Shown& x = r.shown[i];
      if (sawLast[i]) {
        EXPECT_TRUE(x.kind == next || (x.kind == Shown::Frame && x.frame == last))
            << "PC " << i + 1 << " shows " << x.Text() << " after the last frame: " << r.Text();
      }
      if (x.kind == Shown::Frame && x.frame == last) sawLast[i] = true;
    }
    if (const Round j = of(r); j.OneInstant() && r.atNs >= *lastDueNs + inStepFromMs * kMsNs) {
      EXPECT_TRUE(j.Same()) << "out of step: " << r.Text();
    }
    for (size_t i = 0; i < kPlayers; ++i) {
      const Shown& x = r.shown[i];
      if (x.atNs < *lastDueNs || !judged[i]) continue;
      if (x.kind == Shown::Frame && x.frame == last) ++atLast[i];
      EXPECT_TRUE(x.kind == next || (x.kind == Shown::Frame && x.frame == last))
          << "PC " << i + 1 << " shows " << x.Text() << " past the last frame's time: " << r.Text();
    }
  }
  // Every judged PC showed the last frame; or, where its rounds fell either side of the
  // last frame's hold (a busy machine takes a round seconds apart), it changed scene only
  // once its last frame was due: its scene never cut the video short.
  for (size_t i = 0; i < kPlayers; ++i) {
    if (!judged[i] || atLast[i] > 0 || sawLast[i]) continue;
    std::optional<int64_t> firstNext;
    for (const Round& r : rounds)
      if (r.shown[i].kind == next && r.shown[i].atNs != 0) {
        firstNext = r.shown[i].atNs;
        break;
      }
    EXPECT_TRUE(firstNext && dueOf[i] && *firstNext >= *dueOf[i])
        << "PC " << i + 1 << " never showed the last frame and showed the next scene before its last frame was due ("
        << (firstNext ? *firstNext / kMsNs % 1'000'000 : -1) << " ms against "
        << (dueOf[i] ? *dueOf[i] / kMsNs % 1'000'000 : -1) << " ms)";
  }
}

class WallVideoEndTest : public ::testing::Test {
 protected:
  void Begin(const std::string& layout, int videoMs, bool lastLate = false) {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = kPlayers;
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    const fs::path video = wall_->Folder() / "clip.mp4";
    std::string err;
    ASSERT_TRUE(walldemo::MakeVideo(video, videoMs * walldemo::kFps / 1000, &err)) << err;
    for (size_t i = 0; i < kPlayers; ++i) {
      Seed(wall_->pc(i), layout);
      fs::copy_file(video, wall_->pc(i).DataRoot() / "repo" / "Contents" / "media" / "clip.mp4");
    }
    players_ = std::make_unique<Players>(*wall_);
    for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Start(i));
    ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
    for (size_t i = 0; i < kPlayers; ++i) {
      // The last PC gets its play command once the others have loaded the video.
      if (i == kPlayers - 1 && lastLate) {
        ASSERT_TRUE(Until(
            [&] {
              for (size_t j = 0; j < i; ++j)
                if (players_->Output(j).find("LOAD SUCCESS") == std::string::npos) return false;
              return true;
            },
            40s))
            << players_->Outputs();
      }
      ASSERT_TRUE(players_->Play(i));
    }
  }
  void TearDown() override {
    if (players_) players_->Stop();
  }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Players> players_;
};

// A scene as long as its video, twice: first from the play message (the scene's time
// restarts as the video loads) and then changed to on a tick of the wall (its sources start
// at the agreed instant after the tick, while the scene's time counts from the tick).
// Either way the scene may not end before the video has shown its last frame.
TEST_F(WallVideoEndTest, LastFrameShowsOnEveryPcAndIsHeldUntilTheNextScene) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizer build: its players neither decode nor capture on time";
  constexpr int kVideoMs = 3000;
  Item clip{"clip.mp4", kVideoMs};
  clip.video = true;
  Begin(ScenesLayout({{kVideoMs, {clip}, 1},
                      {3000, {{"red.bmp", 3000}}, 2},
                      {kVideoMs, {}, 1},
                      {5000, {{"green.bmp", 5000}}, 3}}),
        kVideoMs);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(players_->WaitAll("clip.mp4]", 40s)) << players_->Outputs();
  // The change to the video's second scene may come while the rounds are still being taken
  // (a busy machine takes seconds a round): it is looked for from here on.
  std::vector<size_t> mark;
  for (size_t i = 0; i < kPlayers; ++i) mark.push_back(players_->Output(i).size());
  CheckEnd(*wall_, *players_, kVideoMs, Shown::Red, "from the play message");
  ASSERT_TRUE(Until(
      [&] {
        for (size_t i = 0; i < kPlayers; ++i)
          if (players_->Output(i).find("Scene changing from 1 to 2", mark[i]) == std::string::npos) return false;
        return true;
      },
      10s))
      << players_->Outputs();
  CheckEnd(*wall_, *players_, kVideoMs, Shown::Green, "changed to on a tick");
}

// The layout's first scene has no agreed start: each PC counts it from its own load. A PC
// that gets the play command after the others have started the video loads it seconds late,
// follows the wall's position and reaches the video's end with its own count of the scene
// seconds short of its end. It holds the last frame with the others until the next scene
// instead of starting the video again. The scene is a second longer than its video (still
// one showing of it), so the end is held for a whole tick of the wall on every PC. The wall
// is judged in step from the last frame's time on; PC 4 only when it joined the video in
// time to follow it.
TEST_F(WallVideoEndTest, APcThatStartsTheLayoutLateHoldsTheLastFrameWithTheOthers) {
  if (SanitizerBuild()) GTEST_SKIP() << "sanitizer build: its players neither decode nor capture on time";
  constexpr int kVideoMs = 5000;
  Item clip{"clip.mp4", kVideoMs};
  clip.video = true;
  Begin(ScenesLayout({{kVideoMs + 1000, {clip}, 1}, {3000, {{"red.bmp", 3000}}, 2}}), kVideoMs, true);
  if (IsSkipped() || HasFatalFailure()) return;
  CheckEnd(*wall_, *players_, kVideoMs, Shown::Red, "PC 4 plays once the others run the video", 0);
  if (HasFailure()) {
    const std::string out = players_->Output(kPlayers - 1);
    std::printf("PC 4's output:\n%s\n", out.substr(out.size() > 20000 ? out.size() - 20000 : 0).c_str());
  }
}

}  // namespace wallvideoend
