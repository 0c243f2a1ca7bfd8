#include <genderage/GAELightPrep.h>
#include <genderage/GAEReferenceFace.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace {

TEST(LightPrep, LogTableKernelAndMirror) {
  EXPECT_NEAR(CGAELightPrep::LogTable(0), -4.60517f, 1e-5);  // ln(0.01), never -inf
  EXPECT_NEAR(CGAELightPrep::LogTable(255), 0.00995033f, 1e-7);
  EXPECT_NEAR(CGAELightPrep::LogTable(128), std::log(128 / 255.0 + 0.01), 1e-6);

  CGAELightPrep lp;
  ASSERT_EQ(lp.Init(64, 80), 0);
  ASSERT_EQ(lp.KernelWidth(), 7);
  const auto& k = lp.Kernel();
  ASSERT_EQ(k.size(), 49u);
  EXPECT_NEAR(k[24], 0.951123f, 2e-6);
  EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0), 0.4, 1e-6);
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      EXPECT_FLOAT_EQ(k[size_t(i * 7 + j)], k[size_t(j * 7 + i)]);
      EXPECT_FLOAT_EQ(k[size_t(i * 7 + j)], k[size_t((6 - i) * 7 + (6 - j))]);
      if (i * 7 + j != 24) {
        EXPECT_LT(k[size_t(i * 7 + j)], 0);
      }
    }
  }
  // index -> read index on a row of 64
  const int mirror[][2] = {{-1, 0}, {-2, 1}, {-3, 2}, {0, 0}, {5, 5}, {63, 63}, {64, 63}, {65, 62}, {66, 61}};
  for (const auto& m : mirror) EXPECT_EQ(CGAELightPrep::MirrorIndex(m[0], 64), m[1]) << m[0];
  // A row shorter than the kernel folds again instead of reading outside.
  for (int i = -9; i < 12; ++i) {
    const int r = CGAELightPrep::MirrorIndex(i, 2);
    EXPECT_TRUE(r == 0 || r == 1) << i;
  }
}

TEST(LightPrep, EqualisationAndMatchingTables) {
  // Running counts 2, 3, 4 of 4 pixels times 255 / 4; level 0 forced to stay 0.
  uint8_t px[] = {0, 0, 10, 20};
  CGAELightPrep::Equalize(px, 4, 255.0f / 4);
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 191);  // round(3 * 63.75)
  EXPECT_EQ(px[3], 255);
  uint8_t skewed[] = {5, 5, 5, 9};
  CGAELightPrep::Equalize(skewed, 4, 255.0f / 4);
  EXPECT_EQ(skewed[0], 191);
  EXPECT_EQ(skewed[3], 255);

  // Half the reference at 100 and half at 200: targets 0 below 100, 128 up to 199, then 255.
  std::vector<float> ref(5120, 100.2f);
  std::fill(ref.begin() + 2560, ref.end(), 199.6f);
  const auto t = CGAELightPrep::BuildMatchingTable(ref.data(), ref.size());
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[1], 100);
  EXPECT_EQ(t[128], 100);
  EXPECT_EQ(t[129], 200);
  EXPECT_EQ(t[255], 200);
  // Some reference pixels at 0 raise target[0]: levels up to it map to 0.
  std::fill(ref.begin(), ref.begin() + 1024, 0.0f);
  const auto t0 = CGAELightPrep::BuildMatchingTable(ref.data(), ref.size());
  EXPECT_EQ(t0[51], 0);  // target[0] = round(1024 * 255 / 5120) = 51
  EXPECT_EQ(t0[52], 100);

  // The built-in reference: the table is monotone and lands inside its 63..169 range.
  CGAELightPrep lp;
  ASSERT_EQ(lp.Init(64, 80), 0);
  const auto& match = lp.MatchingTable();
  EXPECT_EQ(match[0], 0);
  EXPECT_GE(match[1], 63);
  EXPECT_LE(match[255], 169);
  for (int i = 2; i < 256; ++i) EXPECT_GE(match[size_t(i)], match[size_t(i - 1)]) << i;
  // A picture that already has the reference's histogram comes back nearly as it was
  // from equalisation followed by matching.
  std::vector<uint8_t> face(5120);
  double mean = 0;
  for (size_t i = 0; i < face.size(); ++i) {
    face[i] = static_cast<uint8_t>(std::lround(kGAEReferenceFace[i]));
    mean += kGAEReferenceFace[i];
  }
  EXPECT_NEAR(mean / 5120, 133, 12);
  std::vector<uint8_t> round = face;
  CGAELightPrep::Equalize(round.data(), round.size(), 255.0f / 5120);
  double diff = 0;
  for (size_t i = 0; i < face.size(); ++i) diff += std::abs(int(match[round[i]]) - int(face[i]));
  EXPECT_LT(diff / 5120, 1.5);
}

