// Frontal cascade generator: census-code histograms of rendered faces against backgrounds give
// each window position a log-likelihood cost per code; positions are ranked by how well they
// tell faces apart, and each stage's tables are scaled and shifted so that nearly every
// rendered face stays at or below the stage's threshold.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "DetectorImage.h"
#include "FaceKit.h"

namespace facekit {

const uint8_t kFixedPositions[24][2] = {{1, 1},  {20, 1}, {6, 4},  {8, 4},   {12, 4}, {14, 4},
                                        {20, 4}, {5, 6},  {16, 6}, {5, 7},   {16, 7}, {9, 8},
                                        {12, 8}, {6, 9},  {8, 9},  {14, 9},  {16, 9}, {1, 10},
                                        {10, 10}, {20, 12}, {2, 14}, {8, 18}, {16, 19}, {4, 20}};

namespace {

constexpr int kCodes = 511;
constexpr int kCols = 20;  // positions x = 1..20
constexpr int kRows = 22;  // positions y = 1..22
constexpr int kPositions = kCols * kRows;
constexpr int kStageSizes[4] = {24, 50, 170, 440};
constexpr int kThresholds[4] = {1609, 1942, 2904, 7122};
constexpr int kPositives = 3000;
constexpr int kOffScaleFaces = 3000;
constexpr int kNegativeCanvases = 900;
constexpr int kWindowsPerCanvas = 40;
// Share of rendered faces each stage must keep.
constexpr double kKeep[4] = {0.997, 0.997, 0.995, 0.995};
// Rounds of hard negatives: background windows the tables so far take for faces.
constexpr int kMiningRounds = 4;
constexpr int kMiningCanvases = 400;
constexpr size_t kMaxHard = 20000;
constexpr int kHardWeight = 4;

int PositionIndex(int x, int y) { return (y - 1) * kCols + (x - 1); }

}  // namespace

bool TakeWindow(const std::vector<uint16_t>& codes, int w, int h, int wx, int wy, WindowCodes& out) {
  if (wx < 0 || wy < 0 || wx + 22 > w || wy + 24 > h) {
    return false;
  }
  for (int y = 1; y <= kRows; ++y) {
    for (int x = 1; x <= kCols; ++x) {
      out[PositionIndex(x, y)] = codes[size_t(wy + y) * w + wx + x];
    }
  }
  return true;
}

void CodeImage(const GreyImage& img, int lw, int lh, std::vector<uint16_t>& codes) {
  std::vector<uint8_t> level(size_t(lw) * lh);
  ResizeNearest(img.pixels.data(), img.width, img.height, level.data(), lw, lh);
  codes.assign(size_t(lw) * lh, 0);
  ComputeCensusCodes(level.data(), lw, lh, codes.data());
}

// Windows centred on rendered faces. Faces: the face about 22 wide in the scanned level, give
// or take half a scale step. Otherwise faces well off that width, which a window must reject
// so that the levels next to a face's own do not pull its box off its size.
std::vector<WindowCodes> RenderFaceWindows(Random& rng, int count, bool wrongScale) {
  std::vector<WindowCodes> out;
  std::vector<uint16_t> codes;
  while (static_cast<int>(out.size()) < count) {
    const double width = rng.Uniform(28, 72);
    const int canvas = static_cast<int>(width * 2.0) + 8;
    GreyImage img(canvas, canvas);
    FillBackground(img, rng);
    const double cx = canvas / 2.0 + rng.Uniform(-2, 2), cy = canvas / 2.0 + rng.Uniform(-2, 2);
    const RenderedFace face = RenderFace(img, RandomFrontalParams(rng, cx, cy, width));
    double share = rng.Uniform(0.92, 1.08);
    if (wrongScale) {
      share = rng.Int(0, 1) == 0 ? rng.Uniform(0.6, 0.8) : rng.Uniform(1.25, 1.5);
    }
    const double q = 22.0 * share / width;
    const int lw = std::max(30, static_cast<int>(canvas * q));
    const double k = static_cast<double>(lw) / canvas;
    CodeImage(img, lw, lw, codes);
    const double fx = (face.box.x + face.box.w / 2) * k, fy = (face.box.y + face.box.h / 2) * k;
    const int wx = static_cast<int>(std::lround(fx - 11 + rng.Uniform(-1.0, 1.0)));
    const int wy = static_cast<int>(std::lround(fy - 12 + rng.Uniform(-1.0, 1.0)));
    WindowCodes w;
    if (TakeWindow(codes, lw, lw, wx, wy, w)) {
      out.push_back(w);
    }
  }
  return out;
}

std::vector<WindowCodes> RenderNegatives(Random& rng) {
  std::vector<WindowCodes> out;
  std::vector<uint16_t> codes;
  for (int i = 0; i < kNegativeCanvases; ++i) {
    GreyImage img(160, 160);
    FillBackground(img, rng);
    const int lw = rng.Int(40, 160);
    CodeImage(img, lw, lw, codes);
    for (int j = 0; j < kWindowsPerCanvas; ++j) {
      WindowCodes w;
      if (TakeWindow(codes, lw, lw, rng.Int(0, lw - 22), rng.Int(0, lw - 24), w)) {
        out.push_back(w);
      }
    }
  }
  return out;
}

namespace {

struct Costs {
  std::vector<std::array<double, kCodes>> cost;  // per position: log P(neg) - log P(face)
  std::vector<double> separation;                // per position: KL(face || neg)
};

Costs Histograms(const std::vector<WindowCodes>& pos, const std::vector<WindowCodes>& neg) {
  Costs c;
  c.cost.resize(kPositions);
  c.separation.resize(kPositions);
  std::vector<int> hp(kCodes), hn(kCodes);
  for (int p = 0; p < kPositions; ++p) {
    std::fill(hp.begin(), hp.end(), 0);
    std::fill(hn.begin(), hn.end(), 0);
    for (const auto& w : pos) {
      ++hp[w[p]];
    }
    for (const auto& w : neg) {
      ++hn[w[p]];
    }
    // Pseudo-counts in proportion to each set's size, so a code seen in neither set costs
    // nothing either way.
    const double ap = 0.5, an = 0.5 * neg.size() / pos.size();
    const double np = pos.size() + ap * kCodes, nn = neg.size() + an * kCodes;
    double kl = 0;
    for (int k = 0; k < kCodes; ++k) {
      const double pp = (hp[k] + ap) / np, pn = (hn[k] + an) / nn;
      c.cost[p][k] = std::log(pn) - std::log(pp);
      kl += pp * (std::log(pp) - std::log(pn));
    }
    c.separation[p] = kl;
  }
  return c;
}

uint8_t TableByte(double shift, double scale, double cost) {
  return static_cast<uint8_t>(std::clamp(std::lround(shift + scale * cost), 0L, 254L));
}

// Stage sum of every sample for tables built with (shift, scale).
void StageSums(const std::vector<WindowCodes>& samples, const std::vector<int>& positions, const Costs& c,
               double shift, double scale, std::vector<int>& sums) {
  sums.assign(samples.size(), 0);
  std::vector<std::array<uint8_t, kCodes>> tables(positions.size());
  for (size_t i = 0; i < positions.size(); ++i) {
    for (int k = 0; k < kCodes; ++k) {
      tables[i][k] = TableByte(shift, scale, c.cost[positions[i]][k]);
    }
  }
  for (size_t s = 0; s < samples.size(); ++s) {
    int sum = 0;
    for (size_t i = 0; i < positions.size(); ++i) {
      sum += tables[i][samples[s][positions[i]]];
    }
    sums[s] = sum;
  }
}

}  // namespace

namespace {

FrontalTables BuildTables(const std::vector<WindowCodes>& pos, const std::vector<WindowCodes>& neg) {
  const Costs costs = Histograms(pos, neg);
  std::vector<int> ranked(kPositions);
  std::iota(ranked.begin(), ranked.end(), 0);
  std::stable_sort(ranked.begin(), ranked.end(),
                   [&](int a, int b) { return costs.separation[a] > costs.separation[b]; });

  std::vector<std::vector<int>> stages(4);
  for (const auto& fp : kFixedPositions) {
    stages[0].push_back(PositionIndex(fp[0], fp[1]));
  }
  stages[1].assign(ranked.begin(), ranked.begin() + kStageSizes[1]);
  stages[2].assign(ranked.begin() + kStageSizes[1], ranked.begin() + kStageSizes[1] + kStageSizes[2]);
  stages[3] = ranked;

  FrontalTables t;
  t.lut.resize(684);
  int index = 0;
  std::vector<int> sums;
  for (int s = 0; s < 4; ++s) {
    const auto& positions = stages[s];
    double bestScale = 0, bestShift = 0;
    size_t bestPassed = SIZE_MAX;
    for (double scale : {8.0, 16.0, 32.0}) {
      // Largest shift that keeps the share of faces: the stage sum grows with the shift.
      double lo = -600, hi = 300;
      while (hi - lo > 1) {
        const double mid = std::floor((lo + hi) / 2);
        StageSums(pos, positions, costs, mid, scale, sums);
        const size_t kept = std::count_if(sums.begin(), sums.end(), [&](int v) { return v <= kThresholds[s]; });
        (kept >= kKeep[s] * pos.size() ? lo : hi) = mid;
      }
      StageSums(neg, positions, costs, lo, scale, sums);
      const size_t passed = std::count_if(sums.begin(), sums.end(), [&](int v) { return v <= kThresholds[s]; });
      if (passed < bestPassed) {
        bestPassed = passed;
        bestScale = scale;
        bestShift = lo;
      }
    }
    for (int p : positions) {
      t.x[index] = static_cast<uint8_t>(p % kCols + 1);
      t.y[index] = static_cast<uint8_t>(p / kCols + 1);
      for (int k = 0; k < kCodes; ++k) {
        t.lut[index][k] = TableByte(bestShift, bestScale, costs.cost[p][k]);
      }
      ++index;
    }
  }
  return t;
}

bool Passes(const FrontalTables& t, const WindowCodes& w) {
  int k = 0;
  for (int s = 0; s < 4; ++s) {
    int sum = 0;
    for (int i = 0; i < kStageSizes[s]; ++i, ++k) {
      sum += t.lut[k][w[PositionIndex(t.x[k], t.y[k])]];
    }
    if (sum > kThresholds[s]) {
      return false;
    }
  }
  return true;
}

// Windows of pictures that the tables take for faces: the next round learns them as non-faces.
std::vector<WindowCodes> MineHardNegatives(const FrontalTables& t, Random& rng, const MiningCanvas& canvas) {
  std::vector<WindowCodes> hard;
  std::vector<uint16_t> codes;
  for (int i = 0; i < kMiningCanvases && hard.size() < kMaxHard; ++i) {
    GreyImage img(240, 240);
    canvas(img, rng);
    const int lw = rng.Int(48, 240);
    CodeImage(img, lw, lw, codes);
    WindowCodes w;
    for (int wy = 0; wy + 24 <= lw; ++wy) {
      for (int wx = 0; wx + 22 <= lw; ++wx) {
        if (TakeWindow(codes, lw, lw, wx, wy, w) && Passes(t, w)) {
          hard.push_back(w);
        }
      }
    }
  }
  return hard;
}

}  // namespace

FrontalTables TrainFrontalModel(const std::vector<WindowCodes>& pos, std::vector<WindowCodes> neg, Random& rng,
                                const MiningCanvas& canvas, int rounds) {
  FrontalTables t = BuildTables(pos, neg);
  for (int round = 0; round < rounds; ++round) {
    const std::vector<WindowCodes> hard = MineHardNegatives(t, rng, canvas);
    if (hard.empty()) {
      break;
    }
    for (int copy = 0; copy < kHardWeight; ++copy) {
      neg.insert(neg.end(), hard.begin(), hard.end());
    }
    t = BuildTables(pos, neg);
  }
  return t;
}

FrontalTables GenerateFrontalModel(uint64_t seed) {
  Random rng(seed);
  const std::vector<WindowCodes> pos = RenderFaceWindows(rng, kPositives, false);
  std::vector<WindowCodes> neg = RenderNegatives(rng);
  const std::vector<WindowCodes> offScale = RenderFaceWindows(rng, kOffScaleFaces, true);
  neg.insert(neg.end(), offScale.begin(), offScale.end());
  const MiningCanvas canvas = [](GreyImage& img, Random& r) {
    if (r.Int(0, 3) == 0) {
      FillBackground(img, r);
    } else {
      FillTexture(img, r);
    }
  };
  return TrainFrontalModel(pos, std::move(neg), rng, canvas, kMiningRounds);
}

std::string WriteModelSource(const FrontalTables& t, uint64_t seed) {
  std::string s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(seed));
  s += "// Frontal cascade tables made by the face kit's model generator, seed ";
  s += buf;
  s += ". Generated; do not edit.\n#include \"FrontalModel.h\"\n\nnamespace frontal_model {\n\n";
  auto row = [&](const uint8_t* v, int n) {
    for (int i = 0; i < n; ++i) {
      std::snprintf(buf, sizeof buf, "%s%d,", (i % 24 == 0) ? "\n  " : " ", v[i]);
      s += buf;
    }
  };
  s += "const uint8_t x[kWeakCount] = {";
  row(t.x.data(), 684);
  s += "\n};\n\nconst uint8_t y[kWeakCount] = {";
  row(t.y.data(), 684);
  s += "\n};\n\nconst uint8_t lut[kWeakCount][kCodeCount] = {\n";
  for (const auto& table : t.lut) {
    s += "  {";
    row(table.data(), kCodes);
    s += "\n  },\n";
  }
  s += "};\n\n}  // namespace frontal_model\n";
  return s;
}

}  // namespace facekit
