/*
 * Trains the gender and age models on drawn toy faces and writes them as the text files the engine
 * reads. AddToyFaces runs each picture through the engine's own alignment and feature extraction
 * into a FeatureSet; FitModels derives the scaling from it and fits one logistic column for gender
 * and three for age. The Predict functions score raw features with the same scaling, which
 * TrainModels uses for its accuracy figures before WriteModels stores the result. The scaling must
 * be complete before a feature goes through LogFeature.
 */
#include "AgeTrain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <genderage/GAEInterface.h>

#include "AgeKit.h"

namespace agekit {

namespace {

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// A failed open gives an empty File, for which unique_ptr does not call fclose; the writers test
// for it.
File Open(const std::string& path) { return File(std::fopen(path.c_str(), "w"), &std::fclose); }

// Reports whether everything reached the file. An earlier write error is read first, then fclose
// flushes the rest and may fail itself, for example on a full disk. The release keeps the deleter
// from closing the file a second time.
bool Close(File& f) {
  const bool ok = !std::ferror(f.get());
  return std::fclose(f.release()) == 0 && ok;
}

// Logistic regression on standardised (e, e^2) pairs per feature, Adam steps over the whole
// set, each face weighing by its weight. Returns per-feature (constant, linear, quadratic)
// weights in the engine's terms, the intercept folded into the first feature's constant.
std::vector<float> FitLogistic(const std::vector<float>& e, const std::vector<float>& q, int dim,
                               const std::vector<int>& rows, const std::vector<float>& target,
                               const std::vector<float>& weight, const FitSettings& settings) {
  // Here target and weight are indexed by position in rows, while e and q are indexed by the face
  // number that rows holds. The weights must not add up to zero, as the sums below are divided by
  // their total.
  const int n = static_cast<int>(rows.size());
  double total = 0;
  for (int i = 0; i < n; ++i) total += weight[size_t(i)];
  // Standardise both terms per feature, over the rows taken.
  std::vector<double> me(size_t(dim), 0), se(size_t(dim), 0), mq(size_t(dim), 0), sq(size_t(dim), 0);
  for (int i = 0; i < n; ++i) {
    const size_t r = size_t(rows[size_t(i)]) * dim;
    for (int k = 0; k < dim; ++k) {
      me[size_t(k)] += weight[size_t(i)] * e[r + k];
      mq[size_t(k)] += weight[size_t(i)] * q[r + k];
    }
  }
  for (int k = 0; k < dim; ++k) {
    me[size_t(k)] /= total, mq[size_t(k)] /= total;
  }
  for (int i = 0; i < n; ++i) {
    const size_t r = size_t(rows[size_t(i)]) * dim;
    for (int k = 0; k < dim; ++k) {
      const double de = e[r + k] - me[size_t(k)], dq = q[r + k] - mq[size_t(k)];
      se[size_t(k)] += weight[size_t(i)] * de * de;
      sq[size_t(k)] += weight[size_t(i)] * dq * dq;
    }
  }
  for (int k = 0; k < dim; ++k) {
    se[size_t(k)] = std::sqrt(se[size_t(k)] / total);
    sq[size_t(k)] = std::sqrt(sq[size_t(k)] / total);
  }
  std::vector<float> Ze(size_t(n) * dim), Zq(size_t(n) * dim);
  for (int i = 0; i < n; ++i) {
    const size_t r = size_t(rows[size_t(i)]) * dim;
    for (int k = 0; k < dim; ++k) {
      // A feature that hardly varies becomes a column of zeros instead of being divided by almost
      // nothing. Its gradient is then zero, so its weight stays at the starting value 0.
      Ze[size_t(i) * dim + k] = se[size_t(k)] > 1e-6 ? float((e[r + k] - me[size_t(k)]) / se[size_t(k)]) : 0.0f;
      Zq[size_t(i) * dim + k] = sq[size_t(k)] > 1e-6 ? float((q[r + k] - mq[size_t(k)]) / sq[size_t(k)]) : 0.0f;
    }
  }

  // In v, feature k has its linear weight at 2k and its square weight at 2k + 1; the intercept is
  // last, at 2 * dim.
  const int params = 2 * dim + 1;
  const size_t np = static_cast<size_t>(params);
  std::vector<double> v(np, 0.0), m1(np, 0.0), m2(np, 0.0), g(np, 0.0);
  const double lr = 0.01, beta1 = 0.9, beta2 = 0.999, eps = 1e-8, lambda = settings.lambda;
  for (int it = 1; it <= settings.iterations; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    for (int i = 0; i < n; ++i) {
      double s = v[size_t(2 * dim)];
      const float* a = &Ze[size_t(i) * dim];
      const float* b = &Zq[size_t(i) * dim];
      for (int k = 0; k < dim; ++k) {
        s += v[size_t(2 * k)] * a[k] + v[size_t(2 * k + 1)] * b[k];
      }
      // Gradient of the log loss by the score. With s = 0, target 1 and weight 1 it is 0.5 - 1 =
      // -0.5, and the step against it raises the score.
      const double r = weight[size_t(i)] * (1 / (1 + std::exp(-s)) - target[size_t(i)]);
      for (int k = 0; k < dim; ++k) {
        g[size_t(2 * k)] += r * a[k];
        g[size_t(2 * k + 1)] += r * b[k];
      }
      g[size_t(2 * dim)] += r;
    }
    for (int p = 0; p < params; ++p) {
      // The penalty lambda pulls on the feature weights but leaves the intercept free.
      double gp = g[size_t(p)] / total + (p < 2 * dim ? lambda * v[size_t(p)] : 0.0);
      m1[size_t(p)] = beta1 * m1[size_t(p)] + (1 - beta1) * gp;
      m2[size_t(p)] = beta2 * m2[size_t(p)] + (1 - beta2) * gp * gp;
      // Both averages start at zero and are corrected for it. In step 1, m1 is 0.1 * gp and
      // dividing by 1 - 0.9 gives gp again. The count has to start at 1, since step 0 would divide
      // by zero.
      const double mh = m1[size_t(p)] / (1 - std::pow(beta1, it)), vh = m2[size_t(p)] / (1 - std::pow(beta2, it));
      v[size_t(p)] -= lr * mh / (std::sqrt(vh) + eps);
    }
  }

  std::vector<float> w(size_t(3) * dim, 0.0f);
  double intercept = v[size_t(2 * dim)];
  for (int k = 0; k < dim; ++k) {
    // Undoes the standardising, so the weights apply to the plain e and e^2. With v = 2, se = 0.5
    // and me = 1 the weight becomes 4 and the intercept drops by 4 * 1. The threshold must match
    // the one used above.
    const double a = se[size_t(k)] > 1e-6 ? v[size_t(2 * k)] / se[size_t(k)] : 0.0;
    const double b = sq[size_t(k)] > 1e-6 ? v[size_t(2 * k + 1)] / sq[size_t(k)] : 0.0;
    w[size_t(3 * k + 1)] = static_cast<float>(a);
    w[size_t(3 * k + 2)] = static_cast<float>(b);
    intercept -= a * me[size_t(k)] + b * mq[size_t(k)];
  }
  // ColumnScore adds up the constants of all features, so the intercept may stand in one of them
  // only.
  w[0] = static_cast<float>(intercept);
  return w;
}

// ln(r + 0.05) of a feature as the engine sends it to the model.
float LogFeature(const Models& m, const float* x, int k) {
  const float r = CGAEInterface::ScaleFeature(x[k], m.mean[size_t(k)], m.lower[size_t(k)], m.upper[size_t(k)]);
  return std::log(r + 0.05f);
}

// The model's weight array: feature k is sent with index k + 2, so its weights sit in slot
// k + 1; slot 0 stays empty. Columns are interleaved per feature.
std::vector<float> ModelWeights(const std::vector<std::vector<float>>& columns, int dim) {
  const size_t nrW = columns.size();
  std::vector<float> w(size_t(3) * nrW * size_t(dim + 1), 0.0f);
  for (int k = 0; k < dim; ++k) {
    for (size_t c = 0; c < nrW; ++c) {
      for (int j = 0; j < 3; ++j) {
        // With three columns, the square weight (j = 2) of feature 0 in column 1 goes to 3 * (3 *
        // 1 + 1) + 2 = 14.
        w[3 * (nrW * size_t(k + 1) + c) + size_t(j)] = columns[c][size_t(3 * k + j)];
      }
    }
  }
  return w;
}

// Raw score of one column, before the logistic function. It takes unscaled features and scales
// them as in training.
double ColumnScore(const Models& m, const std::vector<float>& column, const float* x) {
  double sc = 0;
  for (int k = 0; k < m.dim; ++k) {
    const float e = LogFeature(m, x, k);
    sc += column[size_t(3 * k)] + e * column[size_t(3 * k + 1)] + e * e * column[size_t(3 * k + 2)];
  }
  return sc;
}

}  // namespace

bool WritePVMModel(const std::string& path, const std::vector<int>& labels, int nrFeature,
                   const std::vector<float>& weights) {
  File f = Open(path);
  if (!f) return false;
  std::fprintf(f.get(), "nr_class %zu\nlabel", labels.size());
  for (int l : labels) std::fprintf(f.get(), " %d", l);
  std::fprintf(f.get(), "\nnr_feature %d\nw\n", nrFeature);
  // Nine significant digits are enough to read back the same float.
  for (float v : weights) std::fprintf(f.get(), "%.9g\n", v);
  return Close(f);
}

bool WriteBounds(const std::string& path, const std::vector<float>& lower, const std::vector<float>& upper) {
  File f = Open(path);
  if (!f) return false;
  for (size_t k = 0; k < lower.size() && k < upper.size(); ++k) {
    // Feature numbers in the file start at 1.
    std::fprintf(f.get(), "%zu %.9g %.9g\n", k + 1, lower[k], upper[k]);
  }
  return Close(f);
}

bool WriteMeans(const std::string& path, const std::vector<float>& mean) {
  File f = Open(path);
  if (!f) return false;
  for (float v : mean) std::fprintf(f.get(), "%.9g\n", v);
  return Close(f);
}

// Appends one face and keeps the four arrays in step: face i has its features from x[i * dim]. It
// copies dim values, so dim must be set before the first call.
void FeatureSet::Add(const float* features, int genderClass, int ageClass, float w) {
  x.insert(x.end(), features, features + dim);
  gender.push_back(genderClass);
  age.push_back(ageClass);
  weight.push_back(w);
}

Models FitModels(const FeatureSet& set, const FitSettings& settings) {
  Models m;
  const int n = set.Size(), dim = set.dim;
  m.dim = dim;
  // Scaling over every face: the mean, and the range about it.
  m.mean.assign(size_t(dim), 0.0f);
  m.lower.assign(size_t(dim), 0.0f);
  m.upper.assign(size_t(dim), 0.0f);
  for (int k = 0; k < dim; ++k) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += set.x[size_t(i) * dim + k];
    m.mean[size_t(k)] = static_cast<float>(sum / n);
    float lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
      const float d = set.x[size_t(i) * dim + k] - m.mean[size_t(k)];
      // The first face sets both ends. The bounds are distances from the mean: values 2, 4 and 9
      // have mean 5 and give -3 and 4.
      lo = i == 0 ? d : std::min(lo, d);
      hi = i == 0 ? d : std::max(hi, d);
    }
    m.lower[size_t(k)] = lo;
    m.upper[size_t(k)] = hi;
  }
  std::vector<float> e(size_t(n) * dim), q(size_t(n) * dim);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < dim; ++k) {
      const float v = LogFeature(m, &set.x[size_t(i) * dim], k);
      e[size_t(i) * dim + k] = v;
      q[size_t(i) * dim + k] = v * v;
    }
  }
  // Gender: the one column gives the probability of the first label, class 0.
  std::vector<int> rows;
  std::vector<float> target, weight;
  for (int i = 0; i < n; ++i) {
    rows.push_back(i);
    target.push_back(set.gender[size_t(i)] == 0 ? 1.0f : 0.0f);
    weight.push_back(set.weight[size_t(i)]);
  }
  m.gender.push_back(FitLogistic(e, q, dim, rows, target, weight, settings));
  // Age: one column per class against the rest, over the faces whose age is known.
  rows.clear();
  weight.clear();
  for (int i = 0; i < n; ++i) {
    // A negative age class marks an unknown age; such a face has still counted for the scaling and
    // for gender.
    if (set.age[size_t(i)] >= 0) {
      rows.push_back(i);
      weight.push_back(set.weight[size_t(i)]);
    }
  }
  // The three fits share rows and weight; only the target changes with the class.
  for (int c = 0; c < 3; ++c) {
    target.clear();
    for (int r : rows) target.push_back(set.age[size_t(r)] == c ? 1.0f : 0.0f);
    m.age.push_back(FitLogistic(e, q, dim, rows, target, weight, settings));
  }
  return m;
}

