#include <gtest/gtest.h>

#include <headpose/PEHog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// The gradient kernels as correlations (rows top to bottom); the gradient is the negated sum.
constexpr int kKernelX[5][5] = {
    {2, 1, 0, -1, -2}, {3, 2, 0, -2, -3}, {4, 3, 0, -3, -4}, {3, 2, 0, -2, -3}, {2, 1, 0, -1, -2}};
constexpr int kKernelY[5][5] = {
    {2, 3, 4, 3, 2}, {1, 2, 3, 2, 1}, {0, 0, 0, 0, 0}, {-1, -2, -3, -2, -1}, {-2, -3, -4, -3, -2}};

std::vector<uint8_t> Texture(int w, int h, uint32_t seed) {
  std::vector<uint8_t> img(size_t(w) * h);
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      // Smooth shapes plus noise: every orientation occurs.
      const double v = 128 + 60 * std::sin(x * 0.31 + y * 0.17) + 40 * std::cos(x * 0.07 - y * 0.29) + (s >> 28);
      img[size_t(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return img;
}

// The descriptor at an integer position, straight from the kernels' outputs.
std::vector<float> ReferenceDescriptor(const CPEHogFeatureCls& hog, int w, int h, int x, int y) {
  x = std::clamp(x, 7, w - 9);
  y = std::clamp(y, 7, h - 9);
  std::vector<double> bins(128, 0.0);
  for (int wr = 0; wr < 16; ++wr) {
    for (int wc = 0; wc < 16; ++wc) {
      const size_t i = size_t(y - 7 + wr) * w + (x - 7 + wc);
      const int c = wc / 4, r = wr / 4;
      bins[8 * (4 * c + r) + hog.Orientations()[i]] += double(hog.GaussWeights()[wr * 16 + wc]) * hog.Magnitudes()[i];
    }
  }
  double s = 0;
  for (double v : bins) {
    s += v * v;
  }
  s = std::max(s, 1e-5);
  const double t = 0.2 * std::sqrt(s);
  for (double& v : bins) {
    if (v > t) {
      s += t * t - v * v;
      v = t;
    }
  }
  s = std::max(s, 1e-5);
  std::vector<float> out(128);
  for (int k = 0; k < 128; ++k) {
    out[k] = static_cast<float>(bins[k] / std::sqrt(s));
  }
  return out;
}

void ExpectNear(const float* got, const std::vector<float>& want, float tol) {
  for (int k = 0; k < 128; ++k) {
    ASSERT_NEAR(got[k], want[k], tol) << "value " << k;
  }
}

TEST(PEHog, GradientsFollowTheKernelsWithAZeroBorder) {
  // Ramps of slope 3: each kernel's weighted distance sum is 74, so |g| = 222.
  struct Ramp {
    int dx, dy, magnitude, bin;
  } ramps[] = {{3, 0, 222, 0}, {0, 3, 222, 2}, {-3, 0, 222, 4}, {0, -3, 222, 6}, {3, 3, 314, 1}, {-3, 3, 314, 3},
               {0, 0, 0, 0}};
  for (const Ramp& r : ramps) {
    std::vector<uint8_t> img(32 * 24);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        img[y * 32 + x] = static_cast<uint8_t>(100 + r.dx * (x - 16) + r.dy * (y - 12));
      }
    }
    CPEHogFeatureCls hog;
    ASSERT_EQ(hog.Init(32, 24), 0);
    ASSERT_EQ(hog.ComputeGradients(img.data(), 32, 24), 0);
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 32; ++x) {
        const bool border = x < 2 || y < 2 || x > 29 || y > 21;
        ASSERT_EQ(hog.Magnitudes()[y * 32 + x], border ? 0 : r.magnitude) << r.dx << "," << r.dy << " at " << x << "," << y;
        ASSERT_EQ(hog.Orientations()[y * 32 + x], border ? 0 : r.bin) << r.dx << "," << r.dy;
      }
    }
  }

  // On texture every pixel agrees with the kernel tables and atan2's sector.
  const auto img = Texture(40, 36, 7);
  CPEHogFeatureCls hog;
  ASSERT_EQ(hog.Init(40, 36), 0);
  ASSERT_EQ(hog.ComputeGradients(img.data(), 40, 36), 0);
  for (int y = 2; y < 34; ++y) {
    for (int x = 2; x < 38; ++x) {
      int sx = 0, sy = 0;
      for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
          sx += img[(y + r - 2) * 40 + x + c - 2] * kKernelX[r][c];
          sy += img[(y + r - 2) * 40 + x + c - 2] * kKernelY[r][c];
        }
      }
      const int gx = -sx, gy = -sy;
      ASSERT_EQ(hog.Magnitudes()[y * 40 + x], static_cast<int>(std::floor(std::hypot(gx, gy) + 0.5)));
      double theta = std::atan2(double(gy), double(gx));
      theta += theta < 0 ? 2 * M_PI : 0;
      ASSERT_EQ(hog.Orientations()[y * 40 + x], static_cast<int>(theta * 4 / M_PI)) << gx << "," << gy;
    }
  }
}

