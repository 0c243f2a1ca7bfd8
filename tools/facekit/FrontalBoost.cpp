// Boosted learning of the frontal cascade: each stage is grown by real boosting, one census
// look-up at a time (the position whose per-code face/non-face weights separate best, and a
// table of half log-ratios), on the faces the earlier stages keep and on non-faces that still
// pass them, mined afresh from face-free pictures before each stage. The real-valued tables are
// then turned into the cascade's bytes with the stage's fixed threshold: the scale and shift
// that keep the wanted share of faces and pass the fewest non-faces.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <thread>

#include "FaceKit.h"

namespace facekit {

namespace {

constexpr int kCodes = 511;
constexpr int kCols = 20;
constexpr int kPositions = 440;
// The sizes add up to 684, the fixed number of tables in FrontalTables, so changing one means
// changing that too.
constexpr int kStageSizes[4] = {24, 50, 170, 440};
// A window passes a stage when its table sum is at or below the stage's value, so low bytes speak
// for a face.
constexpr int kThresholds[4] = {1609, 1942, 2904, 7122};
// Bounds each table entry, and with it the factor by which one round can change a sample's weight,
// to about e^2.5 = 12.2.
constexpr double kClip = 2.5;

// Positions run over x 1..20 and y 1..22, so (1, 1) is 0 and (20, 22) is 439. The end of
// BoostFrontalModel undoes this mapping.
int PositionIndex(int x, int y) { return (y - 1) * kCols + (x - 1); }

struct Weak {
  int position = 0;
  std::array<double, kCodes> h{};  // > 0: face
};

// Histograms of one position over all samples, weighted.
void Histogram(const std::vector<const WindowCodes*>& samples, const std::vector<double>& w, int p,
               std::array<double, kCodes>& hp, std::array<double, kCodes>& hn, size_t faces) {
  // Samples must be ordered with all faces first, since the index alone tells the two classes
  // apart.
  hp.fill(0);
  hn.fill(0);
  for (size_t i = 0; i < samples.size(); ++i) {
    ((i < faces) ? hp : hn)[(*samples[i])[p]] += w[i];
  }
}

// Scores each position by the sum over codes of sqrt(face weight * non-face weight), which is 0
// when no code occurs in both classes, and takes the smallest. A fixedPosition of 0 or more skips
// the search and only learns the table there.
Weak BestWeak(const std::vector<const WindowCodes*>& samples, const std::vector<double>& w, size_t faces,
              int fixedPosition, double smooth) {
  std::vector<int> candidates;
  if (fixedPosition >= 0) {
    candidates.push_back(fixedPosition);
  } else {
    candidates.resize(kPositions);
    std::iota(candidates.begin(), candidates.end(), 0);
  }
  const int threads = std::min<int>(6, static_cast<int>(candidates.size()));
  std::vector<double> z(candidates.size());
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // Thread t handles candidates t, t + threads and so on and writes only their entries of z, so
    // no lock is needed and timing cannot change the result. t is captured by value because the
    // loop goes on changing it.
    pool.emplace_back([&, t] {
      std::array<double, kCodes> hp, hn;
      for (size_t c = t; c < candidates.size(); c += threads) {
        Histogram(samples, w, candidates[c], hp, hn, faces);
        double s = 0;
        for (int k = 0; k < kCodes; ++k) {
          s += std::sqrt(hp[k] * hn[k]);
        }
        z[c] = s;
      }
    });
  }
  for (auto& th : pool) {
    th.join();
  }
  // Equal scores go to the lowest index, which keeps the choice repeatable.
  const size_t best = std::min_element(z.begin(), z.end()) - z.begin();
  Weak weak;
  weak.position = candidates[best];
  std::array<double, kCodes> hp, hn;
  Histogram(samples, w, weak.position, hp, hn, faces);
  for (int k = 0; k < kCodes; ++k) {
    // Weights of 0.3 for faces and 0.1 for non-faces give about 0.5 * ln 3 = 0.55. Smoothing keeps
    // the logarithm finite when one class lacks a code, and a code seen in neither gets 0.
    weak.h[k] = std::clamp(0.5 * std::log((hp[k] + smooth) / (hn[k] + smooth)), -kClip, kClip);
  }
  return weak;
}

// Turns the sign round: with shift 60 and scale 20, a face-like h of 1.5 becomes 30 and an h of
// -2.5 becomes 110.
uint8_t Byte(double shift, double scale, double h) {
  return static_cast<uint8_t>(std::clamp(std::lround(shift - scale * h), 0L, 254L));
}

int StageSum(const std::vector<std::array<uint8_t, kCodes>>& tables, const std::vector<int>& positions,
             const WindowCodes& w) {
  int sum = 0;
  for (size_t i = 0; i < positions.size(); ++i) {
    sum += tables[i][w[positions[i]]];
  }
  return sum;
}

struct Stage {
  std::vector<int> positions;
  std::vector<std::array<uint8_t, kCodes>> tables;
  int threshold = 0;
  bool Passes(const WindowCodes& w) const { return StageSum(tables, positions, w) <= threshold; }
};

// With no stages yet every window passes, so the first stage learns from all faces and the whole
// pool.
bool PassesAll(const std::vector<Stage>& stages, const WindowCodes& w) {
  for (const Stage& s : stages) {
    if (!s.Passes(w)) {
      return false;
    }
  }
  return true;
}

Stage Quantise(const std::vector<Weak>& weak, int threshold, const std::vector<const WindowCodes*>& pos,
               const std::vector<const WindowCodes*>& neg, double keep) {
  Stage best;
  size_t bestPassed = SIZE_MAX;
  // The mean byte a look-up may add before a window fails, about 67 in the first stage (1609 /
  // 24). The scales tried are fractions of it.
  const double budget = double(threshold) / weak.size();
  for (double scale : {budget / 8, budget / 5, budget / 3.5, budget / 2.5, budget / 1.8}) {
    Stage st;
    st.threshold = threshold;
    for (const Weak& w : weak) {
      st.positions.push_back(w.position);
    }
    auto build = [&](double shift) {
      st.tables.assign(weak.size(), {});
      for (size_t i = 0; i < weak.size(); ++i) {
        for (int k = 0; k < kCodes; ++k) {
          st.tables[i][k] = Byte(shift, scale, weak[i].h[k]);
        }
      }
    };
    // Largest shift that keeps the share of faces: every stage sum grows with the shift.
    double lo = -400, hi = 400;
    // lo always holds a shift that keeps enough faces. At -400 every byte is 0, so all windows
    // pass. Eleven halvings bring the range of 800 below 0.5.
    while (hi - lo > 0.5) {
      const double mid = (lo + hi) / 2;
      build(mid);
      size_t kept = 0;
      for (const auto* w : pos) {
        kept += st.Passes(*w) ? 1 : 0;
      }
      (kept >= keep * pos.size() ? lo : hi) = mid;
    }
    // The last shift tried may have been one that lost too many faces, so the tables are rebuilt
    // before non-faces are counted.
    build(lo);
    size_t passed = 0;
    for (const auto* w : neg) {
      passed += st.Passes(*w) ? 1 : 0;
    }
    if (passed < bestPassed) {
      bestPassed = passed;
      best = st;
    }
  }
  return best;
}

}  // namespace