int PredictGender(const Models& m, const float* features) {
  return 1 / (1 + std::exp(-ColumnScore(m, m.gender[0], features))) > 0.5 ? 0 : 1;
}

int PredictAge(const Models& m, const float* features) {
  int best = 0;
  double bestScore = 0;
  for (size_t c = 0; c < m.age.size(); ++c) {
    const double sc = ColumnScore(m, m.age[c], features);
    // The first class is taken whatever its score, because scores can be negative. On a tie the
    // lower class stays.
    if (c == 0 || sc > bestScore) {
      best = static_cast<int>(c);
      bestScore = sc;
    }
  }
  return best;
}

bool WriteModels(const Models& m, const std::string& folder) {
  const std::string dir = folder + "/";
  // The feature count is dim + 1 because ModelWeights leaves slot 0 empty. The chain stops at the
  // first file that fails, and files already written stay.
  return WritePVMModel(dir + "PmGenModel", {0, 1}, m.dim + 1, ModelWeights(m.gender, m.dim)) &&
         WritePVMModel(dir + "PmAgeModel", {0, 1, 2}, m.dim + 1, ModelWeights(m.age, m.dim)) &&
         WriteBounds(dir + "Para_gen.txt", m.lower, m.upper) && WriteMeans(dir + "Mean_gen.txt", m.mean) &&
         WriteBounds(dir + "Para_age.txt", m.lower, m.upper) && WriteMeans(dir + "Mean_age.txt", m.mean);
}

