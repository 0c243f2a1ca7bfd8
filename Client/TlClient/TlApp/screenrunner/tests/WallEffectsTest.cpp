// A real player on one simulated PC steered by scene control, as an operator's console
// does: a layout of two scenes whose pictures fade in and out. Every change stops the old
// scene's picture with its effect runner (a thread of its own) and the media step loads the
// new scene's picture with a new one, so a long run of changes must leave the player's
// threads and memory where they were. And the old scene's picture stays on the screen
// until the new scene's picture is there: no capture in between is black.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/WallMediaRig.h"

// Named apart from the helpers of the wall tests a unity build puts beside these.
namespace walleffects {

using namespace wallmedia;

// Scene 1 shows red, scene 2 blue, both far longer than the test; fades: both pictures
// fade in and out.
std::string TwoScenes(bool fades) {
  std::string x = ScenesLayout({{600000, {{"red.bmp", 600000}}}, {600000, {{"blue.bmp", 600000}}}});
  if (!fades) return x;
  const std::string end = "</Duration></MediaSource>";
  const std::string fade = "</Duration><Effect direction=\"In\" duration=\"200\">Fade In</Effect>"
                            "<Effect direction=\"Out\" duration=\"200\">Fade Out</Effect></MediaSource>";
  for (size_t at = x.find(end); at != std::string::npos; at = x.find(end, at + fade.size()))
    x.replace(at, end.size(), fade);
  return x;
}

// A content move (0x3003) of one screen of a scene: McID, z-order (-1 hides it), alpha and
// the source and destination rectangles, each position 40 bytes.
std::vector<uint8_t> ContentMove(int16_t scene, int16_t mcId, int16_t z) {
  std::vector<uint8_t> m = SceneControl(0x3003, scene);
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(static_cast<uint16_t>(mcId), 2);
  put(static_cast<uint16_t>(z), 2);
  put(100, 4);
  const float src[4] = {0, 0, 1, 1};
  for (float f : src) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    put(v, 4);
  }
  for (int d : {0, 0, 1920, 1080}) put(static_cast<uint32_t>(d), 4);
  const size_t body = m.size() - 24;
  m[14] = static_cast<uint8_t>(body & 0xFF);
  m[15] = static_cast<uint8_t>(body >> 8);
  return m;
}

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  return -1;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

enum class Seen { Red, Blue, Black, Other };

Seen Classify(const walldemo::Image& img) {
  const uint8_t* p = img.At(img.w / 2, img.h / 2);
  auto near = [&](int r, int g, int b) {
    return std::abs(p[0] - r) < 50 && std::abs(p[1] - g) < 50 && std::abs(p[2] - b) < 50;
  };
  if (near(0, 0, 0)) return Seen::Black;
  if (near(255, 0, 0)) return Seen::Red;
  if (near(0, 0, 255)) return Seen::Blue;
  return Seen::Other;
}

