/*
 * Encodes pictures into access units for tests and keeps the reconstruction that a decoder is
 * expected to match. For each macroblock, Encode() asks a plan for the coding type, predicts from
 * neighbouring samples or from the previous picture, and quantises the difference; it writes the
 * codes and rebuilds the samples with the scalar block routines. Later macroblocks predict from
 * those rebuilt samples, so the order of blocks, bits and context updates has to follow the
 * stream. Impl carries neighbour flags, modes and motion vectors from row to row and the last
 * picture from call to call, so pictures must be encoded in decoding order. MakePhoto() supplies
 * repeatable source pictures and Psnr() measures the loss.
 */
#include "NaturalEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../BlockRoutines.h"
#include "../NaturalCoding.h"
#include "../NaturalTables.h"

namespace zavo::test {

namespace {

// ------------------------------------------------------------ forward transforms

using Mat = std::vector<double>;  // n x n, row major

// The inverse 1-D transforms as matrices (out = M d), shifts taken as exact halves.
Mat Inverse1D(int n) {
  Mat m(static_cast<size_t>(n * n));
  static const int t16[16][16] = {
      {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
      {90, 87, 80, 70, 57, 43, 25, 9, -9, -25, -43, -57, -70, -80, -87, -90},
      {89, 75, 50, 18, -18, -50, -75, -89, -89, -75, -50, -18, 18, 50, 75, 89},
      {87, 57, 9, -43, -80, -90, -70, -25, 25, 70, 90, 80, 43, -9, -57, -87},
      {83, 36, -36, -83, -83, -36, 36, 83, 83, 36, -36, -83, -83, -36, 36, 83},
      {80, 9, -70, -87, -25, 57, 90, 43, -43, -90, -57, 25, 87, 70, -9, -80},
      {75, -18, -89, -50, 50, 89, 18, -75, -75, 18, 89, 50, -50, -89, -18, 75},
      {70, -43, -87, 9, 90, 25, -80, -57, 57, 80, -25, -90, -9, 87, 43, -70},
      {64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64, 64, -64, -64, 64},
      {57, -80, -25, 90, -9, -87, 43, 70, -70, -43, 87, 9, -90, 25, 80, -57},
      {50, -89, 18, 75, -75, -18, 89, -50, -50, 89, -18, -75, 75, 18, -89, 50},
      {43, -90, 57, 25, -87, 70, 9, -80, 80, -9, -70, 87, -25, -57, 90, -43},
      {36, -83, 83, -36, -36, 83, -83, 36, 36, -83, 83, -36, -36, 83, -83, 36},
      {25, -70, 90, -80, 43, 9, -57, 87, -87, 57, -9, -43, 80, -90, 70, -25},
      {18, -50, 75, -89, 89, -75, 50, -18, -18, 50, -75, 89, -89, 75, -50, 18},
      {9, -25, 43, -57, 70, -80, 87, -90, 90, -87, 80, -70, 57, -43, 25, -9}};
  // Feeding the unit vector k through the transform yields column k of its matrix.
  for (int k = 0; k < n; ++k) {
    double d[16] = {};
    d[k] = 1;
    double o[16];
    if (n == 4) {
      double e = d[0] + d[2], f = d[0] - d[2], g = d[1] / 2 - d[3], h = d[1] + d[3] / 2;
      o[0] = e + h, o[1] = f + g, o[2] = f - g, o[3] = e - h;
    } else if (n == 8) {
      double a0 = d[0] + d[4], a4 = d[0] - d[4], a2 = d[2] / 2 - d[6], a6 = d[2] + d[6] / 2;
      double b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
      double a1 = -d[3] + d[5] - d[7] - d[7] / 2, a3 = d[1] + d[7] - d[3] - d[3] / 2;
      double a5 = -d[1] + d[7] + d[5] + d[5] / 2, a7 = d[3] + d[5] + d[1] + d[1] / 2;
      double b1 = a1 + a7 / 4, b7 = a7 - a1 / 4, b3 = a3 + a5 / 4, b5 = a3 / 4 - a5;
      o[0] = b0 + b7, o[1] = b2 + b5, o[2] = b4 + b3, o[3] = b6 + b1;
      o[4] = b6 - b1, o[5] = b4 - b3, o[6] = b2 - b5, o[7] = b0 - b7;
    } else {
      // The table rows are the basis functions, so row k of the table becomes column k of m.
      for (int j = 0; j < 16; ++j) o[j] = t16[k][j];
    }
    for (int j = 0; j < n; ++j) m[j * n + k] = o[j];
  }
  return m;
}

// Gauss-Jordan elimination: a is taken by value and reduced to the identity while inv receives the
// same row operations. The matrix must be invertible, since the pivot is divided by without a
// test.
Mat Invert(Mat a, int n) {
  Mat inv(static_cast<size_t>(n * n), 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    // Picks the largest remaining entry of the column as pivot, which avoids a zero pivot and
    // limits rounding errors.
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    for (int j = 0; j < n; ++j) {
      std::swap(a[c * n + j], a[p * n + j]);
      std::swap(inv[c * n + j], inv[p * n + j]);
    }
    const double d = a[c * n + c];
    for (int j = 0; j < n; ++j) {
      a[c * n + j] /= d;
      inv[c * n + j] /= d;
    }
    for (int r = 0; r < n; ++r)
      if (r != c) {
        // f is saved first because the loop overwrites the entry it comes from.
        const double f = a[r * n + c];
        for (int j = 0; j < n; ++j) {
          a[r * n + j] -= f * a[c * n + j];
          inv[r * n + j] -= f * inv[c * n + j];
        }
      }
  }
  return inv;
}

// Undoes the decoder's inverse transform in floating point. The arrays are indexed by n itself and
// filled for 4, 8 and 16, so no other size may be passed.
struct Forward {
  Mat inv[17];
  double scale[17];
  Forward() {
    for (int n : {4, 8, 16}) {
      inv[n] = Invert(Inverse1D(n), n);
      scale[n] = n == 16 ? 524288.0 : 64.0;  // the inverse divides by 2^19 or 64
    }
  }
  // D = S * Minv R Minv^T
  std::vector<double> operator()(const std::vector<double>& r, int n) const {
    const Mat& m = inv[n];
    std::vector<double> t(static_cast<size_t>(n * n), 0), d(static_cast<size_t>(n * n), 0);
    // The first pass transforms the columns into t, the second transforms the rows and applies the
    // scale.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += m[i * n + k] * r[k * n + j];
        t[i * n + j] = s;
      }
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double s = 0;
        for (int k = 0; k < n; ++k) s += t[i * n + k] * m[j * n + k];
        d[i * n + j] = s * scale[n];
      }
    return d;
  }
};
const Forward& Fwd() {
  // Built on first use, as the three matrix inversions need to run just once.
  static const Forward f;
  return f;
}

// Value of one unit of coefficient i after dequantisation.
double DequantStep(int n, int qp, int i) {
  // The step doubles with every 6 of qp: qp 14 gives per = 2 and m = 2, so the table entry for 2
  // is multiplied by 4. i is a raster index; at n = 16 the step is the same for all coefficients.
  const int per = qp / 6, m = qp % 6;
  if (n == 4) return DequantTable4(m)[i] * std::ldexp(1.0, per) / 16;
  if (n == 8) return DequantTable8(m)[i] * std::ldexp(1.0, per) / 64;
  return kS16[m] * std::ldexp(1.0, per) / 8;
}

// Zigzag of the stream: position 0, then anti-diagonals, odd ones upwards from the
// left column, even ones downwards from the top row.
std::vector<int> Zigzag(int n) {
  // For n = 4 the order starts 0, 4, 1, 2, 5, 8, 12, 9, 6, 3. Beyond the main anti-diagonal,
  // positions outside the block are skipped.
  std::vector<int> z = {0};
  for (int d = 1; d <= 2 * n - 2; ++d)
    for (int i = 0; i <= d; ++i) {
      const int row = d % 2 ? d - i : i, col = d - row;
      if (row < n && col < n) z.push_back(row * n + col);
    }
  return z;
}

// Coefficient block writer: count, then (run, level, sign) codes.
void WriteCoefficients(BitWriter& w, int n, RunTable table, const int16_t* c) {
  // Collects each non-zero value with the number of zeros before it in scan order. Zeros after the
  // last value are not written, because the count already ends the block.
  const std::vector<int> scan = Zigzag(n);
  std::vector<std::pair<int, int>> items;  // run, value
  int run = 0;
  for (int p = 0; p < n * n; ++p) {
    const int v = c[scan[p]];
    if (v == 0) {
      ++run;
      continue;
    }
    items.push_back({run, v});
    run = 0;
  }
  const RunLevel* rl = table == RunTable::Intra ? kIntraRunLevel : table == RunTable::Inter8 ? kInter8RunLevel : kInter16RunLevel;
  const int len = table == RunTable::Intra ? 127 : 63;
  const uint64_t m = table == RunTable::Inter8 ? 64 : 256;
  // The count is stored less one, so an empty block would wrap around. Callers test the residual
  // flag before coming here.
  w.ue(items.size() - 1);
  for (auto [r, v] : items) {
    const int level = std::abs(v);
    uint64_t code = 0;
    bool found = false;
    for (int k = 0; k < len && !found; ++k)
      if (rl[k].level == level && rl[k].run == r) {
        code = static_cast<uint64_t>(k);
        found = true;
      }
    // Escape for pairs that the table lacks: in an Inter8 block, level 20 after run 3 becomes 21 *
    // 64 + 3 = 1347. With level 1 or more the result is at least 2 * m, above the last table
    // index.
    if (!found) code = (static_cast<uint64_t>(level) + 1) * m + static_cast<uint64_t>(r);
    // Code 5 gives z = 2, as 3 <= 5 < 7. The offset 5 - 3 = 2 and the sign then fill three bits:
    // 100 for a positive value, 101 for a negative one.
    int z = 0;
    while ((uint64_t{2} << z) - 1 <= code) ++z;  // z = floor(log2(code + 1))
    w.zeros(z);
    if (z == 0) w.f(v < 0);
    else w.u(z + 1, ((code - ((uint64_t{1} << z) - 1)) << 1) | (v < 0 ? 1 : 0));
  }
}

// Indexed by the number of zeros, giving the pattern: 4 for luma, 2 and 1 for the two chroma
// planes. It is a permutation of 0 to 7, so the search below finds each pattern; luma alone is the
// shortest code.
constexpr int kUnaryOf[8] = {4, 0, 6, 7, 5, 2, 1, 3};
void WriteUnaryPattern(BitWriter& w, int pattern) {
  for (int z = 0; z < 8; ++z)
    if (kUnaryOf[z] == pattern) {
      w.zeros(z);
      return;
    }
}
// Bits of se(v).
int SignedBits(int v) {
  // For v = 3 k is 6 and the result 5 bits; for v = 0 it is 1 bit. Widening before the negation
  // keeps the smallest int defined.
  const uint64_t k = (v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-static_cast<int64_t>(v))) + 1;
  return 2 * (63 - __builtin_clzll(k)) + 1;
}