TEST(PEHog, GaussWeights) {
  CPEHogFeatureCls hog;
  ASSERT_EQ(hog.Init(80, 80), 0);
  const auto& w = hog.GaussWeights();
  ASSERT_EQ(w.size(), 256u);
  for (int corner : {0, 15, 240, 255}) {
    EXPECT_EQ(w[corner], 1083);
  }
  for (int centre : {7 * 16 + 7, 7 * 16 + 8, 8 * 16 + 7, 8 * 16 + 8}) {
    EXPECT_EQ(w[centre], 2597);
  }
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      ASSERT_EQ(w[i * 16 + j], w[j * 16 + i]);
      ASSERT_EQ(w[i * 16 + j], w[(15 - i) * 16 + j]);
    }
  }
}

TEST(PEHog, DescriptorsClampCacheAndNormalise) {
  const int w = 64, h = 80;
  const auto img = Texture(w, h, 3);
  CPEHogFeatureCls hog;
  ASSERT_EQ(hog.Init(w, h), 0);
  ASSERT_EQ(hog.ComputeGradients(img.data(), w, h), 0);

  // Each point against the reference, and the position it is described at after clamping.
  struct Case {
    float x, y;
    int atX, atY;
  } cases[] = {{30, 40, 30, 40}, {64, 40, 55, 40}, {30.9f, 40.2f, 30, 40}, {3, 2, 7, 7},
               {-5, 90, 7, 71},  {55, 71, 55, 71}, {100, -1, 55, 7}};
  for (const Case& c : cases) {
    const float pt[2] = {c.x, c.y};
    float d[128];
    ASSERT_EQ(hog.DescribePoints(pt, 1, d), 0);
    ExpectNear(d, ReferenceDescriptor(hog, w, h, c.atX, c.atY), 1e-5f);
    double norm = 0;
    for (float v : d) {
      norm += double(v) * v;
      ASSERT_GE(v, 0.0f);
    }
    EXPECT_NEAR(norm, 1.0, 1e-4) << c.x << "," << c.y;
  }

  // Points clamping to one position give identical descriptors; the second comes from the cache.
  const float pair[4] = {64, 40, 70, 40.5f};
  float two[256];
  ASSERT_EQ(hog.DescribePoints(pair, 2, two), 0);
  EXPECT_TRUE(std::equal(two, two + 128, two + 128));

  // A sub-pixel point on integer coordinates is the integer descriptor; a fractional one blends.
  const float whole[2] = {20, 33};
  float a[128], b[128];
  ASSERT_EQ(hog.DescribeSubPixelPoints(whole, 1, a), 0);
  ASSERT_EQ(hog.DescribePoints(whole, 1, b), 0);
  EXPECT_TRUE(std::equal(a, a + 128, b));
  const float frac[2] = {20.25f, 33.5f};
  ASSERT_EQ(hog.DescribeSubPixelPoints(frac, 1, a), 0);
  const auto lu = ReferenceDescriptor(hog, w, h, 20, 33), ru = ReferenceDescriptor(hog, w, h, 21, 33);
  const auto ld = ReferenceDescriptor(hog, w, h, 20, 34), rd = ReferenceDescriptor(hog, w, h, 21, 34);
  for (int k = 0; k < 128; ++k) {
    const float want = lu[k] + 0.25f * (ru[k] - lu[k]) + 0.5f * (ld[k] - lu[k]) + 0.125f * (rd[k] - ru[k] - ld[k] + lu[k]);
    ASSERT_NEAR(a[k], want, 1e-5f) << k;
  }

  // A new picture forgets the cache.
  const auto other = Texture(w, h, 99);
  ASSERT_EQ(hog.ComputeGradients(other.data(), w, h), 0);
  ASSERT_EQ(hog.DescribePoints(whole, 1, a), 0);
  EXPECT_FALSE(std::equal(a, a + 128, b));
  ExpectNear(a, ReferenceDescriptor(hog, w, h, 20, 33), 1e-5f);
}

