// Intra prediction against a plain transcription of the format's rules, for every
// block size, mode and plane kind on random and extreme edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "../NaturalCoding.h"

namespace zavo::test {
namespace {

inline int Log2(int n) { return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5; }

// Tells which modes read smoothed luma edges. At size 16 this includes 10 to 16, which are plain
// averages, so they average the smoothed samples.
bool Smoothed(int n, int mode) {
  if (n == 4) return mode == 3 || mode == 6 || mode == 9;
  if (n == 8) return mode >= 3 && mode <= 9;
  return mode >= 3 && mode <= 16;
}

// Each row moves a/32 of a sample along main. For the mostly horizontal modes the caller swaps the
// edges and sets transpose, so the same loop fills columns.
void Angular(int n, int a, const uint8_t* main, const uint8_t* side, bool transpose, uint8_t* out) {
  int refMem[3 * 32 + 1];
  // Offset 32 permits negative indices. For n = 16 and a = -13 the lowest one is -208 >> 5 = -7.
  int* ref = refMem + 32;
  for (int k = 0; k <= 2 * n; ++k) ref[k] = main[k];
  if (a < 0) {
    const int last = (n * a) >> 5;
    // Projects the side edge onto the extension of main; 630/256 approximates 32/13. Index -1
    // takes side[758 >> 8] = side[2], and -7 takes side[17].
    for (int k = -1; k >= last; --k) ref[k] = side[(k * -630 + 128) >> 8];
  }
  for (int y = 0; y < n; ++y) {
    // The shift rounds down and the mask keeps the fraction positive: a = -13 in row 0 gives i =
    // -1 and f = 19, hence weights 13 and 19.
    const int i = ((y + 1) * a) >> 5;
    const int f = ((y + 1) * a) & 31;
    for (int x = 0; x < n; ++x) {
      const int v = f == 0 ? ref[x + i + 1] : ((32 - f) * ref[x + i + 1] + f * ref[x + i + 2] + 16) >> 5;
      out[transpose ? x * n + y : y * n + x] = static_cast<uint8_t>(v);
    }
  }
}

// Index 0 of both edges is the corner and 1 to 2n run away from it. Smoothing goes into copies, so
// top and left stay as given.
void ReferencePredict(int n, int mode, const uint8_t* top, const uint8_t* left, bool luma, uint8_t* out) {
  uint8_t ts[33], ls[33];
  const uint8_t* T = top;
  const uint8_t* L = left;
  if (luma && mode != 17 && Smoothed(n, mode)) {
    const uint8_t corner = static_cast<uint8_t>((left[1] + 2 * top[0] + top[1] + 2) >> 2);
    for (int k = 1; k < 2 * n; ++k) {
      ts[k] = static_cast<uint8_t>((top[k - 1] + 2 * top[k] + top[k + 1] + 2) >> 2);
      ls[k] = static_cast<uint8_t>((left[k - 1] + 2 * left[k] + left[k + 1] + 2) >> 2);
    }
    ts[0] = ls[0] = corner;
    // The last sample has no further neighbour and is copied unfiltered.
    ts[2 * n] = top[2 * n];
    ls[2 * n] = left[2 * n];
    T = ts;
    L = ls;
  }
  const int lg = Log2(n);
  auto dcValue = [&] {
    // Starting the sum at n rounds the division by 2n: at n = 4 it is (4 + sum) >> 3.
    int s = n;
    for (int k = 1; k <= n; ++k) s += T[k] + L[k];
    return s >> (lg + 1);
  };
  switch (mode) {
    case 0:
      for (int y = 0; y < n; ++y) std::memcpy(out + y * n, T + 1, static_cast<size_t>(n));
      break;
    case 1:
      for (int y = 0; y < n; ++y) std::memset(out + y * n, L[y + 1], static_cast<size_t>(n));
      break;
    case 3:
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) out[y * n + x] = x >= y ? T[x - y] : L[y - x];
      break;
    case 4: Angular(n, -13, T, L, false, out); break;
    case 5: Angular(n, 13, T, L, false, out); break;
    case 6:
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) out[y * n + x] = T[x + y + 2];
      break;
    case 7: Angular(n, -13, L, T, true, out); break;
    case 8: Angular(n, 13, L, T, true, out); break;
    case 9:
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) out[y * n + x] = L[x + y + 2];
      break;
    case 17:
      // The four weights add up to 2n at each position, hence the rounding term n and the shift by
      // lg + 1.
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          out[y * n + x] = static_cast<uint8_t>(((n - 1 - x) * L[y + 1] + (x + 1) * T[n] + (n - 1 - y) * T[x + 1] +
                                                 (y + 1) * L[n] + n) >> (lg + 1));
      break;
    default: {  // 2 and 10..16
      const int dc = dcValue();
      std::memset(out, dc, static_cast<size_t>(n * n));
      // Luma mode 2 blends the first row and column towards the edges. The weights depend on the
      // size: at the corner 3 + 3 + 2 of 8 for n = 4, 1 + 1 + 2 of 4 for n = 8, and 1 + 1 + 6 of 8
      // for n = 16.
      if (luma && mode == 2) {
        if (n == 4) {
          out[0] = static_cast<uint8_t>((3 * top[1] + 3 * left[1] + 2 * dc + 4) >> 3);
          for (int k = 1; k < n; ++k) {
            out[k] = static_cast<uint8_t>((3 * top[k + 1] + 5 * dc + 4) >> 3);
            out[k * n] = static_cast<uint8_t>((3 * left[k + 1] + 5 * dc + 4) >> 3);
          }
        } else if (n == 8) {
          out[0] = static_cast<uint8_t>((top[1] + left[1] + 2 * dc + 2) >> 2);
          for (int k = 1; k < n; ++k) {
            out[k] = static_cast<uint8_t>((top[k + 1] + 3 * dc + 2) >> 2);
            out[k * n] = static_cast<uint8_t>((left[k + 1] + 3 * dc + 2) >> 2);
          }
        } else {
          out[0] = static_cast<uint8_t>((top[1] + left[1] + 6 * dc + 4) >> 3);
          for (int k = 1; k < n; ++k) {
            out[k] = static_cast<uint8_t>((top[k + 1] + 7 * dc + 4) >> 3);
            out[k * n] = static_cast<uint8_t>((left[k + 1] + 7 * dc + 4) >> 3);
          }
        }
      }
      break;
    }
  }
}

