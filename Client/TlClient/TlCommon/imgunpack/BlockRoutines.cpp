// Scalar and SSE2 forms of the block routines. The scalar forms are the reference:
// every SSE2 routine computes the same samples, including saturation.
#include "BlockRoutines.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

namespace zavo {

namespace {

// Clamps as _mm_packs_epi32 does: 40000 becomes 32767.
inline int16_t Sat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
// Clamps as _mm_packus_epi16 does: -3 becomes 0 and 300 becomes 255.
inline uint8_t Clip8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Rows go by qp % 6. The columns are classes of coefficient position: row and column both even,
// both odd, and one of each.
constexpr int kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// Rows go by qp % 6, and the six columns are the position classes that the Tables constructor
// works out.
constexpr int kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                              {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

// Spreads the norm factors over whole blocks at compile time, so that dequantising reads one
// factor per coefficient in block order. Each is scaled by 16; the largest, 16 * 58 = 928, fits
// int16, which the SSE2 multiply needs.
struct Tables {
  int16_t ls4[6][16];
  int16_t ls8[6][64];
  constexpr Tables() : ls4{}, ls8{} {
    for (int m = 0; m < 6; ++m) {
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          // For m = 0, position (0,0) gets 16 * 10 = 160, (0,1) gets 16 * 13 = 208 and (1,1) gets
          // 16 * 16 = 256.
          int v = (i % 2 == 0 && j % 2 == 0) ? kNorm4[m][0] : (i % 2 == 1 && j % 2 == 1) ? kNorm4[m][1] : kNorm4[m][2];
          ls4[m][i * 4 + j] = static_cast<int16_t>(16 * v);
        }
      for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
          // The tests split the 64 positions into classes that repeat every 4 rows and columns.
          // Class 5 is what remains: one index odd, the other 2 modulo 4. For m = 0, position
          // (0,1) is class 3 with 16 * 19 = 304, and (1,2) is class 5 with 16 * 24 = 384.
          int k;
          if (i % 4 == 0 && j % 4 == 0) k = 0;
          else if (i % 2 == 1 && j % 2 == 1) k = 1;
          else if (i % 4 == 2 && j % 4 == 2) k = 2;
          else if ((i % 4 == 0 && j % 2 == 1) || (i % 2 == 1 && j % 4 == 0)) k = 3;
          else if ((i % 4 == 0 && j % 4 == 2) || (i % 4 == 2 && j % 4 == 0)) k = 4;
          else k = 5;
          ls8[m][i * 8 + j] = static_cast<int16_t>(16 * kNorm8[m][k]);
        }
    }
  }
};
constexpr Tables kTables;

// The 16-point inverse transform matrix: row k is the basis of frequency k.
constexpr int16_t kT16[16][16] = {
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

// ---------------------------------------------------------------- scalar

void StoreBlockC(const uint8_t* block, uint8_t* plane, ptrdiff_t stride, int mx, int my) {
  // mx and my count blocks of 16 samples: mx = 3, my = 2 starts at row 32, column 48.
  uint8_t* d = plane + static_cast<ptrdiff_t>(16 * my) * stride + 16 * mx;
  for (int r = 0; r < 16; ++r) std::memcpy(d + r * stride, block + r * 16, 16);
}
void CopyVerticalOffsetC(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int mx, int my, int dy) {
  // dy counts rows, not blocks, and a positive one reads from higher up: my = 2 with dy = 5 starts
  // reading at row 27 and writes from row 32. The column is the same on both sides.
  const uint8_t* src = s + static_cast<ptrdiff_t>(16 * my - dy) * stride + 16 * mx;
  uint8_t* dst = d + static_cast<ptrdiff_t>(16 * my) * stride + 16 * mx;
  for (int r = 0; r < 16; ++r) std::memmove(dst + r * stride, src + r * stride, 16);
}
void CopyMacroblockC(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int sx, int sy, int dx, int dy) {
  // Both positions are whole blocks, so within one plane the two blocks are either disjoint or the
  // same. In the second case memmove is still defined where memcpy is not.
  const uint8_t* src = s + static_cast<ptrdiff_t>(16 * sy) * stride + 16 * sx;
  uint8_t* dst = d + static_cast<ptrdiff_t>(16 * dy) * stride + 16 * dx;
  for (int r = 0; r < 16; ++r) std::memmove(dst + r * stride, src + r * stride, 16);
}
void LoadBlockC(const uint8_t* plane, ptrdiff_t stride, int x, int y, uint8_t* block) {
  // Here x and y count samples, so the block may start anywhere, unlike in the store and copy
  // routines.
  const uint8_t* s = plane + static_cast<ptrdiff_t>(y) * stride + x;
  for (int r = 0; r < 16; ++r) std::memcpy(block + r * 16, s + r * stride, 16);
}
// Turns 8 x 8 samples into 8 wide by 16 high, the layout that EnlargeHorizontalC reads. The first
// and last rows are copied; between two neighbours lie two new rows at a quarter and three
// quarters of the way. Neighbours 0 and 100 give 25 and 75.
void EnlargeVerticalC(const uint8_t* in, uint8_t* out) {
  for (int x = 0; x < 8; ++x) {
    auto r = [&](int k) { return int{in[k * 8 + x]}; };
    out[x] = in[x];
    for (int k = 0; k < 7; ++k) {
      out[(2 * k + 1) * 8 + x] = static_cast<uint8_t>((3 * r(k) + r(k + 1) + 2) >> 2);
      out[(2 * k + 2) * 8 + x] = static_cast<uint8_t>((r(k) + 3 * r(k + 1) + 2) >> 2);
    }
    out[15 * 8 + x] = in[7 * 8 + x];
  }
}
// Turns 8 wide by 16 high into 16 x 16. Even samples are copied and odd ones are the rounded
// average of their neighbours: 10 and 13 give 12. The last sample has no right neighbour and is
// repeated.
void EnlargeHorizontalC(const uint8_t* in, uint8_t* out) {
  for (int y = 0; y < 16; ++y) {
    const uint8_t* s = in + y * 8;
    uint8_t* o = out + y * 16;
    for (int k = 0; k < 7; ++k) {
      o[2 * k] = s[k];
      o[2 * k + 1] = static_cast<uint8_t>((s[k] + s[k + 1] + 1) >> 1);
    }
    o[14] = o[15] = s[7];
  }
}
// Halves 32 edge samples to 16 with weights 1, 2, 1 around each even sample. The first has no left
// neighbour and uses itself: s[0] = 10, s[1] = 20 give (10 + 20 + 20 + 2) >> 2 = 13.
void ReduceTopEdgeC(const uint8_t* s, uint8_t* t) {
  for (int k = 0; k < 16; ++k) {
    int a = k == 0 ? s[0] : s[2 * k - 1];
    t[k] = static_cast<uint8_t>((a + 2 * s[2 * k] + s[2 * k + 1] + 2) >> 2);
  }
}
// Halves 32 samples to 16 by plain rounded averages of pairs, without the three-sample filter used
// for the top edge.
void ReduceLeftEdgeC(const uint8_t* s, uint8_t* t) {
  for (int k = 0; k < 16; ++k) t[k] = static_cast<uint8_t>((s[2 * k] + s[2 * k + 1] + 1) >> 1);
}
// Turns 16 x 16 into 8 wide by 16 high, which ReduceVerticalC then halves in height. The filter is
// the 1, 2, 1 of the top edge; with s[0] in place of the missing left neighbour the first weights
// become 3 and 1.
void ReduceHorizontalC(const uint8_t* in, uint8_t* out) {
  for (int y = 0; y < 16; ++y) {
    const uint8_t* s = in + y * 16;
    uint8_t* o = out + y * 8;
    o[0] = static_cast<uint8_t>((3 * s[0] + s[1] + 2) >> 2);
    for (int k = 1; k < 8; ++k) o[k] = static_cast<uint8_t>((s[2 * k - 1] + 2 * s[2 * k] + s[2 * k + 1] + 2) >> 2);
  }
}
void ReduceVerticalC(const uint8_t* in, uint8_t* out) {
  for (int k = 0; k < 8; ++k)
    for (int x = 0; x < 8; ++x)
      out[k * 8 + x] = static_cast<uint8_t>((in[2 * k * 8 + x] + in[(2 * k + 1) * 8 + x] + 1) >> 1);
}

// Scales the levels in place. qp splits into a table row (qp % 6) and a power of two (qp / 6), so
// 6 more in qp doubles the result. With `first` only c[0] is scaled and the others keep their
// values, which is right only when they are zero.
void Dequant4C(int16_t* c, int qp, bool first) {
  int per = qp / 6, m = qp % 6;
  int n = first ? 1 : 16;
  for (int i = 0; i < n; ++i) {
    int32_t v = c[i] * kTables.ls4[m][i];
    // The table's factor of 16 is taken back here: at qp = 28 the shift is 0 and c[0] = 3 gives 3
    // * 256 = 768; at qp = 22 it is (768 + 1) >> 1 = 384. The left shift goes through unsigned
    // because shifting a negative signed value is not defined in older C++.
    v = per >= 4 ? static_cast<int32_t>(static_cast<uint32_t>(v) << (per - 4)) : (v + (1 << (3 - per))) >> (4 - per);
    c[i] = Sat16(v);
  }
}
// As Dequant4C, but the shift changes direction at qp / 6 = 6 instead of 4. At qp = 30 a c[0] of 1
// gives 1 * 320, then (320 + 1) >> 1 = 160.
void Dequant8C(int16_t* c, int qp, bool first) {
  int per = qp / 6, m = qp % 6;
  int n = first ? 1 : 64;
  for (int i = 0; i < n; ++i) {
    int32_t v = c[i] * kTables.ls8[m][i];
    v = per >= 6 ? static_cast<int32_t>(static_cast<uint32_t>(v) << (per - 6)) : (v + (1 << (5 - per))) >> (6 - per);
    c[i] = Sat16(v);
  }
}
// One factor serves all 256 positions, so there is no table by position. The left shift comes
// before the rounded division by 8: at qp = 24 a level of 1 gives 40 << 4 = 640, then (640 + 4) >>
// 3 = 80.
void Dequant16C(int16_t* c, int qp, bool first) {
  int per = qp / 6, m = qp % 6;
  int n = first ? 1 : 256;
  for (int i = 0; i < n; ++i) {
    int32_t v = static_cast<int32_t>(static_cast<uint32_t>(c[i] * kS16[m]) << per);
    c[i] = Sat16((v + 4) >> 3);
  }
}

// One 4-point inverse transform in place, from frequencies to positions. e and f combine the even
// inputs, g and h the odd ones, with halves made by shifts. Those shifts drop a bit, so the order
// of operations is part of the result.
inline void Butterfly4(int32_t* d) {
  int32_t e = d[0] + d[2], f = d[0] - d[2];
  int32_t g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
  d[0] = e + h;
  d[1] = f + g;
  d[2] = f - g;
  d[3] = e - h;
}
// One 8-point inverse transform in place. The even inputs go through a 4-point step (a0 to a6),
// the odd ones through a1 to a7, and the last lines join both by sum and difference. Regrouping
// the shifted terms would change the low bits.
inline void Butterfly8(int32_t* d) {
  int32_t a0 = d[0] + d[4], a4 = d[0] - d[4];
  int32_t a2 = (d[2] >> 1) - d[6], a6 = d[2] + (d[6] >> 1);
  int32_t b0 = a0 + a6, b2 = a4 + a2, b4 = a4 - a2, b6 = a0 - a6;
  int32_t a1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  int32_t a3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  int32_t a5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  int32_t a7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  int32_t b1 = a1 + (a7 >> 2), b7 = a7 - (a1 >> 2), b3 = a3 + (a5 >> 2), b5 = (a3 >> 2) - a5;
  d[0] = b0 + b7;
  d[1] = b2 + b5;
  d[2] = b4 + b3;
  d[3] = b6 + b1;
  d[4] = b6 - b1;
  d[5] = b4 - b3;
  d[6] = b2 - b5;
  d[7] = b0 - b7;
}

// Columns first, then rows; sums in 32 bits, the output saturated to int16.
template <int N, void (*Fly)(int32_t*)>
void IdctColumnsThenRows(int16_t* c) {
  // Holds the column results at full width. Nothing is rounded or cut until the rows are done, so
  // an input of 64 in c[0] alone leaves (64 + 32) >> 6 = 1 at each position.
  int32_t t[N * N];
  int32_t d[N];
  for (int x = 0; x < N; ++x) {
    // A column is gathered into d because Fly works on neighbouring values; the rows are
    // contiguous in t already and are transformed there.
    for (int k = 0; k < N; ++k) d[k] = c[k * N + x];
    Fly(d);
    for (int k = 0; k < N; ++k) t[k * N + x] = d[k];
  }
  for (int y = 0; y < N; ++y) {
    Fly(t + y * N);
    for (int x = 0; x < N; ++x) c[y * N + x] = Sat16((t[y * N + x] + 32) >> 6);
  }
}
void Idct4C(int16_t* c) { IdctColumnsThenRows<4, Butterfly4>(c); }
void Idct8C(int16_t* c) { IdctColumnsThenRows<8, Butterfly8>(c); }
void Idct16C(int16_t* c) {
  int16_t t[256];
  for (int x = 0; x < 16; ++x)
    for (int n = 0; n < 16; ++n) {
      int32_t s = 0;
      for (int k = 0; k < 16; ++k) s += kT16[k][n] * c[k * 16 + x];
      // Unlike the smaller sizes, this transform rounds and saturates between the passes, so
      // columns must come before rows to get the same samples. With c[0] = 64 alone this gives
      // (4096 + 64) >> 7 = 32, and the row pass gives (2048 + 2048) >> 12 = 1.
      t[n * 16 + x] = Sat16((s + 64) >> 7);
    }
  for (int y = 0; y < 16; ++y)
    for (int n = 0; n < 16; ++n) {
      int32_t s = 0;
      for (int k = 0; k < 16; ++k) s += kT16[k][n] * t[y * 16 + k];
      c[y * 16 + n] = Sat16((s + 2048) >> 12);
    }
}

// Adds a residual to the prediction and clips to 8 bits. flag 0 copies the prediction and does not
// read res, 1 adds res[0] to each sample, and other values add the residual of the sample's own
// position. os and ps are the row steps of output and prediction; the residual is packed with n
// per row.
void ReconstructC(uint8_t* out, ptrdiff_t os, const uint8_t* pred, ptrdiff_t ps, const int16_t* res, int n, int flag) {
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      int p = pred[y * ps + x];
      int v = flag == 0 ? p : flag == 1 ? p + res[0] : p + res[y * n + x];
      out[y * os + x] = Clip8(v);
    }
}

// ---------------------------------------------------------------- SSE2

// The 16-point matrix as the madd operands of Pass16's butterfly, each pair of rows'
// factors for one output in every 32-bit lane: the odd rows (4j + 1, 4j + 3) for outputs
// 0..7, rows (8j + 2, 8j + 6) for outputs 0..3, rows (4, 12) and (0, 8) for outputs 0..1.
// The other outputs follow by the basis's symmetries.
struct T16Pairs {
  // Indexed by pair of rows, output, then lane. The 16-byte alignment is required, since Pass16T
  // reads these arrays with aligned loads.
  alignas(16) int16_t odd[4][8][8];
  alignas(16) int16_t eo[2][4][8];
  alignas(16) int16_t eeo[2][8];
  alignas(16) int16_t eee[2][8];
  // Repeats the pair T[r0][n], T[r1][n] four times. Multiplied by madd with two interleaved
  // coefficient rows a and b, each 32-bit lane becomes a * T[r0][n] + b * T[r1][n].
  static constexpr void Fill(int16_t* lanes, int r0, int r1, int n) {
    for (int l = 0; l < 4; ++l) {
      lanes[2 * l] = kT16[r0][n];
      lanes[2 * l + 1] = kT16[r1][n];
    }
  }
  constexpr T16Pairs() : odd{}, eo{}, eeo{}, eee{} {
    for (int n = 0; n < 8; ++n)
      for (int j = 0; j < 4; ++j) Fill(odd[j][n], 4 * j + 1, 4 * j + 3, n);
    for (int n = 0; n < 4; ++n)
      for (int j = 0; j < 2; ++j) Fill(eo[j][n], 8 * j + 2, 8 * j + 6, n);
    for (int n = 0; n < 2; ++n) {
      Fill(eeo[n], 4, 12, n);
      Fill(eee[n], 0, 8, n);
    }
  }
};
constexpr T16Pairs kT16Pairs;

// Unaligned on purpose: plane pointers can start at any sample.
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// Reads exactly 8 bytes and clears the upper half, so the last row of a small block is not read
// past.
inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }

void StoreBlockS(const uint8_t* block, uint8_t* plane, ptrdiff_t stride, int mx, int my) {
  uint8_t* d = plane + static_cast<ptrdiff_t>(16 * my) * stride + 16 * mx;
  for (int r = 0; r < 16; ++r) Store16(d + r * stride, Load16(block + r * 16));
}
// Rows are read before any is written, so overlapping source and destination behave
// like the scalar memmove.
void CopyRows16(const uint8_t* src, uint8_t* dst, ptrdiff_t stride) {
  __m128i rows[16];
  for (int r = 0; r < 16; ++r) rows[r] = Load16(src + r * stride);
  for (int r = 0; r < 16; ++r) Store16(dst + r * stride, rows[r]);
}
void CopyVerticalOffsetS(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int mx, int my, int dy) {
  CopyRows16(s + static_cast<ptrdiff_t>(16 * my - dy) * stride + 16 * mx, d + static_cast<ptrdiff_t>(16 * my) * stride + 16 * mx, stride);
}
void CopyMacroblockS(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int sx, int sy, int dx, int dy) {
  CopyRows16(s + static_cast<ptrdiff_t>(16 * sy) * stride + 16 * sx, d + static_cast<ptrdiff_t>(16 * dy) * stride + 16 * dx, stride);
}
void LoadBlockS(const uint8_t* plane, ptrdiff_t stride, int x, int y, uint8_t* block) {
  const uint8_t* s = plane + static_cast<ptrdiff_t>(y) * stride + x;
  for (int r = 0; r < 16; ++r) Store16(block + r * 16, Load16(s + r * stride));
}
void EnlargeVerticalS(const uint8_t* in, uint8_t* out) {
  // Samples are widened to 16 bits before they are weighted, because 3 * 255 + 255 + 2 = 1022 does
  // not fit in a byte.
  const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm_unpacklo_epi8(Load8(in + k * 8), z);
  Store8(out, _mm_packus_epi16(r[0], z));
  for (int k = 0; k < 7; ++k) {
    __m128i a3 = _mm_add_epi16(_mm_add_epi16(r[k], r[k]), r[k]);
    __m128i b3 = _mm_add_epi16(_mm_add_epi16(r[k + 1], r[k + 1]), r[k + 1]);
    __m128i o1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a3, r[k + 1]), two), 2);
    __m128i o2 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(b3, r[k]), two), 2);
    Store8(out + (2 * k + 1) * 8, _mm_packus_epi16(o1, z));
    Store8(out + (2 * k + 2) * 8, _mm_packus_epi16(o2, z));
  }
  Store8(out + 15 * 8, _mm_packus_epi16(r[7], z));
}
void EnlargeHorizontalS(const uint8_t* in, uint8_t* out) {
  for (int y = 0; y < 16; ++y) {
    __m128i s = Load8(in + y * 8);
    // s shifted by one sample, the last one repeated.
    __m128i next = _mm_or_si128(_mm_srli_epi64(s, 8), _mm_slli_epi64(_mm_srli_epi64(s, 56), 56));
    // _mm_avg_epu8 rounds up as the scalar (a + b + 1) >> 1 does. The repeated last sample
    // averages with itself, so interleaving ends in s[7], s[7] without a special case.
    __m128i avg = _mm_avg_epu8(s, next);
    Store16(out + y * 16, _mm_unpacklo_epi8(s, avg));
  }
}
void ReduceTopEdgeS(const uint8_t* s, uint8_t* t) {
  // Even samples s[2k], odd s[2k+1] and the odd one before, s[2k-1] (s[-1] = s[0]).
  const __m128i mask = _mm_set1_epi16(0x00ff);
  const __m128i a = Load16(s), b = Load16(s + 16);
  const __m128i e0 = _mm_and_si128(a, mask), o0 = _mm_srli_epi16(a, 8);
  const __m128i e1 = _mm_and_si128(b, mask), o1 = _mm_srli_epi16(b, 8);
  const __m128i p0 = _mm_or_si128(_mm_slli_si128(o0, 2), _mm_and_si128(e0, _mm_setr_epi16(-1, 0, 0, 0, 0, 0, 0, 0)));
  // The second half needs the odd sample just before it: moving o0 right by 14 bytes leaves s[15]
  // in lane 0, where the shift of o1 made room.
  const __m128i p1 = _mm_or_si128(_mm_slli_si128(o1, 2), _mm_srli_si128(o0, 14));
  const __m128i two = _mm_set1_epi16(2);
  const __m128i r0 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p0, _mm_slli_epi16(e0, 1)), _mm_add_epi16(o0, two)), 2);
  const __m128i r1 = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p1, _mm_slli_epi16(e1, 1)), _mm_add_epi16(o1, two)), 2);
  Store16(t, _mm_packus_epi16(r0, r1));
}
void ReduceLeftEdgeS(const uint8_t* s, uint8_t* t) {
  const __m128i mask = _mm_set1_epi16(0x00ff);
  __m128i a = Load16(s), b = Load16(s + 16);
  // Splits each pair into its even and odd sample. Both are at most 255 after the mask and the
  // shift, so packing changes none of them.
  __m128i even = _mm_packus_epi16(_mm_and_si128(a, mask), _mm_and_si128(b, mask));
  __m128i odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
  Store16(t, _mm_avg_epu8(even, odd));
}
void ReduceHorizontalS(const uint8_t* in, uint8_t* out) {
  const __m128i mask = _mm_set1_epi16(0x00ff), two = _mm_set1_epi16(2);
  for (int y = 0; y < 16; ++y) {
    __m128i v = Load16(in + y * 16);
    __m128i even = _mm_and_si128(v, mask);   // s[2k]
    __m128i odd = _mm_srli_epi16(v, 8);      // s[2k+1]
    __m128i prevOdd = _mm_slli_si128(odd, 2);  // s[2k-1], lane 0 empty
    // Lane 0 uses 3 s[0] + s[1]: the missing s[-1] stands in as s[0].
    prevOdd = _mm_or_si128(prevOdd, _mm_and_si128(even, _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1)));
    __m128i sum = _mm_add_epi16(_mm_add_epi16(prevOdd, _mm_add_epi16(even, even)), _mm_add_epi16(odd, two));
    Store8(out + y * 8, _mm_packus_epi16(_mm_srli_epi16(sum, 2), _mm_setzero_si128()));
  }
}
void ReduceVerticalS(const uint8_t* in, uint8_t* out) {
  for (int k = 0; k < 8; ++k) Store8(out + k * 8, _mm_avg_epu8(Load8(in + 2 * k * 8), Load8(in + (2 * k + 1) * 8)));
}