bool AddToyFaces(uint64_t seed, int faces, float weight, FeatureSet& out) {
  CGAEInterface engine;
  if (engine.InitExtractors() != 0) {
    return false;
  }
  out.dim = GAE_FEATURE_DIM;
  facekit::Random rng(seed);
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  const float pose[3] = {0, 0, 0};
  for (int i = 0; i < faces; ++i) {
    // Six faces in a row cover each pair of classes once: (0,0), (1,0), (0,1), (1,1), (0,2),
    // (1,2). TrainModels therefore asks for at least six.
    const ToyFace t = MakeToyFace(rng, i % 2, (i / 2) % 3);
    // The order matters: the aligned face is handed back to the engine before the features are
    // extracted from it. If a step fails, the faces added so far remain in out.
    if (engine.AlignFace(face.data(), t.picture.pixels.data(), t.picture.width, t.picture.height,
                         t.landmarks.data(), pose) != 0 ||
        !engine.SetNormalizedFace(face.data()) || engine.ExtractFeatures() != 0) {
      std::fprintf(stderr, "face %d failed\n", i);
      return false;
    }
    out.Add(engine.JoinedFeatures(), t.gender, t.age, weight);
  }
  return true;
}

bool TrainModels(uint64_t seed, int faces, const std::string& folder, TrainReport& report) {
  FeatureSet set;
  if (faces < 6 || !AddToyFaces(seed, faces, 1.0f, set)) {
    return false;
  }
  report.faces = faces;
  const Models m = FitModels(set, FitSettings{});
  int genderRight = 0, ageRight = 0;
  for (int i = 0; i < faces; ++i) {
    const float* x = &set.x[size_t(i) * set.dim];
    genderRight += PredictGender(m, x) == set.gender[size_t(i)];
    ageRight += PredictAge(m, x) == set.age[size_t(i)];
  }
  // Measured on the same faces the models were fitted to, so it shows the fit and not how well new
  // faces are told apart. The report is filled before writing and holds even when WriteModels
  // fails.
  report.genderTrainAccuracy = double(genderRight) / faces;
  report.ageTrainAccuracy = double(ageRight) / faces;
  return WriteModels(m, folder);
}

}  // namespace agekit
