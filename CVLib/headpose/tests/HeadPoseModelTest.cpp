/*
 * Checks the trained pose model end to end on rendered faces whose true landmarks and angles are
 * known. Both tests initialise an estimator from the model file, pass a picture and its face box
 * to EstimatePose, and compare the answer with the values behind the rendering. The first bounds
 * mean errors over many random faces, while the second turns one angle at a time and bounds all
 * three on each face.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <headpose/C3DASMRegressionTracking.h>

#include "PoseTrainSet.h"

namespace {

// Held-out faces: a seed the trainer never uses.
constexpr uint64_t kHeldOutSeed = 977;
constexpr int kFaces = 240;

TEST(HeadPoseModel, HeldOutRenderedFacesGiveLandmarksAndYaw) {
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(HEADPOSE_MODEL_FILE), 0);
  facekit::Random rng(kHeldOutSeed);
  double landmarkError = 0, yawError = 0, worstYaw = 0;
  std::vector<double> perFace;
  for (int i = 0; i < kFaces; ++i) {
    const posekit::PoseSample s = posekit::RenderPoseSample(rng, 60, 200, 30);
    float landmarks[26], angles[3];
    ASSERT_EQ(estimator.EstimatePose(s.image.pixels.data(), s.image.width, s.image.height, s.box.data(), landmarks,
                                     angles),
              0);
    double e = 0;
    for (int k = 0; k < 13; ++k) {
      e += std::hypot(landmarks[2 * k] - s.face.landmarks[k].x, landmarks[2 * k + 1] - s.face.landmarks[k].y);
    }
    perFace.push_back(e / 13);
    landmarkError += e / 13;
    const double dy = std::fabs(angles[1] - s.face.yaw);
    yawError += dy;
    worstYaw = std::max(worstYaw, dy);
  }
  // A failed estimate leaves the test at its ASSERT, so all kFaces errors are in the sums here.
  landmarkError /= kFaces;
  yawError /= kFaces;
  std::sort(perFace.begin(), perFace.end());
  // The percentiles index the sorted errors: 240 faces give entries 120 and 228.
  std::printf("mean landmark error %.2f px (median %.2f, 95%% %.2f), mean yaw error %.2f deg (worst %.1f)\n",
              landmarkError, perFace[kFaces / 2], perFace[kFaces * 95 / 100], yawError, worstYaw);
  // Only the means are bounded; a single bad face shows up in the printed worst yaw.
  EXPECT_LT(landmarkError, 2.0);
  EXPECT_LT(yawError, 5.0);
}

TEST(HeadPoseModel, FrontalFaceIsNearZeroAndTurnsGiveOppositeSigns) {
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(HEADPOSE_MODEL_FILE), 0);
  struct Case {
    double pitch, yaw, roll;
  } cases[] = {{0, 0, 0}, {0, 20, 0}, {0, -20, 0}, {12, 0, 0}, {-12, 0, 0}, {0, 0, 15}, {0, 0, -15}};
  for (const Case& c : cases) {
    facekit::GreyImage img(240, 240, 0);
    // Reseeding per case repeats the same background noise, so only the angles differ.
    facekit::Random rng(5);
    facekit::FillFlatNoise(img, rng);
    facekit::FaceParams p;
    p.centreX = 120, p.centreY = 118, p.width = 110;
    p.pitch = c.pitch, p.yaw = c.yaw, p.roll = c.roll;
    const facekit::RenderedFace face = facekit::RenderFace(img, p);
    // EstimatePose takes corners, not a size, so width and height are added to the origin before
    // truncation.
    const int box[4] = {int(face.box.x), int(face.box.y), int(face.box.x + face.box.w), int(face.box.y + face.box.h)};
    float landmarks[26], angles[3];
    ASSERT_EQ(estimator.EstimatePose(img.pixels.data(), 240, 240, box, landmarks, angles), 0);
    // A tolerance of 3 also fixes the sign: a yaw of -20 must come back between -23 and -17.
    EXPECT_NEAR(angles[0], c.pitch, 3.0) << c.pitch << " " << c.yaw << " " << c.roll;
    EXPECT_NEAR(angles[1], c.yaw, 3.0) << c.pitch << " " << c.yaw << " " << c.roll;
    EXPECT_NEAR(angles[2], c.roll, 3.0) << c.pitch << " " << c.yaw << " " << c.roll;
  }
}

}  // namespace
