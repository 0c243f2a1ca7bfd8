// Natural coding: macroblock syntax, variable-length codes, intra and motion-vector
// prediction, and the reconstruction of the parsed blocks.
#include <platform/DebugOut.h>

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "NaturalCoding.h"
#include "NaturalTables.h"
#include "ZavoDecoder.h"

namespace zavo {

namespace {

// Zigzag scans: position 0, then the anti-diagonals; odd diagonals run from the left
// column up to the top row, even ones from the top row down to the left column.
template <int N>
struct Scan {
  // Entries are raster positions, row * N + col, listed in scan order. For N = 4 the list begins
  // 0, 4, 1, 2, 5, 8, 12, 9, 6, 3.
  uint16_t pos[N * N];
  constexpr Scan() : pos{} {
    int k = 0;
    pos[k++] = 0;
    for (int d = 1; d <= 2 * N - 2; ++d) {
      if (d % 2 == 1) {
        for (int row = d; row >= 0; --row) {
          int col = d - row;
          // From diagonal N on, part of the walk lies outside the block. The range test drops
          // those places, so k ends at exactly N * N.
          if (row < N && col < N) pos[k++] = static_cast<uint16_t>(row * N + col);
        }
      } else {
        for (int row = 0; row <= d; ++row) {
          int col = d - row;
          if (row < N && col < N) pos[k++] = static_cast<uint16_t>(row * N + col);
        }
      }
    }
  }
};
constexpr Scan<2> kScan2;
constexpr Scan<4> kScan4;
constexpr Scan<8> kScan8;
constexpr Scan<16> kScan16;
constexpr Scan<32> kScan32;

// Indexed by the clamped quantiser. Values up to 29 map to themselves, then the curve flattens: 40
// gives 36, and 48 to 51 all give 39.
constexpr uint8_t kChromaQp[52] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 29, 30, 31, 32, 32, 33,
                                   34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39};
// Indexed by the number of leading zeros. In the result, bit 4 announces a luma block and bits 2
// and 1 the two chroma blocks, so code "1" (no zeros) means luma only and "01" means nothing
// coded.
constexpr int kUnary[8] = {4, 0, 6, 7, 5, 2, 1, 3};

inline uint8_t NaturalClip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }
inline int16_t NaturalSat16(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32768, 32767)); }
// Motion vectors are sums of a predictor and a coded delta. The sum is formed in 64 bits and
// pinned to the 32-bit range here, so it cannot wrap.
inline int32_t Sat32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}
inline int Log2(int n) { return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5; }

// Which luma modes take smoothed edges depends on the block size: only 3, 6 and 9 at 4 x 4, and
// the whole range 3 to 16 at 16 x 16. Modes 10 to 16 are predicted flat, so at 16 x 16 their
// average comes from the smoothed samples.
bool Smoothed(int n, int mode) {
  if (n == 4) return mode == 3 || mode == 6 || mode == 9;
  if (n == 8) return mode >= 3 && mode <= 9;
  return mode >= 3 && mode <= 16;
}

// One row of an n x n block (n = 4, 8, 16) as a fixed-size copy.
inline void CopyRow(uint8_t* d, const uint8_t* s, int n) {
  if (n == 16) std::memcpy(d, s, 16);
  else if (n == 8) std::memcpy(d, s, 8);
  else std::memcpy(d, s, 4);
}

// [1 2 1] smoothing of a 2n + 1 edge array: out[k] for k = 1..2n-1 (n = 8, 16), in
// 8-sample steps, the last step moved back so that nothing past a[2n] is read.
inline void Smooth121(const uint8_t* a, int n, uint8_t* out) {
  // Samples are widened to 16 bits because the sum reaches 4 * 255 + 2 = 1022. out[0] and out[2n]
  // are not produced here; PredictIntra fills them in.
  const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
  for (int k = 1;; k += 8) {
    // For n = 8 the steps start at 1 and 8, for n = 16 at 1, 9, 17 and 24. The overlapping outputs
    // are computed twice with the same value, and the last load ends exactly at a[2n].
    if (k > 2 * n - 8) k = 2 * n - 8;
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k - 1)), z);
    const __m128i c = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k)), z);
    const __m128i q = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + k + 1)), z);
    const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(p, _mm_slli_epi16(c, 1)), _mm_add_epi16(q, two)), 2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(v, z));
    if (k == 2 * n - 8) break;
  }
}

// ((32 - f) a[x] + f a[x + 1] + 16) >> 5 for x = 0..n-1 (n = 4, 8, 16); reads a[0..n+7]
// at most and writes out[0..n-1] (n = 4: four bytes).
inline void Blend(const uint8_t* a, int f, int n, uint8_t* out) {
  const __m128i z = _mm_setzero_si128();
  // The weights add up to 32, so a sum is at most 255 * 32 + 16 = 8176 and stays positive in a
  // signed 16-bit lane.
  const __m128i wa = _mm_set1_epi16(static_cast<int16_t>(32 - f)), wb = _mm_set1_epi16(static_cast<int16_t>(f));
  const __m128i rnd = _mm_set1_epi16(16);
  for (int x = 0; x < n; x += 8) {
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x)), z);
    const __m128i q = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x + 1)), z);
    const __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(p, wa), _mm_mullo_epi16(q, wb)), rnd), 5);
    const __m128i b = _mm_packus_epi16(v, z);
    // A 4-wide row must store four bytes only, since an 8-byte store would run past the row into
    // the next one.
    if (n == 4) {
      const int32_t w = _mm_cvtsi128_si32(b);
      std::memcpy(out, &w, 4);
    } else {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), b);
    }
  }
}

