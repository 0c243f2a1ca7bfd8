/*
 * Checks the pose fit and the landmark tracking on synthetic input whose right answer can be
 * worked out by hand. The fit tests project the built-in model with a known pose, or hand in
 * unusable points, and look at what FitPose gives back. The tracking tests use flat pictures and
 * hand-filled regression models, passed in memory or through a temporary file that Initialize
 * reads. Failure tests preset the outputs with marker values, because a failed call must leave
 * them as they were.
 */
#include <gtest/gtest.h>

#include <headpose/C3DASMRegressionTracking.h>
#include <headpose/PoseSDMTracking.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr float kDeg = static_cast<float>(M_PI / 180);

// A model whose mean vector and regression rows are set by the caller, in the file layout.
struct Model {
  // Zero coefficients give zero updates, so a test fills only the rows that should move a
  // landmark.
  std::vector<float> v = std::vector<float>(PE_MODEL_FLOATS, 0.0f);
  float* Mean() { return v.data(); }
  // Block 0 is the mean vector, and the rows follow level by level: row 1 of level 2 is block 1 +
  // 2 * PE_REGRESSION_ROWS + 1. Rows 2k and 2k + 1 move x and y of landmark k.
  float* Row(int level, int row) { return v.data() + PE_TOTAL_HOG_DIM * (1 + level * PE_REGRESSION_ROWS + row); }
};

