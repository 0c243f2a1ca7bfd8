// The learnt cascade on rendered faces (its supplement; real faces are measured by
// bench/facedetect's realface_bench): layout of the tables, the committed source compiled in,
// detection of rendered faces whole and in step mode, silence on noise and texture, and a weak
// candidate confirmed through the crop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FaceKit.h"
#include "FrontalFaceDetector.h"
#include "FrontalModel.h"

namespace {

struct Found {
  int x, y, w, h;
};

std::vector<Found> Faces(const CFrontalFaceDetector& det) {
  std::vector<Found> out;
  for (int i = 0; i < det.GetFaceCount(); ++i) {
    Found f{};
    EXPECT_TRUE(det.GetFace(i, f.x, f.y, f.w, f.h));
    out.push_back(f);
  }
  return out;
}

// Within a share of the face's width (x, w) and height (y, h).
bool Matches(const Found& f, const facekit::FaceBox& b, double tol) {
  return std::fabs(f.x - b.x) <= tol * b.w && std::fabs(f.w - b.w) <= tol * b.w && std::fabs(f.y - b.y) <= tol * b.h &&
         std::fabs(f.h - b.h) <= tol * b.h;
}

std::string Describe(const std::vector<Found>& faces) {
  std::ostringstream s;
  for (const Found& f : faces) {
    s << " (" << f.x << "," << f.y << "," << f.w << "," << f.h << ")";
  }
  return s.str();
}

// An 864 x 486 frame of texture with three faces of widths 48..200 pasted in.
struct Scene {
  facekit::GreyImage frame{864, 486};
  std::vector<facekit::FaceBox> boxes;
};

Scene ThreeFaces(uint64_t seed) {
  facekit::Random rng(seed);
  Scene s;
  facekit::FillTexture(s.frame, rng);
  const double widths[3] = {rng.Uniform(48, 70), rng.Uniform(90, 130), rng.Uniform(160, 200)};
  const double centres[3][2] = {{130, 150}, {390, 300}, {680, 240}};
  for (int i = 0; i < 3; ++i) {
    const auto p = facekit::RandomFrontalParams(rng, centres[i][0] + rng.Uniform(-20, 20),
                                                centres[i][1] + rng.Uniform(-20, 20), widths[i], 5);
    s.boxes.push_back(facekit::RenderFace(s.frame, p).box);
  }
  return s;
}

void ExpectEachFaceFound(const std::vector<Found>& found, const std::vector<facekit::FaceBox>& boxes, double tol) {
  for (const auto& b : boxes) {
    bool hit = false;
    for (const Found& f : found) {
      hit = hit || Matches(f, b, tol);
    }
    EXPECT_TRUE(hit) << "face (" << b.x << "," << b.y << "," << b.w << "," << b.h << ") not among" << Describe(found);
  }
}

TEST(FrontalModel, TablesHaveTheLayoutAndTheFixedPositions) {
  using namespace frontal_model;
  for (int i = 0; i < kWeakCount; ++i) {
    ASSERT_GE(x[i], 1);
    ASSERT_LE(x[i], 20);
    ASSERT_GE(y[i], 1);
    ASSERT_LE(y[i], 22);
    for (int k = 0; k < kCodeCount; ++k) {
      ASSERT_LE(lut[i][k], 254);
    }
  }
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(x[i], facekit::kFixedPositions[i][0]) << i;
    EXPECT_EQ(y[i], facekit::kFixedPositions[i][1]) << i;
  }
  EXPECT_EQ(x[0], 1);
  EXPECT_EQ(y[0], 1);
  EXPECT_EQ(x[23], 4);
  EXPECT_EQ(y[23], 20);
  int total = 0;
  for (int s : kStageSizes) {
    total += s;
  }
  EXPECT_EQ(total, kWeakCount);
}

// The tables are learnt offline from real faces and committed: the engine must compile in
// exactly the committed source, and the source must name the command that writes it again.
TEST(FrontalModel, CompiledTablesAreTheCommittedSource) {
  std::ifstream in(FRONTAL_MODEL_SOURCE_PATH, std::ios::binary);
  ASSERT_TRUE(in) << FRONTAL_MODEL_SOURCE_PATH;
  std::stringstream built;
  built << in.rdbuf();
  const std::string text = built.str();
  EXPECT_NE(text.find("tl_facekit_train --seed"), std::string::npos);
  facekit::FrontalTables t;
  t.lut.resize(frontal_model::kWeakCount);
  for (int i = 0; i < frontal_model::kWeakCount; ++i) {
    t.x[i] = frontal_model::x[i];
    t.y[i] = frontal_model::y[i];
    std::memcpy(t.lut[i].data(), frontal_model::lut[i], frontal_model::kCodeCount);
  }
  // The writer's body after its first comment lines is the tables alone.
  const std::string body = facekit::WriteModelSource(t, 0);
  const std::string tail = body.substr(body.find("#include"));
  ASSERT_GE(text.size(), tail.size());
  EXPECT_TRUE(text.compare(text.size() - tail.size(), tail.size(), tail) == 0);
}

