// Trains the gender and age models from real faces labelled by eye beside the toy faces, and
// measures them on the labelled faces held out from training:
//   tl_agekit_realtrain --labels tools/agekit/RealFaceLabels.csv --out <folder>
//       [--looks N] [--toys N] [--seed N] [--lambda L,...] [--toy-weight W,...] [--iterations N] [--folds K]
//       [--repeats R] [--balance 1]
// --balance 1 weighs the real looks so that women's and men's weigh alike.
// --folds K judges each pair of settings (L2 weight, weight of a toy face against a look at a
// real one) by K-fold validation over the training faces alone, dealt afresh R times (a single
// deal of 65 faces swings by several faces); the final models take the pair with the most right
// on it (gender, then age band).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <genderage/GAEInterface.h>
#include <headpose/C3DASMRegressionTracking.h>

#include "AgeTrain.h"
#include "LabelledFaces.h"

namespace {

struct Options {
  std::string labels, out, headPoseModel = HEADPOSE_MODEL_FILE;
  int looks = 10, toys = 600, folds = 0, repeats = 1;
  uint64_t seed = 20261218;
  std::vector<double> lambdas{1.0}, toyWeights{1.0};
  bool balance = false;
  int iterations = 150;
};

std::vector<double> Numbers(const char* text) {
  std::vector<double> out;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) break;
    out.push_back(v);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The rows of one face's looks in the feature set.
struct RealRows {
  int face = 0;
  int first = 0, count = 0;
};

struct Tallies {
  int genderRight = 0, faces = 0, women = 0, womenRight = 0, ageRight = 0, aged = 0;
  void Add(const agekit::LabelledFace& f, int gender, int age) {
    ++faces;
    genderRight += gender == f.gender;
    women += f.gender == 0;
    womenRight += f.gender == 0 && gender == 0;
    if (f.age >= 0) {
      ++aged;
      ageRight += age == f.age;
    }
  }
  void Print(const char* what) const {
    std::printf("%s: gender %d / %d right (%.1f %%; women %d / %d, men %d / %d), age band %d / %d where labelled\n",
                what, genderRight, faces, 100.0 * genderRight / std::max(1, faces), womenRight, women,
                genderRight - womenRight, faces - women, ageRight, aged);
  }
};

// The fold of each training face for one deal: women and men shuffled apart and dealt in turn,
// so every fold holds its share of both.
std::vector<int> DealFolds(const std::vector<agekit::LabelledFace>& faces, const std::vector<RealRows>& rows, int folds,
                           uint64_t seed) {
  facekit::Random rng(seed);
  std::vector<int> order[2];
  for (size_t r = 0; r < rows.size(); ++r) order[faces[size_t(rows[r].face)].gender].push_back(int(r));
  std::vector<int> fold(rows.size(), 0);
  int next = 0;
  for (auto& list : order) {
    for (size_t i = list.size(); i > 1; --i) std::swap(list[i - 1], list[size_t(rng.Int(0, int(i) - 1))]);
    for (int r : list) fold[size_t(r)] = next++ % folds;
  }
  return fold;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--labels") o.labels = v;
    else if (a == "--out") o.out = v;
    else if (a == "--headpose-model") o.headPoseModel = v;
    else if (a == "--looks") o.looks = std::max(1, std::atoi(v));
    else if (a == "--toys") o.toys = std::max(6, std::atoi(v));
    else if (a == "--folds") o.folds = std::atoi(v);
    else if (a == "--seed") o.seed = std::strtoull(v, nullptr, 10);
    else if (a == "--lambda") o.lambdas = Numbers(v);
    else if (a == "--toy-weight") o.toyWeights = Numbers(v);
    else if (a == "--iterations") o.iterations = std::atoi(v);
    else if (a == "--balance") o.balance = std::atoi(v) != 0;
    else if (a == "--repeats") o.repeats = std::max(1, std::atoi(v));
  }
  if (o.labels.empty() || o.out.empty() || o.lambdas.empty() || o.toyWeights.empty()) {
    std::fprintf(stderr, "usage: %s --labels FILE --out FOLDER [--looks N] [--toys N] [--seed N] [--lambda L,...] "
                 "[--toy-weight W,...] [--iterations N] [--folds K] [--repeats R]\n", argv[0]);
    return 2;
  }
  std::vector<agekit::LabelledFace> faces;
  std::string error;
  agekit::LabelledMaterial material;
  if (!agekit::ReadLabels(o.labels, faces, error) || !material.Load(faces, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  C3DASMRegressionTrackingCls pose;
  CGAEInterface engine;
  if (pose.Initialize(o.headPoseModel) != 0 || engine.InitExtractors() != 0) {
    std::fprintf(stderr, "no head-pose model %s or no descriptors\n", o.headPoseModel.c_str());
    return 1;
  }
  // Real faces first, their looks in a row each; then the toy faces.
  agekit::FeatureSet set;
  set.dim = GAE_FEATURE_DIM;
  std::vector<RealRows> rows;
  std::vector<int> heldOut;
  facekit::Random rng(o.seed);
  for (size_t i = 0; i < faces.size(); ++i) {
    if (faces[i].heldOut) {
      heldOut.push_back(static_cast<int>(i));
      continue;
    }
    RealRows r{static_cast<int>(i), set.Size(), 0};
    for (int look = 0; look < o.looks; ++look) {
      facekit::GreyImage picture;
      int box[4];
      const float* x = nullptr;
      if (material.Look(faces[i], look, rng, picture, box) && agekit::LookFeatures(pose, engine, picture, box, x)) {
        set.Add(x, faces[i].gender, faces[i].age, 1.0f);
        ++r.count;
      }
    }
    if (r.count == 0) {
      std::fprintf(stderr, "face %zu (%s %d) gave no features\n", i, faces[i].file.c_str(), faces[i].item);
      continue;
    }
    rows.push_back(r);
  }
  const int realRows = set.Size();
  if (o.balance) {
    // Each gender weighs as much as the other among the real looks (most labelled faces are men's).
    int men = 0;
    for (int k = 0; k < realRows; ++k) men += set.gender[size_t(k)];
    for (int k = 0; k < realRows; ++k) {
      const int same = set.gender[size_t(k)] == 1 ? men : realRows - men;
      set.weight[size_t(k)] = same > 0 ? static_cast<float>(realRows / (2.0 * same)) : 1.0f;
    }
  }
  if (!agekit::AddToyFaces(o.seed + 1, o.toys, 1.0f, set)) {
    return 1;
  }
  std::printf("%zu training faces (%d looks), %zu held out, %d toy faces, %d steps\n", rows.size(), realRows,
              heldOut.size(), o.toys, o.iterations);
  // The set with the toy faces weighing w each.
  auto weighted = [&](double toyWeight) {
    agekit::FeatureSet s = set;
    for (int k = realRows; k < s.Size(); ++k) s.weight[size_t(k)] = static_cast<float>(toyWeight);
    return s;
  };

  // K-fold validation over the training faces: each fold's plain looks against a fit on the rest.
  agekit::FitSettings fit{o.lambdas[0], o.iterations};
  double toyWeight = o.toyWeights[0];
  if (o.folds > 1) {
    int best = -1;
    for (double w : o.toyWeights) {
      const agekit::FeatureSet all = weighted(w);
      for (double lambda : o.lambdas) {
        const agekit::FitSettings tried{lambda, o.iterations};
        Tallies t;
        for (int repeat = 0; repeat < o.repeats; ++repeat) {
          const std::vector<int> deal = DealFolds(faces, rows, o.folds, o.seed + 100 + uint64_t(repeat));
          for (int fold = 0; fold < o.folds; ++fold) {
            agekit::FeatureSet part;
            part.dim = all.dim;
            std::vector<const RealRows*> tested;
            for (size_t r = 0; r < rows.size(); ++r) {
              if (deal[r] == fold) {
                tested.push_back(&rows[r]);
                continue;
              }
              for (int k = rows[r].first; k < rows[r].first + rows[r].count; ++k) {
                part.Add(&all.x[size_t(k) * all.dim], all.gender[size_t(k)], all.age[size_t(k)], all.weight[size_t(k)]);
              }
            }
            for (int k = realRows; k < all.Size(); ++k) {
              part.Add(&all.x[size_t(k) * all.dim], all.gender[size_t(k)], all.age[size_t(k)], all.weight[size_t(k)]);
            }
            const agekit::Models m = agekit::FitModels(part, tried);
            for (const RealRows* r : tested) {
              const float* x = &all.x[size_t(r->first) * all.dim];
              t.Add(faces[size_t(r->face)], agekit::PredictGender(m, x), agekit::PredictAge(m, x));
            }
          }
        }
        char what[96];
        std::snprintf(what, sizeof what, "validation x%d, lambda %g, toy weight %g", o.repeats, lambda, w);
        t.Print(what);
        const int score = t.genderRight * 1000 + t.ageRight;
        if (score > best) {
          best = score;
          fit = tried;
          toyWeight = w;
        }
      }
    }
    std::printf("chosen: lambda %g, toy weight %g\n", fit.lambda, toyWeight);
  }

  const agekit::Models m = agekit::FitModels(weighted(toyWeight), fit);
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (!agekit::WriteModels(m, o.out)) {
    std::fprintf(stderr, "cannot write the models into %s\n", o.out.c_str());
    return 1;
  }
  // Held-out faces through the engine with the written models, one plain look each.
  CGAEInterface judge;
  if (judge.Init(o.out) != 0) {
    std::fprintf(stderr, "the engine does not read the models in %s\n", o.out.c_str());
    return 1;
  }
  Tallies t;
  for (int i : heldOut) {
    facekit::GreyImage picture;
    int box[4];
    const float* x = nullptr;
    float g[2], a[3];
    int gl = -1, al = -1;
    if (!material.Look(faces[size_t(i)], 0, rng, picture, box) || !agekit::LookFeatures(pose, judge, picture, box, x) ||
        judge.PredictGender(g, &gl) != 0 || judge.PredictAge(a, &al) != 0) {
      std::printf("held-out face %d (%s %d) not measured\n", i, faces[size_t(i)].file.c_str(), faces[size_t(i)].item);
      t.Add(faces[size_t(i)], -1, -1);
      continue;
    }
    t.Add(faces[size_t(i)], gl, al);
  }
  t.Print("held-out faces");
  return 0;
}
