#include <genderage/GAEDenseSift.h>
#include <genderage/GAEGabor.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

double Norm(const float* v, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += double(v[i]) * v[i];
  return std::sqrt(s);
}

TEST(DenseSift, PointsOfTheFace) {
  CGAEDenseSift sift;
  ASSERT_EQ(sift.Init(64, 80, 32, 16), 0);
  ASSERT_EQ(sift.PointCount(), 19);
  const std::vector<std::array<int, 2>> want = {
      {15, 15}, {31, 15}, {47, 15}, {15, 31}, {31, 31}, {47, 31}, {15, 47}, {31, 47}, {47, 47}, {15, 63},
      {31, 63}, {47, 63}, {23, 21}, {41, 21}, {32, 37}, {24, 42}, {40, 42}, {19, 55}, {45, 55}};
  EXPECT_EQ(sift.Points(), want);
  EXPECT_EQ(sift.PointCount() * GAE_SIFT_POINTDIM, 2432);
  EXPECT_EQ(sift.Init(64, 80, 30, 16), -1);  // not four sub-blocks
  EXPECT_EQ(sift.Init(16, 80, 32, 16), -1);  // patch wider than the picture
}

TEST(DenseSift, FlatEdgeAndTexture) {
  CGAEDenseSift sift;
  ASSERT_EQ(sift.Init(64, 80, 32, 16), 0);
  std::vector<float> out(2432, -1.0f);
  // A flat (black) picture: zero planes; every point's norm is 0 and its values stay 0.
  std::vector<uint8_t> pic(5120, 0);
  ASSERT_EQ(sift.Extract(pic.data(), 64, 80, out.data()), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  // Flat grey: the zero padding makes edges at the border only; a point sampling inside
  // sees nothing.
  std::fill(pic.begin(), pic.end(), 128);
  ASSERT_EQ(sift.Extract(pic.data(), 64, 80, out.data()), 0);
  EXPECT_EQ(Norm(out.data() + 4 * GAE_SIFT_POINTDIM, 128), 0.0);
  EXPECT_GT(Norm(out.data(), 128), 0.0);

  // A step from dark to bright at column 32: at grid point (31, 31) only the sub-blocks
  // sampling column 32 (s = 8..11) see it, in orientation 4 (the derivative is negative) and
  // faintly in its neighbours 3 and 5 (cos 45 degrees to the ninth power).
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 64; ++x) pic[size_t(y * 64 + x)] = x >= 32 ? 255 : 0;
  ASSERT_EQ(sift.Extract(pic.data(), 64, 80, out.data()), 0);
  const float* p = out.data() + 4 * GAE_SIFT_POINTDIM;
  for (int s = 0; s < 16; ++s) {
    for (int o = 0; o < 8; ++o) {
      const float v = p[8 * s + o];
      const bool lit = s >= 8 && s <= 11 && o >= 3 && o <= 5;
      if (lit) {
        EXPECT_GT(v, 0.0f) << s << "," << o;
      } else {
        EXPECT_EQ(v, 0.0f) << s << "," << o;
      }
    }
    if (s >= 8 && s <= 11) {
      EXPECT_NEAR(p[8 * s + 3], p[8 * s + 5], 1e-6);
      EXPECT_GT(p[8 * s + 4], 5 * p[8 * s + 3]);
    }
  }
  EXPECT_NEAR(Norm(p, 128), 1.0, 1e-5);

  // A textured picture: every point normalised to 1.
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 64; ++x) pic[size_t(y * 64 + x)] = static_cast<uint8_t>((x * 37 + y * y * 11) % 251);
  ASSERT_EQ(sift.Extract(pic.data(), 64, 80, out.data()), 0);
  for (int k = 0; k < 19; ++k) EXPECT_NEAR(Norm(out.data() + 128 * k, 128), 1.0, 1e-5) << k;

  EXPECT_EQ(sift.Extract(nullptr, 64, 80, out.data()), -2);
  EXPECT_EQ(sift.Extract(pic.data(), 64, 80, nullptr), -2);
  EXPECT_EQ(sift.Extract(pic.data(), 80, 64, out.data()), -1);
}

TEST(Gabor, KernelsHaveTheirShape) {
  const auto& ks = GAEGaborKernels();
  ASSERT_EQ(ks.size(), 18u);
  const int sizes[] = {19, 25, 37};
  const int peaks[] = {7229, 3614, 1807};
  for (int f = 0; f < 18; ++f) {
    SCOPED_TRACE(f);
    const auto& k = ks[size_t(f)];
    const int K = sizes[f / 6];
    ASSERT_EQ(k.size, K);
    ASSERT_EQ(k.re.size(), size_t(K * K));
    long sumRe = 0, sumIm = 0;
    double largest = 0;
    size_t at = 0;
    for (size_t i = 0; i < k.re.size(); ++i) {
      sumRe += k.re[i], sumIm += k.im[i];
      const double m = std::hypot(k.re[i], k.im[i]);
      if (m > largest) largest = m, at = i;
    }
    EXPECT_EQ(sumRe, 0);  // no response to flat light
    EXPECT_EQ(sumIm, 0);
    EXPECT_EQ(at, size_t((K / 2 - 1) * K + (K / 2 - 1)));  // one up and left of the centre
    EXPECT_NEAR(largest, peaks[f / 6], 1.0);
  }
}

