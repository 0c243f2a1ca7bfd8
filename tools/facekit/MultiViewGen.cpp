// Template cascades of the multi-view detector. Rendered faces of a view, about 16 pixels wide in
// the scanned level, are set against background windows and faces far off that width. Each
// stage takes the features that tell the two apart best on the windows the earlier stages
// still pass: code stages look up the local binary pattern of one plane pixel, window stages
// the 8-bit comparison code of nine window samples. Tables hold scaled log-likelihood ratios;
// each threshold keeps nearly every rendered face.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "DetectorImage.h"
#include "FaceKit.h"
#include "MultiViewImage.h"

namespace facekit {

FaceParams RandomHalfProfileParams(Random& rng, double centreX, double centreY, double width, int view) {
  FaceParams p = RandomFrontalParams(rng, centreX, centreY, width, 6);
  const double yaw = rng.Uniform(25, 45);
  // A positive yaw brings the nose to the picture's left.
  p.yaw = view == 1 ? yaw : -yaw;
  return p;
}

namespace {

constexpr int kWin = mvfd::kWindow;
constexpr int kCodeSpan = 14;  // code positions 0..13: the pattern's pixels stay inside the window
constexpr int kCodeFeatures = 3 * kCodeSpan * kCodeSpan;
constexpr int kWindowCandidates = 900;
constexpr int kPositives = 1500;
constexpr int kBackgroundCanvases = 500;
constexpr int kWindowsPerCanvas = 40;
constexpr int kOffFaces = 1500;
constexpr double kKeep = 0.998;
constexpr double kTableScale = 12.0;

struct Sample {
  std::array<uint8_t, kCodeFeatures> codes;
  std::array<uint16_t, mvfd::kWindowSamples> window;
};

int CodeIndex(int plane, int row, int col) { return plane * kCodeSpan * kCodeSpan + row * kCodeSpan + col; }

// Level planes and codes of an image resized to lw x lh.
struct Level {
  int w = 0, h = 0;
  std::vector<uint16_t> planes;
  std::vector<uint8_t> codes;
};

void MakeLevel(const GreyImage& img, int lw, int lh, Level& level) {
  std::vector<uint8_t> resized(size_t(lw) * lh);
  ResizeNearest(img.pixels.data(), img.width, img.height, resized.data(), lw, lh);
  level.w = lw;
  level.h = lh;
  level.planes.assign(3 * size_t(lw) * lh, 0);
  level.codes.assign(3 * size_t(lw) * lh, 0);
  mvfd::ComputePlanes(resized.data(), lw, lh, level.planes.data());
  mvfd::ComputeCodes(level.planes.data(), lw, lh, level.codes.data());
}

bool TakeSample(const Level& l, int x, int y, Sample& s) {
  if (x < 1 || y < 1 || x + kWin >= l.w || y + kWin >= l.h) {
    return false;
  }
  const size_t n = size_t(l.w) * l.h;
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < kWin; ++r) {
      for (int c = 0; c < kWin; ++c) {
        s.window[p * 256 + r * 16 + c] = l.planes[p * n + size_t(y + r) * l.w + x + c];
      }
    }
    for (int r = 0; r < kCodeSpan; ++r) {
      for (int c = 0; c < kCodeSpan; ++c) {
        s.codes[CodeIndex(p, r, c)] = l.codes[p * n + size_t(y + r) * l.w + x + c];
      }
    }
  }
  return true;
}

FaceParams ViewParams(Random& rng, int view, double cx, double cy, double width) {
  return view == 0 ? RandomFrontalParams(rng, cx, cy, width, 8) : RandomHalfProfileParams(rng, cx, cy, width, view);
}

// Windows on rendered faces of a view. Faces: the face 16 x (0.91..1.09) wide in the level and
// centred in the window. Otherwise windows a face must not pass: the face well off that width.
enum class Kind { kFace, kOffScale };

