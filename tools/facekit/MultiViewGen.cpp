// Template cascades of the multi-view detector. Rendered faces of a view, about 16 pixels wide in
// the scanned level and centred in the window, are set against background windows, the same
// faces at wrong sizes or shifted, and faces of the other views. The detector keeps the box of
// its best-scoring hit, so the score has to peak where the window sits on the face. Each stage
// is boosted (real AdaBoost): the code stages against the background, weighted by the running
// score they are judged on; the window stages, judged on their own sums, also against faces a
// pyramid step too large or too small, two pixels off, or of another view. Background windows
// are found by scanning pictures with the stages built so far. Code stages look up the local
// binary pattern of one plane pixel, window stages the 8-bit comparison code of nine window
// samples; tables hold scaled half log-likelihood ratios and each threshold keeps nearly every
// rendered face of a set not learnt from. The last stage's tables are shifted so that the
// detector's minimum score of a merged face sits just under the scores of nearly all faces:
// a cluster of hits that another view's face leaves scores below it.
#include <algorithm>
#include <cmath>
#include <initializer_list>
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
constexpr int kWindowCandidates = 1200;
// Faces learnt from and faces that set the thresholds, one set each for the faces a little off
// the window's centre and the close ones.
constexpr int kPositives = 4000;
constexpr int kValidation = 1600;
constexpr int kBankPictures = 10;
constexpr int kFarScaleFaces = 1200;
constexpr int kNearScaleFaces = 1500;
constexpr int kShiftedFaces = 1500;
constexpr int kOtherViewFaces = 3000;
// Faces of another view at the size a view's cascade most often mistakes them for its own:
// front faces a pyramid step smaller than the side cascades' window (a front face there shows
// background on both sides, as a turned face does), half-profiles larger than the front
// cascade's window.
constexpr int kConfusedViewFaces = 2000;
// How far (level pixels) the window sits off another view's face, front and sides. The front's
// hit on a half-profile lies a pixel or two towards the back of the head, and where it merges
// with the side's hit the front's box is kept: the front learns the other views that far off, so
// that a half-profile keeps its side's own box.
constexpr double kOtherViewReach[2] = {2.0, 1.0};
// Background windows each stage learns from, found by scanning the bank with the stages so far.
constexpr int kBackgroundTarget = 8000;
constexpr int kMaxScannedLevels = 400;
constexpr double kKeep = 0.998;
// The first two stages run at nearly every grid position of every level: they give up a little
// more.
constexpr double kKeepEarly = 0.995;
// Widths of the faces the window takes, as shares of the window. The detector keeps the box of
// the best-scoring level, and the score leans towards faces a little smaller than the window:
// the range sits a little above the half pyramid step each side. The sides' range (second) sits
// higher: their boxes come out a little smaller, which places the half-profiles' boxes better,
// and a side hit on a front face, whose merged box grows to the wider of the two, seldom widens it.
constexpr double kFaceShareLow[2] = {0.93, 0.94};
constexpr double kFaceShareHigh[2] = {1.10, 1.13};
// Faces' centres up to this far from the window's, before rounding to whole level pixels. The
// stages run at grid points (every second pixel) take faces a little further off, so that a grid
// point next to a face passes it on to the stages run in the cells around it, which keep the
// window that sits on the face. The first code stages, which see every grid position of every
// level and so set most of the scan's cost, keep to the close faces: the front's first three,
// the sides' first only (their boxes gain the most from the rest taking the further faces).
constexpr double kLoosePositiveShift = 0.8;
constexpr double kClosePositiveShift = 0.6;
constexpr int kLooseFromStage[2] = {3, 1};
// Table entries are the half log-likelihood ratio times this.
constexpr double kTableScale = 24.0;
// The detector's coarse-stage counts, front and sides: later stages are window stages run in
// the cells around grid points.
constexpr int kCoarseStages[2] = {12, 8};
// No window weighs more than this many times the mean weight of its kind.
constexpr double kWeightCap = 4.0;
// Smoothing of the tables, in windows' mean weight per code.
constexpr double kSmoothing = 2.0;
// Window stages: classifiers beyond the first sizes; they see only the cells around grid points
// that passed, so they cost little, and they set the score that picks a face's box.
constexpr int kExtraWindowClassifiers = 10;
// Window stages' non-faces: background, faces at a wrong size or place, other views (front,
// sides). A half-profile the front takes ends as the front's box squared from its corner, which
// misses the face more often than the side's own box: the front weighs the other views more.
constexpr double kBackgroundShare = 0.34;
constexpr double kWrongShare = 0.33;
constexpr double kViewShare[2] = {1.0, 0.5};
// The detector's minimum score of a merged face, and the share of faces not learnt from whose
// score the last stage leaves below it (front, sides): the best hit of a real face nearly always
// scores above.
constexpr int kMinScore = 128;
constexpr double kBelowMinScore[2] = {0.10, 0.06};

