// The face motion tracker: its point pattern and window sizes, sub-pixel shifts of textured
// frames recovered and matched against OpenCV's one-level pyramidal Lucas-Kanade, and the
// failures when too few points survive.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>

#include "FaceKit.h"
#include "FaceMotionTracker.h"

namespace {

// A smooth texture defined everywhere, so a shifted frame is exact: a sum of sinusoids with
// periods of 9 to 40 pixels.
struct Texture {
  // One sinusoid: fx and fy are in radians per pixel, amp in grey levels.
  struct Wave {
    double fx, fy, phase, amp;
  };
  std::vector<Wave> waves;
  explicit Texture(facekit::Random& rng) {
    for (int i = 0; i < 6; ++i) {
      const double period = rng.Uniform(9, 40), angle = rng.Uniform(0, 2 * M_PI);
      // Braced initialisers are evaluated left to right, so the phase is drawn before the
      // amplitude; reordering the draws changes the textures the tests run on.
      waves.push_back({2 * M_PI * std::cos(angle) / period, 2 * M_PI * std::sin(angle) / period,
                       rng.Uniform(0, 2 * M_PI), rng.Uniform(10, 25)});
    }
  }
  double At(double x, double y) const {
    double v = 128;
    for (const Wave& w : waves) {
      v += w.amp * std::sin(w.fx * x + w.fy * y + w.phase);
    }
    return v;
  }
  // The frame whose content has moved by (dx, dy).
  std::vector<uint8_t> Frame(int w, int h, double dx, double dy) const {
    std::vector<uint8_t> f(size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Sampling at x - dx moves the content by +dx: with dx = 2.3, pixel 10 shows what was at
        // 7.7. Six amplitudes of up to 25 can add up to 150 around 128, hence the clamp. Rounding
        // to whole grey levels is the only other departure from the ideal shift.
        f[size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(std::lround(At(x - dx, y - dy)), 0L, 255L));
      }
    }
    return f;
  }
};

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override { tracker_.SetWorkArea(work_.data()); }
  // Declared before tracker_, so it is destroyed after the tracker that was given its pointer. The
  // fixture, and with it this buffer, is built anew for each test.
  std::vector<float> work_ = std::vector<float>(CFaceMotionTracker::WorkAreaFloats());
  CFaceMotionTracker tracker_;
};

TEST(FaceMotionTrackerLayout, PointPatternWindowSizesAndMedians) {
  const auto pts = CFaceMotionTracker::PointPattern({100, 100}, 50, 640, 480);
  // Eight points in rows of one, three, three and one, for a box of 50 centred on (100, 100).
  const float expected[8][2] = {{100, 88}, {93, 95}, {100, 95}, {107, 95}, {93, 103}, {100, 103}, {107, 103}, {100, 111}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(pts[i].x, expected[i][0]) << i;
    EXPECT_EQ(pts[i].y, expected[i][1]) << i;
  }
  // Clipped at the frame: the region's left and top edges stop at 0.
  const auto clipped = CFaceMotionTracker::PointPattern({5, 5}, 50, 640, 480);
  for (const auto& p : clipped) {
    EXPECT_GE(p.x, 0);
    EXPECT_GE(p.y, 0);
  }

  // The expected values follow box / 16 rounded, held between 3 and 15: 56 / 16 = 3.5 gives 4, 20
  // stays at 3, and 248, where rounding would reach 16, stays at 15.
  const struct {
    float box;
    int half;
  } windows[] = {{20, 3}, {40, 3}, {56, 4}, {64, 4}, {80, 5}, {200, 13}, {240, 15}, {247, 15}, {248, 15},
                 {256, 15}, {400, 15}};
  for (const auto& w : windows) {
    EXPECT_EQ(CFaceMotionTracker::HalfWindow(w.box), w.half) << w.box;
  }
  // An even count averages the two middle values, here 2 and 3; the odd case is given unsorted.
  EXPECT_FLOAT_EQ(CFaceMotionTracker::Median({1, 2, 3, 10}), 2.5f);
  EXPECT_FLOAT_EQ(CFaceMotionTracker::Median({5, 1, 3}), 3.0f);
}

TEST_F(Tracker, TexturedShiftsAreRecovered) {
  facekit::Random rng(5);
  const Texture tex(rng);
  const auto prev = tex.Frame(320, 240, 0, 0);
  // Shifts of both signs, below and above one pixel, plus no motion at all. The start point is
  // fractional too, so sampling between pixels is exercised even at zero shift.
  const double shifts[][2] = {{2.3, -1.7}, {-0.4, 0.9}, {3.6, 2.2}, {0, 0}, {-2.8, -3.1}};
  for (const auto& s : shifts) {
    for (float box : {48.f, 90.f, 160.f}) {
      const auto cur = tex.Frame(320, 240, s[0], s[1]);
      TrackPoint out;
      ASSERT_EQ(tracker_.TrackCentre(prev.data(), cur.data(), 320, 240, box, {160.3f, 119.6f}, out), 1)
          << s[0] << "," << s[1] << " box " << box;
      EXPECT_NEAR(out.x, 160.3 + s[0], 0.05) << "box " << box;
      EXPECT_NEAR(out.y, 119.6 + s[1], 0.05) << "box " << box;
    }
  }
}