// c (8 int16) times table (8 int16) as two int32 vectors.
inline void Mul16To32(__m128i c, __m128i t, __m128i& lo, __m128i& hi) {
  // SSE2 has no direct 16 x 16 to 32-bit multiply for all lanes; interleaving the low and high
  // halves of the products puts the signed 32-bit results together.
  __m128i l = _mm_mullo_epi16(c, t), h = _mm_mulhi_epi16(c, t);
  lo = _mm_unpacklo_epi16(l, h);
  hi = _mm_unpackhi_epi16(l, h);
}
// Scales `count` levels in place, eight at a time, so count must be a multiple of 8. Shift4 is the
// value of qp / 6 at which no shift is left: 4 for the 4 x 4 table and 6 for the 8 x 8 one.
template <int Shift4>
void DequantTable(int16_t* c, const int16_t* table, int count, int per) {
  // v << (per - Shift4) when per >= Shift4, else rounded right shift.
  for (int i = 0; i < count; i += 8) {
    __m128i lo, hi;
    Mul16To32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i)), lo, hi);
    if (per >= Shift4) {
      __m128i sh = _mm_cvtsi32_si128(per - Shift4);
      lo = _mm_sll_epi32(lo, sh);
      hi = _mm_sll_epi32(hi, sh);
    } else {
      // Half of the divisor, for rounding as in the scalar form; per is below Shift4 here, so the
      // exponent can't be negative.
      __m128i rnd = _mm_set1_epi32(1 << (Shift4 - 1 - per));
      __m128i sh = _mm_cvtsi32_si128(Shift4 - per);
      lo = _mm_sra_epi32(_mm_add_epi32(lo, rnd), sh);
      hi = _mm_sra_epi32(_mm_add_epi32(hi, rnd), sh);
    }
    // The pack saturates to int16, which stands for Sat16.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), _mm_packs_epi32(lo, hi));
  }
}
void Dequant4S(int16_t* c, int qp, bool first) {
  // A single coefficient is not worth the vector set-up, and the vector path would write the whole
  // block.
  if (first) return Dequant4C(c, qp, first);
  DequantTable<4>(c, kTables.ls4[qp % 6], 16, qp / 6);
}
void Dequant8S(int16_t* c, int qp, bool first) {
  if (first) return Dequant8C(c, qp, first);
  DequantTable<6>(c, kTables.ls8[qp % 6], 64, qp / 6);
}
void Dequant16S(int16_t* c, int qp, bool first) {
  if (first) return Dequant16C(c, qp, first);
  // The factor is the same for all positions, so one vector of copies takes the place of a table.
  const __m128i t = _mm_set1_epi16(static_cast<int16_t>(kS16[qp % 6]));
  const __m128i sh = _mm_cvtsi32_si128(qp / 6), four = _mm_set1_epi32(4);
  for (int i = 0; i < 256; i += 8) {
    __m128i lo, hi;
    Mul16To32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)), t, lo, hi);
    lo = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(lo, sh), four), 3);
    hi = _mm_srai_epi32(_mm_add_epi32(_mm_sll_epi32(hi, sh), four), 3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + i), _mm_packs_epi32(lo, hi));
  }
}