class WallEffectsTest : public ::testing::Test {
 protected:
  // clockTickMs: the wall clock's period, which paces the media step that loads a scene.
  void StartPlayer(int clockTickMs, bool fades) {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = 1;
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    Seed(Pc(), TwoScenes(fades));
    const fs::path cfg = Pc().DataRoot() / "base" / "Config" / "tilora.cfg";
    std::stringstream text;
    text << std::ifstream(cfg).rdbuf();
    std::string s = text.str();
    const std::string tick = "<clockticktime>1000</clockticktime>";
    ASSERT_NE(s.find(tick), std::string::npos);
    s.replace(s.find(tick), tick.size(), "<clockticktime>" + std::to_string(clockTickMs) + "</clockticktime>");
    std::ofstream(cfg) << s;
    child_ = Pc().Start({Bin("screenrunner").string(), "restart"}, {"TILORA_HEADLESS=1"});
    ASSERT_NE(child_, nullptr);
    ASSERT_TRUE(Until([&] { return Output().find("START WITH") != std::string::npos; }, 60s)) << Output();
    ASSERT_TRUE(SendToPlayer(Pc(), layoutfiles::PlayMessage("L1", "media.tll", 0, "VM001")));
    ASSERT_TRUE(Until([&] { return Output().find("red.bmp]") != std::string::npos; }, 30s)) << Output();
    // The first picture's fade comes after its load: a change counted from before it would
    // take it for the change's own.
    if (fades) ASSERT_TRUE(Until([&] { return Count(Output(), "Run In Effect[") > 0; }, 30s)) << Output();
  }
  void TearDown() override {
    if (!child_) return;
    child_->Kill(SIGTERM);
    EXPECT_TRUE(child_->Wait(30s).has_value());
    const std::string out = Output();
    if (std::getenv("WALLMEDIA_SHOW_OUTPUT") != nullptr) std::fprintf(stderr, "%s\n", out.c_str());
    for (const char* report : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:"})
      EXPECT_EQ(out.find(report), std::string::npos) << out.substr(out.find(report));
  }
  const wallsim::Pc& Pc() const { return wall_->pc(0); }
  std::string Output() const { return child_ ? child_->Output() : std::string(); }
  // Scene control to a scene; true once the player changed to it and loaded that scene's
  // picture with its in effect.
  bool ChangeTo(int16_t scene, std::chrono::milliseconds limit) {
    const std::string changed = Changed(scene);
    const size_t effects = Count(Output(), "Run In Effect["), changes = Count(Output(), changed);
    return SendToPlayer(Pc(), SceneControl(0x3004, scene)) && Until([&] {
             const std::string out = Output();
             return Count(out, changed) > changes && Count(out, "Run In Effect[") > effects;
           }, limit);
  }
  static std::string Changed(int16_t scene) { return "Scene changed to " + std::to_string(scene) + " by scene control"; }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<wallsim::Child> child_;
};

// Changes between the two scenes, each waited for until the new picture has loaded with its
// effect runner. Threads and resident memory are read after a tenth of the changes and at
// the end: each change that left its runner behind would leave a thread (and about 60 kB).
TEST_F(WallEffectsTest, SceneChangesWithEffectsLeaveThreadsAndMemoryFlat) {
  StartPlayer(100, true);
  if (IsSkipped() || HasFatalFailure()) return;
  // A change takes about a second of the player's own pacing (the command's pause, the
  // next media step), so the run here is 40 changes; WALLEFFECTS_CHANGES=200 runs the full
  // measure.
  const char* asked = std::getenv("WALLEFFECTS_CHANGES");
  const int kChanges = asked != nullptr && std::atoi(asked) >= 20 ? std::atoi(asked) : 40;
  const int kWarmUp = kChanges / 10;
  const pid_t pid = child_->Pid();
  long threads0 = -1, rss0 = -1, maxThreads = 0;
  const Clock::time_point began = Clock::now();
  for (int i = 0; i < kChanges; ++i) {
    if (i == kWarmUp) {
      threads0 = StatusField(pid, "Threads");
      rss0 = StatusField(pid, "VmRSS");
    }
    ASSERT_TRUE(ChangeTo(static_cast<int16_t>(i % 2 == 0 ? 2 : 1), 10s)) << "change " << i + 1 << "\n" << Output();
    if (i >= kWarmUp) maxThreads = std::max(maxThreads, StatusField(pid, "Threads"));
  }
  const long threads1 = StatusField(pid, "Threads");
  const long rss1 = StatusField(pid, "VmRSS");
  std::printf("%d scene changes with effects in %lld ms: threads %ld -> %ld (at most %ld), resident %ld kB -> %ld kB "
              "(%+ld kB)\n",
              kChanges,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()),
              threads0, threads1, maxThreads, rss0, rss1, rss1 - rss0);
  ASSERT_GT(threads0, 0);
  // A change in flight holds at most the old and the new picture's runners.
  EXPECT_LE(threads1, threads0 + 2);
  EXPECT_LE(maxThreads, threads0 + 4);
  // The compositor's and the log's own buffers move by a few hundred kB at most.
  EXPECT_LE(rss1 - rss0, 2 * 1024);
}