// The file exists as long as this object does, so the object must outlive every Initialize that
// reads its path. Process id and counter together keep names apart, both within one run and
// between test processes running side by side.
class ModelFile {
 public:
  explicit ModelFile(const std::vector<float>& floats, size_t extraBytes = 0)
      : path_(std::filesystem::temp_directory_path() / ("headpose-" + std::to_string(getpid()) + "-" +
                                                       std::to_string(counter_++) + ".bin")) {
    std::ofstream out(path_, std::ios::binary);
    for (float f : floats) {
      // Shifting the bits out lowest byte first makes the file little-endian on any host: 1.0f,
      // 0x3F800000, is written as 00 00 80 3F.
      uint32_t u;
      std::memcpy(&u, &f, 4);
      const char b[4] = {char(u), char(u >> 8), char(u >> 16), char(u >> 24)};
      out.write(b, 4);
    }
    out.write(std::string(extraBytes, '\0').data(), static_cast<std::streamsize>(extraBytes));
  }
  ~ModelFile() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(PoseFit, ExactProjectionsOverAGridOfAnglesComeBack) {
  PoseSDMTrackingCls tracker;
  ASSERT_EQ(tracker.InitWithModel(0, std::vector<float>(PE_MODEL_FLOATS, 0.0f)), 0);
  const float grid[] = {-40, -20, 0, 20, 40};
  float worst = 0;
  // Scale 1 is a face about 64 pixels wide. The fit stops once the squared error over the 13
  // points is under 0.1, which on much smaller faces leaves a little more than half a degree.
  for (float scale : {1.0f, 1.6f, 2.5f}) {
    for (float ax : grid) {
      for (float ay : grid) {
        for (float az : grid) {
          // The first three values are angles in radians; the fourth grows with the face and is
          // negative: -120, -192 and -300 for the three scales.
          const float truth[6] = {ax * kDeg, ay * kDeg, az * kDeg, -120 * scale, 150, 120};
          float points[26], param[6], proj[26];
          tracker.ProjectModel(truth, points);
          ASSERT_EQ(tracker.FitPose(points, param, proj), 0);
          float angles[3];
          C3DASMRegressionTrackingCls::AnglesFromPose(param, angles);
          const float want[3] = {-ax, -ay, -az};  // pitch, yaw, roll: the negated fitted angles
          for (int i = 0; i < 3; ++i) {
            worst = std::max(worst, std::fabs(angles[i] - want[i]));
            ASSERT_NEAR(angles[i], want[i], 0.5f) << ax << " " << ay << " " << az << " scale " << scale;
          }
          // The reprojection has to agree too. A squared error of 0.1 in total could still put a
          // single coordinate 0.32 pixels off, so 0.2 is the tighter demand.
          for (int i = 0; i < 26; ++i) {
            ASSERT_NEAR(proj[i], points[i], 0.2f);
          }
        }
      }
    }
  }
  // Reached only if the whole grid passed, since a failed ASSERT returns from the test. The figure
  // shows how much of the half degree is used up.
  std::printf("worst angle error over the grid: %.4f degrees\n", worst);
}

TEST(PoseFit, RotationDerivativesMatchTheMatrix) {
  // Three different non-zero angles, so that no term vanishes and swapped axes show up.
  const float theta[3] = {0.3f, -0.5f, 0.8f};
  float R[9], dx[9], dy[9], dz[9];
  PoseSDMTrackingCls::RotationDerivatives(theta, R, dx, dy, dz);
  // Row 0 of R: cY cZ, cY sZ, sY.
  EXPECT_NEAR(R[2], std::sin(-0.5f), 1e-6);
  // Each analytic derivative is compared with a central difference over one angle. With a step of
  // 1e-3 the rounding of floats adds an error of some 3e-5, far below the tolerance of 2e-3.
  const float* d[3] = {dx, dy, dz};
  for (int axis = 0; axis < 3; ++axis) {
    float plus[3] = {theta[0], theta[1], theta[2]}, minus[3] = {theta[0], theta[1], theta[2]};
    plus[axis] += 1e-3f;
    minus[axis] -= 1e-3f;
    float Rp[9], Rm[9];
    PoseSDMTrackingCls::RotationMatrix(plus, Rp);
    PoseSDMTrackingCls::RotationMatrix(minus, Rm);
    for (int i = 0; i < 9; ++i) {
      EXPECT_NEAR(d[axis][i], (Rp[i] - Rm[i]) / 2e-3f, 2e-3) << "axis " << axis << " element " << i;
    }
  }
}

TEST(PoseFit, OutputAnglesAreFolded) {
  // Input angles are negated and then folded. A pitch of -200 becomes 200 and wraps to -160; a
  // roll of 190 becomes -190 and wraps to 170. A yaw of -100 becomes 100, which is past 90 and
  // folds back to 180 - 100 = 80.
  struct Case {
    float tx, ty, tz;  // fitted, degrees
    float pitch, yaw, roll;
  } cases[] = {{0, 0, 0, 0, 0, 0},        {10, -25, 5, -10, 25, -5}, {-200, 0, 190, -160, 0, 170},
               {0, -100, 30, NAN, 80, NAN}, {0, 300, 0, 0, 60, 0}};
  for (const Case& c : cases) {
    const float theta[3] = {c.tx * kDeg, c.ty * kDeg, c.tz * kDeg};
    float a[3];
    C3DASMRegressionTrackingCls::AnglesFromPose(theta, a);
    // A NAN pitch marks a case where only the yaw is checked; comparing with NAN would fail
    // whatever the result.
    if (!std::isnan(c.pitch)) {
      EXPECT_NEAR(a[0], c.pitch, 1e-3) << c.tx;
      EXPECT_NEAR(a[2], c.roll, 1e-3) << c.tz;
    }
    EXPECT_NEAR(a[1], c.yaw, 1e-3) << c.ty;
  }
  // Sweeps more than a full turn both ways, so the yaw bound is tried in every quadrant.
  for (float ty = -400; ty <= 400; ty += 7) {
    const float theta[3] = {0.2f, ty * kDeg, -0.1f};
    float a[3];
    C3DASMRegressionTrackingCls::AnglesFromPose(theta, a);
    ASSERT_LE(std::fabs(a[1]), 90.0f);
  }
}

TEST(PoseFit, DegeneratePointsFailAndWriteNothing) {
  PoseSDMTrackingCls tracker;
  ASSERT_EQ(tracker.InitWithModel(0, std::vector<float>(PE_MODEL_FLOATS, 0.0f)), 0);
  // The first set puts all 13 points on one spot, which leaves no size or direction to fit.
  std::vector<float> same(26, 37.5f), withNan(26, 10.0f);
  for (int i = 0; i < 26; ++i) {
    withNan[i] = 10.0f + i;
  }
  // The other 25 values are finite and distinct: one bad coordinate, the y of point 3, is enough
  // to fail the fit.
  withNan[7] = NAN;
  for (const auto& points : {same, withNan}) {
    // The braces set only proj[0] to 9 and the rest to 0, so proj[0] is the element that can
    // reveal a write.
    float param[6] = {1, 2, 3, 4, 5, 6}, proj[26] = {9};
    EXPECT_EQ(tracker.FitPose(points.data(), param, proj), -1);
    EXPECT_EQ(param[0], 1);
    EXPECT_EQ(param[5], 6);
    EXPECT_EQ(proj[0], 9);
    float res[26] = {4}, pose[3] = {8, 8, 8};
    EXPECT_EQ(tracker.ComputePose(points.data(), res, pose), -1);
    EXPECT_EQ(pose[0], 8);
  }
}

TEST(PoseTracking, StartShapeComesFromTheBoxWidthAndTruncatedCentre) {
  PoseSDMTrackingCls tracker;
  ASSERT_EQ(tracker.InitWithModel(0, std::vector<float>(PE_MODEL_FLOATS, 0.0f)), 0);
  // The mean shape is the model seen head-on, centred in the 80 x 80 frame.
  const float* mean = tracker.MeanShape();
  EXPECT_NEAR(mean[2 * 1], 40 - 120 * 1.2293f / 6.448f, 1e-3);  // outer corner of the left eye
  EXPECT_NEAR(mean[2 * 3], 40 + 120 * 1.2293f / 6.448f, 1e-3);
  EXPECT_NEAR(mean[2 * 4], 40, 1e-5);
  EXPECT_NEAR(mean[2 * 5 + 1], 40 + 120 * -0.0457f / (0.7538f - 6), 1e-3);  // nose tip, y down
  for (int i = 0; i < 26; ++i) {
    // The start shape lives in a 64-pixel frame; the 80-pixel frame adds a margin of 8 on each
    // side.
    EXPECT_NEAR(mean[i], tracker.InitialShape()[i] + 8, 1e-5);
  }

  std::vector<uint8_t> img(200 * 160, 90);
  // Boxes are left, top, right, bottom. Only the width sets the size: the first box is 64 wide and
  // 70 high and has size 64. For the third, -11 / 2 gives -5 and -29 / 2 gives -14.
  struct Case {
    int box[4];
    float cx, cy, size;
  } cases[] = {{{10, 20, 74, 90}, 42, 55, 64},   // 64 wide: scale 1
               {{10, 20, 75, 91}, 42, 55, 65},   // odd sum: centre truncated
               {{-11, -30, 0, 1}, -5, -14, 11},  // truncated towards zero, box partly outside
               {{150, 100, 250, 230}, 200, 165, 100}};
  for (const Case& c : cases) {
    float pts[26];
    ASSERT_EQ(tracker.TrackLandmarks(img.data(), 200, 160, c.box, pts), 0);
    for (int k = 0; k < 13; ++k) {
      // The model is all zero, so the result is the start shape itself, scaled about the centre.
      // For the box 100 wide, a mean point 10 right of 40 lands 15.625 pixels right of the box
      // centre.
      ASSERT_NEAR(pts[2 * k], c.cx + c.size * (mean[2 * k] - 40) / 64, 1e-3) << c.box[0] << " point " << k;
      ASSERT_NEAR(pts[2 * k + 1], c.cy + c.size * (mean[2 * k + 1] - 40) / 64, 1e-3) << c.box[0] << " point " << k;
    }
  }
}

TEST(PoseTracking, ModelFileLayoutLevelsAndRows) {
  // A flat picture has all-zero descriptors: with a mean vector of -1 every level sees a
  // descriptor vector of ones, so a row's update is the sum of its coefficients.
  Model m;
  std::fill(m.Mean(), m.Mean() + PE_TOTAL_HOG_DIM, -1.0f);
  std::fill(m.Row(0, 1), m.Row(0, 1) + PE_TOTAL_HOG_DIM, 0.5f / PE_TOTAL_HOG_DIM);    // landmark 0, y
  std::fill(m.Row(2, 1), m.Row(2, 1) + PE_TOTAL_HOG_DIM, 0.25f / PE_TOTAL_HOG_DIM);   // again, later
  std::fill(m.Row(3, 24), m.Row(3, 24) + PE_TOTAL_HOG_DIM, -2.0f / PE_TOTAL_HOG_DIM); // landmark 12, x
  const ModelFile file(m.v);
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(file.Path()), 0);
  std::vector<uint8_t> flat(160 * 120, 128);
  const int box[4] = {40, 30, 104, 100};  // 64 wide: normalised pixels are picture pixels
  float pts[26], angles[3];
  // Success here also means that the pose fit accepts the slightly shifted landmarks.
  ASSERT_EQ(estimator.EstimatePose(flat.data(), 160, 120, box, pts, angles), 0);
  const float* mean = estimator.Tracker().MeanShape();
  for (int k = 0; k < 13; ++k) {
    // 72 and 65 are the box centre, (40 + 104) / 2 and (30 + 100) / 2. The y of landmark 0 moves
    // by 0.5 + 0.25 = 0.75, which shows that the updates of the levels add up.
    const float wantX = 72 + mean[2 * k] - 40 + (k == 12 ? -2.0f : 0.0f);
    const float wantY = 65 + mean[2 * k + 1] - 40 + (k == 0 ? 0.75f : 0.0f);
    EXPECT_NEAR(pts[2 * k], wantX, 2e-3) << k;
    EXPECT_NEAR(pts[2 * k + 1], wantY, 2e-3) << k;
  }
}

