#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <headpose/C3DASMRegressionTracking.h>

#include "PoseRealSet.h"
#include "RealFaces.h"

namespace {

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Real faces no training saw (libdlib's testing photographs), each boxed as the frontal
// detector frames a face with its marked points: the eye corners, nose tip and mouth corners
// against the marks, in shares of the distance between the eye centres.
TEST(HeadPoseModel, HeldOutRealFacesLandWithinATenthOfTheEyeDistance) {
  const auto pictures =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "testing_with_face_landmarks.xml");
  if (pictures.empty()) {
    GTEST_SKIP() << "no marked photographs in " << facekit::real::kDlibFaces << " (package libdlib-dev)";
  }
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(HEADPOSE_MODEL_FILE), 0);
  static constexpr int kPoints[7] = {0, 1, 2, 3, 5, 10, 11};
  facekit::Random rng(62);
  std::vector<double> perFace, eyes, nose, mouth;
  for (const auto& pic : pictures) {
    for (const auto& f : pic.faces) {
      const auto marked = facekit::real::PoseLandmarks(f);
      std::array<facekit::Point2, PE_KEY_POINT_NUM> points;
      std::copy(marked.begin(), marked.end(), points.begin());
      const std::array<int, 4> box = posekit::DetectorBox(points, rng);
      float landmarks[26], angles[3];
      ASSERT_EQ(estimator.EstimatePose(pic.image.pixels.data(), pic.image.width, pic.image.height, box.data(),
                                       landmarks, angles),
                0);
      const double iod = facekit::real::EyeDistance(f);
      double e[7];
      for (int k = 0; k < 7; ++k) {
        const int p = kPoints[k];
        e[k] = std::hypot(landmarks[2 * p] - points[p].x, landmarks[2 * p + 1] - points[p].y) / iod;
      }
      perFace.push_back((e[0] + e[1] + e[2] + e[3] + e[4] + e[5] + e[6]) / 7);
      eyes.push_back((e[0] + e[1] + e[2] + e[3]) / 4);
      nose.push_back(e[4]);
      mouth.push_back((e[5] + e[6]) / 2);
    }
  }
  ASSERT_GE(perFace.size(), 20u);
  std::printf("%zu faces: median point error %.3f of the eye distance (eye corners %.3f, nose tip %.3f, mouth "
              "corners %.3f)\n",
              perFace.size(), Median(perFace), Median(eyes), Median(nose), Median(mouth));
  EXPECT_LT(Median(perFace), 0.10);
}

}  // namespace