std::vector<Sample> FaceSamples(Random& rng, int view, int count, Kind kind) {
  std::vector<Sample> out;
  Level level;
  while (static_cast<int>(out.size()) < count) {
    const double width = rng.Uniform(26, 64);
    const int canvas = static_cast<int>(width * 2.4) + 8;
    GreyImage img(canvas, canvas);
    FillBackground(img, rng);
    const double cx = canvas / 2.0 + rng.Uniform(-2, 2), cy = canvas / 2.0 + rng.Uniform(-2, 2);
    RenderFace(img, ViewParams(rng, view, cx, cy, width));
    double share = rng.Uniform(0.91, 1.09);
    const double dx = rng.Uniform(-0.6, 0.6), dy = rng.Uniform(-0.6, 0.6);
    if (kind == Kind::kOffScale) {
      share = rng.Int(0, 1) == 0 ? rng.Uniform(0.55, 0.75) : rng.Uniform(1.35, 1.7);
    }
    const double k = kWin * share / width;
    const int lw = std::max(kWin + 4, static_cast<int>(canvas * k));
    MakeLevel(img, lw, lw, level);
    const double kk = static_cast<double>(lw) / canvas;
    const int x = static_cast<int>(std::lround(cx * kk - kWin / 2.0 + dx));
    const int y = static_cast<int>(std::lround(cy * kk - kWin / 2.0 + dy));
    Sample s;
    if (TakeSample(level, x, y, s)) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<Sample> BackgroundSamples(Random& rng) {
  std::vector<Sample> out;
  Level level;
  for (int i = 0; i < kBackgroundCanvases; ++i) {
    GreyImage img(160, 160);
    FillBackground(img, rng);
    const int lw = rng.Int(32, 160);
    MakeLevel(img, lw, lw, level);
    for (int j = 0; j < kWindowsPerCanvas; ++j) {
      Sample s;
      if (TakeSample(level, rng.Int(1, lw - kWin - 2), rng.Int(1, lw - kWin - 2), s)) {
        out.push_back(s);
      }
    }
  }
  return out;
}

struct Feature {
  bool code = true;
  std::array<uint16_t, 9> pos{};
};

int FeatureValue(const Feature& f, const Sample& s) {
  if (f.code) {
    const int plane = f.pos[0] >> 8, row = (f.pos[0] >> 4) & 15, col = f.pos[0] & 15;
    return s.codes[CodeIndex(plane, row, col)];
  }
  const uint16_t centre = s.window[f.pos[0]];
  int v = 0;
  for (int k = 0; k < 8; ++k) {
    v |= (centre < s.window[f.pos[k + 1]]) << k;
  }
  return v;
}

// Log-likelihood table and separation of a feature on the windows still in play.
struct Scored {
  int feature = 0;
  double separation = 0;
  std::array<double, 256> ratio{};
};

Scored ScoreFeature(const Feature& f, int index, const std::vector<const Sample*>& pos,
                    const std::vector<const Sample*>& neg) {
  std::array<double, 256> hp{}, hn{};
  for (const Sample* s : pos) {
    hp[FeatureValue(f, *s)] += 1;
  }
  for (const Sample* s : neg) {
    hn[FeatureValue(f, *s)] += 1;
  }
  Scored out;
  out.feature = index;
  const double ap = 0.5, an = 0.5 * neg.size() / std::max<size_t>(1, pos.size());
  const double np = pos.size() + 256 * ap, nn = neg.size() + 256 * an;
  for (int k = 0; k < 256; ++k) {
    const double pp = (hp[k] + ap) / np, pn = (hn[k] + an) / nn;
    out.ratio[k] = std::log(pp) - std::log(pn);
    out.separation += pp * (std::log(pp) - std::log(pn));
  }
  return out;
}

ViewClassifier MakeClassifier(const Feature& f, const Scored& s) {
  ViewClassifier c;
  c.pos = f.pos;
  if (f.code) {
    for (int k = 1; k < 9; ++k) {
      c.pos[k] = 0;
    }
  }
  for (int k = 0; k < 256; ++k) {
    c.table[k] = static_cast<int8_t>(std::clamp<long>(std::lround(kTableScale * s.ratio[k]), -127, 127));
  }
  return c;
}

int Evaluate(const ViewClassifier& c, const Feature& f, const Sample& s) { return c.table[FeatureValue(f, s)]; }

}  // namespace

ViewModel GenerateViewModel(int view, uint64_t seed) {
  Random rng(seed * 3 + static_cast<uint64_t>(view) + 1);
  const std::vector<Sample> faces = FaceSamples(rng, view, kPositives, Kind::kFace);
  std::vector<Sample> others = BackgroundSamples(rng);
  const std::vector<Sample> off = FaceSamples(rng, view, kOffFaces, Kind::kOffScale);
  others.insert(others.end(), off.begin(), off.end());

  // Candidate features: every code position, and comparison codes of a centre sample against
  // eight samples of the same plane around it.
  std::vector<Feature> features;
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < kCodeSpan; ++r) {
      for (int c = 0; c < kCodeSpan; ++c) {
        Feature f;
        f.code = true;
        f.pos[0] = static_cast<uint16_t>(p * 256 + r * 16 + c);
        features.push_back(f);
      }
    }
  }
  const int firstWindowFeature = static_cast<int>(features.size());
  for (int i = 0; i < kWindowCandidates; ++i) {
    Feature f;
    f.code = false;
    const int p = rng.Int(0, 2);
    const int r0 = rng.Int(0, 15), c0 = rng.Int(0, 15);
    const int reach = rng.Int(2, 7);
    f.pos[0] = static_cast<uint16_t>(p * 256 + r0 * 16 + c0);
    for (int k = 1; k < 9; ++k) {
      const int r = std::clamp(r0 + rng.Int(-reach, reach), 0, 15);
      const int c = std::clamp(c0 + rng.Int(-reach, reach), 0, 15);
      f.pos[k] = static_cast<uint16_t>(p * 256 + r * 16 + c);
    }
    features.push_back(f);
  }

  const int codeStages = view == 0 ? 9 : 7;
  static constexpr int kFrontSizes[18] = {4, 4, 5, 5, 6, 6, 6, 7, 8, 3, 4, 4, 5, 5, 6, 6, 8, 8};
  static constexpr int kSideSizes[18] = {4, 4, 5, 6, 6, 7, 8, 3, 3, 4, 4, 5, 5, 6, 6, 8, 8, 8};
  const int* sizes = view == 0 ? kFrontSizes : kSideSizes;

  std::vector<const Sample*> pos, neg;
  for (const Sample& s : faces) {
    pos.push_back(&s);
  }
  for (const Sample& s : others) {
    neg.push_back(&s);
  }
  std::vector<int> posScore(faces.size(), 0);
  std::vector<int> negScore(others.size(), 0);
  std::vector<size_t> posIndex(faces.size()), negIndex(others.size());
  std::iota(posIndex.begin(), posIndex.end(), 0);
  std::iota(negIndex.begin(), negIndex.end(), 0);
  std::vector<uint8_t> used(features.size(), 0);

  ViewModel model;
  for (int s = 0; s < mvfd::kStages; ++s) {
    const bool codeStage = s < codeStages;
    const int from = codeStage ? 0 : firstWindowFeature;
    const int to = codeStage ? firstWindowFeature : static_cast<int>(features.size());
    std::vector<const Sample*> livePos, liveNeg;
    for (size_t i : posIndex) {
      livePos.push_back(&faces[i]);
    }
    for (size_t i : negIndex) {
      liveNeg.push_back(&others[i]);
    }
    std::vector<Scored> scored;
    for (int f = from; f < to; ++f) {
      if (!used[f]) {
        scored.push_back(ScoreFeature(features[f], f, livePos, liveNeg));
      }
    }
    const int take = std::min<int>(sizes[s], static_cast<int>(scored.size()));
    std::partial_sort(scored.begin(), scored.begin() + take, scored.end(),
                      [](const Scored& a, const Scored& b) { return a.separation > b.separation; });
    ViewStage& stage = model[s];
    std::vector<int> chosen;
    for (int i = 0; i < take; ++i) {
      used[scored[i].feature] = 1;
      chosen.push_back(scored[i].feature);
      stage.classifiers.push_back(MakeClassifier(features[scored[i].feature], scored[i]));
    }
    // Stage sums (code stages add to the running score; window stages are judged alone).
    auto stageSum = [&](const Sample& smp) {
      int sum = 0;
      for (size_t i = 0; i < chosen.size(); ++i) {
        sum += Evaluate(stage.classifiers[i], features[chosen[i]], smp);
      }
      return sum;
    };
    std::vector<int> values;
    for (size_t i : posIndex) {
      const int v = stageSum(faces[i]) + (codeStage ? posScore[i] : 0);
      values.push_back(v);
    }
    std::vector<int> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const size_t drop = static_cast<size_t>(std::floor((1.0 - kKeep) * sorted.size()));
    stage.threshold = sorted.empty() ? 0 : sorted[std::min(drop, sorted.size() - 1)];
    std::vector<size_t> keepPos;
    for (size_t k = 0; k < posIndex.size(); ++k) {
      const size_t i = posIndex[k];
      if (values[k] >= stage.threshold) {
        posScore[i] = codeStage ? values[k] : posScore[i] + values[k];
        keepPos.push_back(i);
      }
    }
    posIndex.swap(keepPos);
    std::vector<size_t> keepNeg;
    for (size_t i : negIndex) {
      const int v = stageSum(others[i]) + (codeStage ? negScore[i] : 0);
      if (v >= stage.threshold) {
        negScore[i] = codeStage ? v : negScore[i] + v;
        keepNeg.push_back(i);
      }
    }
    // Too few non-faces left to learn from: keep judging against all of them.
    if (keepNeg.size() < 50) {
      keepNeg.resize(others.size());
      std::iota(keepNeg.begin(), keepNeg.end(), 0);
    }
    negIndex.swap(keepNeg);
  }
  return model;
}

std::vector<uint8_t> WriteViewModel(const ViewModel& m) {
  std::vector<uint8_t> out;
  auto i32 = [&](int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int k = 0; k < 4; ++k) {
      out.push_back(static_cast<uint8_t>(u >> (8 * k)));
    }
  };
  for (const ViewStage& s : m) {
    i32(static_cast<int32_t>(s.classifiers.size()));
    i32(s.threshold);
    for (const ViewClassifier& c : s.classifiers) {
      for (uint16_t p : c.pos) {
        out.push_back(static_cast<uint8_t>(p & 0xFF));
        out.push_back(static_cast<uint8_t>(p >> 8));
      }
      for (int8_t t : c.table) {
        out.push_back(static_cast<uint8_t>(t));
      }
    }
  }
  return out;
}

}  // namespace facekit