TEST(IntraPrediction, EveryModeAgreesWithThePlainRules) {
  // The fixed seed makes a reported iteration repeatable.
  std::mt19937 gen(11);
  // Random edges, flat extremes and alternating extremes.
  auto fill = [&](int kind, uint8_t* a) {
    for (int k = 0; k < 33; ++k)
      a[k] = static_cast<uint8_t>(kind == 0 ? gen() : kind == 1 ? 255 : kind == 2 ? 0 : (k % 2 ? 255 : 0));
  };
  for (int iter = 0; iter < 400; ++iter) {
    uint8_t T[33], L[33];
    // Of eight iterations, 0 to 4 use random edges. Then top and left are 255 and 0, 0 and 255,
    // and finally alternating and random. The two corners are filled separately and may differ, so
    // a corner read from the wrong array shows up.
    fill(iter % 8 < 5 ? 0 : iter % 8 - 4, T);
    fill(iter % 8 < 5 ? 0 : 7 - iter % 8, L);
    for (int n : {4, 8, 16})
      for (int mode = 0; mode <= 17; ++mode)
        for (bool luma : {true, false}) {
          uint8_t want[256], got[256];
          ReferencePredict(n, mode, T, L, luma, want);
          PredictIntra(n, mode, T, L, luma, got);
          ASSERT_EQ(0, std::memcmp(want, got, static_cast<size_t>(n * n)))
              << "n " << n << " mode " << mode << (luma ? " luma" : " chroma") << " iteration " << iter;
        }
  }
}

}  // namespace
}  // namespace zavo::test