TEST(Gabor, ResponsesFollowTheWaveDirection) {
  CGAEGaborExtractionInt gabor;
  std::vector<float> out(3348);
  // Stripes whose wave runs at `deg` degrees counter-clockwise on the picture, wavelength 6:
  // of the six smallest filters the one of that direction answers most at an inner point.
  const int degrees[] = {0, 150, 120, 90, 60, 30};
  const size_t inner = 6 * 11 + 5;  // grid point (33, 39)
  for (int o = 0; o < 6; ++o) {
    const double t = degrees[o] * M_PI / 180;
    std::vector<uint8_t> pic(5120);
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 64; ++x)
        pic[size_t(y * 64 + x)] =
            static_cast<uint8_t>(128 + 100 * std::cos(2 * M_PI * (x * std::cos(t) - y * std::sin(t)) / 6));
    ASSERT_EQ(gabor.Extract(pic.data(), 80, 64, out.data()), 0);
    int best = 0;
    for (int f = 0; f < 6; ++f)
      if (out[size_t(f) * 143 + inner] > out[size_t(best) * 143 + inner]) best = f;
    EXPECT_EQ(best, o);
  }
  // Flat light: nothing at inner points; a border point (3, 3) sees only part of its kernel.
  std::vector<uint8_t> flat(5120, 100);
  ASSERT_EQ(gabor.Extract(flat.data(), 80, 64, out.data()), 0);
  EXPECT_EQ(out[inner], 0.0f);
  EXPECT_GT(out[0], 0.0f);
  std::vector<uint8_t> black(5120, 0);
  ASSERT_EQ(gabor.Extract(black.data(), 80, 64, out.data()), 0);
  for (float v : out) ASSERT_EQ(v, 0.0f);

  // Point lists: 143 grid points, then 43 facial points; 3348 values.
  EXPECT_EQ(CGAEGaborExtractionInt::kOutputSize, 3348);
  const auto& g = CGAEGaborExtractionInt::GridPoints();
  EXPECT_EQ(g[0], (std::array<uint8_t, 2>{3, 3}));
  EXPECT_EQ(g[11], (std::array<uint8_t, 2>{3, 9}));
  EXPECT_EQ(g[142], (std::array<uint8_t, 2>{63, 75}));
  const auto& fp = CGAEGaborExtractionInt::FacialPoints();
  EXPECT_EQ(fp[7], (std::array<uint8_t, 2>{9, 21}));
  EXPECT_EQ(fp[21], (std::array<uint8_t, 2>{28, 11}));
  EXPECT_EQ(fp[25], (std::array<uint8_t, 2>{32, 11}));
  EXPECT_EQ(fp[42], (std::array<uint8_t, 2>{45, 60}));

  // Swapped size: -1 and nothing written.
  std::vector<float> keep(3348, -3.0f);
  EXPECT_EQ(gabor.Extract(flat.data(), 64, 80, keep.data()), -1);
  EXPECT_EQ(keep, std::vector<float>(3348, -3.0f));
  EXPECT_EQ(gabor.Extract(nullptr, 80, 64, keep.data()), -2);
}

}  // namespace

namespace {

// Smooth shapes, hard edges and noise over the whole 0..255 range.
std::vector<uint8_t> Rough(int w, int h, uint32_t seed) {
  std::vector<uint8_t> img(size_t(w) * size_t(h));
  uint32_t s = seed;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      const double v = ((x / 5 + y / 7) % 2 ? 200 : 40) + 50 * std::sin(x * 0.4 + y * 0.23) + double(s >> 26) - 32;
      img[size_t(y) * size_t(w) + size_t(x)] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  return img;
}

}  // namespace

TEST(Gabor, EveryResponseIsTheKernelSumOverThePicture) {
  // Each of the 3348 values against the plain sum over the kernel's part inside the picture,
  // on a rough face and on the brightest one (the largest sums).
  CGAEGaborExtractionInt gabor;
  std::vector<float> out(3348);
  const auto& grid = CGAEGaborExtractionInt::GridPoints();
  const auto& facial = CGAEGaborExtractionInt::FacialPoints();
  for (const auto& pic : {Rough(64, 80, 11), std::vector<uint8_t>(5120, 255)}) {
    ASSERT_EQ(gabor.Extract(pic.data(), 80, 64, out.data()), 0);
    size_t at = 0;
    for (int pass = 0; pass < 2; ++pass) {
      const size_t count = pass == 0 ? grid.size() : facial.size();
      for (const auto& k : GAEGaborKernels()) {
        for (size_t i = 0; i < count; ++i, ++at) {
          const int x = pass == 0 ? grid[i][0] : facial[i][0], y = pass == 0 ? grid[i][1] : facial[i][1];
          const int half = k.size / 2;
          int64_t re = 0, im = 0;
          for (int r = y - half; r <= y + half; ++r) {
            for (int c = x - half; c <= x + half; ++c) {
              if (r < 0 || r >= 80 || c < 0 || c >= 64) continue;
              const size_t e = size_t((r - y + half) * k.size + (c - x + half));
              re += pic[size_t(r * 64 + c)] * k.re[e];
              im += pic[size_t(r * 64 + c)] * k.im[e];
            }
          }
          ASSERT_EQ(out[at], static_cast<float>(std::sqrt(double(re) * re + double(im) * im))) << at;
        }
      }
    }
  }
}
