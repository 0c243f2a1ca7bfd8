// The checks of a round of the demonstration wall, on captures made as the players make
// them: the four PCs' frame codes, the bar across the seams and the ticker where it
// crosses the bottom seam. The ticker's offset is read from the round's two bottom
// captures and the right one's capture of the round before, a second earlier.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <walldemo/Demo.h>

#include "CaptureOf.h"

using namespace walldemo;
using namespace capturetest;

namespace {

constexpr uint8_t kTickerBack[3] = {0, 0, 128}, kTickerText[3] = {255, 255, 255};

// A line of made-up letters as the ticker draws them: white strokes of a letter's height
// on dark blue, letters 5 to 13 pixels wide, words of 2 to 7 letters. `blank` columns are
// left without text.
struct Strip {
  int w = 0;
  std::vector<uint8_t> ink;  // w * kTickerBandH, 1 where a letter is
  bool At(int x, int y) const { return x >= 0 && x < w && ink[static_cast<size_t>(y) * w + x]; }
};

Strip MakeStrip(int w, int blankFrom, int blankTo) {
  Strip s{w, std::vector<uint8_t>(static_cast<size_t>(w) * kTickerBandH, 0)};
  uint32_t seed = 12345;
  auto rnd = [&](int n) {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % static_cast<uint32_t>(n));
  };
  auto ink = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
        if (x < blankFrom || x >= blankTo) s.ink[static_cast<size_t>(y) * w + x] = 1;
  };
  constexpr int kTop = 10, kBase = 38, kX = 18;  // ascender, baseline and x-height rows
  for (int x = 4; x < w;) {
    for (int letters = 2 + rnd(6); letters > 0 && x < w; --letters) {
      const int lw = 5 + rnd(9);
      const int top = rnd(3) == 0 ? kTop : kX;
      ink(x, x + 2, top, kBase);                                  // stem
      if (rnd(2)) ink(x + lw - 2, x + lw, kX, kBase);            // second stem
      ink(x, x + lw, rnd(2) ? kX : (kX + kBase) / 2, rnd(2) ? kX + 2 : (kX + kBase) / 2 + 2);  // bar
      if (rnd(3) == 0) ink(x, x + lw, kBase - 2, kBase);         // foot
      x += lw + 2 + rnd(2);
    }
    x += 9 + rnd(4);
  }
  return s;
}

// The wall as one PC shows it: video frame n (or the picture scene) with the ticker along
// the bottom row, crawled `crawl` pixels into the strip.
Image WallPicture(std::optional<int> frame, const Strip& strip, int crawl) {
  Image wall = frame ? VideoFrame(*frame) : GridPicture();
  for (int y = 0; y < kTickerBandH; ++y)
    for (int x = 0; x < kVideoW; ++x)
      std::copy_n(strip.At(crawl + x, y) ? kTickerText : kTickerBack, 3, wall.At(x, kVideoH - kTickerBandH + y));
  return wall;
}

// The four PCs' captures of one instant: PC k on frames[k] (none: the picture scene),
// crawled crawl[k] pixels, on a screen of W x H; only PC `only`'s when given. PC `noText`
// shows the ticker's band without its text.
std::vector<std::optional<Image>> Round(const std::vector<std::optional<int>>& frames, const int crawl[4],
                                        const Strip& strip, int W, int H, const fs::path& scratch, int only = -1,
                                        int noText = -1) {
  static const Strip none = MakeStrip(1, 0, 1);
  std::vector<std::optional<Image>> caps(4);
  for (int k = 0; k < 4; ++k)
    if (only < 0 || k == only)
      caps[k] = CaptureOfScreen(QuarterOnScreen(WallPicture(frames[k], k == noText ? none : strip, crawl[k]), k, W, H),
                                scratch, "pc" + std::to_string(k));
  return caps;
}

}  // namespace

