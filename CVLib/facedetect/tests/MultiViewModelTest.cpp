// The generated multi-view cascades on rendered faces: front, left and right faces found whole
// and in step mode with their boxes within 10 %, read from the files the build writes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "FaceKit.h"
#include "MultiViewFaceDetector.h"

namespace {

constexpr int kW = 864;
constexpr int kH = 486;

struct Truth {
  facekit::FaceBox box;
  int view = 0;
};

// The detector's boxes are squares: the truth is a square of the face's width on its centre,
// and each of the box's four edges must lie within tol of the face's width of the truth's. (A
// corner and the size alone would let the far edges stray twice as far, and would judge a
// left face's box, squared from its left edge, more leniently than a right face's.)
bool Matches(const MV_FACE_RECORD& r, const facekit::FaceBox& b, double tol) {
  const double side = b.w;
  const double x = b.x, y = b.y + b.h / 2 - side / 2;
  return std::fabs(r.x1 - x) <= tol * side && std::fabs(r.y1 - y) <= tol * side &&
         std::fabs(r.x2 - (x + side)) <= tol * side && std::fabs(r.y2 - (y + side)) <= tol * side;
}

std::string Describe(const std::vector<MV_FACE_RECORD>& faces) {
  std::ostringstream s;
  for (const auto& f : faces) {
    s << " (" << f.x1 << "," << f.y1 << "," << f.x2 - f.x1 << " v" << int{f.view} << " m" << f.members << " s"
      << f.score << ")";
  }
  return s.str();
}

std::vector<MV_FACE_RECORD> Faces(const CMultiViewFaceDetector& det) {
  std::vector<MV_FACE_RECORD> out;
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    MV_FACE_RECORD r;
    EXPECT_TRUE(det.GetFace(i, r));
    out.push_back(r);
  }
  return out;
}

// Three faces of one view, apart, on texture.
struct Scene {
  facekit::GreyImage frame{kW, kH};
  std::vector<Truth> truth;
};

Scene ViewScene(uint64_t seed, int view) {
  facekit::Random rng(seed);
  Scene s;
  facekit::FillTexture(s.frame, rng);
  const double widths[3] = {rng.Uniform(40, 60), rng.Uniform(70, 100), rng.Uniform(110, 150)};
  const double centres[3][2] = {{130, 150}, {400, 300}, {690, 220}};
  for (int i = 0; i < 3; ++i) {
    const double cx = centres[i][0] + rng.Uniform(-20, 20), cy = centres[i][1] + rng.Uniform(-20, 20);
    const auto p = view == 0 ? facekit::RandomFrontalParams(rng, cx, cy, widths[i], 5)
                             : facekit::RandomHalfProfileParams(rng, cx, cy, widths[i], view);
    s.truth.push_back({facekit::RenderFace(s.frame, p).box, view});
  }
  return s;
}

// Scenes per view: 60 faces, enough that a few unlucky ones do not decide the shares.
constexpr uint64_t kScenes = 20;

class MultiViewModel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(det_.Initialize(1, 0, std::string(MVFD_MODEL_DIR) + "/"), 1); }
  CMultiViewFaceDetector det_;
};

// Level 3's pyramid steps by about 19 %, and a view keeps the box of its best hit, so a face
// halfway between two level sizes can only be boxed about 9.5 % off before any offset; a
// half-profile the front cascade also takes ends as a front box squared to the larger width,
// and a front face a side cascade takes a pyramid step too large is squared to that width.
// The share of boxes within 10 % is checked per view beside the share of faces found at all.
TEST_F(MultiViewModel, FindsFrontLeftAndRightFacesWholeAndInStepMode) {
  const char* names[3] = {"front", "left", "right"};
  // Percent of boxes within 10 % each view keeps (on these scenes: 90, 97 and 92).
  const int withinPercent[3] = {85, 90, 85};
  for (int view = 0; view < 3; ++view) {
    SCOPED_TRACE(names[view]);
    int faces = 0, found = 0, within = 0, foundSteps = 0, withinSteps = 0;
    for (uint64_t seed = 0; seed < kScenes; ++seed) {
      const Scene s = ViewScene(seed * 7 + view, view);
      det_.Detect(s.frame.pixels.data(), kW, kH, 20, 330, 3);
      const auto whole = Faces(det_);
      ASSERT_EQ(det_.StartCycle(s.frame.pixels.data(), kW, kH, 20, 330, 6, 3), 6);
      for (int part = 0; part < 5; ++part) {
        ASSERT_EQ(det_.Step(), 0);
      }
      det_.Step();
      const auto stepped = Faces(det_);
      for (const Truth& t : s.truth) {
        ++faces;
        auto any = [&](const std::vector<MV_FACE_RECORD>& list, double tol) {
          for (const auto& r : list) {
            if (Matches(r, t.box, tol)) {
              return true;
            }
          }
          return false;
        };
        found += any(whole, 0.25);
        within += any(whole, 0.10);
        foundSteps += any(stepped, 0.25);
        withinSteps += any(stepped, 0.10);
        if (!any(whole, 0.10)) {
          std::printf("%s face (%.0f,%.0f,%.0f) not within 10 %%:%s\n", names[view], t.box.x, t.box.y, t.box.w,
                      Describe(whole).c_str());
        }
      }
    }
    std::printf("%s: %d faces, found %d (steps %d), boxes within 10 %% %d (steps %d)\n", names[view], faces, found,
                foundSteps, within, withinSteps);
    EXPECT_GE(found, faces * 9 / 10);
    EXPECT_GE(foundSteps, faces * 9 / 10);
    EXPECT_GE(within, faces * withinPercent[view] / 100);
    EXPECT_GE(withinSteps, faces * withinPercent[view] / 100);
  }
}

}  // namespace
