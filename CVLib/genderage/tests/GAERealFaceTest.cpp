#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <genderage/GAEInterface.h>
#include <headpose/C3DASMRegressionTracking.h>

#include "LabelledFaces.h"

namespace {

// The models of this build on real faces labelled by eye and held out from their training
// (skimage's crops and libdlib's training photographs), each seen once as the engine sees a
// face: boxed as the frontal detector boxes it, landmarks from the head-pose estimator. Models
// learnt from toy faces alone gave nearly everyone the same gender (12 of 48 right); those learnt
// beside the labelled faces get 39.
TEST(GAEEngineModels, HeldOutRealFacesGetTheirGender) {
  std::vector<agekit::LabelledFace> faces;
  std::string error;
  ASSERT_TRUE(agekit::ReadLabels(GAE_LABELS_FILE, faces, error)) << error;
  agekit::LabelledMaterial material;
  if (!material.Load(faces, error)) {
    GTEST_SKIP() << error;
  }
  C3DASMRegressionTrackingCls pose;
  ASSERT_EQ(pose.Initialize(HEADPOSE_MODEL_FILE), 0);
  CGAEInterface engine;
  ASSERT_EQ(engine.Init(GAE_MODEL_DIR), 0);
  facekit::Random rng(1);
  int tested = 0, genderRight = 0, women = 0, womenRight = 0, aged = 0, ageRight = 0;
  for (const auto& f : faces) {
    if (!f.heldOut) {
      continue;
    }
    facekit::GreyImage picture;
    int box[4];
    const float* x = nullptr;
    ASSERT_TRUE(material.Look(f, 0, rng, picture, box)) << f.file << " " << f.item;
    ASSERT_TRUE(agekit::LookFeatures(pose, engine, picture, box, x)) << f.file << " " << f.item;
    float g[2], a[3];
    int gl = -1, al = -1;
    ASSERT_EQ(engine.PredictGender(g, &gl), 0);
    ASSERT_EQ(engine.PredictAge(a, &al), 0);
    ++tested;
    genderRight += gl == f.gender;
    women += f.gender == 0;
    womenRight += f.gender == 0 && gl == 0;
    if (f.age >= 0) {
      ++aged;
      ageRight += al == f.age;
    }
  }
  std::printf("held-out real faces: gender %d / %d (women %d / %d, men %d / %d), age band %d / %d where labelled\n",
              genderRight, tested, womenRight, women, genderRight - womenRight, tested - women, ageRight, aged);
  ASSERT_GE(tested, 40);
  EXPECT_GE(genderRight * 100, tested * 80);
}

}  // namespace