TEST(RoundCheckTest, TellsRoundsInStepFromFramesScenesAndTickerApart) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const Strip text = MakeStrip(4000, 0, 0);
  // No letter within 400 pixels either side of the seam, now and a second before.
  const int crawl0 = 1000;
  const Strip blankSeam = MakeStrip(4000, crawl0 + kQuarterW - 720, crawl0 + kQuarterW + 400);
  using K = SeamTicker::Kind;
  const std::optional<int> grid;
  struct Case {
    const char* what;
    std::vector<std::optional<int>> frames;
    int crawl[4];  // pixels each PC is ahead of the wall's crawl (the same a second before)
    bool blank;
    int W, H;
    bool inStep, pictureScene;
    K ticker;
    int tickerSteps;
    int noText = -1;  // a PC whose ticker shows no text this round
  } cases[] = {
      {"in step", {100, 100, 100, 100}, {0, 0, 0, 0}, false, 640, 360, true, false, K::Measured, 0},
      {"in step on 1920 x 1080 screens", {100, 100, 100, 100}, {0, 0, 0, 0}, false, 1920, 1080, true, false,
       K::Measured, 0},
      {"a PC a frame ahead", {100, 100, 100, 101}, {0, 0, 0, 0}, false, 640, 360, false, false, K::Measured, 0},
      {"a PC a frame behind", {100, 99, 100, 100}, {0, 0, 0, 0}, false, 640, 360, false, false, K::Measured, 0},
      {"ticker: left a step ahead", {100, 100, 100, 100}, {0, 0, 8, 0}, false, 640, 360, true, false, K::Measured, 1},
      {"ticker: right a step ahead", {100, 100, 100, 100}, {0, 0, 0, 8}, false, 640, 360, true, false, K::Measured,
       -1},
      {"ticker: left two steps ahead", {100, 100, 100, 100}, {0, 0, 16, 0}, false, 640, 360, false, false,
       K::Measured, 2},
      {"ticker: right two steps ahead", {100, 100, 100, 100}, {0, 0, 0, 16}, false, 640, 360, false, false,
       K::Measured, -2},
      {"ticker: two steps apart on 1920 x 1080 screens", {100, 100, 100, 100}, {0, 0, 16, 0}, false, 1920, 1080,
       false, false, K::Measured, 2},
      {"ticker: five steps apart", {100, 100, 100, 100}, {0, 0, 40, 0}, false, 640, 360, false, false, K::Measured,
       5},
      {"no text at the seam", {100, 100, 100, 100}, {0, 0, 0, 0}, true, 640, 360, true, false, K::NoText, 0},
      {"the picture scene", {grid, grid, grid, grid}, {0, 0, 0, 0}, false, 640, 360, false, true, K::Measured, 0},
      {"scenes apart", {grid, grid, 100, 100}, {0, 0, 0, 0}, false, 640, 360, false, false, K::Measured, 0},
      {"ticker: the right screen lost its text", {100, 100, 100, 100}, {0, 0, 0, 0}, false, 640, 360, false, false,
       K::NoMatch, 0, 3},
      {"ticker: the left screen lost its text", {100, 100, 100, 100}, {0, 0, 0, 0}, false, 640, 360, false, false,
       K::NoMatch, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Strip& strip = c.blank ? blankSeam : text;
    // A second before, the crawl was 320 pixels (40 steps of 25 ms) back; the video 25
    // frames.
    std::vector<std::optional<int>> earlier;
    int crawlBefore[4], crawlNow[4];
    for (int k = 0; k < 4; ++k) {
      earlier.push_back(c.frames[k] ? std::optional<int>(*c.frames[k] - 25) : grid);
      crawlBefore[k] = crawl0 - 320 + c.crawl[k];
      crawlNow[k] = crawl0 + c.crawl[k];
    }
    // The ticker is read by the right one of the bottom row's captures.
    const auto before = Round(earlier, crawlBefore, strip, c.W, c.H, scratch.dir, 3);
    const auto now = Round(c.frames, crawlNow, strip, c.W, c.H, scratch.dir, -1, c.noText);
    const RoundCheck r = CheckRound(now, &before);
    EXPECT_EQ(r.InStep(), c.inStep) << r.Describe();
    EXPECT_EQ(r.PictureScene(), c.pictureScene) << r.Describe();
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.frames[k], c.frames[k]) << "PC " << k + 1;
    ASSERT_TRUE(r.ticker.has_value());
    EXPECT_EQ(r.ticker->kind, c.ticker) << r.Describe();
    if (c.ticker == K::NoMatch) {
      EXPECT_TRUE(r.ticker->Broken()) << r.Describe();
    }
    if (c.ticker == K::Measured) {
      EXPECT_NEAR(r.ticker->Steps(), c.tickerSteps, 0.2) << r.Describe();
      EXPECT_EQ(r.ticker->Broken(), std::abs(c.tickerSteps) > 1) << r.Describe();
    }
    // A round out of step says why.
    if (!c.inStep && !c.pictureScene) {
      EXPECT_NE(r.Describe().find(" -> "), std::string::npos) << r.Describe();
    }
  }
}

// Without the round before there is nothing to read the ticker by; the rest still counts.
TEST(RoundCheckTest, FirstRoundJudgedWithoutTheTicker) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  const Strip text = MakeStrip(3000, 0, 0);
  const int crawl[4] = {500, 500, 516, 500};
  const RoundCheck r = CheckRound(Round({7, 7, 7, 7}, crawl, text, 640, 360, scratch.dir), nullptr);
  EXPECT_FALSE(r.ticker.has_value());
  EXPECT_TRUE(r.InStep()) << r.Describe();
}

// The players' capture grid as the demonstration plans its rounds by it: asked anywhere in
// one step of the grid, the instant is the start of the step after next.
TEST(RoundCheckTest, CaptureInstantOfAskWithinOneStep) {
  const int64_t g = 1'765'000'000'000'000'000;  // a whole step of wall time
  for (int64_t into : {int64_t{1}, int64_t{3'000'000}, int64_t{120'000'000}, kCaptureGridNs - 1})
    EXPECT_EQ(CaptureInstantFor(g + into), g + 2 * kCaptureGridNs) << into;
  EXPECT_EQ(CaptureInstantFor(g), g + kCaptureGridNs);
}
