#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <headpose/C3DASMRegressionTracking.h>

#include "FrontalFaceDetector.h"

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

// The same faces as the engine meets them: each boxed by the frontal detector (a full scan of its
// photograph), all but two of the 25 of them (the cascade learnt from rendered faces and the skimage
// crops alone boxed 19), and the fitted points within a tenth of the eye distance (median).
TEST(HeadPoseModel, HeldOutRealFacesInTheFrontalDetectorsBoxes) {
  const auto pictures =
      facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) + "testing_with_face_landmarks.xml");
  if (pictures.empty()) {
    GTEST_SKIP() << "no marked photographs in " << facekit::real::kDlibFaces << " (package libdlib-dev)";
  }
  C3DASMRegressionTrackingCls estimator;
  ASSERT_EQ(estimator.Initialize(HEADPOSE_MODEL_FILE), 0);
  CFrontalFaceDetector detector;
  ASSERT_EQ(detector.Initialize(20), 1);
  static constexpr int kPoints[7] = {0, 1, 2, 3, 5, 10, 11};
  std::vector<double> perFace;
  int faces = 0;
  for (const auto& pic : pictures) {
    detector.Detect(pic.image.pixels.data(), pic.image.width, pic.image.height, pic.image.width, 24, 500, 3);
    for (const auto& f : pic.faces) {
      ++faces;
      // The box nearest the face's size among those on the face.
      int best[4] = {0, 0, 0, 0};
      bool boxed = false;
      double bestGap = 0;
      for (int i = 0; i < detector.GetFaceCount(); ++i) {
        int x, y, w, h;
        detector.GetFace(i, x, y, w, h);
        const double dx = x + w / 2.0 - (f.left + f.width / 2), dy = y + h / 2.0 - (f.top + f.height / 2);
        const bool on = std::fabs(dx) <= 0.4 * f.width && std::fabs(dy) <= 0.4 * f.width && w >= 0.5 * f.width &&
                        w <= 2.0 * f.width;
        if (on && (!boxed || std::fabs(w - f.width) < bestGap)) {
          boxed = true;
          bestGap = std::fabs(w - f.width);
          best[0] = x, best[1] = y, best[2] = x + w, best[3] = y + h;
        }
      }
      if (!boxed) {
        std::printf("%s: the face at %.0f,%.0f is not boxed\n", pic.file.c_str(), f.left, f.top);
        continue;
      }
      float landmarks[26], angles[3];
      ASSERT_EQ(estimator.EstimatePose(pic.image.pixels.data(), pic.image.width, pic.image.height, best, landmarks,
                                       angles),
                0);
      const auto marked = facekit::real::PoseLandmarks(f);
      const double iod = facekit::real::EyeDistance(f);
      double sum = 0;
      for (int p : kPoints) {
        sum += std::hypot(landmarks[2 * p] - marked[size_t(p)].x, landmarks[2 * p + 1] - marked[size_t(p)].y) / iod;
      }
      perFace.push_back(sum / 7);
    }
  }
  ASSERT_EQ(faces, 25);
  EXPECT_GE(perFace.size(), 23u);
  ASSERT_FALSE(perFace.empty());
  std::printf("%zu of %d faces boxed by the frontal detector: median point error %.3f of the eye distance\n",
              perFace.size(), faces, Median(perFace));
  EXPECT_LT(Median(perFace), 0.10);
}

}  // namespace