// Looks the pattern up backwards: the index at which the row of this quantiser class holds it is
// what gets written. The qp passed must therefore be the one the decoder uses for the block.
void WriteSixBitPattern(BitWriter& w, const uint8_t (*table)[64], int qp, int pattern) {
  const int cls = QuantiserClass(qp);
  for (int k = 0; k < 64; ++k)
    if (table[cls][k] == pattern) {
      w.ue(static_cast<uint64_t>(k));
      return;
    }
}

// Maps the four-bit code to a mode, leaving out the left mode and mode 2, which have shorter
// codes. With left = 5, codes 0, 1, 2, 3, 4 mean modes 0, 1, 3, 4, 6; with left = 2 just one mode
// is skipped and code 15 means 16.
int DecodeModeR(int r, int left) {
  if (r < 2 && r < left) return r;
  const int g = r + 1;
  if (g < left) return g;
  return r + 1 + ((g > 1 && left != 2) ? 1 : 0);
}
// Tries the cheapest form first: same as a neighbour, then 2 or 17, then four bits. A neighbour of
// mode 17 counts as 2, so mode 17 beside mode 17 still takes the second form.
void WriteMode(BitWriter& w, int mode, int left, int above) {
  if (left == 17) left = 2;
  if (above == 17) above = 2;
  if (mode == left || mode == above) {
    w.f(true);
    // With equal neighbours there is nothing to choose, so the second bit is left out.
    if (left != above) w.f(mode == above);
    return;
  }
  w.f(false);
  if (mode == 17 || mode == 2) {
    w.f(true);
    w.f(mode == 17);
    return;
  }
  w.f(false);
  // Searches for the code that the decoding rule turns into this mode, which keeps writer and rule
  // in step.
  for (int r = 0; r < 16; ++r)
    if (DecodeModeR(r, left) == mode) {
      w.u(4, r);
      return;
    }
}

}  // namespace