// An operator's console sends scene controls back to back: the player ends on the scene
// the last one asked for, each time, as every other PC of the wall does.
TEST_F(WallEffectsTest, BackToBackSceneControlsEndOnTheLastOne) {
  StartPlayer(100, false);
  if (IsSkipped() || HasFatalFailure()) return;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    const size_t toTwo = Count(Output(), Changed(2)), toOne = Count(Output(), Changed(1));
    ASSERT_TRUE(SendToPlayer(Pc(), SceneControl(0x3004, 2)));
    ASSERT_TRUE(SendToPlayer(Pc(), SceneControl(0x3004, 1)));
    // Scene 2 first, then back to scene 1.
    ASSERT_TRUE(Until([&] {
      const std::string out = Output();
      return Count(out, Changed(2)) > toTwo && Count(out, Changed(1)) > toOne;
    }, 20s)) << "the player did not end on the scene asked last\n" << Output().substr(Output().size() > 20000 ? Output().size() - 20000 : 0);
    const std::string out = Output();
    EXPECT_GT(out.rfind(Changed(1)), out.rfind(Changed(2)));
  }
  EXPECT_TRUE(Until([&] {
    std::optional<walldemo::Image> img = Capture(Pc());
    return img && Classify(*img) == Seen::Red;
  }, 10s));
}

// Pictures without fades, on the wall clock's own period (1 s, so a load waits for up to a
// tick): captures from the scene control on until the new scene's picture shows. Every one
// shows the old picture or the new one, never a black screen.
TEST_F(WallEffectsTest, SceneControlKeepsTheOldPictureUntilTheNewSceneShows) {
  StartPlayer(1000, false);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(Until([&] {
    std::optional<walldemo::Image> img = Capture(Pc());
    return img && Classify(*img) == Seen::Red;
  }, 10s));
  const size_t from = Output().size();
  for (int i = 0; i < 4; ++i) {
    const int16_t scene = i % 2 == 0 ? 2 : 1;
    const Seen want = scene == 2 ? Seen::Blue : Seen::Red;
    const Seen old = scene == 2 ? Seen::Red : Seen::Blue;
    SCOPED_TRACE("change " + std::to_string(i + 1) + " to scene " + std::to_string(scene));
    ASSERT_TRUE(SendToPlayer(Pc(), SceneControl(0x3004, scene)));
    int samples = 0, black = 0, others = 0;
    bool shown = false;
    for (auto end = Clock::now() + 10s; Clock::now() < end && !shown;) {
      std::optional<walldemo::Image> img = Capture(Pc());
      if (!img) continue;
      ++samples;
      const Seen s = Classify(*img);
      shown = s == want;
      if (s == Seen::Black) ++black;
      if (s != want && s != old && s != Seen::Black) ++others;
    }
    std::printf("change %d: %d captures until the new scene showed, %d black, %d neither picture\n", i + 1, samples,
                black, others);
    EXPECT_TRUE(shown) << Output();
    EXPECT_EQ(black, 0);
  }
  // Captures come a few times a second; the builder tells every moment it held no source.
  const std::string during = Output().substr(from);
  EXPECT_EQ(during.find("After Remove size = 0"), std::string::npos) << during;
}

// A content move that hides the playing screen deletes its picture and ends the picture's
// effect runner with it: the player has one thread fewer.
TEST_F(WallEffectsTest, HidingAScreenEndsItsEffectRunner) {
  StartPlayer(100, true);
  if (IsSkipped() || HasFatalFailure()) return;
  const pid_t pid = child_->Pid();
  ASSERT_TRUE(Until([&] { return Count(Output(), "Run In Effect[") >= 1; }, 10s)) << Output();
  std::this_thread::sleep_for(1s);  // the fade in has run
  const long before = StatusField(pid, "Threads");
  ASSERT_TRUE(SendToPlayer(Pc(), ContentMove(1, 1, -1)));
  const bool ended = Until([&] { return StatusField(pid, "Threads") < before; }, 10s);
  std::printf("threads %ld before the hide, %ld after\n", before, StatusField(pid, "Threads"));
  EXPECT_TRUE(ended) << Output();
  EXPECT_TRUE(Until([&] { return ShowsColour(Pc(), layoutfiles::kBlack); }, 5s)) << "the hidden picture is gone";
}

}  // namespace walleffects