TEST(LightPrep, NormalizesInPlace) {
  CGAELightPrep lp;
  ASSERT_EQ(lp.Init(64, 80), 0);
  // A flat face has nothing to stretch: it becomes 0 and stays 0 through both tables.
  for (int level : {0, 90, 255}) {
    std::vector<uint8_t> flat(5120, static_cast<uint8_t>(level));
    ASSERT_EQ(lp.Normalize(flat.data(), 64, 80), 0);
    EXPECT_EQ(flat, std::vector<uint8_t>(5120, 0)) << level;
  }
  // A slow shading across a pattern is mostly taken out: the same pattern under two
  // lights ends much closer than it started.
  std::vector<uint8_t> a(5120), b(5120);
  for (int y = 0; y < 80; ++y) {
    for (int x = 0; x < 64; ++x) {
      const double pattern = ((x / 8 + y / 8) % 2) ? 1.0 : 0.6;
      a[size_t(y * 64 + x)] = static_cast<uint8_t>(150 * pattern);
      b[size_t(y * 64 + x)] = static_cast<uint8_t>((60 + 2.4 * x) * pattern);
    }
  }
  double before = 0, after = 0;
  for (size_t i = 0; i < a.size(); ++i) before += std::abs(int(a[i]) - int(b[i]));
  ASSERT_EQ(lp.Normalize(a.data(), 64, 80), 0);
  ASSERT_EQ(lp.Normalize(b.data(), 64, 80), 0);
  for (size_t i = 0; i < a.size(); ++i) after += std::abs(int(a[i]) - int(b[i]));
  EXPECT_LT(after, before / 2);
  // Output levels come from the reference's range (or 0).
  for (uint8_t v : a) EXPECT_TRUE(v == 0 || (v >= 63 && v <= 169)) << int(v);

  std::vector<uint8_t> keep(5120, 77);
  EXPECT_EQ(lp.Normalize(nullptr, 64, 80), -2);
  EXPECT_EQ(lp.Normalize(keep.data(), 80, 64), -1);
  EXPECT_EQ(keep, std::vector<uint8_t>(5120, 77));
  EXPECT_EQ(lp.Init(0, 80), -1);
  lp.Release();
  EXPECT_EQ(lp.Normalize(keep.data(), 64, 80), -1);
}


// The chain step by step in its plainest form: log table, mirrored 2-D correlation, exp,
// stretch, equalisation, matching table.
std::vector<uint8_t> PlainChain(const CGAELightPrep& lp, std::vector<uint8_t> p, int w, int h) {
  const int size = lp.KernelWidth(), half = size / 2;
  const auto& k = lp.Kernel();
  std::vector<float> f(p.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int i = 0; i < size; ++i) {
        for (int j = 0; j < size; ++j) {
          const int yy = CGAELightPrep::MirrorIndex(y + i - half, h), xx = CGAELightPrep::MirrorIndex(x + j - half, w);
          acc += CGAELightPrep::LogTable(p[size_t(yy * w + xx)]) * k[size_t(i * size + j)];
        }
      }
      f[size_t(y * w + x)] = std::exp(acc);
    }
  }
  const float lo = *std::min_element(f.begin(), f.end()), hi = *std::max_element(f.begin(), f.end());
  for (size_t i = 0; i < p.size(); ++i) {
    const float r = std::round((f[i] - lo) / (hi - lo) * 255.0f);
    p[i] = hi > lo ? static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f)) : 0;
  }
  CGAELightPrep::Equalize(p.data(), p.size(), 255.0f / kGAEReferenceFaceSize);
  for (auto& v : p) v = lp.MatchingTable()[v];
  return p;
}

TEST(LightPrep, EverySizeFollowsThePlainChain) {
  // The face size, and sizes that leave ends of rows to the narrower paths of the filter and
  // of the exponential.
  const int sizes[][2] = {{64, 80}, {37, 50}, {13, 9}, {71, 3}};
  for (const auto& s : sizes) {
    const int w = s[0], h = s[1];
    std::vector<uint8_t> pic(size_t(w) * size_t(h));
    uint32_t seed = 5;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        pic[size_t(y * w + x)] = static_cast<uint8_t>(std::clamp(90 + x * 2 - y + int(seed >> 27) * 3, 0, 255));
      }
    }
    CGAELightPrep lp;
    ASSERT_EQ(lp.Init(w, h), 0);
    const auto want = PlainChain(lp, pic, w, h);
    ASSERT_EQ(lp.Normalize(pic.data(), w, h), 0);
    EXPECT_EQ(pic, want) << w << " x " << h;
  }
}

}  // namespace
