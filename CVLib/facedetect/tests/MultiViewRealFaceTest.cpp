// The shipped multi-view cascades on real faces: the held-out part of python3-skimage's face
// crops (never learnt from) pasted at 40-200 pixels into 864 x 486 frames of face-free
// photographs that training never saw either, and the same photographs without faces. Skipped
// when the packages' pictures are not installed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "MultiViewFaceDetector.h"
#include "RealFaces.h"

namespace {

constexpr int kW = 864;
constexpr int kH = 486;

// A face is found by a box whose centre lies within 40 % of the face's width of the face's
// centre and whose width is between half and twice the face's.
bool Finds(const MV_FACE_RECORD& r, const facekit::FaceBox& f) {
  const double w = r.x2 - r.x1 + 1, dx = (r.x1 + r.x2) / 2.0 - (f.x + f.w / 2), dy = (r.y1 + r.y2) / 2.0 - (f.y + f.h / 2);
  return std::fabs(dx) <= 0.4 * f.w && std::fabs(dy) <= 0.4 * f.w && w >= 0.5 * f.w && w <= 2.0 * f.w;
}

std::vector<MV_FACE_RECORD> Detect(CMultiViewFaceDetector& det, const facekit::GreyImage& img) {
  std::vector<MV_FACE_RECORD> out;
  const int n = det.Detect(img.pixels.data(), kW, kH, 20, 330, 3);
  for (int i = 0; i < n; ++i) {
    MV_FACE_RECORD r;
    EXPECT_TRUE(det.GetFace(i, r));
    out.push_back(r);
  }
  return out;
}

TEST(MultiViewRealFaces, FindsMostHeldOutFacesAndFewFalseOnes) {
  facekit::real::Crops crops;
  std::string error;
  const auto pictures = facekit::real::LoadPictures(facekit::real::BenchPictures());
  if (!facekit::real::LoadCrops(facekit::real::kLfwSubset, crops, error) || pictures.size() < 6) {
    GTEST_SKIP() << "no real faces or pictures (python3-skimage, opencv-doc): " << error;
  }
  CMultiViewFaceDetector det;
  ASSERT_EQ(det.Initialize(1, 0, std::string(MVFD_MODEL_DIR) + "/"), 1);
  facekit::Random rng(62);
  int faces = 0, found = 0, falseFaces = 0;
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    facekit::GreyImage frame(kW, kH), empty(kW, kH);
    facekit::real::FillFromPicture(frame, pictures[size_t(i) % pictures.size()], rng);
    facekit::real::FillFromPicture(empty, pictures[size_t(i + 3) % pictures.size()], rng);
    std::vector<facekit::FaceBox> truth;
    for (int k = 0; k < 3; ++k) {
      const int n = 3 * i + k;
      const double w = 40 + (n * 37) % 161;
      const double cx = 144 + 288 * k + rng.Uniform(-40, 40), cy = rng.Uniform(w * 0.8, kH - w * 0.8);
      truth.push_back(facekit::real::PasteCrop(frame, crops.heldOutFaces[size_t(n) % crops.heldOutFaces.size()], cx,
                                               cy, w, rng.Uniform(-5, 5), false));
    }
    for (const auto& f : truth) {
      ++faces;
      for (const auto& r : Detect(det, frame)) {
        if (Finds(r, f)) {
          ++found;
          break;
        }
      }
    }
    falseFaces += static_cast<int>(Detect(det, empty).size());
  }
  std::printf("%d of %d held-out real faces found; %d false faces in %d face-free frames\n", found, faces, falseFaces,
              kFrames);
  EXPECT_GE(found, faces * 8 / 10);
  EXPECT_LE(falseFaces, kFrames * 15 / 100);
}

}  // namespace