struct NaturalEncoder::Impl {
  NaturalEncoderConfig cfg;
  const BlockRoutines& rt = ScalarRoutines();
  int mbCols, mbRows;
  // Covers the picture in whole macroblocks plus a 16-sample border on both sides.
  ptrdiff_t stride;
  int rows;
  // Three full-resolution planes each: cur is being built, ref is the finished previous picture.
  std::vector<uint8_t> cur[3], ref[3];
  // Macroblock x is stored at x + 1. The entries at both ends stay 0, so the left, above-left and
  // above-right lookups need no bounds test.
  std::vector<uint8_t> availAbove, availCur;
  // Modes per 4 x 4 cell: rows 1 to 4 belong to the macroblock row above, rows 5 to 8 to the
  // current one. Column 0 stays at 2 and serves as the left neighbour of the first macroblock.
  std::vector<uint8_t> modeCtx;
  int modeStride;
  // Shifted by one like the availability flags; entry 0 stays a zero vector.
  std::vector<MotionVector> mvAbove, mvCur;
  bool first = true;
  // Points to the encoder's public counters and is set again by each Encode().
  std::map<std::string, int>* stats = nullptr;

  // Address of sample (0, 0) inside the border, so offsets down to -16 in either direction stay in
  // the plane.
  uint8_t* P(std::vector<uint8_t>* set, int p) { return set[p].data() + 16 * stride + 16; }

  // Edge arrays of a macroblock from the current picture and the neighbour code.
  int Edges(int x, int y, bool firstRow, uint8_t top[3][33], uint8_t left[3][33]) {
    // The hex digits of code stand for above-left, above-right, above and left, from high to low.
    // In the first row of a slice, 0x1110 and 0x1111 are fixed values that just tell whether the
    // left neighbour exists.
    const int l = availCur[x] ? 1 : 0;
    int code;
    if (firstRow) code = l ? 0x1111 : 0x1110;
    else code = (availAbove[x] ? 0x1000 : 0) | (availAbove[x + 2] ? 0x100 : 0) | (availAbove[x + 1] ? 0x10 : 0) | l;
    for (int p = 0; p < 3; ++p) {
      const uint8_t* s = P(cur, p) + static_cast<ptrdiff_t>(16 * y) * stride + 16 * x;
      uint8_t* T = top[p];
      uint8_t* L = left[p];
      for (int i = 0; i < 16; ++i) L[1 + i] = s[i * stride - 1];
      // Nothing above the slice may be used. With a left neighbour the whole top edge, its corner
      // included, repeats L[1], while the left corner stays 128.
      if (firstRow) {
        L[0] = 128;
        if (code == 0x1110) {
          std::memset(T, 128, 33);
          std::memset(L, 128, 33);
        } else {
          std::memset(T, L[1], 33);
          std::memset(L + 17, L[16], 16);
        }
        continue;
      }
      T[0] = L[0] = s[-stride - 1];
      // Takes 16 samples above and 16 above right. In the last column these come from the border,
      // and the availability flag then gets them replaced.
      for (int i = 0; i < 32; ++i) T[1 + i] = s[-stride + i];
      const bool al = code & 0x1000, ar = code & 0x100, a = code & 0x10, lf = code & 1;
      auto avg = [](int u, int v) { return static_cast<uint8_t>((u + v + 1) >> 1); };
      // Missing neighbours take their values from the ones present.
      if (!a && !lf) {
        if (!al && !ar) {
          std::memset(T, 128, 33);
          std::memset(L, 128, 33);
        } else if (ar && !al) {
          // T[17] is the first sample above right. The top must be filled before the left edge,
          // which copies the new T[0].
          std::memset(T, T[17], 17);
          std::memset(L, T[0], 33);
        } else if (al && !ar) {
          std::memset(T + 1, T[0], 32);
          std::memset(L + 1, L[0], 32);
        } else {
          std::memset(T + 1, avg(T[17], T[0]), 16);
          std::memset(L + 1, L[0], 32);
        }
      } else if (!a && lf) {
        if (!al && !ar) {
          std::memset(T, L[1], 33);
        } else if (ar && !al) {
          // With above-left and above missing, the corner becomes the mean of its nearest known
          // samples and then spreads over the top.
          L[0] = avg(T[17], L[1]);
          std::memset(T, L[0], 17);
        } else {
          if (ar) std::memset(T + 1, avg(T[17], T[0]), 16);
          else std::memset(T + 1, T[0], 32);
        }
        // The macroblock below left is not coded yet, so the lower half of the left edge repeats
        // its last real sample.
        std::memset(L + 17, L[16], 16);
      } else if (a && !lf) {
        if (!ar) std::memset(T + 17, T[16], 16);
        if (!al) {
          if (ar) T[0] = T[1];  // with no neighbour at the right either, the corner stays
          std::memset(L, T[1], 33);
        } else {
          std::memset(L + 1, L[0], 32);
        }
      } else {
        // Runs before the fills below, but uses just the two samples next to the corner.
        if (!al) T[0] = L[0] = avg(T[1], L[1]);
        if (!ar) std::memset(T + 17, T[16], 16);
        std::memset(L + 17, L[16], 16);
      }
    }
    return code;
  }

  uint8_t& Mode(int x, int row, int col) { return modeCtx[static_cast<size_t>(row) * modeStride + 1 + 4 * x + col]; }

