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

File Open(const std::string& path) { return File(std::fopen(path.c_str(), "w"), &std::fclose); }

bool Close(File& f) {
  const bool ok = !std::ferror(f.get());
  return std::fclose(f.release()) == 0 && ok;
}

// Logistic regression on standardised (e, e^2) pairs per feature, Adam steps over the whole
// set. Returns per-feature (constant, linear, quadratic) weights in the engine's terms, the
// intercept folded into the first feature's constant.
struct LogisticFit {
  std::vector<float> w;  // 3 per feature
};

LogisticFit FitLogistic(const std::vector<float>& e, const std::vector<float>& q, int n, int dim,
                        const std::vector<float>& target) {
  // Standardise both terms per feature.
  std::vector<double> me(size_t(dim), 0), se(size_t(dim), 0), mq(size_t(dim), 0), sq(size_t(dim), 0);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < dim; ++k) {
      me[size_t(k)] += e[size_t(i) * dim + k];
      mq[size_t(k)] += q[size_t(i) * dim + k];
    }
  }
  for (int k = 0; k < dim; ++k) {
    me[size_t(k)] /= n, mq[size_t(k)] /= n;
  }
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < dim; ++k) {
      const double de = e[size_t(i) * dim + k] - me[size_t(k)], dq = q[size_t(i) * dim + k] - mq[size_t(k)];
      se[size_t(k)] += de * de;
      sq[size_t(k)] += dq * dq;
    }
  }
  for (int k = 0; k < dim; ++k) {
    se[size_t(k)] = std::sqrt(se[size_t(k)] / n);
    sq[size_t(k)] = std::sqrt(sq[size_t(k)] / n);
  }
  auto ze = [&](int i, int k) {
    return se[size_t(k)] > 1e-6 ? float((e[size_t(i) * dim + k] - me[size_t(k)]) / se[size_t(k)]) : 0.0f;
  };
  auto zq = [&](int i, int k) {
    return sq[size_t(k)] > 1e-6 ? float((q[size_t(i) * dim + k] - mq[size_t(k)]) / sq[size_t(k)]) : 0.0f;
  };
  std::vector<float> Ze(size_t(n) * dim), Zq(size_t(n) * dim);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < dim; ++k) {
      Ze[size_t(i) * dim + k] = ze(i, k);
      Zq[size_t(i) * dim + k] = zq(i, k);
    }
  }

  const int params = 2 * dim + 1;
  const size_t np = static_cast<size_t>(params);
  std::vector<double> v(np, 0.0), m1(np, 0.0), m2(np, 0.0), g(np, 0.0);
  const double lr = 0.01, beta1 = 0.9, beta2 = 0.999, eps = 1e-8, lambda = 1e-2;
  for (int it = 1; it <= 150; ++it) {
    std::fill(g.begin(), g.end(), 0.0);
    for (int i = 0; i < n; ++i) {
      double s = v[size_t(2 * dim)];
      const float* a = &Ze[size_t(i) * dim];
      const float* b = &Zq[size_t(i) * dim];
      for (int k = 0; k < dim; ++k) {
        s += v[size_t(2 * k)] * a[k] + v[size_t(2 * k + 1)] * b[k];
      }
      const double r = 1 / (1 + std::exp(-s)) - target[size_t(i)];
      for (int k = 0; k < dim; ++k) {
        g[size_t(2 * k)] += r * a[k];
        g[size_t(2 * k + 1)] += r * b[k];
      }
      g[size_t(2 * dim)] += r;
    }
    for (int p = 0; p < params; ++p) {
      double gp = g[size_t(p)] / n + (p < 2 * dim ? lambda * v[size_t(p)] : 0.0);
      m1[size_t(p)] = beta1 * m1[size_t(p)] + (1 - beta1) * gp;
      m2[size_t(p)] = beta2 * m2[size_t(p)] + (1 - beta2) * gp * gp;
      const double mh = m1[size_t(p)] / (1 - std::pow(beta1, it)), vh = m2[size_t(p)] / (1 - std::pow(beta2, it));
      v[size_t(p)] -= lr * mh / (std::sqrt(vh) + eps);
    }
  }

  LogisticFit fit;
  fit.w.assign(size_t(3) * dim, 0.0f);
  double intercept = v[size_t(2 * dim)];
  for (int k = 0; k < dim; ++k) {
    const double a = se[size_t(k)] > 1e-6 ? v[size_t(2 * k)] / se[size_t(k)] : 0.0;
    const double b = sq[size_t(k)] > 1e-6 ? v[size_t(2 * k + 1)] / sq[size_t(k)] : 0.0;
    fit.w[size_t(3 * k + 1)] = static_cast<float>(a);
    fit.w[size_t(3 * k + 2)] = static_cast<float>(b);
    intercept -= a * me[size_t(k)] + b * mq[size_t(k)];
  }
  fit.w[0] = static_cast<float>(intercept);
  return fit;
}

struct Scaled {
  std::vector<float> lower, upper, mean;
  std::vector<float> e, q;  // per face and feature: ln(r + 0.05) and its square
};

Scaled Scale(const std::vector<float>& x, int n, int dim) {
  Scaled s;
  s.mean.assign(size_t(dim), 0.0f);
  s.lower.assign(size_t(dim), 0.0f);
  s.upper.assign(size_t(dim), 0.0f);
  for (int k = 0; k < dim; ++k) {
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += x[size_t(i) * dim + k];
    s.mean[size_t(k)] = static_cast<float>(sum / n);
    float lo = 0, hi = 0;
    for (int i = 0; i < n; ++i) {
      const float d = x[size_t(i) * dim + k] - s.mean[size_t(k)];
      lo = i == 0 ? d : std::min(lo, d);
      hi = i == 0 ? d : std::max(hi, d);
    }
    s.lower[size_t(k)] = lo;
    s.upper[size_t(k)] = hi;
  }
  s.e.resize(size_t(n) * dim);
  s.q.resize(size_t(n) * dim);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < dim; ++k) {
      const float r =
          CGAEInterface::ScaleFeature(x[size_t(i) * dim + k], s.mean[size_t(k)], s.lower[size_t(k)], s.upper[size_t(k)]);
      const float e = std::log(r + 0.05f);
      s.e[size_t(i) * dim + k] = e;
      s.q[size_t(i) * dim + k] = e * e;
    }
  }
  return s;
}