TEST_F(Tracker, AgreesWithOpenCvOnRandomPatches) {
  facekit::Random rng(11);
  int compared = 0;
  double worstTruth = 0, worstPeer = 0;
  for (int i = 0; i < 100; ++i) {
    const Texture tex(rng);
    const double dx = rng.Uniform(-3, 3), dy = rng.Uniform(-3, 3);
    const int w = 120, h = 100;
    const auto prev = tex.Frame(w, h, 0, 0);
    const auto cur = tex.Frame(w, h, dx, dy);
    const int half = rng.Int(3, 15);
    // The start stays far enough from the border that a half window of 15 and a shift of 3 remain
    // inside the 120 x 100 frame: x spans 45 - 18 = 27 to 75 + 18 = 93, y 22 to 78.
    const TrackPoint start{static_cast<float>(rng.Uniform(45, 75)), static_cast<float>(rng.Uniform(40, 60))};
    const auto ours = tracker_.TrackPointFlow(prev.data(), cur.data(), w, h, start, half);
    ASSERT_EQ(ours.status, 1) << i;

    // These headers wrap the vectors' pixels without copying, so prev and cur must outlive the
    // call; the casts are there because cv::Mat takes a non-const pointer.
    const cv::Mat a(h, w, CV_8U, const_cast<uint8_t*>(prev.data()));
    const cv::Mat b(h, w, CV_8U, const_cast<uint8_t*>(cur.data()));
    std::vector<cv::Point2f> from{{start.x, start.y}}, to;
    std::vector<uchar> status;
    std::vector<float> err;
    // The window side is 2 * half + 1 to match ours, and maximum level 0 means no pyramid. The
    // search ends after 20 steps or once a step is below 0.03 pixel.
    cv::calcOpticalFlowPyrLK(a, b, from, to, status, err, cv::Size(2 * half + 1, 2 * half + 1), 0,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 20, 0.03));
    ASSERT_EQ(status[0], 1) << i;
    const double peer = std::hypot(ours.position.x - to[0].x, ours.position.y - to[0].y);
    // Only the distance to OpenCV is held to a limit; the distance to the true shift is just
    // reported.
    const double truth = std::hypot(ours.position.x - (start.x + dx), ours.position.y - (start.y + dy));
    worstPeer = std::max(worstPeer, peer);
    worstTruth = std::max(worstTruth, truth);
    EXPECT_LT(peer, 0.05) << "patch " << i << " shift " << dx << "," << dy << " half " << half;
    ++compared;
  }
  EXPECT_EQ(compared, 100);
  // One level and at most 20 steps leave some larger shifts short of the truth in both.
  std::printf("largest distance to OpenCV %.4f px, to the true shift %.4f px\n", worstPeer, worstTruth);
}

TEST_F(Tracker, FailsWithThreeTrackedPointsOrWithoutWorkArea) {
  // Texture only around some of the eight points; flat elsewhere, where the gradient matrix
  // is singular and the point fails.
  facekit::Random rng(3);
  const Texture tex(rng);
  const int w = 200, h = 200;
  const TrackPoint centre{100, 100};
  // Uses the same centre, box and frame size as the TrackCentre calls below, so the textured
  // patches lie on the pattern's points.
  const auto pts = CFaceMotionTracker::PointPattern(centre, 50, w, h);
  // Builds a frame pair that is flat 128 except for patches at the first given number of pattern
  // points; the second frame takes its patches from the texture moved by dx.
  auto frames = [&](int textured, double dx) {
    std::vector<uint8_t> f[2];
    for (int k = 0; k < 2; ++k) {
      f[k] = std::vector<uint8_t>(size_t(w) * h, 128);
      const auto full = tex.Frame(w, h, k * dx, 0);
      for (int i = 0; i < textured; ++i) {
        const int px = static_cast<int>(pts[i].x), py = static_cast<int>(pts[i].y);
        // Patches reach two pixels to each side and the points are at least 7 apart, so they do
        // not touch: around x = 93 and 100 they cover 91 to 95 and 98 to 102. Larger ones would
        // bring texture towards points meant to stay flat.
        for (int y = py - 2; y <= py + 2; ++y) {
          for (int x = px - 2; x <= px + 2; ++x) {
            f[k][size_t(y) * w + x] = full[size_t(y) * w + x];
          }
        }
      }
    }
    return std::make_pair(f[0], f[1]);
  };
  TrackPoint out;
  {
    const auto [a, b] = frames(3, 0.0);
    EXPECT_EQ(tracker_.TrackCentre(a.data(), b.data(), w, h, 50, centre, out), 0);
  }
  {
    // One more textured point than above turns failure into success, so the two cases pin the
    // minimum at four. The frames are identical, so the centre must stay where it was.
    const auto [a, b] = frames(4, 0.0);
    EXPECT_EQ(tracker_.TrackCentre(a.data(), b.data(), w, h, 50, centre, out), 1);
    EXPECT_NEAR(out.x, 100, 0.05);
    EXPECT_NEAR(out.y, 100, 0.05);
  }
  // A centre that ends on the frame's edge is a failure.
  {
    const auto prev = tex.Frame(w, h, 0, 0);
    const auto cur = tex.Frame(w, h, -1.5, 0);
    // The content moves by -1.5 from x = 1.5, which puts the centre at 0.
    EXPECT_EQ(tracker_.TrackCentre(prev.data(), cur.data(), w, h, 50, {1.5f, 100}, out), 0);
  }
  CFaceMotionTracker bare;
  // All eight points are textured, so the missing work area is the only reason left for the
  // failure.
  const auto [a, b] = frames(8, 0.0);
  EXPECT_EQ(bare.TrackCentre(a.data(), b.data(), w, h, 50, centre, out), 0);
}

}  // namespace
