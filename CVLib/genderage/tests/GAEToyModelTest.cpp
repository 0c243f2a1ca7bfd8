/*
 * Generates 200 toy faces from a fixed seed and counts how often the engine names their gender and
 * age class. Each face goes through alignment, SetNormalizedFace and ExtractFeatures before the
 * two predictions, which take no picture and work from what the engine holds.
 */
#include <genderage/GAEInterface.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "AgeKit.h"

namespace {

// The toy models the kit trained for this build, on faces it never saw.
TEST(GAEEngineModels, ToyModelsTellHeldOutClassesApart) {
  GAEEngine engine;
  ASSERT_EQ(engine.Initialize(GAE_MODEL_DIR), 0) << GAE_MODEL_DIR;
  facekit::Random rng(987654321);  // not the training seed
  const int faces = 200;
  int genderRight = 0, ageRight = 0;
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  const float pose[3] = {0, 0, 0};
  for (int i = 0; i < faces; ++i) {
    // Age changes with every face and gender every three, so six faces in a row cover each
    // combination once.
    const agekit::ToyFace t = agekit::MakeToyFace(rng, (i / 3) % 2, i % 3);
    ASSERT_EQ(engine.AlignFace(face.data(), t.picture.pixels.data(), t.picture.width, t.picture.height,
                               t.landmarks.data(), pose),
              0);
    ASSERT_TRUE(engine.SetNormalizedFace(face.data()));
    ASSERT_EQ(engine.ExtractFeatures(), 0);
    float g[2], a[3];
    int gl = -1, al = -1;
    ASSERT_EQ(engine.PredictGender(g, &gl), 0);
    ASSERT_EQ(engine.PredictAge(a, &al), 0);
    EXPECT_NEAR(g[0] + g[1], 1.0f, 1e-6);
    EXPECT_NEAR(a[0] + a[1] + a[2], 1.0f, 1e-5);
    genderRight += gl == t.gender;
    ageRight += al == t.age;
  }
  std::printf("held-out toy faces: gender %d / %d, age %d / %d\n", genderRight, faces, ageRight, faces);
  // Compared in integers: at least 190 of 200 for gender, 180 for age.
  EXPECT_GE(genderRight * 100, faces * 95);
  EXPECT_GE(ageRight * 100, faces * 90);
  EXPECT_EQ(engine.Release(), 0);
}

}  // namespace
