#include <genderage/GAEInterface.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "AgeKit.h"

namespace {

namespace fs = std::filesystem;

// A model folder written by the test: bounds 0..1 and means 0 (features pass unchanged when
// they lie in 0..1), and gender and age models given as text.
struct ModelFolder {
  fs::path dir;
  explicit ModelFolder(const std::string& tag) {
    dir = fs::temp_directory_path() / ("gae_" + tag + "_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream bounds(dir / "Para_gen.txt"), means(dir / "Mean_gen.txt");
    for (int k = 0; k < GAE_FEATURE_DIM; ++k) {
      bounds << k + 1 << " 0 1\n";
      means << "0\n";
    }
    bounds.close();
    means.close();
    fs::copy_file(dir / "Para_gen.txt", dir / "Para_age.txt");
    fs::copy_file(dir / "Mean_gen.txt", dir / "Mean_age.txt");
  }
  ~ModelFolder() { fs::remove_all(dir); }
  void Write(const char* name, const std::string& text) const { std::ofstream(dir / name) << text; }
};

// A two-class model over `nrFeature` indices whose only weight is a constant `w0` on the
// given index.
std::string OneWeightModel(int nrFeature, int index, float w0) {
  std::string s = "nr_class 2\nlabel 0 1\nnr_feature " + std::to_string(nrFeature) + "\nw\n";
  for (int n = 1; n <= nrFeature; ++n) s += n == index ? std::to_string(w0) + "\n0\n0\n" : "0\n0\n0\n";
  return s;
}

TEST(GAEScaling, FeaturesAndBounds) {
  struct Case {
    float x, mean, lower, upper, want;
  };
  const Case cases[] = {
      {0.5f, 0.1f, 0.0f, 0.8f, 0.5f},        // (0.5 - 0.1 - 0) / 0.8
      {0.1f, 0.1f, 0.0f, 2.0f, 0.0f},        // exactly 0 stays 0
      {0.0f, 0.1f, 0.0f, 2.0f, 0.001f},      // below the lower bound: 0.001, never negative
      {-3.0f, 0.0f, -1.0f, 1.0f, 0.001f},
      {2.0f, 0.0f, -1.0f, 1.0f, 1.5f},       // above the upper bound passes on
      {0.7f, 0.0f, 0.3f, 0.3f, 0.0f},        // equal bounds: 0, not infinite
      {0.3f, 0.0f, 0.3f, 0.3f, 0.0f},        // equal bounds, 0 / 0: 0, not NaN
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(CGAEInterface::ScaleFeature(c.x, c.mean, c.lower, c.upper), c.want) << c.x << " " << c.upper;
  }
  std::vector<float> v = {1, 2, 3, 4};
  ASSERT_EQ(CGAEInterface::NormalizeZScore(v.data(), 4), 0);
  EXPECT_NEAR(v[0], -1.5 / std::sqrt(5.0 / 3), 1e-6);  // sample deviation over n - 1
  std::vector<float> flat(10, 7.0f);
  ASSERT_EQ(CGAEInterface::NormalizeZScore(flat.data(), 10), 0);
  EXPECT_EQ(flat, std::vector<float>(10, 0.0f));
  EXPECT_EQ(CGAEInterface::NormalizeZScore(nullptr, 3), -2);
}

TEST(GAEScaling, ReadersOfBoundsAndMeans) {
  std::vector<float> lo(3, -9), hi(3, -9), mean(3, -9);
  EXPECT_EQ(ParseGAEBounds("1 0.5 2\n\n2 -1 1\n3 4 5\n", lo.data(), hi.data(), 3), 0);
  EXPECT_EQ(lo, (std::vector<float>{0.5f, -1, 4}));
  EXPECT_EQ(hi, (std::vector<float>{2, 1, 5}));
  // A line that matches only partly keeps what it did not match.
  EXPECT_EQ(ParseGAEBounds("1 7\n2 x 3\n3 8 9", lo.data(), hi.data(), 3), 0);
  EXPECT_EQ(lo, (std::vector<float>{7, -1, 8}));
  EXPECT_EQ(hi, (std::vector<float>{2, 1, 9}));
  EXPECT_EQ(ParseGAEBounds("1 0 1\n2 0 1\n", lo.data(), hi.data(), 3), -1);  // ends early
  EXPECT_EQ(ParseGAEBounds("1 0 inf\n2 0 1\n3 0 1\n", lo.data(), hi.data(), 3), -1);
  EXPECT_EQ(ParseGAEMeans("1 2\n 3", mean.data(), 3), 0);
  EXPECT_EQ(mean, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(ParseGAEMeans("1 2", mean.data(), 3), -1);
  EXPECT_EQ(ParseGAEMeans("1 nan 2", mean.data(), 3), -1);
  EXPECT_EQ(ParseGAEMeans("1 abc 2", mean.data(), 3), -1);
}

TEST(GAEVector, BlocksOfAFlatAndATexturedFace) {
  CGAEInterface gae;
  ASSERT_EQ(gae.InitExtractors(), 0);
  // A flat face (the lighting step turns any flat face black) gives zero spread in every
  // block: the whole vector is 0.
  std::vector<uint8_t> face(GAE_FACE_PIXELS, 0);
  ASSERT_TRUE(gae.SetNormalizedFace(face.data()));
  ASSERT_EQ(gae.ExtractFeatures(), 0);
  for (int k = 0; k < GAE_FEATURE_DIM; ++k) ASSERT_EQ(gae.JoinedFeatures()[k], 0.0f) << k;

  // A textured face: each block is standardised on its own (mean 0, deviation 1).
  for (size_t i = 0; i < face.size(); ++i) face[i] = static_cast<uint8_t>((i * 7919 + (i / 64) * (i / 64)) % 251);
  ASSERT_TRUE(gae.SetNormalizedFace(face.data()));
  ASSERT_EQ(gae.ExtractFeatures(), 0);
  const int starts[] = {0, 3348, 5780, 8468};
  for (int b = 0; b < 3; ++b) {
    const int n = starts[b + 1] - starts[b];
    double sum = 0, sq = 0;
    for (int k = starts[b]; k < starts[b + 1]; ++k) sum += gae.JoinedFeatures()[k];
    for (int k = starts[b]; k < starts[b + 1]; ++k) sq += std::pow(gae.JoinedFeatures()[k] - sum / n, 2);
    EXPECT_NEAR(sum / n, 0, 1e-4) << b;
    EXPECT_NEAR(std::sqrt(sq / (n - 1)), 1, 1e-4) << b;
  }
  EXPECT_EQ(GAE_GABORDIM, 3348);
  EXPECT_EQ(GAE_DENSIFTDIM, 2432);
  EXPECT_EQ(GAE_HOGDIM, 2688);
  EXPECT_FALSE(gae.SetNormalizedFace(nullptr));
}

TEST(GAEEngineModels, IndicesStartAtTwo) {
  ModelFolder folder("index");
  // The last HOG value goes out with index 8469; a black face scales every feature to 0,
  // so e = ln(0.05) and only constants count.
  const float w0 = 2.0f;
  const struct {
    int nrFeature, index;
    float want;
  } cases[] = {
      {8469, 8469, 1 / (1 + std::exp(-w0))},  // the last value counts
      {8468, 8468, 1 / (1 + std::exp(-w0))},  // index 8468 is the value before it
      {8468, 1, 0.5f},                        // index 1 is never sent
      // A model of 8468 indices ignores the last value: an age model with its weight there
      // gives one half.
  };
  for (const auto& c : cases) {
    folder.Write("PmGenModel", OneWeightModel(c.nrFeature, c.index, w0));
    folder.Write("PmAgeModel", OneWeightModel(8469, 8469, -w0));
    GAEEngine engine;
    ASSERT_EQ(engine.Initialize(folder.dir.string()), 0);
    std::vector<uint8_t> face(GAE_FACE_PIXELS, 0);
    ASSERT_TRUE(engine.SetNormalizedFace(face.data()));
    ASSERT_EQ(engine.ExtractFeatures(), 0);
    float conf[3] = {-1, -1, -1};
    int label = -1;
    ASSERT_EQ(engine.PredictGender(conf, &label), 0);
    EXPECT_NEAR(conf[0], c.want, 1e-6) << c.nrFeature << " " << c.index;
    EXPECT_NEAR(conf[1], 1 - c.want, 1e-6);
    EXPECT_EQ(conf[2], -1.0f);
    EXPECT_EQ(label, c.want > 0.5f ? 0 : 1);
    ASSERT_EQ(engine.PredictAge(conf, &label), 0);
    EXPECT_NEAR(conf[0], 1 / (1 + std::exp(w0)), 1e-6);
    EXPECT_EQ(engine.Release(), 0);
  }
  folder.Write("PmGenModel", OneWeightModel(8468, 8468, 0));
  folder.Write("PmAgeModel", OneWeightModel(8468, 8469, 5.0f));  // index past the model: nothing
  GAEEngine engine;
  ASSERT_EQ(engine.Initialize(folder.dir.string()), 0);
  std::vector<uint8_t> face(GAE_FACE_PIXELS, 0);
  ASSERT_TRUE(engine.SetNormalizedFace(face.data()));
  ASSERT_EQ(engine.ExtractFeatures(), 0);
  float conf[2];
  int label;
  ASSERT_EQ(engine.PredictAge(conf, &label), 0);
  EXPECT_EQ(conf[0], 0.5f);
}

TEST(GAEEngineModels, MissingFilesAndUnreadModels) {
  ModelFolder folder("missing");
  float conf[3] = {-1, -1, -1};
  int label = -7;
  {
    GAEEngine engine;
    EXPECT_EQ(engine.PredictGender(conf, &label), -2);  // no instance
    EXPECT_EQ(engine.ExtractFeatures(), -2);
    EXPECT_EQ(engine.Release(), -2);
    // No model files: Init fails, the instance stays and refuses to predict.
    EXPECT_EQ(engine.Initialize(folder.dir.string()), -1);
    EXPECT_EQ(engine.PredictGender(conf, &label), -2);
    EXPECT_EQ(engine.PredictAge(conf, &label), -2);
    EXPECT_EQ(engine.Release(), 0);
  }
  // The gender model reads, the age model is cut short: gender predicts, age refuses.
  folder.Write("PmGenModel", OneWeightModel(8469, 2, 1.0f));
  folder.Write("PmAgeModel", "nr_class 3\nlabel 0 1 2\nnr_feature 8469\nw\n0.5\n");
  {
    GAEEngine engine;
    EXPECT_EQ(engine.Initialize(folder.dir.string()), -1);
    EXPECT_EQ(engine.PredictAge(conf, &label), -2);
  }
  // Everything read: a prediction before any face is extracted fails.
  folder.Write("PmAgeModel", OneWeightModel(8469, 2, 1.0f));
  {
    GAEEngine engine;
    ASSERT_EQ(engine.Initialize(folder.dir.string()), 0);
    EXPECT_EQ(engine.PredictGender(conf, &label), -1);
    EXPECT_EQ(engine.PredictGender(nullptr, &label), -2);
  }
  EXPECT_EQ(conf[0], -1.0f);
  EXPECT_EQ(conf[1], -1.0f);
  EXPECT_EQ(label, -7);
  // Models the callers' arrays cannot hold are refused: a gender model of 3 classes writes
  // three confidences.
  folder.Write("PmGenModel", "nr_class 3\nlabel 0 1 2\nnr_feature 0\nw\n");
  {
    GAEEngine engine;
    EXPECT_EQ(engine.Initialize(folder.dir.string()), -1);
    EXPECT_EQ(engine.PredictGender(conf, &label), -2);
  }
  // A bound file one line short fails Init.
  folder.Write("PmGenModel", OneWeightModel(8469, 2, 1.0f));
  std::string shortBounds;
  for (int k = 0; k < GAE_FEATURE_DIM - 1; ++k) shortBounds += "1 0 1\n";
  folder.Write("Para_age.txt", shortBounds);
  {
    GAEEngine engine;
    EXPECT_EQ(engine.Initialize(folder.dir.string()), -1);
    EXPECT_EQ(engine.PredictAge(conf, &label), -2);
  }
}

TEST(GAEEngineAlign, RefusesBadInput) {
  ModelFolder folder("align");
  folder.Write("PmGenModel", OneWeightModel(1, 1, 0));
  folder.Write("PmAgeModel", OneWeightModel(1, 1, 0));
  GAEEngine engine;
  ASSERT_EQ(engine.Initialize(folder.dir.string()), 0);
  facekit::Random rng(5);
  const agekit::ToyFace t = agekit::MakeToyFace(rng, 0, 0);
  std::vector<uint8_t> face(GAE_FACE_PIXELS, 0);
  const float pose[3] = {0, 0, 0};
  const uint8_t* pic = t.picture.pixels.data();
  const int w = t.picture.width, h = t.picture.height;
  ASSERT_EQ(engine.AlignFace(face.data(), pic, w, h, t.landmarks.data(), pose), 0);
  // The aligned face is lit into the reference's range.
  int lit = 0;
  for (uint8_t v : face) lit += v >= 63 && v <= 169;
  EXPECT_GT(lit, GAE_FACE_PIXELS * 9 / 10);
  EXPECT_EQ(engine.AlignFace(nullptr, pic, w, h, t.landmarks.data(), pose), 1);
  EXPECT_EQ(engine.AlignFace(face.data(), nullptr, w, h, t.landmarks.data(), pose), 1);
  EXPECT_EQ(engine.AlignFace(face.data(), pic, w, h, nullptr, pose), 1);
  EXPECT_EQ(engine.AlignFace(face.data(), pic, w, h, t.landmarks.data(), nullptr), 1);
  // All landmarks on one point, or not numbers: no similarity to fit.
  std::vector<float> same(26, 50.0f);
  EXPECT_EQ(engine.AlignFace(face.data(), pic, w, h, same.data(), pose), 1);
  std::vector<float> nan(t.landmarks.begin(), t.landmarks.end());
  nan[7] = std::nanf("");
  EXPECT_EQ(engine.AlignFace(face.data(), pic, w, h, nan.data(), pose), 1);
  GAEEngine none;
  EXPECT_EQ(none.AlignFace(face.data(), pic, w, h, t.landmarks.data(), pose), 1);
}

}  // namespace