struct Sample {
  std::array<uint8_t, kCodeFeatures> codes;
  std::array<uint16_t, mvfd::kWindowSamples> window;
};

int CodeIndex(int plane, int row, int col) { return plane * kCodeSpan * kCodeSpan + row * kCodeSpan + col; }

// Level planes and codes of an image resized to lw x lh.
struct Level {
  int w = 0, h = 0;
  std::vector<uint8_t> resized;
  std::vector<uint16_t> planes;
  std::vector<uint8_t> codes;
};

void MakeLevel(const GreyImage& img, int lw, int lh, Level& level) {
  level.resized.resize(size_t(lw) * lh);
  ResizeNearest(img.pixels.data(), img.width, img.height, level.resized.data(), lw, lh);
  level.w = lw;
  level.h = lh;
  level.planes.assign(3 * size_t(lw) * lh, 0);
  level.codes.assign(3 * size_t(lw) * lh, 0);
  mvfd::ComputePlanes(level.resized.data(), lw, lh, level.planes.data());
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

// Every candidate feature's value on each training window, one row per window, with the
// window's running score (what the detector adds up) and its current stage's own sum.
class Pool {
 public:
  explicit Pool(const std::vector<Feature>& features) : features_(features) {}
  void Add(const Sample& s, int score = 0) {
    for (const Feature& f : features_) {
      values_.push_back(static_cast<uint8_t>(FeatureValue(f, s)));
    }
    score_.push_back(score);
    stage_.push_back(0);
  }
  size_t Size() const { return score_.size(); }
  const uint8_t* Row(size_t i) const { return values_.data() + i * features_.size(); }
  int& Score(size_t i) { return score_[i]; }
  int& StageSum(size_t i) { return stage_[i]; }
  const std::vector<int>& Scores() const { return score_; }
  const std::vector<int>& StageSums() const { return stage_; }
  // Keeps the windows whose flag is set, in order.
  void Keep(const std::vector<uint8_t>& keep) {
    const size_t f = features_.size();
    size_t out = 0;
    for (size_t i = 0; i < Size(); ++i) {
      if (keep[i]) {
        if (out != i) {
          std::copy_n(values_.begin() + i * f, f, values_.begin() + out * f);
          score_[out] = score_[i];
          stage_[out] = stage_[i];
        }
        ++out;
      }
    }
    values_.resize(out * f);
    score_.resize(out);
    stage_.resize(out);
  }

 private:
  const std::vector<Feature>& features_;
  std::vector<uint8_t> values_;
  std::vector<int> score_, stage_;
};

// Background pictures: faces are drawn on pieces of them, and non-faces are found in them.
std::vector<GreyImage> MakeBank(Random& rng) {
  std::vector<GreyImage> bank;
  for (int i = 0; i < kBankPictures; ++i) {
    GreyImage img(864, 486);
    // Mostly texture, as a camera's scene; some noise and flat grey.
    if (i % 5 == 3) {
      FillUniformNoise(img, rng);
    } else if (i % 5 == 4) {
      FillFlatNoise(img, rng);
    } else {
      FillTexture(img, rng);
    }
    bank.push_back(std::move(img));
  }
  return bank;
}

// A piece of a bank picture.
void CutCanvas(const std::vector<GreyImage>& bank, Random& rng, int size, GreyImage& out) {
  const GreyImage& src = bank[rng.Int(0, static_cast<int>(bank.size()) - 1)];
  size = std::min({size, src.width, src.height});
  out = GreyImage(size, size);
  const int x0 = rng.Int(0, src.width - size), y0 = rng.Int(0, src.height - size);
  for (int y = 0; y < size; ++y) {
    std::copy_n(src.pixels.begin() + size_t(y0 + y) * src.width + x0, size, out.pixels.begin() + size_t(y) * size);
  }
}

// A face of faceView drawn share x 16 pixels wide in the level, the window moved by (dx, dy)
// level pixels from centred on it.
bool AddFaceWindow(const ViewMaterial& m, Random& rng, int faceView, double share, double dx, double dy,
                   Level& level, Pool& pool) {
  const std::vector<GreyImage>& bank = m.bank;
  const double width = std::exp(rng.Uniform(std::log(24.0), std::log(100.0)));
  const double k = kWin * share / width;  // level pixels per picture pixel
  const double reach = (kWin / 2.0 + std::max(std::fabs(dx), std::fabs(dy)) + 3) / k;
  const int canvas = 2 * static_cast<int>(std::ceil(reach)) + 6;
  GreyImage img;
  CutCanvas(bank, rng, canvas, img);
  if (img.width < canvas) {
    return false;
  }
  const double cx = canvas / 2.0 + rng.Uniform(-1, 1), cy = canvas / 2.0 + rng.Uniform(-1, 1);
  if (m.drawFace) {
    m.drawFace(img, rng, faceView, cx, cy, width);
  } else {
    RenderFace(img, ViewParams(rng, faceView, cx, cy, width));
  }
  const int lw = std::max(kWin + 4, static_cast<int>(canvas * k));
  MakeLevel(img, lw, lw, level);
  const double kk = static_cast<double>(lw) / canvas;
  const int x = static_cast<int>(std::lround(cx * kk - kWin / 2.0 + dx));
  const int y = static_cast<int>(std::lround(cy * kk - kWin / 2.0 + dy));
  Sample s;
  if (!TakeSample(level, x, y, s)) {
    return false;
  }
  pool.Add(s);
  return true;
}

// A window's offset from a face, drawn y first: the draws stay in one order whatever order a
// compiler gives a call's arguments, so every compiler writes the same model for a seed.
struct Offset {
  double dx = 0, dy = 0;
};
Offset RandomOffset(Random& rng, double reach) {
  Offset o;
  o.dy = rng.Uniform(-reach, reach);
  o.dx = rng.Uniform(-reach, reach);
  return o;
}

// Faces the window should take: a width within half a pyramid step of the window's, centred.
void AddFaces(const ViewMaterial& bank, Random& rng, int view, int count, double shift, Pool& pool) {
  Level level;
  const int side = view == 0 ? 0 : 1;
  for (int n = 0; n < count;) {
    const Offset o = RandomOffset(rng, shift);
    const double share = rng.Uniform(kFaceShareLow[side], kFaceShareHigh[side]);
    n += AddFaceWindow(bank, rng, view, share, o.dx, o.dy, level, pool);
  }
}

// Faces the view must score low or refuse.
void AddWrongFaces(const ViewMaterial& bank, Random& rng, int view, Pool& pool, Pool& views) {
  Level level;
  const int side = view == 0 ? 0 : 1;
  // The face far off the window's width.
  for (int n = 0; n < kFarScaleFaces;) {
    const double share = rng.Int(0, 1) == 0 ? rng.Uniform(0.5, 0.75) : rng.Uniform(1.35, 1.8);
    const Offset o = RandomOffset(rng, 1);
    n += AddFaceWindow(bank, rng, view, share, o.dx, o.dy, level, pool);
  }
  // One pyramid step too small or too large.
  for (int n = 0; n < kNearScaleFaces;) {
    const double share = rng.Int(0, 1) == 0 ? rng.Uniform(0.76, 0.89) : rng.Uniform(1.16, 1.34);
    const Offset o = RandomOffset(rng, 0.6);
    n += AddFaceWindow(bank, rng, view, share, o.dx, o.dy, level, pool);
  }
  // The right width, the window two to four pixels off the face.
  for (int n = 0; n < kShiftedFaces;) {
    double dx = rng.Uniform(-4, 4), dy = rng.Uniform(-4, 4);
    if (std::max(std::fabs(dx), std::fabs(dy)) < 2.2) {
      (rng.Int(0, 1) == 0 ? dx : dy) = rng.Int(0, 1) == 0 ? rng.Uniform(2.2, 4) : -rng.Uniform(2.2, 4);
    }
    n += AddFaceWindow(bank, rng, view, rng.Uniform(0.91, 1.09), dx, dy, level, pool);
  }
  // Faces of the other views at the sizes this view confuses most.
  for (int n = 0; n < kConfusedViewFaces;) {
    const int other = view == 0 ? 1 + rng.Int(0, 1) : 0;
    const double share = view == 0 ? rng.Uniform(1.0, 1.4) : rng.Uniform(0.78, 0.92);
    const Offset o = RandomOffset(rng, kOtherViewReach[side]);
    n += AddFaceWindow(bank, rng, other, share, o.dx, o.dy, level, views);
  }
  // Faces of the other two views: each view answers for its own.
  for (int n = 0; n < kOtherViewFaces;) {
    const int other = (view + 1 + rng.Int(0, 1)) % 3;
    const Offset o = RandomOffset(rng, kOtherViewReach[side]);
    const double share = std::exp(rng.Uniform(std::log(0.7), std::log(1.25)));
    n += AddFaceWindow(bank, rng, other, share, o.dx, o.dy, level, views);
  }
}

std::vector<Feature> CandidateFeatures(Random& rng, int windowCandidates) {
  // Every code position, and comparison codes of a centre sample against eight samples of the
  // same plane around it.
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
  for (int i = 0; i < windowCandidates; ++i) {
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
  return features;
}

// The stages built so far, as the detector runs them, with each classifier's sample offsets
// for one level.
class StageRunner {
 public:
  StageRunner(const ViewModel& m, int stages, int codeStages) : m_(m), stages_(stages), codeStages_(codeStages) {}

  void SetLevel(const Level& l) {
    level_ = &l;
    const size_t n = size_t(l.w) * l.h;
    offsets_.clear();
    for (int s = 0; s < stages_; ++s) {
      for (const ViewClassifier& c : m_[s].classifiers) {
        std::array<size_t, 9> o{};
        for (int k = 0; k < 9; ++k) {
          o[k] = size_t(c.pos[k] >> 8) * n + size_t((c.pos[k] >> 4) & 15) * l.w + (c.pos[k] & 15);
        }
        offsets_.push_back(o);
      }
    }
  }

  // The running score at the window (x, y), or false when a stage refuses it.
  bool Run(int x, int y, int& score) const {
    const size_t base = size_t(y) * level_->w + x;
    const uint8_t* codes = level_->codes.data() + base;
    const uint16_t* planes = level_->planes.data() + base;
    score = 0;
    size_t i = 0;
    for (int s = 0; s < stages_; ++s) {
      int sum = 0;
      for (const ViewClassifier& c : m_[s].classifiers) {
        const std::array<size_t, 9>& o = offsets_[i++];
        if (s < codeStages_) {
          sum += c.table[codes[o[0]]];
        } else {
          const uint16_t centre = planes[o[0]];
          int v = 0;
          for (int k = 0; k < 8; ++k) {
            v |= (centre < planes[o[k + 1]]) << k;
          }
          sum += c.table[v];
        }
      }
      score += sum;
      if ((s < codeStages_ ? score : sum) < m_[s].threshold) {
        return false;
      }
    }
    return true;
  }

 private:
  const ViewModel& m_;
  int stages_;
  int codeStages_;
  const Level* level_ = nullptr;
  std::vector<std::array<size_t, 9>> offsets_;
};

// Adds background windows that the first stages take for faces, scanning bank pictures at
// random pyramid sizes, until the pool holds want of them or the scan budget is spent.
void MineBackground(const ViewModel& m, int stages, int codeStages, const std::vector<GreyImage>& bank, Random& rng,
                    size_t want, int maxLevels, Pool& pool) {
  Level level;
  Sample s;
  StageRunner runner(m, stages, codeStages);
  for (int scanned = 0; scanned < maxLevels && pool.Size() < want; ++scanned) {
    const GreyImage& src = bank[rng.Int(0, static_cast<int>(bank.size()) - 1)];
    const int lw = static_cast<int>(std::exp(rng.Uniform(std::log(40.0), std::log(double(src.width)))));
    const int lh = mvfd::LevelHeight(src.width, src.height, lw);
    if (lh < kWin + 4) {
      continue;
    }
    MakeLevel(src, lw, lh, level);
    runner.SetLevel(level);
    // A share of each level, from a random corner of its grid, so that no picture dominates.
    const size_t cap = pool.Size() + std::max<size_t>(50, want / 20);
    const int step = 2, ox = rng.Int(0, 1), oy = rng.Int(0, 1);
    for (int y = 1 + oy; y + kWin < lh && pool.Size() < std::min(want, cap); y += step) {
      for (int x = 1 + ox; x + kWin < lw && pool.Size() < std::min(want, cap); x += step) {
        int score = 0;
        if (runner.Run(x, y, score) && TakeSample(level, x, y, s)) {
          pool.Add(s, score);
        }
      }
    }
  }
}

// Boosting weights of a pool's windows: exp(-y F), with F the running score, or the current
// stage's own sum when own is set, in half log-likelihood units; the pool sums to one half.
void Reweight(const Pool& pool, double sign, std::vector<double>& w, bool own) {
  const std::vector<int>& score = own ? pool.StageSums() : pool.Scores();
  w.assign(score.size(), 0);
  if (score.empty()) {
    return;
  }
  double top = -1e300;
  for (size_t k = 0; k < score.size(); ++k) {
    w[k] = -sign * score[k] / kTableScale;
    top = std::max(top, w[k]);
  }
  double sum = 0;
  for (double& v : w) {
    v = std::exp(v - top);
    sum += v;
  }
  // A table entry must not follow a handful of heavy windows.
  const double cap = kWeightCap * sum / static_cast<double>(w.size());
  sum = 0;
  for (double& v : w) {
    v = std::min(v, cap);
    sum += v;
  }
  for (double& v : w) {
    v *= 0.5 / sum;
  }
}

// Weighted histograms of features [from, to) over a pool.
void Histograms(const Pool& pool, const std::vector<double>& w, int from, int to, std::vector<double>& hist) {
  const int n = to - from;
  hist.assign(size_t(n) * 256, 0.0);
  for (size_t k = 0; k < pool.Size(); ++k) {
    const uint8_t* row = pool.Row(k) + from;
    const double wk = w[k];
    double* h = hist.data();
    for (int f = 0; f < n; ++f, h += 256) {
      h[row[f]] += wk;
    }
  }
}

void AddToScores(Pool& pool, const ViewClassifier& c, int column) {
  for (size_t i = 0; i < pool.Size(); ++i) {
    const int v = c.table[pool.Row(i)[column]];
    pool.Score(i) += v;
    pool.StageSum(i) += v;
  }
}

// Adds delta to every entry of a classifier's table (within the table's range) and the change
// to the windows' scores.
void ShiftTable(ViewClassifier& c, int column, int delta, std::initializer_list<Pool*> pools) {
  const ViewClassifier old = c;
  for (int8_t& t : c.table) {
    t = static_cast<int8_t>(std::clamp(t + delta, -127, 127));
  }
  for (Pool* p : pools) {
    for (size_t i = 0; i < p->Size(); ++i) {
      const uint8_t v = p->Row(i)[column];
      const int change = c.table[v] - old.table[v];
      p->Score(i) += change;
      p->StageSum(i) += change;
    }
  }
}

// Code stages judge the running score, window stages their own sum.
int Judged(Pool& pool, size_t i, bool codeStage) { return codeStage ? pool.Score(i) : pool.StageSum(i); }

void KeepPassing(Pool& pool, bool codeStage, int threshold) {
  std::vector<uint8_t> keep(pool.Size(), 0);
  for (size_t i = 0; i < pool.Size(); ++i) {
    keep[i] = Judged(pool, i, codeStage) >= threshold;
  }
  pool.Keep(keep);
}

}  // namespace

ViewModel GenerateViewModel(int view, uint64_t seed, const ViewMaterial& material) {
  Random rng(seed * 3 + static_cast<uint64_t>(view) + 1);
  const std::vector<Feature> features =
      CandidateFeatures(rng, material.windowCandidates > 0 ? material.windowCandidates : kWindowCandidates);
  const int featureCount = static_cast<int>(features.size());
  ViewMaterial own;
  if (material.bank.empty()) {
    own.bank = MakeBank(rng);
  }
  own.drawFace = material.drawFace;
  const ViewMaterial& source = material.bank.empty() ? own : material;
  const std::vector<GreyImage>& bank = source.bank;
  // Faces to learn from and faces that set the thresholds, a little off the window's centre for
  // the stages run at grid points and close to it for the rest, and the wrong windows.
  Pool looseFaces(features), looseCheck(features), closeFaces(features), closeCheck(features);
  Pool others(features), views(features), background(features);
  auto setting = [](auto value, auto fallback) { return value > 0 ? value : fallback; };
  const int positives = setting(material.positives, kPositives);
  const int validation = setting(material.validation, kValidation);
  AddFaces(source, rng, view, positives, kLoosePositiveShift, looseFaces);
  AddFaces(source, rng, view, validation, kLoosePositiveShift, looseCheck);
  AddWrongFaces(source, rng, view, others, views);
  AddFaces(source, rng, view, positives, kClosePositiveShift, closeFaces);
  AddFaces(source, rng, view, validation, kClosePositiveShift, closeCheck);
  // Windows on a part of a face much larger than the window, learnt as background from the
  // first stage on.
  Level partLevel;
  for (int n = 0; n < material.facePartWindows;) {
    const double share = rng.Uniform(1.9, 5.0);
    const Offset o = RandomOffset(rng, 8.0 * share);
    n += AddFaceWindow(source, rng, view, share, o.dx, o.dy, partLevel, background);
  }
  const std::initializer_list<Pool*> pools = {&looseFaces, &looseCheck, &closeFaces, &closeCheck,
                                              &others,    &views,     &background};

  const int codeStages = view == 0 ? 9 : 7;
  static constexpr int kFrontSizes[18] = {4, 4, 5, 5, 6, 6, 6, 7, 8, 3, 4, 4, 5, 5, 6, 6, 8, 8};
  static constexpr int kSideSizes[18] = {4, 4, 5, 6, 6, 7, 8, 3, 3, 4, 4, 5, 5, 6, 6, 8, 8, 8};
  const int* sizes = material.stageSizes.size() == size_t(mvfd::kStages) ? material.stageSizes.data()
                    : view == 0                                        ? kFrontSizes
                                                                       : kSideSizes;
  const size_t backgroundWindows = setting(material.backgroundWindows, kBackgroundTarget);
  const int scannedLevels = setting(material.scannedLevels, kMaxScannedLevels);
  const double keep = setting(material.keep, kKeep), keepEarly = setting(material.keepEarly, kKeepEarly);

  std::vector<double> wp, wb, hp, hn, hb;
  ViewModel model;
  for (int s = 0; s < mvfd::kStages; ++s) {
    MineBackground(model, s, codeStages, bank, rng, backgroundWindows, scannedLevels, background);
    const bool codeStage = s < codeStages;
    const int side = view == 0 ? 0 : 1;
    const bool atGridPoints = s < kCoarseStages[side];
    const bool loose = atGridPoints && s >= kLooseFromStage[side];
    Pool& faces = loose ? looseFaces : closeFaces;
    Pool& check = loose ? looseCheck : closeCheck;
    const int from = codeStage ? 0 : kCodeFeatures;
    const int to = codeStage ? kCodeFeatures : featureCount;
    ViewStage& stage = model[s];
    for (Pool* p : pools) {
      for (size_t i = 0; i < p->Size(); ++i) {
        p->StageSum(i) = 0;
      }
    }
    // Code stages, which see every grid position and judge the running score, learn the faces
    // against the background, weighted by that score. Window stages judge their own sum: their
    // weights start even, and they also learn the wrong faces and the other views.
    struct Group {
      Pool* pool;
      double share;
    };
    std::vector<Group> groups = {
        {&background, codeStage ? 1.0 : material.backgroundShare > 0 ? material.backgroundShare : kBackgroundShare}};
    if (!codeStage) {
      groups.push_back({&others, kWrongShare});
      groups.push_back({&views, kViewShare[side]});
    }
    std::vector<uint8_t> taken(size_t(to - from), 0);
    std::vector<int> columns;
    const int stageSize = sizes[s] + (atGridPoints ? 0 : kExtraWindowClassifiers);
    for (int round = 0; round < stageSize; ++round) {
      Reweight(faces, 1.0, wp, !codeStage);
      Histograms(faces, wp, from, to, hp);
      double shares = 0;
      size_t negatives = 0;
      for (const Group& g : groups) {
        shares += g.pool->Size() > 0 ? g.share : 0;
        negatives += g.pool->Size();
      }
      hn.assign(hp.size(), 0.0);
      for (const Group& g : groups) {
        if (g.pool->Size() == 0) {
          continue;
        }
        Reweight(*g.pool, -1.0, wb, !codeStage);
        Histograms(*g.pool, wb, from, to, hb);
        const double k = g.share / shares;
        for (size_t i = 0; i < hn.size(); ++i) {
          hn[i] += k * hb[i];
        }
      }
      // The feature whose partition of the windows leaves the smallest normaliser
      // Z = sum over codes of sqrt(Wp * Wn), with about one window's weight of smoothing.
      const double smoothing = material.smoothing > 0 ? material.smoothing : kSmoothing;
      const double ep = smoothing * 0.5 / std::max<size_t>(1, faces.Size());
      const double en = smoothing * 0.5 / std::max<size_t>(1, negatives);
      int best = -1;
      double bestZ = 1e300;
      for (int f = 0; f < to - from; ++f) {
        if (taken[f]) {
          continue;
        }
        const double* a = hp.data() + size_t(f) * 256;
        const double* b = hn.data() + size_t(f) * 256;
        double z = 0;
        for (int k = 0; k < 256; ++k) {
          z += std::sqrt((a[k] + ep) * (b[k] + en));
        }
        if (z < bestZ) {
          bestZ = z;
          best = f;
        }
      }
      if (best < 0) {
        break;
      }
      taken[best] = 1;
      const Feature& feature = features[from + best];
      ViewClassifier c;
      c.pos = feature.pos;
      if (feature.code) {
        for (int k = 1; k < 9; ++k) {
          c.pos[k] = 0;
        }
      }
      const double* a = hp.data() + size_t(best) * 256;
      const double* b = hn.data() + size_t(best) * 256;
      for (int k = 0; k < 256; ++k) {
        const double h = 0.5 * (std::log(a[k] + ep) - std::log(b[k] + en));
        c.table[k] = static_cast<int8_t>(std::clamp<long>(std::lround(kTableScale * h), -127, 127));
      }
      stage.classifiers.push_back(c);
      columns.push_back(from + best);
      for (Pool* p : pools) {
        AddToScores(*p, c, from + best);
      }
    }
    if (s == mvfd::kStages - 1 && !stage.classifiers.empty()) {
      // The whole score of the faces not learnt from puts the minimum score under all but a few.
      std::vector<int> totals(check.Scores());
      std::sort(totals.begin(), totals.end());
      const double below = material.belowMinScore > 0 ? material.belowMinScore : kBelowMinScore[side];
      const int shift = kMinScore - totals[static_cast<size_t>(below * (totals.size() - 1))];
      const int n = static_cast<int>(stage.classifiers.size());
      const int each = shift / n, rest = std::abs(shift - each * n);
      for (int k = 0; k < n; ++k) {
        const int delta = each + (k < rest ? (shift > 0 ? 1 : -1) : 0);
        ShiftTable(stage.classifiers[k], columns[k], delta, pools);
      }
    }
    // The threshold keeps nearly every face not learnt from.
    std::vector<int> sorted;
    for (size_t i = 0; i < check.Size(); ++i) {
      sorted.push_back(Judged(check, i, codeStage));
    }
    std::sort(sorted.begin(), sorted.end());
    const size_t drop = static_cast<size_t>(std::floor((1.0 - (s < 2 ? keepEarly : keep)) * sorted.size()));
    stage.threshold = sorted.empty() ? 0 : sorted[std::min(drop, sorted.size() - 1)];
    for (Pool* p : pools) {
      KeepPassing(*p, codeStage, stage.threshold);
    }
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