inline void Transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // Pairs of 32-bit lanes are interleaved first, then 64-bit halves are joined. The arguments are
  // references and hold the transposed rows afterwards.
  __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}
inline __m128i Widen(const int16_t* p) {
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  // SSE2 lacks a widening move with sign, so each value is doubled into both halves of a 32-bit
  // lane, and the arithmetic shift by 16 leaves it sign-extended.
  return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}
// Butterfly4 with a vector in place of each number, so four columns are transformed at once. A
// change to one of the two has to be made in the other.
inline void Fly4V(__m128i* d) {
  __m128i e = _mm_add_epi32(d[0], d[2]), f = _mm_sub_epi32(d[0], d[2]);
  __m128i g = _mm_sub_epi32(_mm_srai_epi32(d[1], 1), d[3]), h = _mm_add_epi32(d[1], _mm_srai_epi32(d[3], 1));
  d[0] = _mm_add_epi32(e, h);
  d[1] = _mm_add_epi32(f, g);
  d[2] = _mm_sub_epi32(f, g);
  d[3] = _mm_sub_epi32(e, h);
}
void Idct4S(int16_t* c) {
  __m128i r[4];
  for (int k = 0; k < 4; ++k) r[k] = Widen(c + 4 * k);  // rows: lanes are columns
  Fly4V(r);                                            // along every column
  // The butterfly works only across vectors, so the block is turned for the row pass and turned
  // back afterwards to store rows in their old order.
  Transpose4(r[0], r[1], r[2], r[3]);
  Fly4V(r);                                            // along every row
  Transpose4(r[0], r[1], r[2], r[3]);
  const __m128i rnd = _mm_set1_epi32(32);
  for (int k = 0; k < 4; k += 2) {
    __m128i a = _mm_srai_epi32(_mm_add_epi32(r[k], rnd), 6), b = _mm_srai_epi32(_mm_add_epi32(r[k + 1], rnd), 6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 4 * k), _mm_packs_epi32(a, b));
  }
}
// Eight int32 lanes as two vectors.
struct V8 {
  __m128i lo, hi;
};
inline V8 Add(V8 a, V8 b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline V8 Sub(V8 a, V8 b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
// The shift intrinsic used here takes its count as a constant, hence the template parameter.
template <int S>
inline V8 Sra(V8 a) { return {_mm_srai_epi32(a.lo, S), _mm_srai_epi32(a.hi, S)}; }
inline V8 Neg(V8 a) { return Sub(V8{_mm_setzero_si128(), _mm_setzero_si128()}, a); }
// Butterfly8 on eight columns at once. The intermediate names are the same, so both can be
// compared line by line; they must keep the same shifts in the same order.
inline void Fly8V(V8* d) {
  V8 a0 = Add(d[0], d[4]), a4 = Sub(d[0], d[4]);
  V8 a2 = Sub(Sra<1>(d[2]), d[6]), a6 = Add(d[2], Sra<1>(d[6]));
  V8 b0 = Add(a0, a6), b2 = Add(a4, a2), b4 = Sub(a4, a2), b6 = Sub(a0, a6);
  V8 a1 = Sub(Sub(Add(Neg(d[3]), d[5]), d[7]), Sra<1>(d[7]));
  V8 a3 = Sub(Sub(Add(d[1], d[7]), d[3]), Sra<1>(d[3]));
  V8 a5 = Add(Add(Add(Neg(d[1]), d[7]), d[5]), Sra<1>(d[5]));
  V8 a7 = Add(Add(Add(d[3], d[5]), d[1]), Sra<1>(d[1]));
  V8 b1 = Add(a1, Sra<2>(a7)), b7 = Sub(a7, Sra<2>(a1)), b3 = Add(a3, Sra<2>(a5)), b5 = Sub(Sra<2>(a3), a5);
  d[0] = Add(b0, b7);
  d[1] = Add(b2, b5);
  d[2] = Add(b4, b3);
  d[3] = Add(b6, b1);
  d[4] = Sub(b6, b1);
  d[5] = Sub(b4, b3);
  d[6] = Sub(b2, b5);
  d[7] = Sub(b0, b7);
}
inline void Transpose8(V8* r) {
  // Four 4 x 4 transposes and an exchange of the off-diagonal quarters.
  Transpose4(r[0].lo, r[1].lo, r[2].lo, r[3].lo);
  Transpose4(r[0].hi, r[1].hi, r[2].hi, r[3].hi);
  Transpose4(r[4].lo, r[5].lo, r[6].lo, r[7].lo);
  Transpose4(r[4].hi, r[5].hi, r[6].hi, r[7].hi);
  // Each quarter is transposed in place by now, but the upper right and lower left ones still have
  // to trade places.
  for (int k = 0; k < 4; ++k) std::swap(r[k].hi, r[k + 4].lo);
}
// The same course as Idct4S with eight lanes: columns, turn, rows, turn back, then one final
// rounding by 32 and 6 bits, with saturation on packing.
void Idct8S(int16_t* c) {
  V8 r[8];
  for (int k = 0; k < 8; ++k) r[k] = {Widen(c + 8 * k), Widen(c + 8 * k + 4)};
  Fly8V(r);
  Transpose8(r);
  Fly8V(r);
  Transpose8(r);
  const __m128i rnd = _mm_set1_epi32(32);
  for (int k = 0; k < 8; ++k) {
    __m128i a = _mm_srai_epi32(_mm_add_epi32(r[k].lo, rnd), 6), b = _mm_srai_epi32(_mm_add_epi32(r[k].hi, rnd), 6);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 8 * k), _mm_packs_epi32(a, b));
  }
}
// One 16-point pass over the columns of `in` (16 rows of 16 int16): out row n =
// sum over k of T[k][n] * in row k, rounded by `add` >> `shift`, saturated. Only the
// first `Rows` rows of `in` (even, at least 2) and its first `cols` columns (8 or 16)
// may hold values other than 0; the rest add nothing, and the output columns from `cols`
// on are left unwritten (the caller reads none of them). The sums are taken as a
// butterfly (even and odd rows apart), exact in 32 bits as the plain product is; the row
// count is fixed per instance so that every loop unrolls.
template <int Rows>
void Pass16T(const int16_t* in, int16_t* out, __m128i rnd, __m128i sh, int cols) {
  // A pair of rows is passed over when both are past the last non-zero one.
  constexpr int kOdd = Rows > 13 ? 4 : Rows > 9 ? 3 : Rows > 5 ? 2 : 1;
  // With Rows = 4 one odd pair (1, 3) and one pair (2, 6) remain, and rows 4 and 12 drop out. At
  // Rows = 10 the odd pair (9, 11) is still needed, though row 11 lies beyond the end.
  constexpr int kEo = Rows > 10 ? 2 : Rows > 2 ? 1 : 0;
  constexpr bool kEeo = Rows > 4;
  const __m128i z = _mm_setzero_si128();
  auto factors = [](const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); };
  // A pair can reach past the last row that counts, as (2, 6) does with Rows = 4; the missing
  // partner then reads as zero.
  auto row = [&](int k, int half) {
    return k < Rows ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 16 + half)) : z;
  };
  for (int half = 0; half < cols; half += 8) {
    // Lanes: columns half..half+3 (lo) and half+4..half+7 (hi), 32 bits each.
    __m128i oLo[8], oHi[8], eoLo[4], eoHi[4], eeLo[4], eeHi[4];
    {
      __m128i pl[kOdd], ph[kOdd];
#pragma GCC unroll 4
      for (int j = 0; j < kOdd; ++j) {
        // Interleaving puts the two values of one column side by side in a 32-bit lane, ready for
        // madd with a factor pair.
        const __m128i a = row(4 * j + 1, half), b = row(4 * j + 3, half);
        pl[j] = _mm_unpacklo_epi16(a, b);
        ph[j] = _mm_unpackhi_epi16(a, b);
      }
#pragma GCC unroll 8
      // Eight outputs are enough for the odd rows: their basis changes sign when mirrored, T[k][15
      // - n] = -T[k][n], so the other eight subtract the same sums.
      for (int n = 0; n < 8; ++n) {
        __m128i sl = z, shv = z;
#pragma GCC unroll 4
        for (int j = 0; j < kOdd; ++j) {
          const __m128i t = factors(kT16Pairs.odd[j][n]);
          sl = _mm_add_epi32(sl, _mm_madd_epi16(pl[j], t));
          shv = _mm_add_epi32(shv, _mm_madd_epi16(ph[j], t));
        }
        oLo[n] = sl;
        oHi[n] = shv;
      }
    }
    if constexpr (kEo > 0) {
      __m128i pl[kEo], ph[kEo];
#pragma GCC unroll 2
      for (int j = 0; j < kEo; ++j) {
        const __m128i a = row(8 * j + 2, half), b = row(8 * j + 6, half);
        pl[j] = _mm_unpacklo_epi16(a, b);
        ph[j] = _mm_unpackhi_epi16(a, b);
      }
#pragma GCC unroll 4
      // Rows 2, 6, 10 and 14 change sign when mirrored within the first eight outputs, so sums for
      // outputs 0 to 3 cover the rest.
      for (int n = 0; n < 4; ++n) {
        __m128i sl = z, shv = z;
#pragma GCC unroll 2
        for (int j = 0; j < kEo; ++j) {
          const __m128i t = factors(kT16Pairs.eo[j][n]);
          sl = _mm_add_epi32(sl, _mm_madd_epi16(pl[j], t));
          shv = _mm_add_epi32(shv, _mm_madd_epi16(ph[j], t));
        }
        eoLo[n] = sl;
        eoHi[n] = shv;
      }
    } else {
      for (int n = 0; n < 4; ++n) eoLo[n] = eoHi[n] = z;
    }
    {
      const __m128i a0 = row(0, half), a8 = row(8, half);
      const __m128i pl0 = _mm_unpacklo_epi16(a0, a8), ph0 = _mm_unpackhi_epi16(a0, a8);
#pragma GCC unroll 2
      for (int n = 0; n < 2; ++n) {
        const __m128i te = factors(kT16Pairs.eee[n]);
        const __m128i eeeLo = _mm_madd_epi16(pl0, te), eeeHi = _mm_madd_epi16(ph0, te);
        __m128i eeoLo = z, eeoHi = z;
        if constexpr (kEeo) {
          const __m128i a4 = row(4, half), a12 = row(12, half);
          const __m128i to = factors(kT16Pairs.eeo[n]);
          eeoLo = _mm_madd_epi16(_mm_unpacklo_epi16(a4, a12), to);
          eeoHi = _mm_madd_epi16(_mm_unpackhi_epi16(a4, a12), to);
        }
        eeLo[n] = _mm_add_epi32(eeeLo, eeoLo);
        eeHi[n] = _mm_add_epi32(eeeHi, eeoHi);
        // For output 3 - n the share of rows 0 and 8 stays and that of rows 4 and 12 changes sign.
        eeLo[3 - n] = _mm_sub_epi32(eeeLo, eeoLo);
        eeHi[3 - n] = _mm_sub_epi32(eeeHi, eeoHi);
      }
    }
    // Rounds, shifts and saturates one output row for eight columns, as Sat16((s + add) >> shift)
    // does in the scalar form.
    auto put = [&](int n, __m128i lo, __m128i hi) {
      lo = _mm_sra_epi32(_mm_add_epi32(lo, rnd), sh);
      hi = _mm_sra_epi32(_mm_add_epi32(hi, rnd), sh);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n * 16 + half), _mm_packs_epi32(lo, hi));
    };