// 8 x 8 bytes transposed; both blocks have rows `stride` apart.
inline void Transpose8(const uint8_t* in, uint8_t* out, int stride) {
  __m128i r[8];
  for (int k = 0; k < 8; ++k) r[k] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k * stride));
  // Interleaving bytes, then pairs, then groups of four collects each input column in one place.
  // Every c[k] then holds two finished output rows, columns 2k and 2k + 1 of the input, which the
  // loop below splits into low and high halves.
  const __m128i a0 = _mm_unpacklo_epi8(r[0], r[1]), a1 = _mm_unpacklo_epi8(r[2], r[3]);
  const __m128i a2 = _mm_unpacklo_epi8(r[4], r[5]), a3 = _mm_unpacklo_epi8(r[6], r[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
  const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2), _mm_unpacklo_epi32(b1, b3),
                        _mm_unpackhi_epi32(b1, b3)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * k) * stride), c[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * k + 1) * stride), _mm_srli_si128(c[k], 8));
  }
}

// Angular prediction (intraPredAngle a = +-13) along `main`, with `side` projected
// for negative angles; `transpose` writes the horizontal class.
void Angular(int n, int a, const uint8_t* main, const uint8_t* side, bool transpose, uint8_t* out) {
  // ref[-32..2n], and room behind for Blend's whole 8-sample reads.
  alignas(16) uint8_t refMem[32 + 33 + 16] = {};
  // ref points into the middle of the array so that negative indices are valid; ref[0] is the
  // corner sample.
  uint8_t* ref = refMem + 32;
  std::memcpy(ref, main, static_cast<size_t>(2 * n + 1));
  if (a < 0) {
    // This is the lowest index the rows can need. With a = -13 it is -2 for n = 4, -4 for n = 8
    // and -7 for n = 16.
    const int last = (n * a) >> 5;
    // Each step back along ref moves 630 / 256, about 2.46 samples, down the side edge, the
    // inverse of the slope 13 / 32. For k = -1, -2, -3 the entries are side[2], side[5] and
    // side[7]; the furthest, k = -7, is side[17], well inside a 33-entry edge.
    for (int k = -1; k >= last; --k) ref[k] = side[(k * -630 + 128) >> 8];
  }
  alignas(16) uint8_t rows[256];
  // The horizontal class is computed as if it were vertical, with the two edges swapped by the
  // caller, and turned afterwards. It needs the temporary because the turn cannot be done in
  // place.
  uint8_t* dst = transpose ? rows : out;
  for (int y = 0; y < n; ++y) {
    // The shift rounds down and the mask keeps the remainder, so the pair is also right for
    // negative angles. For y = 0 and a = -13, i = -1 and f = 19, which blends 13 parts of ref[0]
    // with 19 parts of ref[1].
    const int i = ((y + 1) * a) >> 5;
    const int f = ((y + 1) * a) & 31;
    if (f == 0) CopyRow(dst + y * n, ref + i + 1, n);
    else Blend(ref + i + 1, f, n, dst + y * n);
  }
  if (!transpose) return;
  // Transpose8 handles whole 8 x 8 tiles, so the 4 x 4 block is turned sample by sample.
  if (n == 4) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) out[x * 4 + y] = rows[y * 4 + x];
    return;
  }
  // Besides being turned itself, each tile moves to its mirrored place: the one at column bx, row
  // by is written at column by, row bx.
  for (int by = 0; by < n; by += 8)
    for (int bx = 0; bx < n; bx += 8) Transpose8(rows + by * n + bx, out + bx * n + by, n);
}

// Planar form: ((n-1-x) L[y+1] + (x+1) T[n] + (n-1-y) T[x+1] + (y+1) L[n] + n) >> (log2 n + 1),
// in 16-bit lanes (at most 4 x 255 x 16 + 16). Reads T[1..8] at least (T holds 2n + 1).
void Planar(int n, int lg, const uint8_t* T, const uint8_t* L, uint8_t* out) {
  const __m128i z = _mm_setzero_si128();
  // The four weights add up to 2n, so the shift by log2 n + 1 divides by their sum, and the n
  // contained in base is half of it, for rounding. For n = 8 the shift is 4.
  const __m128i sh = _mm_cvtsi32_si128(lg + 1);
  for (int x0 = 0; x0 < n; x0 += 8) {
    const __m128i x = _mm_add_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), _mm_set1_epi16(static_cast<int16_t>(x0)));
    const __m128i wl = _mm_sub_epi16(_mm_set1_epi16(static_cast<int16_t>(n - 1)), x);  // n-1-x
    const __m128i base = _mm_add_epi16(_mm_mullo_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_set1_epi16(T[n])),
                                       _mm_set1_epi16(static_cast<int16_t>(n)));
    const __m128i t = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(T + 1 + x0)), z);
    const __m128i ln = _mm_set1_epi16(L[n]);
    // (n-1-y) T[x+1] + (y+1) L[n], from row 0 down: each row adds L[n] - T[x+1].
    __m128i col = _mm_add_epi16(_mm_mullo_epi16(t, _mm_set1_epi16(static_cast<int16_t>(n - 1))), ln);
    // The step may be negative. The lanes hold it as a signed value, and col stays a weighted sum
    // of samples at every row that is used.
    const __m128i step = _mm_sub_epi16(ln, t);
    for (int y = 0; y < n; ++y) {
      const __m128i v = _mm_add_epi16(_mm_add_epi16(col, base), _mm_mullo_epi16(wl, _mm_set1_epi16(L[y + 1])));
      const __m128i b = _mm_packus_epi16(_mm_srl_epi16(v, sh), z);
      // For n = 4 lanes 4 to 7 belong to columns outside the block, where the weight n-1-x is
      // negative. Only the four low bytes are meaningful.
      if (n == 4) {
        const int32_t w = _mm_cvtsi128_si32(b);
        std::memcpy(out + y * n, &w, 4);
      } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + y * n + x0), b);
      }
      col = _mm_add_epi16(col, step);
    }
  }
}

}  // namespace