TEST(PEHog, CellsAreOrderedColumnByColumn) {
  // A vertical edge in the window's right half lights only cell columns 2 and 3 (values 64..127);
  // a horizontal edge in its lower half only cell rows 2 and 3.
  const int w = 40, h = 40, px = 20, py = 20;
  for (bool vertical : {true, false}) {
    std::vector<uint8_t> img(w * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        img[y * w + x] = (vertical ? x >= px + 5 : y >= py + 5) ? 200 : 50;
      }
    }
    CPEHogFeatureCls hog;
    ASSERT_EQ(hog.Init(w, h), 0);
    ASSERT_EQ(hog.ComputeGradients(img.data(), w, h), 0);
    const float pt[2] = {float(px), float(py)};
    float d[128];
    ASSERT_EQ(hog.DescribePoints(pt, 1, d), 0);
    for (int c = 0; c < 4; ++c) {
      for (int r = 0; r < 4; ++r) {
        float sum = 0;
        for (int b = 0; b < 8; ++b) {
          sum += d[8 * (4 * c + r) + b];
        }
        const bool lit = vertical ? c >= 2 : r >= 2;
        EXPECT_EQ(sum > 0, lit) << (vertical ? "vertical" : "horizontal") << " cell " << c << "," << r;
      }
    }
    // Brightness grows to the right (bin 0) or downwards (bin 2).
    EXPECT_GT(d[8 * (4 * 2 + 2) + (vertical ? 0 : 2)], 0.1f);
  }
}

TEST(PEHog, UniformPicturesAndBadCalls) {
  std::vector<uint8_t> flat(80 * 80, 120);
  CPEHogFeatureCls hog;
  float d[128];
  const float pt[2] = {40, 40};
  EXPECT_EQ(hog.DescribePoints(pt, 1, d), -1);  // nothing initialised
  ASSERT_EQ(hog.Init(80, 80), 0);
  EXPECT_EQ(hog.DescribeSubPixelPoints(pt, 1, d), -1);  // no gradients yet
  EXPECT_EQ(hog.ComputeGradients(nullptr, 80, 80), -2);
  EXPECT_EQ(hog.ComputeGradients(flat.data(), 15, 80), -2);  // smaller than the window
  ASSERT_EQ(hog.ComputeGradients(flat.data(), 80, 80), 0);
  std::fill(d, d + 128, 5.0f);
  ASSERT_EQ(hog.DescribeSubPixelPoints(pt, 1, d), 0);
  EXPECT_TRUE(std::all_of(d, d + 128, [](float v) { return v == 0.0f; }));
  EXPECT_EQ(hog.DescribePoints(nullptr, 1, d), -2);
  EXPECT_EQ(hog.DescribeSubPixelPoints(pt, 1, nullptr), -2);

  // A picture larger than the set-up size is described without the cache.
  const auto big = Texture(120, 100, 5);
  ASSERT_EQ(hog.ComputeGradients(big.data(), 120, 100), 0);
  const float far[4] = {100, 85, 100, 85};
  float two[256];
  ASSERT_EQ(hog.DescribePoints(far, 2, two), 0);
  ExpectNear(two, ReferenceDescriptor(hog, 120, 100, 100, 85), 1e-5f);
  ExpectNear(two + 128, ReferenceDescriptor(hog, 120, 100, 100, 85), 1e-5f);
  hog.ReleaseGradients();
  EXPECT_EQ(hog.DescribePoints(pt, 1, d), -1);
  hog.Release();
  hog.Release();
}