TEST(PoseTracking, LandmarksCollapsedByTheRegressionFailTheEstimate) {
  // On a flat picture every level sees a descriptor vector of ones; level 0 then moves every
  // landmark onto the frame's centre, a point set no pose fits.
  Model m;
  std::fill(m.Mean(), m.Mean() + PE_TOTAL_HOG_DIM, -1.0f);
  // A separate tracker supplies the mean shape, which the rows need before the model can be
  // written to its file.
  PoseSDMTrackingCls probe;
  ASSERT_EQ(probe.InitWithModel(0, m.v), 0);
  for (int r = 0; r < PE_REGRESSION_ROWS; ++r) {
    // Row r moves coordinate r by its distance to 40: one that starts at 27 gets +13.
    std::fill(m.Row(0, r), m.Row(0, r) + PE_TOTAL_HOG_DIM, (40.0f - probe.MeanShape()[r]) / PE_TOTAL_HOG_DIM);
  }
  const ModelFile file(m.v);
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(file.Path()), 0);
  std::vector<uint8_t> flat(160 * 120, 128);
  const int box[4] = {40, 30, 104, 100};
  float tracked[26];
  // Tracking alone succeeds and returns the collapsed points, so the -1 below comes from the pose
  // fit.
  ASSERT_EQ(estimator.Tracker().TrackLandmarks(flat.data(), 160, 120, box, tracked), 0);
  EXPECT_NEAR(tracked[0], tracked[24], 1e-3);
  float pts[26], angles[3];
  std::fill(pts, pts + 26, -7.0f);
  std::fill(angles, angles + 3, -7.0f);
  EXPECT_EQ(estimator.EstimatePose(flat.data(), 160, 120, box, pts, angles), -1);
  EXPECT_TRUE(std::all_of(pts, pts + 26, [](float v) { return v == -7.0f; }));
  EXPECT_TRUE(std::all_of(angles, angles + 3, [](float v) { return v == -7.0f; }));
}