// The returned table is static and needs no freeing. Other sizes give null, which ReadCoefficients
// does not test for, so its callers must pass one of these sizes.
const uint16_t* ZigzagScan(int n) {
  switch (n) {
    case 2: return kScan2.pos;
    case 4: return kScan4.pos;
    case 8: return kScan8.pos;
    case 16: return kScan16.pos;
    case 32: return kScan32.pos;
    default: return nullptr;
  }
}

int ChromaQp(int qp) { return kChromaQp[std::clamp(qp, 0, 51)]; }

// Selects the row of the six-bit pattern tables. The classes do not rise steadily: 50 is in class
// 4, but 51 returns to class 0.
int QuantiserClass(int qp) {
  if (qp <= 21 || qp >= 51) return 0;
  if (qp <= 26) return 1;
  if (qp <= 31) return 2;
  if (qp <= 36) return 3;
  return 4;
}

// Used where a block has a single luma transform. More than seven zeros would index past kUnary,
// so such a code ends the slice with BadStream.
int UnaryPattern(BitReader& br) {
  const int z = br.leadingZeros();
  if (z > 7) {
    TL_DBG("ZAVO, drop slice: pattern code with %d leading zeros", z);
    throw BadStream{};
  }
  return kUnary[z];
}

namespace {
// The result has one bit per block: 0x20, 0x10, 0x08 and 0x04 for the four luma blocks in raster
// order, then 2 and 1 for chroma. The code is checked before it is used as an index into the
// 64-entry row.
int SixBitPattern(BitReader& br, const uint8_t (*table)[64], int qp) {
  const uint64_t k = br.ue();
  if (k >= 64) {
    TL_DBG("ZAVO, drop slice: pattern code %llu", static_cast<unsigned long long>(k));
    throw BadStream{};
  }
  return table[QuantiserClass(qp)][k];
}
}  // namespace

// Writes only the positions that are coded, so the caller must hand over a zeroed block;
// Coded::read does this. The return value is the residual flag that Residual and reconstruct work
// from.
int ReadCoefficients(BitReader& br, int n, RunTable table, int16_t* coef) {
  const uint16_t* scan = ZigzagScan(n);
  const int size = n * n;
  // The stream stores the count less one, as a block without coefficients is signalled by the
  // pattern and never read here.
  const uint64_t count = br.ue() + 1;
  if (count > static_cast<uint64_t>(size)) {
    TL_DBG("ZAVO, drop slice: %llu coefficients in a block of %d", static_cast<unsigned long long>(count), size);
    throw BadStream{};
  }
  const RunLevel* rl = table == RunTable::Intra ? kIntraRunLevel : table == RunTable::Inter8 ? kInter8RunLevel : kInter16RunLevel;
  // Codes below len are looked up as run and level pairs; from len on a code is an escape carrying
  // both values, with the run in the remainder modulo m.
  const uint64_t len = table == RunTable::Intra ? 127 : 63;
  const uint64_t m = table == RunTable::Inter8 ? 64 : 256;
  int pos = 0;
  int firstPos = -1;
  for (uint64_t i = 0; i < count; ++i) {
    // A code is z zeros, a 1 and z + 1 bits d; a short one is taken from one look.
    const uint64_t look = br.peek();
    // The builtin is undefined for zero, so an empty look is given 64 and falls through to the
    // long path.
    const int lz = look == 0 ? 64 : __builtin_clzll(look);
    uint64_t code = 0;
    bool negative;
    // At most 2 * 27 + 2 = 56 bits are then needed, which a single 64-bit look covers.
    if (lz <= 27) {
      const int bits = 2 * lz + 2;
      br.skip(bits);
      // The lowest bit of d is the sign and the rest extends the prefix. Bits 0111 have one zero
      // and d = 3, so the code is 1 + 1 = 2 and the level is negative; 0110 is the same code with
      // a positive level.
      const uint32_t d = static_cast<uint32_t>(look >> (64 - bits)) & ((2u << lz) - 1);
      code = ((uint64_t{1} << lz) - 1) + (d >> 1);
      negative = d & 1;
    } else {
      const int z = br.leadingZeros();
      // d holds z + 1 bits in a 32-bit value, so 31 zeros is the longest prefix that fits.
      if (z > 31) throw BadStream{};
      const uint32_t d = br.u(z + 1);
      code = ((uint64_t{1} << z) - 1) + (d >> 1);
      negative = d & 1;
    }
    uint64_t run;
    int64_t level;
    // An escape may give level 0 (a written zero, which lets a block with one value at
    // its first position use the per-sample residual); a negative level is refused.
    if (code < len) {
      level = rl[code].level;
      run = rl[code].run;
    } else {
      // With m = 64, code 200 gives run 8 and level 2. With m = 256, codes 127 to 255 give level
      // -1 and are refused below.
      run = code % m;
      level = static_cast<int64_t>(code / m) - 1;
      if (level < 0 || level > 32767) {
        TL_DBG("ZAVO, drop slice: escape level %lld", static_cast<long long>(level));
        throw BadStream{};
      }
    }
    // pos may already equal size when the block is full; the difference is then 0 and even a run
    // of 0 is refused. This test keeps the scan index below in range.
    if (run >= static_cast<uint64_t>(size - pos)) {
      TL_DBG("ZAVO, drop slice: coefficient beyond the block");
      throw BadStream{};
    }
    pos += static_cast<int>(run);
    if (firstPos < 0) firstPos = pos;
    coef[scan[pos]] = static_cast<int16_t>(negative ? -level : level);
    ++pos;
  }
  // The test looks at the number of coefficients written, not at their values. One value at the
  // first position followed by a written zero has count 2 and therefore returns 7.
  return (count == 1 && firstPos == 0) ? 1 : 7;
}