#pragma GCC unroll 4
    // Each n yields four outputs, two by adding and two by subtracting the odd sums. For n = 1
    // they are rows 1, 14, 6 and 9, so four rounds fill all sixteen.
    for (int n = 0; n < 4; ++n) {
      const __m128i eLo = _mm_add_epi32(eeLo[n], eoLo[n]), eHi = _mm_add_epi32(eeHi[n], eoHi[n]);
      const __m128i fLo = _mm_sub_epi32(eeLo[n], eoLo[n]), fHi = _mm_sub_epi32(eeHi[n], eoHi[n]);
      put(n, _mm_add_epi32(eLo, oLo[n]), _mm_add_epi32(eHi, oHi[n]));
      put(15 - n, _mm_sub_epi32(eLo, oLo[n]), _mm_sub_epi32(eHi, oHi[n]));
      put(7 - n, _mm_add_epi32(fLo, oLo[7 - n]), _mm_add_epi32(fHi, oHi[7 - n]));
      put(8 + n, _mm_sub_epi32(fLo, oLo[7 - n]), _mm_sub_epi32(fHi, oHi[7 - n]));
    }
  }
}
void Pass16(const int16_t* in, int16_t* out, int add, int shift, int rows, int cols) {
  const __m128i rnd = _mm_set1_epi32(add);
  const __m128i sh = _mm_cvtsi32_si128(shift);
  // Turns the row count known at run time into a fixed instance. A count of 6 shares the instance
  // for 8, and 14 that for 16; the surplus rows hold zeros, so the sums are the same.
  switch (rows) {
    case 2: return Pass16T<2>(in, out, rnd, sh, cols);
    case 4: return Pass16T<4>(in, out, rnd, sh, cols);
    case 6:
    case 8: return Pass16T<8>(in, out, rnd, sh, cols);
    case 10: return Pass16T<10>(in, out, rnd, sh, cols);
    case 12: return Pass16T<12>(in, out, rnd, sh, cols);
    default: return Pass16T<16>(in, out, rnd, sh, cols);
  }
}
// 8 x 8 int16 at `in` (row stride 16) transposed to `out` (row stride 16).
inline void Transpose8x8(const int16_t* in, int16_t* out) {
  __m128i r[8];
  // All eight rows are loaded before the first is stored. Three rounds of interleaving, by 16, 32
  // and 64 bits, then turn them into columns.
  for (int k = 0; k < 8; ++k) r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 16));
  __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
  __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
  __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
  __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
  __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  const __m128i o[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4), _mm_unpacklo_epi64(b1, b5),
                        _mm_unpackhi_epi64(b1, b5), _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                        _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
  for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k * 16), o[k]);
}
// The first `cols` columns (8 or 16) of 16 x 16 int16 as the first `cols` rows of out.
void Transpose16(const int16_t* in, int16_t* out, int cols) {
  Transpose8x8(in, out);
  // An offset of 128 is eight rows of 16: the lower left quarter of the input becomes the upper
  // right quarter of the output.
  Transpose8x8(in + 128, out + 8);
  // With 8 columns the right half of the input was never written by Pass16, so it must not be read
  // here.
  if (cols <= 8) return;
  Transpose8x8(in + 8, out + 128);
  Transpose8x8(in + 136, out + 136);
}
// Gives the samples of Idct16C but skips work on zero coefficients. With non-zero values only in
// the top left 3 x 3, rows becomes 4 and cols 8: the first pass runs the 4-row instance over 8
// columns and the second the 8-row instance over all 16.
void Idct16S(int16_t* c) {
  // The extent of the coefficients: at low rates most rows and columns are zero.
  int rows = 0, cols = 0;
  for (int y = 0; y < 16; ++y) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + y * 16));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + y * 16 + 8));
    // The mask is 0xFFFF only when all eight values are zero.
    const int za = _mm_movemask_epi8(_mm_cmpeq_epi16(a, _mm_setzero_si128()));
    const int zb = _mm_movemask_epi8(_mm_cmpeq_epi16(b, _mm_setzero_si128()));
    if ((za & zb) != 0xFFFF) rows = y + 1;
    // Columns are told apart only by halves: a value in the right half asks for all 16, and cols
    // never goes back down for a later row.
    if (zb != 0xFFFF) cols = 16;
    else if (za != 0xFFFF && cols < 8) cols = 8;
  }
  if (rows == 0) return;  // all zero: so is the transform
  // Pass16 works on even counts; an odd count gains one row of zeros.
  rows = (rows + 1) & ~1;
  alignas(16) int16_t t[256], u[256];
  Pass16(c, t, 64, 7, rows, cols);  // along every column
  Transpose16(t, u, cols);
  // After the turn the old columns are rows, so cols is now the row count. All 16 columns have to
  // be done, because the first pass spreads its input over all 16 output rows.
  Pass16(u, t, 2048, 12, cols, 16);  // along every row
  Transpose16(t, c, 16);
}
void ReconstructS(uint8_t* out, ptrdiff_t os, const uint8_t* pred, ptrdiff_t ps, const int16_t* res, int n, int flag) {
  const __m128i z = _mm_setzero_si128();
  if (n == 4) {
    const __m128i r0 = flag == 1 ? _mm_set1_epi16(res[0]) : z;
    for (int y = 0; y < 4; ++y) {
      int32_t w;
      // Moved through an int of 4 bytes, so exactly four samples per row are read and written and
      // neighbours in the plane stay as they are.
      std::memcpy(&w, pred + y * ps, 4);
      if (flag != 0) {
        const __m128i p = _mm_unpacklo_epi8(_mm_cvtsi32_si128(w), z);
        const __m128i r = flag == 1 ? r0 : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(res + y * 4));
        // The sum saturates at 16 bits and then at 8. 255 + 32767 stops at 32767 and packs to 255,
        // the value Clip8 gives for the full sum.
        w = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_adds_epi16(p, r), z));
      }
      std::memcpy(out + y * os, &w, 4);
    }
    return;
  }
  if (flag == 0) {
    if (n == 16)
      for (int y = 0; y < 16; ++y) Store16(out + y * os, Load16(pred + y * ps));
    else
      for (int y = 0; y < 8; ++y) Store8(out + y * os, Load8(pred + y * ps));
    return;
  }
  if (n == 16) {
    const __m128i r0 = _mm_set1_epi16(res[0]);
    for (int y = 0; y < 16; ++y) {
      const __m128i p = Load16(pred + y * ps);
      __m128i rl = r0, rh = r0;
      if (flag != 1) {
        rl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 16));
        rh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 16 + 8));
      }
      Store16(out + y * os, _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p, z), rl),
                                             _mm_adds_epi16(_mm_unpackhi_epi8(p, z), rh)));
    }
    return;
  }
  // Any n other than 4 and 16 is handled as 8 from here on.
  const __m128i r0 = _mm_set1_epi16(res[0]);
  for (int y = 0; y < 8; y += 2) {
    // Two rows of eight share one register, and the residual of the second row starts 8 values
    // after the first.
    const __m128i p = _mm_unpacklo_epi64(Load8(pred + y * ps), Load8(pred + (y + 1) * ps));
    __m128i rl = r0, rh = r0;
    if (flag != 1) {
      rl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 8));
      rh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(res + y * 8 + 8));
    }
    const __m128i v = _mm_packus_epi16(_mm_adds_epi16(_mm_unpacklo_epi8(p, z), rl), _mm_adds_epi16(_mm_unpackhi_epi8(p, z), rh));
    Store8(out + y * os, v);
    Store8(out + (y + 1) * os, _mm_srli_si128(v, 8));
  }
}