  // Sub-block edges: from the macroblock arrays on its top and left side, else from
  // reconstructed samples; samples not yet reconstructed repeat the last real one.
  static int Z(int px, int py, int mb) {
    // Coding order of the 4 x 4 cell containing a sample: quadrant first, then the cell within it.
    // (4, 8) is in quadrant 2 and gives 4 * 2 + 1 = 9. The 8 x 8 chroma block is simply in raster
    // order.
    if (mb == 16) return 4 * ((py / 8) * 2 + px / 8) + ((py % 8) / 4) * 2 + (px % 8) / 4;
    return (py / 4) * 2 + px / 4;
  }
  static void SubEdges(int n, int bx, int by, int mb, const uint8_t* rec, const uint8_t* MT, const uint8_t* ML,
                       uint8_t* T, uint8_t* L) {
    if (by == 0) {
      for (int i = 0; i <= 2 * n; ++i) T[i] = MT[bx + i];
    } else {
      T[0] = bx == 0 ? ML[by] : rec[(by - 1) * mb + bx - 1];
      for (int i = 0; i < n; ++i) T[1 + i] = rec[(by - 1) * mb + bx + i];
      // The block above right counts if it lies in this macroblock and comes earlier. For the 8 x
      // 8 block at (0, 8) it has index 6 against 8 and is used; at (8, 8) it would lie outside.
      const bool ok = bx + n < mb && Z(bx + n, by - 1, mb) < Z(bx, by, mb);
      for (int i = 0; i < n; ++i) T[n + 1 + i] = ok ? rec[(by - 1) * mb + bx + n + i] : T[n];
    }
    if (bx == 0) {
      for (int i = 0; i <= 2 * n; ++i) L[i] = ML[by + i];
    } else {
      L[0] = by == 0 ? MT[bx] : rec[(by - 1) * mb + bx - 1];
      for (int i = 0; i < n; ++i) L[1 + i] = rec[(by + i) * mb + bx - 1];
      // For the 4 x 4 block at (8, 0) the cell below left has index 3 against 4 and is used; at
      // (4, 0) it is 2 against 1 and L[n] repeats.
      const bool ok = by + n < mb && Z(bx - 1, by + n, mb) < Z(bx, by, mb);
      for (int i = 0; i < n; ++i) L[n + 1 + i] = ok ? rec[(by + n + i) * mb + bx - 1] : L[n];
    }
    // An exception to the rule above: this block repeats all four samples above it instead of the
    // last one alone.
    if (mb == 16 && n == 4 && bx == 4 && by == 4)
      for (int i = 0; i < 4; ++i) T[5 + i] = T[1 + i];
  }

  // Residual of an n x n block: quantised coefficients, residual flag, and the
  // reconstruction into `out` (stride os).
  int Residual(int n, int qp, const uint8_t* target, int ts, const uint8_t* pred, int ps, int16_t* coef, uint8_t* out,
               int os, bool useDc = true) {
    std::vector<double> r(static_cast<size_t>(n * n));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) r[y * n + x] = target[y * ts + x] - pred[y * ps + x];
    const std::vector<double> d = Fwd()(r, n);
    int nonzero = 0;
    for (int i = 0; i < n * n; ++i) {
      const double v = d[i] / DequantStep(n, qp, i);
      // Rounds to the nearest level and limits it so that the cast to 16 bits cannot overflow.
      coef[i] = static_cast<int16_t>(std::clamp<long>(std::lround(v), -2000, 2000));
      nonzero += coef[i] != 0;
    }
    const std::vector<int> scan = Zigzag(n);
    // 0 means no coefficients, 1 a lone first coefficient, 7 anything else.
    int flag = nonzero == 0 ? 0 : (nonzero == 1 && coef[0] != 0) ? 1 : 7;
    (void)useDc;
    alignas(16) int16_t res[256];
    // Dequantisation and transform work in place, so they get a copy; coef must keep the levels
    // that are written to the stream.
    std::memcpy(res, coef, sizeof(int16_t) * n * n);
    if (flag) {
      n == 4 ? rt.dequant4(res, qp, false) : n == 8 ? rt.dequant8(res, qp, false) : rt.dequant16(res, qp, false);
      n == 4 ? rt.idct4(res) : n == 8 ? rt.idct8(res) : rt.idct16(res);
    }
    // The full transform has run even for a lone first coefficient, so res holds a whole block and
    // 7 is passed in both cases.
    rt.reconstruct(out, os, pred, ps, res, n, flag ? 7 : 0);
    return flag;
  }
};

NaturalEncoder::NaturalEncoder(const NaturalEncoderConfig& c) : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  m.cfg = c;
  m.mbCols = (c.width + 15) / 16;
  m.mbRows = (c.height + 15) / 16;
  m.stride = static_cast<ptrdiff_t>(m.mbCols + 2) * 16;
  m.rows = (m.mbRows + 2) * 16;
  for (int p = 0; p < 3; ++p) {
    // Mid grey everywhere. Encoding writes macroblocks but not the border, so motion reaching
    // outside the coded area predicts from 128.
    m.cur[p].assign(static_cast<size_t>(m.stride) * m.rows, 128);
    m.ref[p] = m.cur[p];
  }
  m.availAbove.assign(m.mbCols + 2, 0);
  m.availCur.assign(m.mbCols + 2, 0);
  m.modeStride = 4 * m.mbCols + 1;
  m.modeCtx.assign(static_cast<size_t>(9) * m.modeStride, 2);
  m.mvAbove.assign(m.mbCols + 2, {});
  m.mvCur.assign(m.mbCols + 2, {});
  // The default plan varies the coding with position. Macroblock (1, 1) has k = 4: in an intra
  // picture it is split, with quadrant 3 split again, and it selects the alternative quantiser.
  if (!m.cfg.plan) {
    m.cfg.plan = [](int mx, int my, bool intra) {
      NaturalPlan p;
      const int k = (mx + 3 * my) % 5;
      if (intra) {
        p.type = 1;
        p.split = k >= 1;
        p.subsplit = k == 2 ? 0xF : k == 3 ? 0x5 : k == 4 ? 0x8 : 0;
      } else {
        p.type = 2;
        p.split = k % 2;
      }
      p.qpSelect = k == 4;
      return p;
    };
  }
}

Picture NaturalEncoder::Reconstruction() const {
  const Impl& m = *impl_;
  Picture p(m.cfg.width, m.cfg.height);
  // Reads ref, which Encode() replaces when a picture is complete, and crops the padding to whole
  // macroblocks. Before the first Encode() the result is plain grey.
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) p.at(c, x, y) = m.ref[c][static_cast<size_t>(16 + y) * m.stride + 16 + x];
  return p;
}