// The intra-mode context is 4 x mb_cols + 1 entries wide (the grid, not the width).
int ReadIntraMode(BitReader& br, int left, int above) {
  // Mode 17 is not offered as a neighbour prediction. It counts as 2, and has a short code of its
  // own further down.
  if (left == 17) left = 2;
  if (above == 17) above = 2;
  if (br.f()) {
    // When both neighbours agree no choice is needed, so the second bit is present only when they
    // differ.
    if (left != above) return br.f() ? above : left;
    return left;
  }
  if (br.f()) return br.f() ? 17 : 2;
  // The sixteen values number the remaining modes with 2 and the left mode left out. With left =
  // 5, values 0 and 1 stay, 2 and 3 become 3 and 4, and 4 becomes 6. With left = 2 there is just
  // one gap, so 2 becomes 3 and 15 becomes 16.
  const int r = static_cast<int>(br.u(4));
  if (r < 2 && r < left) return r;
  const int g = r + 1;
  if (g < left) return g;
  return r + 1 + ((g > 1 && left != 2) ? 1 : 0);
}

// Both edge arrays hold the corner at index 0 and 2n samples after it. The result is written as a
// packed n x n block, so out must not be the picture itself.
void PredictIntra(int n, int mode, const uint8_t* top, const uint8_t* left, bool luma, uint8_t* out) {
  uint8_t ts[33], ls[33];
  const uint8_t* T = top;
  const uint8_t* L = left;
  if (luma && mode != 17 && Smoothed(n, mode)) {
    const uint8_t corner = static_cast<uint8_t>((left[1] + 2 * top[0] + top[1] + 2) >> 2);
    // Smooth121 needs at least 16 samples after the corner; with n = 4 its last step would start
    // at index 0 and read before the array.
    if (n == 4) {
      for (int k = 1; k < 2 * n; ++k) {
        ts[k] = static_cast<uint8_t>((top[k - 1] + 2 * top[k] + top[k + 1] + 2) >> 2);
        ls[k] = static_cast<uint8_t>((left[k - 1] + 2 * left[k] + left[k + 1] + 2) >> 2);
      }
    } else {
      Smooth121(top, n, ts);
      Smooth121(left, n, ls);
    }
    // The corner is smoothed across both edges. The far ends have no further neighbour and are
    // kept as they are.
    ts[0] = ls[0] = corner;
    ts[2 * n] = top[2 * n];
    ls[2 * n] = left[2 * n];
    T = ts;
    L = ls;
  }
  const int lg = Log2(n);
  auto dcValue = [&] {
    // Starting at n rounds the average of the 2n samples to nearest.
    int s = n;
    for (int k = 1; k <= n; ++k) s += T[k] + L[k];
    return s >> (lg + 1);
  };
  switch (mode) {
    case 0:
      for (int y = 0; y < n; ++y) CopyRow(out + y * n, T + 1, n);
      break;
    case 1:
      for (int y = 0; y < n; ++y) std::memset(out + y * n, L[y + 1], static_cast<size_t>(n));
      break;
    case 3: {
      // Row y is D[-y .. n-1-y] of D[j] = T[j] (j >= 0), L[-j] (j < 0).
      uint8_t d[64];
      // Index 0 is the corner, with the left edge running backwards below it. Row 2 of a 4 x 4
      // block is therefore L[2], L[1], T[0], T[1].
      uint8_t* D = d + 32;
      for (int j = 1; j < n; ++j) D[-j] = L[j];
      std::memcpy(D, T, static_cast<size_t>(n));
      for (int y = 0; y < n; ++y) CopyRow(out + y * n, D - y, n);
      break;
    }
    case 4: Angular(n, -13, T, L, false, out); break;
    case 5: Angular(n, 13, T, L, false, out); break;
    case 6:
      // The last row ends at T[2n], so this mode uses the whole above-right half of the edge.
      for (int y = 0; y < n; ++y) CopyRow(out + y * n, T + y + 2, n);
      break;
    case 7: Angular(n, -13, L, T, true, out); break;
    case 8: Angular(n, 13, L, T, true, out); break;
    case 9:
      // The value at row y, column x is L[x + y + 2]. It is symmetric in x and y, so the left edge
      // can be copied in rows without a transpose.
      for (int y = 0; y < n; ++y) CopyRow(out + y * n, L + y + 2, n);
      break;
    case 17: Planar(n, lg, T, L, out); break;
    default: {  // 2 and 10..16
      const int dc = dcValue();
      std::memset(out, dc, static_cast<size_t>(n * n));
      // Only mode 2 in luma blends its first row and column towards the edges, and more weakly as
      // blocks grow: 3/8, 1/4 and 1/8 of the edge sample. Chroma and modes 10 to 16 stay flat. For
      // n = 4, dc = 100 and edge samples of 60, the corner becomes 70 and the rest of the first
      // row 85.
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

// The four hex digits of the code stand, from the highest, for al, ar, a and l. In each listed
// case a digit of 1 belongs to a vector the case does not use. With two usable candidates and a
// third to compare with, the nearer one wins; anything not listed, such as 0x1111, gives the zero
// vector.
MotionVector PredictMotionVector(int code, MotionVector a, MotionVector l, MotionVector ar, MotionVector al) {
  // Components can take any 32-bit value, so the difference is formed in 64 bits.
  auto d = [](int32_t p, int32_t q) { return std::llabs(static_cast<long long>(p) - q); };
  switch (code) {
    case 0x0000:
    case 0x1000:
      // x and y are chosen separately and may come from different vectors. With a.x = 4, l.x = 10
      // and ar.x = 8 the distances are 4 and 2, so x is 10. Ties go to l.
      return {d(a.x, ar.x) < d(l.x, ar.x) ? a.x : l.x, d(l.y, ar.y) <= d(a.y, ar.y) ? l.y : a.y};
    case 0x0100:
      return {d(a.x, al.x) < d(l.x, al.x) ? a.x : l.x, d(l.y, al.y) <= d(a.y, al.y) ? l.y : a.y};
    case 0x0001:
      return {d(a.x, al.x) <= d(ar.x, al.x) ? a.x : ar.x, d(ar.y, al.y) < d(a.y, al.y) ? ar.y : a.y};
    case 0x0010:
      return {d(l.x, al.x) <= d(ar.x, al.x) ? l.x : ar.x, d(l.y, al.y) <= d(ar.y, al.y) ? l.y : ar.y};
    case 0x0011:
    case 0x1011:
      return ar;
    case 0x0101:
    case 0x1001:
    case 0x1101:
      return a;
    case 0x0110:
    case 0x1010:
    case 0x1100:
    case 0x1110:
      return l;
    case 0x0111:
      return al;
    default:
      return {};
  }
}

namespace {

// The residual of a block whose only coefficient is the first: every output sample
// of the inverse transform equals it.
int16_t DcResidual(int n, int16_t c) {
  // The 16 x 16 case keeps both rounding steps, as merging them changes results: 63 gives 32 and
  // then 1, while a single (63 + 64) >> 7 would give 0. A value of 1000 yields 8 here and 16 in
  // the smaller sizes.
  if (n == 16) {
    const int16_t t = NaturalSat16(((static_cast<int32_t>(c) << 6) + 64) >> 7);
    return NaturalSat16(((static_cast<int32_t>(t) << 6) + 2048) >> 12);
  }
  return NaturalSat16((static_cast<int32_t>(c) + 32) >> 6);
}

// Dequantises and transforms a coded block in place per its residual flag.
void Residual(const BlockRoutines& rt, int n, int qp, int flag, int16_t* c) {
  // With flag 0 the coefficients were never initialised, so they must not be touched.
  if (flag == 0) return;
  const bool first = flag == 1;
  if (n == 4) rt.dequant4(c, qp, first);
  else if (n == 8) rt.dequant8(c, qp, first);
  else rt.dequant16(c, qp, first);
  // Only c[0] is meaningful afterwards. The same flag has to go on to reconstruct, which then
  // applies that one value to the whole block.
  if (first) {
    c[0] = DcResidual(n, c[0]);
    return;
  }
  if (n == 4) rt.idct4(c);
  else if (n == 8) rt.idct8(c);
  else rt.idct16(c);
}

struct Coded {
  alignas(16) int16_t c[256];
  // 0: nothing coded; 1: only the first coefficient; 7: anything else.
  int flag = 0;
  // Zeroes the block and reads its coefficients; a block never read keeps flag 0 and
  // its coefficients are not looked at.
  void read(BitReader& br, int n, RunTable table) {
    if (n == 4) std::memset(c, 0, sizeof(int16_t) * 16);
    else if (n == 8) std::memset(c, 0, sizeof(int16_t) * 64);
    else std::memset(c, 0, sizeof(int16_t) * 256);
    flag = ReadCoefficients(br, n, table, c);
  }
};

// The edges of a block inside the macroblock: from the macroblock arrays where the
// block touches the macroblock's top or left side, else from reconstructed samples;
// samples not yet reconstructed repeat the last real one.
int ZIndex(int px, int py, int mbSize) {
  // Numbers the 4 x 4 cells in decoding order, quadrant by quadrant, so that a lower number means
  // already reconstructed. In a 16 x 16 macroblock the cell at column 8, row 4 is 4 + 2 = 6.
  if (mbSize == 16) return 4 * ((py / 8) * 2 + px / 8) + ((py % 8) / 4) * 2 + (px % 8) / 4;
  return (py / 4) * 2 + px / 4;
}
void BlockEdges(int n, int bx, int by, int mbSize, const uint8_t* rec, int recStride, const uint8_t* MT,
                const uint8_t* ML, uint8_t* T, uint8_t* L) {
  const int self = ZIndex(bx, by, mbSize);
  if (by == 0) {
    // Entry bx of the macroblock's array is the sample diagonally above the block, so one copy
    // brings the corner and all 2n samples.
    std::memcpy(T, MT + bx, static_cast<size_t>(2 * n + 1));
  } else {
    T[0] = bx == 0 ? ML[by] : rec[(by - 1) * recStride + bx - 1];
    std::memcpy(T + 1, rec + (by - 1) * recStride + bx, static_cast<size_t>(n));
    // The 8 x 8 block at column 0, row 8 has number 8 and its above-right cell is 6, so real
    // samples are used. The block at column 8, row 8 would reach outside the macroblock and
    // repeats T[n] instead.
    const bool aboveRight = bx + n < mbSize && ZIndex(bx + n, by - 1, mbSize) < self;
    if (aboveRight) std::memcpy(T + n + 1, rec + (by - 1) * recStride + bx + n, static_cast<size_t>(n));
    else std::memset(T + n + 1, T[n], static_cast<size_t>(n));
  }
  if (bx == 0) {
    std::memcpy(L, ML + by, static_cast<size_t>(2 * n + 1));
  } else {
    L[0] = by == 0 ? MT[bx] : rec[(by - 1) * recStride + bx - 1];
    for (int i = 0; i < n; ++i) L[1 + i] = rec[(by + i) * recStride + bx - 1];
    // The 4 x 4 block at column 8, row 0 (number 4) finds cell 3 at its lower left, already
    // decoded. The one at column 4, row 0 (number 1) finds cell 2, which is still to come.
    const bool belowLeft = by + n < mbSize && ZIndex(bx - 1, by + n, mbSize) < self;
    if (belowLeft)
      for (int i = 0; i < n; ++i) L[n + 1 + i] = rec[(by + n + i) * recStride + bx - 1];
    else std::memset(L + n + 1, L[n], static_cast<size_t>(n));
  }
  // The 4 x 4 block right of the top-left one takes its own top row again as its
  // above-right samples.
  if (mbSize == 16 && n == 4 && bx == 4 && by == 4) std::memcpy(T + 5, T + 1, 4);
}

// What the intra helpers share while one macroblock is decoded. It holds references only, so it
// must not outlive the DecodeNatural call that builds it.
struct MacroblockState {
  DecoderContext& ctx;
  Layer& L;
  BitReader& br;
  const BlockRoutines& rt;
  Workspace& ws;
  int x;
  int qp;
  int qpc;
};

uint8_t& ModeAt(Layer& L, int x, int bx4, int by4) {
  // Rows 5 to 8 belong to the current macroblock row and rows 1 to 4 to the one above; column 0 is
  // the left border.
  return L.modeCtx[static_cast<size_t>(5 + by4) * L.modeStride + 1 + 4 * x + bx4];
}

int CodeMode(MacroblockState& s, int bx4, int by4, int size4) {
  Layer& L = s.L;
  const int col = 1 + 4 * s.x + bx4;
  const int left = L.modeCtx[static_cast<size_t>(5 + by4) * L.modeStride + col - 1];
  // For by4 = 0 this is row 4, the bottom line of the macroblock above.
  const int above = L.modeCtx[static_cast<size_t>(4 + by4) * L.modeStride + col];
  const int mode = ReadIntraMode(s.br, left, above);
  // The mode is spread over every 4 x 4 cell of the block, so that later neighbours of any size
  // find it.
  for (int j = 0; j < size4; ++j)
    for (int i = 0; i < size4; ++i) ModeAt(L, s.x, bx4 + i, by4 + j) = static_cast<uint8_t>(mode);
  return mode;
}

// One block of an intra macroblock: the whole 16 x 16 or one 8 x 8 quadrant.
void IntraBlock(MacroblockState& s, int n, int bx, int by) {
  BitReader& br = s.br;
  // The order of reads follows the stream: split bit, modes, chroma mode, pattern, then luma and
  // chroma coefficients. All of it is parsed before any sample is reconstructed.
  const bool subsplit = n == 8 ? br.f() : false;
  int modes[4];
  if (subsplit) {
    for (int k = 0; k < 4; ++k) modes[k] = CodeMode(s, bx / 4 + (k & 1), by / 4 + (k >> 1), 1);
  } else {
    modes[0] = CodeMode(s, bx / 4, by / 4, n / 4);
  }
  // 4 marks "same as luma". The coded values yield 0, 1, 2 or 17, so they cannot be confused with
  // it.
  int chromaMode = 4;
  if (br.f()) {
    const int m = static_cast<int>(br.u(2));
    chromaMode = m == 3 ? 17 : m;
  }
  if (chromaMode == 4) chromaMode = modes[0];
  const int pattern = subsplit ? SixBitPattern(br, kIntraPattern, s.qp) : UnaryPattern(br);

  Coded luma[4], chroma[2];
  const int cn = n / 2;
  if (subsplit) {
    for (int k = 0; k < 4; ++k) {
      luma[k].flag = 0;
      if (pattern & (0x20 >> k)) luma[k].read(br, 4, RunTable::Intra);
    }
  } else {
    luma[0].flag = 0;
    if (pattern & 4) luma[0].read(br, n, RunTable::Intra);
  }
  for (int p = 0; p < 2; ++p) {
    chroma[p].flag = 0;
    if (pattern & (2 >> p)) chroma[p].read(br, cn, RunTable::Intra);
  }

  uint8_t T[33], Lf[33];
  alignas(16) uint8_t pred[256];
  uint8_t* Y = s.ws.decoded(0);
  // Edges are taken from samples decoded so far, so each block must be reconstructed before the
  // next one is predicted. Running the predictions first would read stale samples.
  auto lumaBlock = [&](int bn, int px, int py, int mode, Coded& cd) {
    BlockEdges(bn, px, py, 16, Y, 16, s.ws.top[0], s.ws.left[0], T, Lf);
    PredictIntra(bn, mode, T, Lf, true, pred);
    Residual(s.rt, bn, s.qp, cd.flag, cd.c);
    s.rt.reconstruct(Y + py * 16 + px, 16, pred, bn, cd.c, bn, cd.flag);
  };
  if (subsplit) {
    for (int k = 0; k < 4; ++k) lumaBlock(4, bx + 4 * (k & 1), by + 4 * (k >> 1), modes[k], luma[k]);
  } else {
    lumaBlock(n, bx, by, modes[0], luma[0]);
  }
  for (int p = 0; p < 2; ++p) {
    uint8_t* C = s.ws.chroma[1 + p];
    // Chroma is worked at half size, so an 8 x 8 luma quadrant has a 4 x 4 chroma block at halved
    // coordinates. A split luma quadrant still has just one block per chroma plane.
    BlockEdges(cn, bx / 2, by / 2, 8, C, 8, s.ws.top[1 + p], s.ws.left[1 + p], T, Lf);
    PredictIntra(cn, chromaMode, T, Lf, false, pred);
    Residual(s.rt, cn, s.qpc, chroma[p].flag, chroma[p].c);
    s.rt.reconstruct(C + (by / 2) * 8 + bx / 2, 8, pred, cn, chroma[p].c, cn, chroma[p].flag);
  }
}

void Enlarge(const BlockRoutines& rt, const uint8_t* in8, uint8_t* out16) {
  // The intermediate is 8 wide and 16 high, which is why it takes 128 bytes.
  alignas(16) uint8_t tall[128];
  rt.enlargeVertical(in8, tall);
  rt.enlargeHorizontal(tall, out16);
}

void MotionLoad(Layer& L, const BlockRoutines& rt, int x, int y, MotionVector mv, Workspace& ws) {
  const int pw = (L.rec.width + 15) & ~15, ph = (L.rec.height + 15) & ~15;
  // Vectors count whole samples. A block at -16 or at the padded size lies entirely in the
  // one-macroblock border, so vectors pointing further out are held there and never read outside
  // the plane. For width 1000 the upper limit is 1008. The sum is formed in 64 bits because the
  // vector may be near the 32-bit limits.
  const int sx = static_cast<int>(std::clamp<int64_t>(16 * int64_t{x} + mv.x, -16, pw));
  const int sy = static_cast<int>(std::clamp<int64_t>(16 * int64_t{y} + mv.y, -16, ph));
  for (int p = 0; p < 3; ++p) rt.loadBlock(L.ref.plane(p), L.ref.stride, sx, sy, ws.pred[p]);
}

MotionVector CandidateAt(const int32_t* row, int k) { return {row[2 * k], row[2 * k + 1]}; }

MotionVector Predictor(DecoderContext& ctx, Layer& L, int x, bool firstRowOfSlice) {
  const int code = NeighbourCode(ctx, x, firstRowOfSlice);
  const int32_t* above = L.mvAboveRow();
  const int32_t* cur = L.mvCurRow();
  // Entry k belongs to column k - 1, so x + 1 is the macroblock above, x in the current row the
  // left one, and x + 2 and x in the upper row the two diagonal ones.
  return PredictMotionVector(code, CandidateAt(above, x + 1), CandidateAt(cur, x), CandidateAt(above, x + 2),
                             CandidateAt(above, x));
}

// The candidate rows are sized for the layer's grid, so natural inter macroblocks
// work at any width the decoder accepts.
void StoreVector(Layer& L, int x, MotionVector mv) {
  int32_t* cur = L.mvCurRow();
  cur[2 * (x + 1)] = mv.x;
  cur[2 * (x + 1) + 1] = mv.y;
}

}  // namespace

void ResetNaturalSliceContext(Layer& L) {
  if (L.modeCtx.empty()) return;
  // Sets the four rows that stand for the macroblocks above to mode 2, so that a slice does not
  // predict its modes from the slice before it.
  std::memset(L.modeCtx.data() + L.modeStride, 2, static_cast<size_t>(4 * L.modeStride));
}

void NextNaturalRow(Layer& L) {
  if (!L.modeCtx.empty())
    std::memcpy(L.modeCtx.data() + L.modeStride, L.modeCtx.data() + 5 * L.modeStride, static_cast<size_t>(4 * L.modeStride));
  // The swap must come before the clearing: the finished row becomes the upper one, and the old
  // upper row is emptied for reuse. Macroblocks that store no vector then count as zero vectors.
  L.mvAbove = 1 - L.mvAbove;
  std::fill(L.mvRows[1 - L.mvAbove].begin(), L.mvRows[1 - L.mvAbove].end(), 0);
}

int DecodeNatural(DecoderContext& ctx, int x, int y, bool firstRowOfSlice) {
  Layer& L = ctx.layer();
  const LayerRecord& r = L.rec;
  BitReader& br = ctx.br;
  const BlockRoutines& rt = *ctx.rt;
  Workspace& ws = ctx.ws;
  const bool inter = r.pic.inter();
  // The type is coded only in inter pictures; elsewhere each macroblock is intra. Type 0 copies
  // the predicted block, 1 is intra, 2 adds a vector difference and a residual, and 3 updates one
  // plane.
  const int type = inter ? static_cast<int>(br.u(2)) : 1;
  int qp = r.pic.qp;
  int plane = -1;
  if (type == 1 || type == 2) {
    if (br.f()) qp = std::min(r.pic.qp, r.pic.qpAlt);
  } else if (type == 3) {
    qp = std::min(r.pic.qp, r.pic.qpAlt);
    plane = static_cast<int>(br.u(2));
  }
  // Type 0 has no residual and never uses the quantiser, so it is exempt from the limit.
  if (type != 0 && qp > 51) {
    TL_DBG("ZAVO, drop slice: quantiser %d", qp);
    throw BadStream{};
  }
  ctx.nat.qpMb = qp;
  ctx.nat.qpc = ChromaQp(qp);
  MacroblockState s{ctx, L, br, rt, ws, x, qp, ctx.nat.qpc};
  // Intra macroblocks decoded later read these cells as neighbours; mode 2 is what they find for a
  // macroblock without intra modes.
  if (type != 1)
    for (int row = 5; row <= 8; ++row) std::memset(L.modeCtx.data() + row * L.modeStride + 1 + 4 * x, 2, 4);

  if (type == 1) {
    L.availCurRow()[1 + x] = 1;
    PrepareEdges(ctx, x, y, firstRowOfSlice);
    // Chroma edges arrive at full size and are halved to 16 samples, with the corner at index 0
    // kept. Entries past 16 still hold unreduced samples, which the 8 x 8 chroma blocks do not
    // reach.
    for (int p = 1; p < 3; ++p) {
      uint8_t t[16];
      rt.reduceTopEdge(ws.top[p] + 1, t);
      std::memcpy(ws.top[p] + 1, t, 16);
      rt.reduceLeftEdge(ws.left[p] + 1, t);
      std::memcpy(ws.left[p] + 1, t, 16);
    }
    if (br.f()) {
      for (int q = 0; q < 4; ++q) IntraBlock(s, 8, 8 * (q & 1), 8 * (q >> 1));
    } else {
      IntraBlock(s, 16, 0, 0);
    }
    // Enlarging waits until all quadrants are done, because their edges are read from the
    // half-size chroma blocks.
    for (int p = 1; p < 3; ++p) Enlarge(rt, ws.chroma[p], ws.decoded(p));
    return -1;
  }

  if (type == 0 || type == 2) {
    MotionVector mv = Predictor(ctx, L, x, firstRowOfSlice);
    if (type == 2) {
      // The x difference comes first in the stream, then y. Type 0 uses the predicted vector
      // unchanged.
      mv.x = Sat32(static_cast<int64_t>(mv.x) + br.se());
      mv.y = Sat32(static_cast<int64_t>(mv.y) + br.se());
    }
    // The final vector, not the difference, is stored, since the following macroblocks predict
    // from it.
    StoreVector(L, x, mv);
    MotionLoad(L, rt, x, y, mv, ws);
    if (type == 0) {
      for (int p = 0; p < 3; ++p) std::memcpy(ws.decoded(p), ws.pred[p], 256);
      return -1;
    }
    const bool split = br.f();
    Coded luma[4], chroma[2];
    int pattern;
    if (split) {
      pattern = SixBitPattern(br, kInterPattern, qp);
      for (int k = 0; k < 4; ++k) {
        luma[k].flag = 0;
        if (pattern & (0x20 >> k)) luma[k].read(br, 8, RunTable::Inter8);
      }
    } else {
      pattern = UnaryPattern(br);
      luma[0].flag = 0;
      if (pattern & 4) luma[0].read(br, 16, RunTable::Inter16);
    }
    for (int p = 0; p < 2; ++p) {
      chroma[p].flag = 0;
      if (pattern & (2 >> p)) chroma[p].read(br, 8, RunTable::Inter8);
    }
    if (split) {
      for (int k = 0; k < 4; ++k) {
        const int px = 8 * (k & 1), py = 8 * (k >> 1);
        Residual(rt, 8, qp, luma[k].flag, luma[k].c);
        rt.reconstruct(ws.decoded(0) + py * 16 + px, 16, ws.pred[0] + py * 16 + px, 16, luma[k].c, 8, luma[k].flag);
      }
    } else {
      Residual(rt, 16, qp, luma[0].flag, luma[0].c);
      rt.reconstruct(ws.decoded(0), 16, ws.pred[0], 16, luma[0].c, 16, luma[0].flag);
    }
    for (int p = 0; p < 2; ++p) {
      Coded& cd = chroma[p];
      uint8_t* out = ws.decoded(1 + p);
      Residual(rt, 8, s.qpc, cd.flag, cd.c);
      // The chroma residual is 8 x 8 but the prediction is 16 x 16. Without a residual the
      // prediction is copied as it is, and a flat one can be added at full size, so only the
      // general case goes through reducing and enlarging, which costs detail.
      if (cd.flag == 0) {
        std::memcpy(out, ws.pred[1 + p], 256);
      } else if (cd.flag == 1) {
        rt.reconstruct(out, 16, ws.pred[1 + p], 16, cd.c, 16, 1);
      } else {
        alignas(16) uint8_t wide[128], small[64];
        rt.reduceHorizontal(ws.pred[1 + p], wide);
        rt.reduceVertical(wide, small);
        rt.reconstruct(ws.chroma[1 + p], 8, small, 8, cd.c, 8, 7);
        Enlarge(rt, ws.chroma[1 + p], out);
      }
    }
    return -1;
  }

  // Type 3: one plane updated against its co-located reference block. Whatever the
  // plane, its blocks use qp_mb (after the plane offset) with the luma scales, not the
  // chroma quantiser; pattern bits 2 and 1 carry no block. Plane 3 reads its blocks and
  // leaves the macroblock as the reference picture has it.
  const int lossless = qp == 0;
  // The lossless test above looks at the quantiser before the offset. With qp = 4 and an offset of
  // 6, q becomes 0 but the blocks are still dequantised and transformed.
  const int q = std::max(qp - ctx.nat.qpPlaneOffset, 0);
  const int codedPlane = plane < 3 ? plane : 0;
  rt.loadBlock(L.ref.plane(codedPlane), L.ref.stride, 16 * x, 16 * y, ws.pred[codedPlane]);
  alignas(16) uint8_t scratch[256];
  // Plane 3 borrows plane 0 as its prediction and writes to scratch. Its coefficients still have
  // to be read to keep the bit position right for the next macroblock.
  uint8_t* out = plane < 3 ? ws.decoded(plane) : scratch;
  const uint8_t* pred = ws.pred[codedPlane];
  const bool split = br.f();
  // A lossless macroblock uses the 8 x 8 form whatever the split bit says, but that bit has
  // already been taken from the stream.
  if (lossless || split) {
    // Pattern bits 2 and 1 carry no block here: only one plane is coded.
    const int pattern = SixBitPattern(br, kInterPattern, q);
    Coded blocks[4];
    for (int k = 0; k < 4; ++k) {
      blocks[k].flag = 0;
      if (pattern & (0x20 >> k)) blocks[k].read(br, 8, RunTable::Inter8);
    }
    for (int k = 0; k < 4; ++k) {
      const int px = 8 * (k & 1), py = 8 * (k >> 1);
      // Without this step the coefficients are themselves the sample differences. Flag 1 then
      // still means one value for the whole block, so a difference in the first sample alone needs
      // a second, zero coefficient to get flag 7.
      if (!lossless) Residual(rt, 8, q, blocks[k].flag, blocks[k].c);
      rt.reconstruct(out + py * 16 + px, 16, pred + py * 16 + px, 16, blocks[k].c, 8, blocks[k].flag);
    }
  } else {
    const int pattern = UnaryPattern(br);
    Coded block;
    block.flag = 0;
    if (pattern & 4) block.read(br, 16, RunTable::Inter16);
    Residual(rt, 16, q, block.flag, block.c);
    rt.reconstruct(out, 16, pred, 16, block.c, 16, block.flag);
  }
  // For 0 to 2 only that plane of the workspace has been written; 3 means that none has.
  return plane;
}

}  // namespace zavo