FrontalTables BoostFrontalModel(const std::vector<WindowCodes>& pos, const std::vector<WindowCodes>& negPool,
                                Random& rng, const MiningCanvas& canvas, const std::array<double, 4>& keep,
                                size_t negativesPerStage, size_t priority) {
  std::vector<Stage> stages;
  std::vector<WindowCodes> mined;
  for (int s = 0; s < 4; ++s) {
    std::vector<const WindowCodes*> faces, others;
    for (const auto& w : pos) {
      if (PassesAll(stages, w)) {
        faces.push_back(&w);
      }
    }
    size_t kept = 0;  // the pool's leading non-faces that still pass are never left out
    for (size_t i = 0; i < negPool.size(); ++i) {
      if (PassesAll(stages, negPool[i])) {
        others.push_back(&negPool[i]);
        kept += i < priority ? 1 : 0;
      }
    }
    mined.clear();
    mined.reserve(negativesPerStage);
    std::vector<uint16_t> codes;
    // The first stage is not mined. The cap of 3000 canvases ends the search when earlier stages
    // reject nearly everything, and the stage then learns from fewer non-faces.
    for (int c = 0; c < 3000 && others.size() + mined.size() < negativesPerStage && s > 0; ++c) {
      GreyImage img(240, 240);
      canvas(img, rng);
      // A random level size varies how much of the canvas a window sees: at 120 its 22 columns
      // span 44 canvas pixels.
      const int lw = rng.Int(48, 240);
      CodeImage(img, lw, lw, codes);
      WindowCodes w;
      for (int wy = 0; wy + 24 <= lw; wy += 1) {
        for (int wx = 0; wx + 22 <= lw; wx += 1) {
          if (TakeWindow(codes, lw, lw, wx, wy, w) && PassesAll(stages, w) &&
              others.size() + mined.size() < negativesPerStage) {
            mined.push_back(w);
          }
        }
      }
    }
    // Pointers are taken only after mining has ended, since a growing vector may move its
    // elements.
    for (const auto& w : mined) {
      others.push_back(&w);
    }
    if (others.size() > negativesPerStage && negativesPerStage > kept) {
      // A partial shuffle: each slot after the first `kept` gets a random pick from those not yet
      // placed, then the rest is cut. The priority windows are safe from it because pool order put
      // them at the front.
      for (size_t i = kept; i < negativesPerStage; ++i) {
        std::swap(others[i], others[i + rng.Next() % (others.size() - i)]);
      }
      others.resize(negativesPerStage);
    }
    std::vector<const WindowCodes*> samples = faces;
    samples.insert(samples.end(), others.begin(), others.end());
    std::vector<double> w(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
      // Each class starts with half of the total weight, however unequal their numbers.
      w[i] = i < faces.size() ? 0.5 / faces.size() : 0.5 / others.size();
    }
    const double smooth = 1.0 / samples.size();
    std::vector<Weak> weak;
    for (int k = 0; k < kStageSizes[s]; ++k) {
      const int fixed = s == 0 ? PositionIndex(kFixedPositions[k][0], kFixedPositions[k][1]) : -1;
      weak.push_back(BestWeak(samples, w, faces.size(), fixed, smooth));
      double total = 0;
      for (size_t i = 0; i < samples.size(); ++i) {
        const double y = i < faces.size() ? 1 : -1;
        // Samples the new table gets right lose weight and the others gain it: with h = 0.5 a face
        // is multiplied by 0.61 and a non-face by 1.65. Dividing by the total afterwards keeps the
        // sum at 1, so `smooth` stays one mean sample weight.
        w[i] *= std::exp(-y * weak.back().h[(*samples[i])[weak.back().position]]);
        total += w[i];
      }
      for (double& v : w) {
        v /= total;
      }
    }
    // The byte tables, not the real-valued ones, decide what reaches the next stage. keep[s] is a
    // share of the faces that got this far, so four values of 0.99 would leave about 0.96 of all.
    stages.push_back(Quantise(weak, kThresholds[s], faces, others, keep[s]));
    size_t facesKept = 0, passed = 0;
    for (const auto* f : faces) {
      facesKept += stages.back().Passes(*f) ? 1 : 0;
    }
    for (const auto* o : others) {
      passed += stages.back().Passes(*o) ? 1 : 0;
    }
    std::printf("stage %d: %zu faces (keeps %zu), %zu non-faces (%zu mined; passes %zu)\n", s + 1, faces.size(), facesKept,
                others.size(), mined.size(), passed);
    std::fflush(stdout);
  }
  FrontalTables t;
  t.lut.resize(684);
  int index = 0;
  for (const Stage& st : stages) {
    // index runs on across stages, laying the tables out in stage order. Position 45 is written as
    // x = 6, y = 3.
    for (size_t i = 0; i < st.positions.size(); ++i, ++index) {
      t.x[index] = static_cast<uint8_t>(st.positions[i] % kCols + 1);
      t.y[index] = static_cast<uint8_t>(st.positions[i] / kCols + 1);
      t.lut[index] = st.tables[i];
    }
  }
  return t;
}

}  // namespace facekit