TEST(PEHogGeometry, SimilarityFitAndWarp) {
  // 13 points under a known similarity come back exactly.
  float x2[13], y2[13], x1[13], y1[13];
  const float A = 1.7f, B = -0.4f, TX = 12.5f, TY = -3.25f;
  for (int i = 0; i < 13; ++i) {
    x2[i] = 10 + 4.0f * i - (i % 3) * 7;
    y2[i] = 20 + 3.0f * ((i * 5) % 13);
    x1[i] = A * x2[i] - B * y2[i] + TX;
    y1[i] = B * x2[i] + A * y2[i] + TY;
  }
  float a = 0, b = 0, tx = 0, ty = 0;
  ASSERT_EQ(pehog::FitSimilarity(x1, y1, x2, y2, 13, &a, &b, &tx, &ty), 0);
  EXPECT_NEAR(a, A, 1e-4);
  EXPECT_NEAR(b, B, 1e-4);
  EXPECT_NEAR(tx, TX, 2e-3);
  EXPECT_NEAR(ty, TY, 2e-3);

  // Identity warp: a copy, with the last column and row (and everything beyond) 0.
  const auto pic = Texture(20, 10, 11);
  std::vector<uint8_t> out(12 * 24, 77);
  ASSERT_EQ(pehog::WarpSimilarity(1, 0, 0, 0, out.data(), 12, 24, pic.data(), 10, 20), 0);
  for (int i = 0; i < 12; ++i) {
    for (int j = 0; j < 24; ++j) {
      const int want = (i < 9 && j < 19) ? pic[i * 20 + j] : 0;
      ASSERT_EQ(out[i * 24 + j], want) << i << "," << j;
    }
  }
  // Half a pixel to the right and down: the mean of four, rounded half up; left of 0 reads 0.
  const uint8_t quad[4] = {10, 21, 30, 40};  // 2 x 2
  uint8_t one = 0;
  ASSERT_EQ(pehog::WarpSimilarity(1, 0, -0.5f, 0, &one, 1, 1, quad, 2, 2), 0);
  EXPECT_EQ(one, 0);
  const uint8_t big[9] = {10, 21, 0, 30, 40, 0, 0, 0, 0};  // 3 x 3
  ASSERT_EQ(pehog::WarpSimilarity(1, 0, 0.5f, 0.5f, &one, 1, 1, big, 3, 3), 0);
  EXPECT_EQ(one, 25);  // (10 + 21 + 30 + 40) / 4 = 25.25
  ASSERT_EQ(pehog::WarpSimilarity(1, 0, 0.5f, 0.0f, &one, 1, 1, big, 3, 3), 0);
  EXPECT_EQ(one, 16);  // 15.5 rounds up
  EXPECT_EQ(pehog::WarpSimilarity(NAN, 0, 0, 0, &one, 1, 1, big, 3, 3), 0);
  EXPECT_EQ(one, 0);
}

TEST(PEHogGeometry, InversionAndLeastSquares) {
  // A matrix that needs row and column swaps.
  float m[9] = {0, 2, 1, 1, 0, 3, 4, 1, 0};
  float inv[9];
  ASSERT_EQ(pehog::MatInvertCopy(m, inv, 3, 3), 0);
  float prod[9];
  pehog::MatMultiply(m, 3, 3, inv, 3, 3, prod);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(prod[i], i % 4 == 0 ? 1.0f : 0.0f, 1e-5) << i;
  }
  float t[6];
  const float r[6] = {1, 2, 3, 4, 5, 6};
  pehog::MatTranspose(r, 2, 3, t);
  EXPECT_EQ(std::vector<float>(t, t + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));

  // The pivot floor: below 1e-40 is singular, just above it is not.
  float tiny[1] = {1e-41f};
  EXPECT_EQ(pehog::MatInvert(tiny, 1, 1), -1);
  float small[1] = {1e-30f};
  EXPECT_EQ(pehog::MatInvert(small, 1, 1), 0);
  EXPECT_FLOAT_EQ(small[0], 1e30f);
  float zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(pehog::MatInvert(zero, 2, 2), -1);
  EXPECT_EQ(pehog::MatInvertCopy(m, inv, 3, 2), -1);
  EXPECT_EQ(pehog::MatInvertCopy(nullptr, inv, 3, 3), -2);

  // Overdetermined and exact: x comes back.
  float A[5 * 3], bvec[5], x[3];
  for (int i = 0; i < 5; ++i) {
    A[i * 3] = 1, A[i * 3 + 1] = float(i), A[i * 3 + 2] = float(i * i);
    bvec[i] = 2 - 3.0f * i + 0.5f * i * i;
  }
  ASSERT_EQ(pehog::SolveLeastSquares(A, bvec, 5, 3, x), 0);
  EXPECT_NEAR(x[0], 2, 1e-3);
  EXPECT_NEAR(x[1], -3, 1e-3);
  EXPECT_NEAR(x[2], 0.5, 1e-3);
}

