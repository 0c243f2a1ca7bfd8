// Stitching players' captures: a capture is the PC's picture (1920 x 1080 on a display,
// 640 x 360 headless) fitted undistorted into a 640 x 480 JPEG between black bars, and a
// picture edge can fall inside a row of the capture. The stitched wall must show the content
// and nothing of the bars.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <walldemo/Demo.h>

#include "CaptureOf.h"

namespace fs = std::filesystem;
using namespace walldemo;

namespace {

using namespace capturetest;

// PC k's capture of video frame n: its quarter on a screen of W x H, captured.
Image CaptureOf(int n, int k, int W, int H, const fs::path& scratch) {
  return CaptureOfScreen(QuarterOnScreen(VideoFrame(n), k, W, H), scratch, "capture" + std::to_string(k));
}

double LineLuma(const uint8_t* p) { return 0.3 * p[0] + 0.6 * p[1] + 0.1 * p[2]; }

// The mean brightness of row (or column) i of img.
double LineMean(const Image& img, int i, bool row) {
  double sum = 0;
  const int n = row ? img.w : img.h;
  for (int j = 0; j < n; ++j) sum += LineLuma(row ? img.At(j, i) : img.At(i, j));
  return sum / n;
}


}  // namespace

TEST(CaptureStitchTest, StitchedWallOfCapturesHasNoDarkLineTheContentLacks) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  struct Case {
    int n, W, H;
  } cases[] = {{40, 1920, 1080}, {77, 1920, 1080}, {40, 640, 360}, {77, 640, 360}};
  for (const Case& c : cases) {
    const int n = c.n;
    SCOPED_TRACE("frame " + std::to_string(n) + " on " + std::to_string(c.W) + "x" + std::to_string(c.H));
    std::vector<Image> caps;
    for (int k = 0; k < 4; ++k) {
      caps.push_back(CaptureOf(n, k, c.W, c.H, scratch.dir));
      ASSERT_EQ(caps.back().w, kThumbW);
      ASSERT_EQ(DemoWall::FrameOf(caps.back()), n) << "PC " << k + 1;
    }
    const Image wall = Stitch(caps), truth = VideoFrame(n);
    ASSERT_EQ(wall.w, truth.w);
    ASSERT_EQ(wall.h, truth.h);
    EXPECT_TRUE(CheckSeams(wall).Continuous());
    // Every row and column as bright as the video's own, give or take what the squeeze and
    // the JPEG blur; a bar's row or column shows as one much darker line.
    for (bool row : {true, false})
      for (int i = 0; i < (row ? wall.h : wall.w); ++i) {
        const double got = LineMean(wall, i, row), want = LineMean(truth, i, row);
        EXPECT_GT(got, want * 0.85 - 2) << (row ? "row " : "column ") << i;
      }
  }
}