TEST(FrontalModel, ThreeFacesFoundByDetectAndByStepMode) {
  CFrontalFaceDetector det;
  det.Initialize(20);
  for (uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("scene " + std::to_string(seed));
    const Scene s = ThreeFaces(seed);
    ASSERT_EQ(det.Detect(s.frame.pixels.data(), 864, 486, 864, 24, 500, 3), 1);
    // The model is learnt on real faces with rendered ones as a supplement: it frames rendered
    // faces to within 15 % of their drawn box.
    {
      SCOPED_TRACE("Detect");
      ExpectEachFaceFound(Faces(det), s.boxes, 0.15);
    }

    ASSERT_EQ(det.StartCycle(s.frame.pixels.data(), 864, 486, 6, 10), 6);
    for (int part = 0; part < 5; ++part) {
      ASSERT_EQ(det.Step(), part);
      EXPECT_EQ(det.GetFaceCount(), 0);
    }
    ASSERT_EQ(det.Step(), 5);
    SCOPED_TRACE("step mode");
    ExpectEachFaceFound(Faces(det), s.boxes, 0.15);
  }
}

TEST(FrontalModel, NoiseAndTextureGiveNoFace) {
  CFrontalFaceDetector det;
  det.Initialize(20);
  facekit::Random rng(77);
  facekit::GreyImage frame(864, 486);
  int detections = 0;
  for (int i = 0; i < 100; ++i) {
    switch (i % 3) {
      case 0:
        facekit::FillUniformNoise(frame, rng);
        break;
      case 1:
        facekit::FillFlatNoise(frame, rng);
        break;
      default:
        facekit::FillTexture(frame, rng);
        break;
    }
    ASSERT_EQ(det.Detect(frame.pixels.data(), 864, 486, 864, 24, 500, 3), 1);
    detections += det.GetFaceCount();
    EXPECT_EQ(det.GetFaceCount(), 0) << "frame " << i << ":" << Describe(Faces(det));
  }
  EXPECT_EQ(detections, 0);
}

// Full detection restricted to a face's own size sees too few hits to accept it; the weak
// cluster is re-examined on the 110 x 110 crop and joins the results with its own box.
TEST(FrontalModel, WeakCandidateConfirmedThroughTheCropJoinsTheResults) {
  CFrontalFaceDetector det;
  det.Initialize(20);
  int joined = 0;
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    facekit::Random rng(seed * 31);
    facekit::GreyImage frame(864, 486);
    facekit::FillFlatNoise(frame, rng);
    const double width = rng.Uniform(60, 120);
    const auto box = facekit::RenderFace(frame, facekit::RandomFrontalParams(rng, 430, 240, width, 4)).box;
    const int size = static_cast<int>(width);

    CFrontalCascadeCore core;
    core.SetLevel(3);
    const int accepted = core.DetectFull(frame.pixels.data(), 864, 486, size, size);
    const auto weak = core.GetWeakCandidates();
    const auto confirmed = core.VerifyCandidates(frame.pixels.data(), 864, 486);
    if (accepted != 0 || confirmed.empty()) {
      continue;
    }
    ASSERT_EQ(det.Detect(frame.pixels.data(), 864, 486, 864, size, size, 3), 1);
    const auto found = Faces(det);
    ASSERT_EQ(found.size(), confirmed.size()) << "seed " << seed;
    for (const auto& c : confirmed) {
      bool listed = false;
      for (const Found& f : found) {
        listed = listed || (f.x == c.x && f.y == c.y && f.w == c.w && f.h == c.h);
      }
      EXPECT_TRUE(listed) << "seed " << seed;
    }
    bool onFace = false;
    for (const Found& f : found) {
      onFace = onFace || Matches(f, box, 0.25);
    }
    EXPECT_TRUE(onFace) << "seed " << seed << ":" << Describe(found);
    EXPECT_FALSE(weak.empty());
    ++joined;
  }
  EXPECT_GE(joined, 1) << "no face was left to the crop check";
}

}  // namespace