TEST(PEHogGeometry, SingularSystemsAreReportedAndWriteNothing) {
  // Two equal columns.
  float A[4 * 2] = {1, 1, 2, 2, 3, 3, 4, 4};
  const float b[4] = {1, 2, 3, 4};
  float x[2] = {7, 8};
  EXPECT_EQ(pehog::SolveLeastSquares(A, b, 4, 2, x), -1);
  EXPECT_EQ(x[0], 7);
  EXPECT_EQ(x[1], 8);

  // Every point of the second set on one spot, or fewer than two points.
  const float x1[3] = {1, 5, 9}, y1[3] = {2, 4, 8};
  const float same[3] = {3.3f, 3.3f, 3.3f};
  float a = 9, bb = 9, tx = 9, ty = 9;
  EXPECT_EQ(pehog::FitSimilarity(x1, y1, same, same, 3, &a, &bb, &tx, &ty), -1);
  EXPECT_EQ(pehog::FitSimilarity(x1, y1, x1, y1, 1, &a, &bb, &tx, &ty), -1);
  EXPECT_EQ(pehog::FitSimilarity(x1, y1, x1, nullptr, 3, &a, &bb, &tx, &ty), -2);
  EXPECT_EQ(a, 9);
  EXPECT_EQ(bb, 9);
  EXPECT_EQ(tx, 9);
  EXPECT_EQ(ty, 9);
}

TEST(PEHog, GradientsOfHardEdgesAtAnyWidth) {
  // Black and white pixels give the largest sums; widths that are not a multiple of eight
  // leave the ends of rows to the one-pixel path.
  for (const int w : {16, 23, 83}) {
    const int h = 19;
    std::vector<uint8_t> img(size_t(w) * h);
    uint32_t s = uint32_t(w);
    for (auto& v : img) {
      s = s * 1664525u + 1013904223u;
      v = (s >> 31) ? 255 : 0;
    }
    CPEHogFeatureCls hog;
    ASSERT_EQ(hog.Init(w, h), 0);
    ASSERT_EQ(hog.ComputeGradients(img.data(), w, h), 0);
    for (int y = 2; y < h - 2; ++y) {
      for (int x = 2; x < w - 2; ++x) {
        int sx = 0, sy = 0;
        for (int r = 0; r < 5; ++r) {
          for (int c = 0; c < 5; ++c) {
            sx += img[size_t((y + r - 2) * w + x + c - 2)] * kKernelX[r][c];
            sy += img[size_t((y + r - 2) * w + x + c - 2)] * kKernelY[r][c];
          }
        }
        const int gx = -sx, gy = -sy;
        ASSERT_EQ(hog.Magnitudes()[size_t(y * w + x)], static_cast<int>(std::floor(std::hypot(gx, gy) + 0.5)))
            << w << ": " << x << "," << y;
        double theta = std::atan2(double(gy), double(gx));
        theta += theta < 0 ? 2 * M_PI : 0;
        ASSERT_EQ(hog.Orientations()[size_t(y * w + x)], static_cast<int>(theta * 4 / M_PI)) << gx << "," << gy;
      }
    }
  }
}

}  // namespace
