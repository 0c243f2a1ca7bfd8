// The picture of the real player on a simulated PC, in its window on a virtual display
// whose framebuffer is read every few milliseconds, across the changes of a playlist and of
// the scene: a scene of 7 s whose screen plays three pictures of 3 s. The second picture
// ends 1 s before the scene does, when nothing may load any more; it stays on screen until
// the scene starts again with the first picture. No sample may be black.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "tests/WallMediaRig.h"
#include "bench/wallsync/FrameMeter.h"

namespace {

using namespace wallmedia;

enum class Seen { Red, Green, Blue, Black, Other };

Seen Classify(const wallsync::Framebuffer& fb) {
  uint8_t p[3];
  fb.Rgb(fb.Width() / 2, fb.Height() / 2, p);
  auto near = [&](int r, int g, int b) {
    return std::abs(p[0] - r) < 50 && std::abs(p[1] - g) < 50 && std::abs(p[2] - b) < 50;
  };
  if (near(255, 0, 0)) return Seen::Red;
  if (near(0, 255, 0)) return Seen::Green;
  if (near(0, 0, 255)) return Seen::Blue;
  if (near(0, 0, 0)) return Seen::Black;
  return Seen::Other;
}

const char* Name(Seen s) {
  switch (s) {
    case Seen::Red: return "red";
    case Seen::Green: return "green";
    case Seen::Blue: return "blue";
    case Seen::Black: return "BLACK";
    default: return "other";
  }
}

TEST(WallMediaFramesTest, NoBlackFrameBetweenSourcesAndNothingLoadsInTheScenesLastSecond) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kSceneMs = 7000;
  wallsim::WallOptions opt;
  opt.pcs = 1;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  Seed(wall.pc(0), PlaylistLayout({{"red.bmp", 3000}, {"green.bmp", 3000}, {"blue.bmp", 3000}}, kSceneMs));
  if (!std::filesystem::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb for the player's window";
  // The display is the layout's monitor; the player's window covers it.
  wallsync::FbDisplay display(1920, 1080, wall.pc(0).DataRoot() / "display");
  ASSERT_TRUE(display.Ok()) << display.Error();
  const wallsync::Framebuffer& fb = display.Fb();
  Players players(wall);
  // A window makes the display library load a module whose few allocations the leak checker
  // cannot name (so not suppress); the headless players of the other tests check the leaks.
  ASSERT_TRUE(players.Start(0, {"DISPLAY=" + display.Name(), "SDL_RENDER_DRIVER=software", "ASAN_OPTIONS=detect_leaks=0"}));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  ASSERT_TRUE(players.Play(0));
  ASSERT_TRUE(Until([&] { return Classify(fb) == Seen::Red; }, 30s)) << players.Output(0);

  // Samples from the first picture on, through one and a half runs of the scene: at least
  // 11 s, longer while a slow (instrumented, loaded) player has not reached the second run's
  // second picture yet.
  constexpr int kMinChanges = 3;  // red -> green -> red (scene again) -> green
  std::vector<std::pair<long long, Seen>> samples;
  int seenChanges = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 11s || (seenChanges < kMinChanges && Clock::now() - t0 < 25s)) {
    std::this_thread::sleep_for(5ms);
    samples.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
                         Classify(fb));
    if (samples.size() > 1 && samples.back().second != samples[samples.size() - 2].second) ++seenChanges;
  }
  std::string seq;
  int black = 0, changes = 0;
  long long widest = 0;  // a black spell longer than the widest gap cannot slip between samples
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) widest = std::max(widest, samples[i].first - samples[i - 1].first);
    if (i == 0 || samples[i].second != samples[i - 1].second) {
      seq += std::to_string(samples[i].first) + ":" + Name(samples[i].second) + " ";
      if (i > 0) ++changes;
    }
    if (samples[i].second == Seen::Black || samples[i].second == Seen::Other) ++black;
  }
  std::printf("%zu samples, at most %lld ms apart: %s\n", samples.size(), widest, seq.c_str());
  EXPECT_LT(widest, 1000) << "samples too far apart to see a gap";
  EXPECT_GE(changes, kMinChanges) << seq;
  EXPECT_EQ(black, 0) << seq;

  // Every load of the step says how far into its scene it came.
  const std::string out = players.Output(0);
  std::regex load(R"(Time=(\d+), Changing Media Source)");
  int loads = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), load); it != std::sregex_iterator(); ++it) {
    const long t = std::stol((*it)[1]);
    ++loads;
    EXPECT_FALSE(t > kSceneMs - 1000 && t <= kSceneMs) << "a load " << t << " ms into a scene of " << kSceneMs;
  }
  EXPECT_GE(loads, 4);  // each line is written to the debug output and the log: two a load
  EXPECT_EQ(out.find("Can't load media"), std::string::npos) << out;
}

}  // namespace