// The model's weight array: feature k is sent with index k + 2, so its weights sit in slot
// k + 1; slot 0 stays empty. Columns are interleaved per feature.
std::vector<float> ModelWeights(const std::vector<LogisticFit>& columns, int dim) {
  const size_t nrW = columns.size();
  std::vector<float> w(size_t(3) * nrW * size_t(dim + 1), 0.0f);
  for (int k = 0; k < dim; ++k) {
    for (size_t c = 0; c < nrW; ++c) {
      for (int j = 0; j < 3; ++j) {
        w[3 * (nrW * size_t(k + 1) + c) + size_t(j)] = columns[c].w[size_t(3 * k + j)];
      }
    }
  }
  return w;
}

}  // namespace

bool WritePVMModel(const std::string& path, const std::vector<int>& labels, int nrFeature,
                   const std::vector<float>& weights) {
  File f = Open(path);
  if (!f) return false;
  std::fprintf(f.get(), "nr_class %zu\nlabel", labels.size());
  for (int l : labels) std::fprintf(f.get(), " %d", l);
  std::fprintf(f.get(), "\nnr_feature %d\nw\n", nrFeature);
  for (float v : weights) std::fprintf(f.get(), "%.9g\n", v);
  return Close(f);
}

bool WriteBounds(const std::string& path, const std::vector<float>& lower, const std::vector<float>& upper) {
  File f = Open(path);
  if (!f) return false;
  for (size_t k = 0; k < lower.size() && k < upper.size(); ++k) {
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

bool TrainModels(uint64_t seed, int faces, const std::string& folder, TrainReport& report) {
  CGAEInterface engine;
  if (engine.InitExtractors() != 0 || faces < 6) {
    return false;
  }
  const int dim = GAE_FEATURE_DIM;
  std::vector<float> x(size_t(faces) * dim);
  std::vector<int> gender(static_cast<size_t>(faces), 0), age(static_cast<size_t>(faces), 0);
  facekit::Random rng(seed);
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  const float pose[3] = {0, 0, 0};
  for (int i = 0; i < faces; ++i) {
    const ToyFace t = MakeToyFace(rng, i % 2, (i / 2) % 3);
    gender[size_t(i)] = t.gender;
    age[size_t(i)] = t.age;
    if (engine.AlignFace(face.data(), t.picture.pixels.data(), t.picture.width, t.picture.height,
                         t.landmarks.data(), pose) != 0 ||
        !engine.SetNormalizedFace(face.data()) || engine.ExtractFeatures() != 0) {
      std::fprintf(stderr, "face %d failed\n", i);
      return false;
    }
    std::copy(engine.JoinedFeatures(), engine.JoinedFeatures() + dim, x.begin() + ptrdiff_t(i) * dim);
  }
  report.faces = faces;
  // The same faces scale both models; each model keeps its own files all the same.
  const Scaled s = Scale(x, faces, dim);
  auto accuracy = [&](const std::vector<LogisticFit>& cols, const std::vector<int>& truth) {
    int right = 0;
    for (int i = 0; i < faces; ++i) {
      std::vector<double> p;
      for (const auto& c : cols) {
        double sc = 0;
        for (int k = 0; k < dim; ++k) {
          const float e = s.e[size_t(i) * dim + k];
          sc += c.w[size_t(3 * k)] + e * c.w[size_t(3 * k + 1)] + e * e * c.w[size_t(3 * k + 2)];
        }
        p.push_back(1 / (1 + std::exp(-sc)));
      }
      const int cls = cols.size() == 1 ? (p[0] > 0.5 ? 0 : 1)
                                       : static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
      right += cls == truth[size_t(i)];
    }
    return double(right) / faces;
  };

  // Gender: the one column gives the probability of the first label, class 0.
  std::vector<float> target(static_cast<size_t>(faces), 0.0f);
  for (int i = 0; i < faces; ++i) target[size_t(i)] = gender[size_t(i)] == 0 ? 1.0f : 0.0f;
  const std::vector<LogisticFit> gen = {FitLogistic(s.e, s.q, faces, dim, target)};
  report.genderTrainAccuracy = accuracy(gen, gender);
  // Age: one column per class against the rest.
  std::vector<LogisticFit> ageCols;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < faces; ++i) target[size_t(i)] = age[size_t(i)] == c ? 1.0f : 0.0f;
    ageCols.push_back(FitLogistic(s.e, s.q, faces, dim, target));
  }
  report.ageTrainAccuracy = accuracy(ageCols, age);

  const std::string dir = folder + "/";
  return WritePVMModel(dir + "PmGenModel", {0, 1}, dim + 1, ModelWeights(gen, dim)) &&
         WritePVMModel(dir + "PmAgeModel", {0, 1, 2}, dim + 1, ModelWeights(ageCols, dim)) &&
         WriteBounds(dir + "Para_gen.txt", s.lower, s.upper) && WriteMeans(dir + "Mean_gen.txt", s.mean) &&
         WriteBounds(dir + "Para_age.txt", s.lower, s.upper) && WriteMeans(dir + "Mean_age.txt", s.mean);
}

}  // namespace agekit