TEST(PoseTracking, InitializeAndEstimateFailures) {
  C3DASMRegressionTrackingCls estimator;
  EXPECT_EQ(estimator.Initialize("/nonexistent/headpose.bin"), -1);
  {
    // One float too few, then one byte too many, then the right length with a single NAN in the
    // middle: each must be refused.
    const ModelFile shortFile(std::vector<float>(PE_MODEL_FLOATS - 1, 0.0f));
    EXPECT_EQ(estimator.Initialize(shortFile.Path()), -1);
    const ModelFile longFile(std::vector<float>(PE_MODEL_FLOATS, 0.0f), 1);
    EXPECT_EQ(estimator.Initialize(longFile.Path()), -1);
    std::vector<float> bad(PE_MODEL_FLOATS, 0.0f);
    bad[PE_MODEL_FLOATS / 2] = NAN;
    const ModelFile nanFile(bad);
    EXPECT_EQ(estimator.Initialize(nanFile.Path()), -1);
  }
  std::vector<uint8_t> img(100 * 100, 60);
  const int box[4] = {20, 20, 84, 90};
  float pts[26] = {3}, angles[3] = {3, 3, 3};
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, box, pts, angles), -1);  // never initialised

  const ModelFile good(std::vector<float>(PE_MODEL_FLOATS, 0.0f));
  ASSERT_EQ(estimator.Initialize(good.Path()), 0);
  ASSERT_EQ(estimator.Initialize(good.Path()), 0);  // again: reuses what exists
  // Null arguments give -2, apart from the -1 of the other failures.
  EXPECT_EQ(estimator.EstimatePose(nullptr, 100, 100, box, pts, angles), -2);
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, box, nullptr, angles), -2);
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, box, pts, nullptr), -2);
  // Boxes without a width, and a picture without pixels.
  const int empty[4] = {50, 20, 50, 90}, inverted[4] = {60, 20, 40, 90};
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, empty, pts, angles), -1);
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, inverted, pts, angles), -1);
  EXPECT_EQ(estimator.EstimatePose(img.data(), 0, 100, box, pts, angles), -1);
  // Still the markers set before the first estimate, so none of the failed calls wrote to them.
  EXPECT_EQ(pts[0], 3);
  EXPECT_EQ(angles[0], 3);
  // A box mostly outside the picture still gives an estimate (outside reads 0).
  const int edge[4] = {-40, 70, 30, 150};
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, edge, pts, angles), 0);
  EXPECT_NEAR(angles[1], 0, 0.5);
  estimator.Release();
  // A second Release must do no harm, and afterwards the estimator behaves as if never
  // initialised.
  estimator.Release();
  EXPECT_EQ(estimator.EstimatePose(img.data(), 100, 100, box, pts, angles), -1);
}

}  // namespace