// The entries are matched to the members of BlockRoutines by position, so both tables have to
// follow its order; two routines of equal signature could be swapped without an error.
constexpr BlockRoutines kScalar = {StoreBlockC, CopyVerticalOffsetC, CopyMacroblockC, LoadBlockC, EnlargeVerticalC,
                                   EnlargeHorizontalC, ReduceTopEdgeC, ReduceLeftEdgeC, ReduceHorizontalC,
                                   ReduceVerticalC, Dequant4C, Dequant8C, Dequant16C, Idct4C, Idct8C, Idct16C,
                                   ReconstructC};
constexpr BlockRoutines kSse2 = {StoreBlockS, CopyVerticalOffsetS, CopyMacroblockS, LoadBlockS, EnlargeVerticalS,
                                 EnlargeHorizontalS, ReduceTopEdgeS, ReduceLeftEdgeS, ReduceHorizontalS,
                                 ReduceVerticalS, Dequant4S, Dequant8S, Dequant16S, Idct4S, Idct8S, Idct16S,
                                 ReconstructS};

}  // namespace

// Factors for the 16 x 16 size by qp % 6. One step past 72 comes 40 again with one more doubling
// from qp / 6, which makes 80.
const int kS16[6] = {40, 45, 51, 57, 64, 72};
// Points to 16 factors in row order, kept for the life of the program. m must be 0 to 5 and is not
// checked.
const int16_t* DequantTable4(int m) { return kTables.ls4[m]; }
// Points to 64 factors in row order, under the same limit on m.
const int16_t* DequantTable8(int m) { return kTables.ls8[m]; }
const BlockRoutines& ScalarRoutines() { return kScalar; }
const BlockRoutines& Sse2Routines() { return kSse2; }
// No processor check is made: SSE2 belongs to the base instruction set of x86-64.
const BlockRoutines& DefaultRoutines() { return kSse2; }

}  // namespace zavo