std::vector<uint8_t> NaturalEncoder::Encode(const Picture& target, bool intraIn) {
  Impl& m = *impl_;
  m.stats = &stats;
  // The first picture has no predecessor to predict from, so it is intra whatever the caller asks.
  const bool intra = intraIn || m.first;
  AccessUnit au;
  if (m.first) au.sequence({Layer(m.cfg.width, m.cfg.height, m.cfg.rowsPerSlice, 0, m.cfg.constrainedIntra)});
  m.first = false;
  PicHeader h;
  h.kind = intra ? 0 : 1;
  h.qp = m.cfg.qp;
  h.qpAlt = m.cfg.qpAlt;
  h.qpPlaneOffset = m.cfg.qpPlaneOffset;
  au.picture(h);
  const int pw = (m.cfg.width + 15) & ~15, ph = (m.cfg.height + 15) & ~15;
  auto tgt = [&](int p, int x, int y) -> uint8_t {
    x = std::min(x, m.cfg.width - 1);  // beyond the picture: the last column / row
    y = std::min(y, m.cfg.height - 1);
    return target.at(p, x, y);
  };
  // Rounded up: 5 macroblock rows at 2 per slice make 3 slices, the last with one row.
  const int slices = (m.mbRows + m.cfg.rowsPerSlice - 1) / m.cfg.rowsPerSlice;
  for (int s = 0; s < slices; ++s) {
    BitWriter sliceBits;
    const int firstRow = s * m.cfg.rowsPerSlice;
    // A slice must not depend on the one before it, so the neighbours above become unavailable and
    // their modes return to 2.
    std::fill(m.availAbove.begin(), m.availAbove.end(), 0);
    std::memset(m.modeCtx.data() + m.modeStride, 2, static_cast<size_t>(4 * m.modeStride));
    for (int my = firstRow; my < std::min(m.mbRows, firstRow + m.cfg.rowsPerSlice); ++my) {
      for (int mx = 0; mx < m.mbCols; ++mx) {
        const bool fr = my == firstRow;
        NaturalPlan plan = m.cfg.plan(mx, my, intra);
        if (intra) plan.type = 1;
        alignas(16) uint8_t tb[3][256];
        for (int p = 0; p < 3; ++p)
          for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) tb[p][y * 16 + x] = tgt(p, 16 * mx + x, 16 * my + y);
        // With constrained intra, macroblocks of other types count as missing neighbours; the
        // intra branch sets its own flag back to 1. Motion prediction reads the same flags.
        m.availCur[mx + 1] = m.cfg.constrainedIntra ? 0 : 1;
        BitWriter w;  // this macroblock's bits, appended to the slice at its end
        // Non-intra macroblocks leave mode 2 behind as the context for intra neighbours.
        if (plan.type != 1)
          for (int r = 5; r <= 8; ++r)
            for (int c = 0; c < 4; ++c) m.Mode(mx, r, c) = 2;
        w.f(false);
        w.f(false);
        w.u(2, 1);
        // Intra pictures write no type, which is why the plan's type was overridden above.
        if (!intra) w.u(2, plan.type);
        int qp = m.cfg.qp;
        if (plan.type == 1 || plan.type == 2) {
          w.f(plan.qpSelect);
          // The alternative applies only if it is lower: with qp 30 and qpAlt 36 the result stays
          // 30. Type 3 takes the minimum without a select bit.
          if (plan.qpSelect) qp = std::min(m.cfg.qp, m.cfg.qpAlt);
        } else if (plan.type == 3) {
          qp = std::min(m.cfg.qp, m.cfg.qpAlt);
          w.u(2, plan.plane);
        }
        const int qpc = ChromaQp(qp);
        alignas(16) uint8_t dec[3][256];
        // Types that leave this entry alone count as zero motion when later vectors are predicted.
        m.mvCur[mx + 1] = {};
        ++stats["type " + std::to_string(plan.type)];

        if (plan.type == 1) {
          m.availCur[mx + 1] = 1;
          uint8_t top[3][33], left[3][33];
          m.Edges(mx, my, fr, top, left);
          // Chroma is predicted at half size, so the edges shrink from 32 samples to 16. Index 0,
          // the corner, is kept as it is.
          for (int p = 1; p < 3; ++p) {
            uint8_t t[16];
            m.rt.reduceTopEdge(top[p] + 1, t);
            std::memcpy(top[p] + 1, t, 16);
            m.rt.reduceLeftEdge(left[p] + 1, t);
            std::memcpy(left[p] + 1, t, 16);
          }
          // Chroma targets at half resolution.
          alignas(16) uint8_t tc[3][64], cdec[3][64];
          for (int p = 1; p < 3; ++p) {
            alignas(16) uint8_t wide[128];
            m.rt.reduceHorizontal(tb[p], wide);
            m.rt.reduceVertical(wide, tc[p]);
          }
          w.f(plan.split);
          // Codes one luma block, or its four 4 x 4 parts, with the matching chroma. The bits run
          // in a fixed order: modes, chroma mode, pattern, luma coefficients, chroma coefficients.
          auto block = [&](int n, int bx, int by, bool sub) {
            if (n == 8) w.f(sub);
            struct Coded {
              int16_t c[256];
              int flag;
            } luma[4], chroma[2];
            int modes[4];
            const int parts = sub ? 4 : 1, bn = sub ? 4 : n;
            BitWriter modeBits;
            for (int k = 0; k < parts; ++k) {
              const int px = bx + (sub ? 4 * (k & 1) : 0), py = by + (sub ? 4 * (k >> 1) : 0);
              uint8_t T[33], L[33];
              // The edges come from dec, so each part has to be reconstructed before the next one
              // is predicted.
              Impl::SubEdges(bn, px, py, 16, dec[0], top[0], left[0], T, L);
              int best = 2;
              long bestSad = -1;
            // Error per bit, growing with the quantiser step as in common encoders.
            const double lambda = std::max(1.0, 0.85 * std::pow(2.0, (qp - 12) / 6.0));
              alignas(16) uint8_t pred[256], bestPred[256];
              // Tries all modes and keeps the one with the smallest absolute error; on a tie the
              // lower number stays.
              for (int mode = 0; mode <= 17; ++mode) {
                PredictIntra(bn, mode, T, L, true, pred);
                long sad = 0;
                for (int y = 0; y < bn; ++y)
                  for (int x = 0; x < bn; ++x) sad += std::abs(pred[y * bn + x] - tb[0][(py + y) * 16 + px + x]);
                if (bestSad < 0 || sad < bestSad) {
                  bestSad = sad;
                  best = mode;
                  std::memcpy(bestPred, pred, static_cast<size_t>(bn * bn));
                }
              }
              const int col = px / 4, row = 5 + py / 4;
              WriteMode(modeBits, best, m.Mode(mx, row, col - 1), m.Mode(mx, row - 1, col));
              // Records the mode in each 4 x 4 cell of the block: a 16 x 16 block fills 16 cells,
              // so neighbours of any size find it.
              for (int j = 0; j < bn / 4; ++j)
                for (int i = 0; i < bn / 4; ++i) m.Mode(mx, row + j, col + i) = static_cast<uint8_t>(best);
              modes[k] = best;
              ++(*m.stats)["mode " + std::to_string(best)];
              std::memset(luma[k].c, 0, sizeof luma[k].c);
              luma[k].flag = m.Residual(bn, qp, tb[0] + py * 16 + px, 16, bestPred, bn, luma[k].c, dec[0] + py * 16 + px, 16);
            }
            w.append(modeBits);
            // Chroma: the mode of the first luma block, or the best of 0, 1, 2 and 17.
            const int cn = n / 2, cbx = bx / 2, cby = by / 2;
            uint8_t T[2][33], L[2][33];
            for (int p = 1; p < 3; ++p) Impl::SubEdges(cn, cbx, cby, 8, cdec[p], top[p], left[p], T[p - 1], L[p - 1]);
            int bestMode = modes[0];
            long bestSad = -1;
            // Error per bit, growing with the quantiser step as in common encoders.
            const double lambda = std::max(1.0, 0.85 * std::pow(2.0, (qp - 12) / 6.0));
            bool inherit;
            // The luma mode goes first and a later candidate must be strictly better, so a tie
            // keeps the one-bit inherit code.
            for (int cand : {modes[0], 0, 1, 2, 17}) {
              long sad = 0;
              for (int p = 1; p < 3; ++p) {
                alignas(16) uint8_t pred[64];
                PredictIntra(cn, cand, T[p - 1], L[p - 1], false, pred);
                for (int y = 0; y < cn; ++y)
                  for (int x = 0; x < cn; ++x) sad += std::abs(pred[y * cn + x] - tc[p][(cby + y) * 8 + cbx + x]);
              }
              if (bestSad < 0 || sad < bestSad) {
                bestSad = sad;
                bestMode = cand;
              }
            }
            inherit = bestMode == modes[0];
            if (inherit) {
              w.f(false);
            } else {
              w.f(true);
              w.u(2, bestMode == 17 ? 3 : bestMode);
            }
            for (int p = 1; p < 3; ++p) {
              alignas(16) uint8_t pred[64];
              PredictIntra(cn, bestMode, T[p - 1], L[p - 1], false, pred);
              std::memset(chroma[p - 1].c, 0, sizeof chroma[p - 1].c);
              chroma[p - 1].flag = m.Residual(cn, qpc, tc[p] + cby * 8 + cbx, 8, pred, cn, chroma[p - 1].c,
                                              cdec[p] + cby * 8 + cbx, 8);
            }
            int pattern = 0;
            if (sub) {
              // Parts 0 to 3 take bits 32, 16, 8 and 4. Parts 0 and 3 with the second chroma plane
              // give 32 + 4 + 1 = 37.
              for (int k = 0; k < 4; ++k) pattern |= luma[k].flag ? (0x20 >> k) : 0;
            } else {
              pattern |= luma[0].flag ? 4 : 0;
            }
            pattern |= chroma[0].flag ? 2 : 0;
            pattern |= chroma[1].flag ? 1 : 0;
            if (sub) WriteSixBitPattern(w, kIntraPattern, qp, pattern);
            else WriteUnaryPattern(w, pattern);
            for (int k = 0; k < parts; ++k)
              if (luma[k].flag) WriteCoefficients(w, bn, RunTable::Intra, luma[k].c);
            for (int p = 0; p < 2; ++p)
              if (chroma[p].flag) WriteCoefficients(w, cn, RunTable::Intra, chroma[p].c);
          };
          if (!plan.split) {
            block(16, 0, 0, false);
          } else {
            // The quadrants must run in this order, because SubEdges() treats lower ones as
            // already reconstructed.
            for (int q = 0; q < 4; ++q) block(8, 8 * (q & 1), 8 * (q >> 1), (plan.subsplit >> q) & 1);
          }
          // Waits until all blocks are done, since chroma prediction works on the half-size
          // samples in cdec.
          for (int p = 1; p < 3; ++p) {
            alignas(16) uint8_t tall[128];
            m.rt.enlargeVertical(cdec[p], tall);
            m.rt.enlargeHorizontal(tall, dec[p]);
          }
        } else if (plan.type == 0 || plan.type == 2) {
          // Motion search around the predictor and (0, 0).
          const int code = [&] {
            // Same layout as the code in Edges(), built from the flags as they stand now.
            const int l = m.availCur[mx] ? 1 : 0;
            if (fr) return l ? 0x1111 : 0x1110;
            return (m.availAbove[mx] ? 0x1000 : 0) | (m.availAbove[mx + 2] ? 0x100 : 0) | (m.availAbove[mx + 1] ? 0x10 : 0) | l;
          }();
          const MotionVector pv = PredictMotionVector(code, m.mvAbove[mx + 1], m.mvCur[mx], m.mvAbove[mx + 2], m.mvAbove[mx]);
          // Keeps the 16 x 16 source block within the border: in a 32-wide picture, macroblock 1
          // with mv.x = 40 would start at 56 and is moved to 32.
          auto clampPos = [&](int v, int lim) { return std::clamp(v, -16, lim); };
          auto predAt = [&](MotionVector mv, int p, uint8_t* out) {
            const int sx = clampPos(16 * mx + mv.x, pw), sy = clampPos(16 * my + mv.y, ph);
            const uint8_t* src = m.P(m.ref, p) + static_cast<ptrdiff_t>(sy) * m.stride + sx;
            for (int y = 0; y < 16; ++y) std::memcpy(out + 16 * y, src + y * m.stride, 16);
          };
          // A type 0 macroblock uses the predicted vector as it is and writes no difference.
          MotionVector best = pv;
          if (plan.type == 2) {
            long bestSad = -1;
            // Error per bit, growing with the quantiser step as in common encoders.
            const double lambda = std::max(1.0, 0.85 * std::pow(2.0, (qp - 12) / 6.0));
            const int R = m.cfg.searchRange;
            // The window is centred on (0, 0) in whole samples; the predictor enters through the
            // bit cost alone.
            for (int dy = -R; dy <= R; ++dy)
              for (int dx = -R; dx <= R; ++dx) {
                MotionVector mv{dx, dy};
                alignas(16) uint8_t pr[256];
                predAt(mv, 0, pr);
                long sad = 0;
                for (int i = 0; i < 256; ++i) sad += std::abs(pr[i] - tb[0][i]);
                // At qp 24 lambda is 0.85 * 4 = 3.4. Differences of 3 and 0 take 5 + 1 = 6 bits
                // and add 20 to the error.
                if (m.cfg.rateAware) sad += std::lround(lambda * (SignedBits(dx - pv.x) + SignedBits(dy - pv.y)));
                if (bestSad < 0 || sad < bestSad) {
                  bestSad = sad;
                  best = mv;
                }
              }
            w.se(best.x - pv.x);
            w.se(best.y - pv.y);
          }
          // Stores the full vector, not the difference, as neighbours predict from it.
          m.mvCur[mx + 1] = best;
          alignas(16) uint8_t pred[3][256];
          for (int p = 0; p < 3; ++p) predAt(best, p, pred[p]);
          if (plan.type == 0) {
            std::memcpy(dec, pred, sizeof dec);
          } else {
            w.f(plan.split);
            int16_t luma[4][256], chroma[2][256];
            int lf[4] = {}, cf[2] = {};
            if (plan.split) {
              for (int k = 0; k < 4; ++k) {
                const int px = 8 * (k & 1), py = 8 * (k >> 1);
                std::memset(luma[k], 0, sizeof luma[k]);
                lf[k] = m.Residual(8, qp, tb[0] + py * 16 + px, 16, pred[0] + py * 16 + px, 16, luma[k], dec[0] + py * 16 + px, 16);
              }
            } else {
              std::memset(luma[0], 0, sizeof luma[0]);
              lf[0] = m.Residual(16, qp, tb[0], 16, pred[0], 16, luma[0], dec[0], 16);
            }
            for (int p = 1; p < 3; ++p) {
              alignas(16) uint8_t wide[128], tsmall[64], psmall[64], rec8[64];
              m.rt.reduceHorizontal(tb[p], wide);
              m.rt.reduceVertical(wide, tsmall);
              m.rt.reduceHorizontal(pred[p], wide);
              m.rt.reduceVertical(wide, psmall);
              std::memset(chroma[p - 1], 0, sizeof chroma[p - 1]);
              // Chroma is compared at half size: both the target and the prediction are reduced
              // before the residual is taken.
              const int f = m.Residual(8, qpc, tsmall, 8, psmall, 8, chroma[p - 1], rec8, 8);
              cf[p - 1] = f;
              // Without a residual the full-resolution prediction is kept, which avoids the blur
              // of reducing and enlarging it.
              if (f == 0) {
                std::memcpy(dec[p], pred[p], 256);
              } else if (f == 1) {
                // A lone first coefficient is one offset for the whole block, so it is added to
                // the full-size prediction and the detail survives.
                alignas(16) int16_t r[64];
                std::memcpy(r, chroma[p - 1], sizeof r);
                m.rt.dequant8(r, qpc, false);
                m.rt.idct8(r);
                m.rt.reconstruct(dec[p], 16, pred[p], 16, r, 16, 1);
              } else {
                // Any other residual is added at half size, and the enlarged result replaces the
                // prediction.
                alignas(16) uint8_t tall[128];
                m.rt.enlargeVertical(rec8, tall);
                m.rt.enlargeHorizontal(tall, dec[p]);
              }
            }
            int pattern = (cf[0] ? 2 : 0) | (cf[1] ? 1 : 0);
            if (plan.split) {
              for (int k = 0; k < 4; ++k) pattern |= lf[k] ? (0x20 >> k) : 0;
              WriteSixBitPattern(w, kInterPattern, qp, pattern);
              for (int k = 0; k < 4; ++k)
                if (lf[k]) WriteCoefficients(w, 8, RunTable::Inter8, luma[k]);
            } else {
              pattern |= lf[0] ? 4 : 0;
              WriteUnaryPattern(w, pattern);
              if (lf[0]) WriteCoefficients(w, 16, RunTable::Inter16, luma[0]);
            }
            for (int p = 0; p < 2; ++p)
              if (cf[p]) WriteCoefficients(w, 8, RunTable::Inter8, chroma[p]);
            if (m.cfg.rateAware && best.x == pv.x && best.y == pv.y && pattern == 0) {
              // Nothing to add to the prediction: a motion copy decodes the same.
              w = BitWriter();
              // The bits gathered so far are dropped and the header is written again with type 0.
              // dec and the stored vector stay valid, as the vector equals the predictor and
              // nothing was added.
              w.f(false);
              w.f(false);
              w.u(2, 1);
              w.u(2, 0);
              --stats["type 2"];
              ++stats["type 0"];
            }
          }
        } else {
          // Single-plane update against the co-located reference block.
          const int pl = plan.plane;
          // Tests qp before the plane offset: qp 4 with offset 6 gives q = 0 but still goes
          // through the transform.
          const bool lossless = qp == 0;
          const int q = std::max(qp - m.cfg.qpPlaneOffset, 0);
          alignas(16) uint8_t pred[256];
          const uint8_t* src = m.P(m.ref, pl) + static_cast<ptrdiff_t>(16 * my) * m.stride + 16 * mx;
          for (int y = 0; y < 16; ++y) std::memcpy(pred + 16 * y, src + y * m.stride, 16);
          // All three planes start as copies of the reference; the chosen one is overwritten
          // below.
          for (int p = 0; p < 3; ++p) {
            const uint8_t* r = m.P(m.ref, p) + static_cast<ptrdiff_t>(16 * my) * m.stride + 16 * mx;
            for (int y = 0; y < 16; ++y) std::memcpy(dec[p] + 16 * y, r + y * m.stride, 16);
          }
          w.f(plan.split);
          // Lossless data is written as four 8 x 8 blocks whatever the split flag says.
          if (lossless || plan.split) {
            int16_t blocks[4][64];
            int flags[4], pattern = 0;
            for (int k = 0; k < 4; ++k) {
              const int px = 8 * (k & 1), py = 8 * (k >> 1);
              if (lossless) {
                int nonzero = 0;
                for (int y = 0; y < 8; ++y)
                  for (int x = 0; x < 8; ++x) {
                    // The plain sample differences, from -255 to 255, take the place of
                    // coefficients with no transform or rounding, so dec can copy the target.
                    blocks[k][y * 8 + x] = static_cast<int16_t>(tb[pl][(py + y) * 16 + px + x] - pred[(py + y) * 16 + px + x]);
                    nonzero += blocks[k][y * 8 + x] != 0;
                  }
                flags[k] = nonzero ? 7 : 0;
                for (int y = 0; y < 8; ++y)
                  for (int x = 0; x < 8; ++x) dec[pl][(py + y) * 16 + px + x] = tb[pl][(py + y) * 16 + px + x];
              } else {
                flags[k] = m.Residual(8, q, tb[pl] + py * 16 + px, 16, pred + py * 16 + px, 16, blocks[k], dec[pl] + py * 16 + px, 16);
              }
              pattern |= flags[k] ? (0x20 >> k) : 0;
            }
            WriteSixBitPattern(w, kInterPattern, q, pattern);
            for (int k = 0; k < 4; ++k) {
              if (!flags[k]) continue;
              int nonzero = 0;
              for (int i = 0; i < 64; ++i) nonzero += blocks[k][i] != 0;
              if (lossless && nonzero == 1 && blocks[k][0] != 0) {
                // A lone first value would be added to the whole block: write the
                // block with a zero-level escape at its last position.
                w.ue(1);  // two coefficients
                const int v = blocks[k][0];
                const int level = std::abs(v);
                uint64_t code = 0;
                bool found = false;
                for (int c = 0; c < 63 && !found; ++c)
                  if (kInter8RunLevel[c].level == level && kInter8RunLevel[c].run == 0) {
                    code = static_cast<uint64_t>(c);
                    found = true;
                  }
                if (!found) code = (static_cast<uint64_t>(level) + 1) * 64;
                int z = 0;
                while ((uint64_t{2} << z) - 1 <= code) ++z;
                w.zeros(z);
                if (z == 0) w.f(v < 0);
                else w.u(z + 1, ((code - ((uint64_t{1} << z) - 1)) << 1) | (v < 0 ? 1 : 0));
                // 126 lies between 63 and 127, so z is 6 and the offset 63 is written with a sign
                // bit of 0. The run of 62 after position 0 ends at position 63.
                const uint64_t zcode = 64 + 62;  // level 0, run 62: scan position 63
                z = 0;
                while ((uint64_t{2} << z) - 1 <= zcode) ++z;
                w.zeros(z);
                w.u(z + 1, (zcode - ((uint64_t{1} << z) - 1)) << 1);
                ++(*m.stats)["zero escape"];
                continue;
              }
              WriteCoefficients(w, 8, RunTable::Inter8, blocks[k]);
            }
          } else {
            int16_t block[256] = {};
            const int f = m.Residual(16, q, tb[pl], 16, pred, 16, block, dec[pl], 16);
            // Just one plane is coded, so the chroma bits stay 0 and the pattern is 4 or 0.
            WriteUnaryPattern(w, f ? 4 : 0);
            if (f) WriteCoefficients(w, 16, RunTable::Inter16, block);
          }
        }
        // Edges() reads its samples from cur, so the macroblock has to be stored before the next
        // one starts.
        for (int p = 0; p < 3; ++p) {
          uint8_t* d = m.P(m.cur, p) + static_cast<ptrdiff_t>(16 * my) * m.stride + 16 * mx;
          for (int y = 0; y < 16; ++y) std::memcpy(d + y * m.stride, dec[p] + 16 * y, 16);
        }
        sliceBits.append(w);
      }
      // The finished row becomes the row above. The old flags left in availCur do no harm, as each
      // entry is set again before it is read.
      std::swap(m.availAbove, m.availCur);
      // Moves the modes of rows 5 to 8 into rows 1 to 4, where the next macroblock row looks for
      // its upper neighbours.
      std::memcpy(m.modeCtx.data() + m.modeStride, m.modeCtx.data() + 5 * m.modeStride, static_cast<size_t>(4 * m.modeStride));
      std::swap(m.mvAbove, m.mvCur);
      std::fill(m.mvCur.begin(), m.mvCur.end(), MotionVector{});
    }
    au.slice(s, false, sliceBits);
  }
  // Done after the last slice, so the whole picture predicts from the previous one and never from
  // itself.
  for (int p = 0; p < 3; ++p) m.ref[p] = m.cur[p];
  return au.bytes();
}

Picture MakePhoto(int width, int height, int seed, int shiftX, int shiftY) {
  Picture p(width, height);
  // The picture depends on the arguments alone, so tests can compare runs. Unsigned arithmetic
  // makes the wrap-around well defined.
  uint32_t s = static_cast<uint32_t>(seed) * 2654435761u + 1;
  auto rnd = [&] { return (s = s * 1664525u + 1013904223u) >> 8; };
  struct Blob {
    double x, y, r, a;
  };
  std::vector<Blob> blobs;
  // Braced lists are evaluated from left to right, which fixes the order of the random draws.
  // Radii run from 20 to 99 and amplitudes from -60 to 59.
  for (int i = 0; i < 12; ++i)
    blobs.push_back({static_cast<double>(rnd() % std::max(1, width)), static_cast<double>(rnd() % std::max(1, height)),
                     20.0 + rnd() % 80, static_cast<double>(static_cast<int>(rnd() % 120) - 60)});
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // The shift moves the window over a fixed scene: with the same seed and size, shiftX = 4
      // shows at x what shiftX = 0 shows at x + 4.
      const double X = x + shiftX, Y = y + shiftY;
      double v = 110 + 40 * std::sin(X / 37.0) * std::cos(Y / 23.0) + 0.1 * X;
      for (const Blob& b : blobs) {
        const double d2 = ((X - b.x) * (X - b.x) + (Y - b.y) * (Y - b.y)) / (b.r * b.r);
        v += b.a * std::exp(-d2);
      }
      // Adds -2 to 2, drawn in scan order. This texture does not follow the shift, so motion alone
      // cannot predict a shifted picture exactly.
      v += static_cast<double>((rnd() % 5)) - 2;  // fine texture
      p.at(0, x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      p.at(1, x, y) = static_cast<uint8_t>(std::clamp(128 + 30 * std::sin(X / 90.0) + Y / 20.0, 0.0, 255.0));
      p.at(2, x, y) = static_cast<uint8_t>(std::clamp(128 + 25 * std::cos(Y / 70.0) - X / 30.0, 0.0, 255.0));
    }
  return p;
}

// A negative plane measures all three together. b must be at least as large as a, whose size sets
// the loops.
double Psnr(const Picture& a, const Picture& b, int plane) {
  double se = 0;
  long n = 0;
  for (int p = 0; p < 3; ++p) {
    if (plane >= 0 && p != plane) continue;
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x) {
        const double d = a.at(p, x, y) - b.at(p, x, y);
        se += d * d;
        ++n;
      }
  }
  // Identical pictures would divide by zero, so they return 99. For comparison, an error of 1 in
  // every sample gives about 48.1.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

}  // namespace zavo::test
