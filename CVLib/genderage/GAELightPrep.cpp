/*
 * Evens out the lighting of a grey picture in place and gives it the level distribution of a
 * reference face. Init prepares what depends on the size, namely the filter kernel, the mirrored
 * column indices and the buffers, together with the table that matches levels to the reference.
 * Normalize then takes logarithms, pads the borders, filters, goes back through the exponential,
 * stretches to 0..255 and maps the levels through one combined table. The filter and the
 * exponential have AVX2, SSE2 and plain paths, each taking over at the element where the wider one
 * stopped. Normalize accepts only the size given to Init.
 */
#include "GAELightPrep.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The AVX2 functions carry their own target attribute, so the rest of the file is built for the
// baseline processor and HaveAvx2 decides at run time.
#define GAE_LIGHT_AVX2 1
#endif

#include "GAEReferenceFace.h"

namespace {

// Twice the square is about 4, so a neighbour one pixel away weighs e^(-1/4), about 0.78 of the
// centre.
constexpr float kKernelSigma = 1.414f;
// Share of the blurred log picture that is subtracted. After the exponential this amounts to
// dividing each pixel by its blurred surroundings to the power 0.6.
constexpr float kKernelGaussianShare = 0.6f;

// The negated test also sends NaN to 0, and both limits are handled before the cast, which is
// undefined for values outside the byte range.
uint8_t RoundToByte(float v) {
  const float r = std::round(v);  // halves away from zero
  if (!(r > 0)) {
    return 0;
  }
  return r >= 255 ? 255 : static_cast<uint8_t>(r);
}

// e^x for the filtered log picture, in double precision and rounded once to float, so it
// agrees with the library's expf up to that last rounding: x = n ln2 + r with |r| <= ln2 / 2,
// e^r by its series to the 10th power (relative error below 1e-12).
constexpr double kLn2 = 0.693147180559945309417;
constexpr double kInvLn2 = 1.44269504088896340736;
constexpr double kExpLimit = 80.0;  // e^80 and e^-80 are still normal floats
// Entry k is 1 / k!, the factor of r^k.
constexpr double kSeries[11] = {1.0,
                                1.0,
                                1.0 / 2,
                                1.0 / 6,
                                1.0 / 24,
                                1.0 / 120,
                                1.0 / 720,
                                1.0 / 5040,
                                1.0 / 40320,
                                1.0 / 362880,
                                1.0 / 3628800};

// For value = 1: n = round(1.4427) = 1, r = 1 - 0.6931 = 0.3069, the series gives 1.3591, and
// doubling it once gives 2.7183.
float ExpOne(float value) {
  const double x = std::clamp(double(value), -kExpLimit, kExpLimit);
  const double n = std::nearbyint(x * kInvLn2);
  const double r = x - n * kLn2;
  // The series in pairs, joined by r^2, r^4 and r^8: a short chain of dependent steps.
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double q03 = (kSeries[0] + kSeries[1] * r) + (kSeries[2] + kSeries[3] * r) * r2;
  const double q47 = (kSeries[4] + kSeries[5] * r) + (kSeries[6] + kSeries[7] * r) * r2;
  const double q8 = (kSeries[8] + kSeries[9] * r) + kSeries[10] * r2;
  const double p = (q03 + q47 * r4) + q8 * r8;
  return static_cast<float>(std::ldexp(p, static_cast<int>(n)));
}

#if defined(GAE_LIGHT_AVX2)
// Declared ahead because ExpAll uses them before their definitions further down; both unnamed
// namespace blocks are the same namespace.
bool HaveAvx2();
size_t ExpAvx2(float* v, size_t n, float& lo, float& hi);
#endif

// v[i] = e^v[i] for all n values (n > 0); lo and hi their least and greatest.
void ExpAll(float* v, size_t n, float& lo, float& hi) {
  // Taken before v[0] is overwritten. Starting from a real result keeps lo and hi right whichever
  // path handles the rest, and is why n must not be 0.
  lo = hi = ExpOne(v[0]);
  size_t i = 0;
#if defined(GAE_LIGHT_AVX2)
  if (HaveAvx2()) {
    // Returns how many values are done, a multiple of 8; the loops below finish the remainder.
    i = ExpAvx2(v, n, lo, hi);
  }
#endif
#if defined(__SSE2__)
  const __m128d limit = _mm_set1_pd(kExpLimit), negLimit = _mm_set1_pd(-kExpLimit);
  const __m128d invLn2 = _mm_set1_pd(kInvLn2), ln2 = _mm_set1_pd(kLn2);
  const __m128i bias = _mm_set1_epi32(1023);
  auto two = [&](__m128 f) {
    const __m128d x = _mm_min_pd(_mm_max_pd(_mm_cvtps_pd(f), negLimit), limit);
    // Uses the current rounding mode, as nearbyint does in ExpOne, so both choose the same n.
    const __m128i ni = _mm_cvtpd_epi32(_mm_mul_pd(x, invLn2));  // nearest, ties to even
    const __m128d r = _mm_sub_pd(x, _mm_mul_pd(_mm_cvtepi32_pd(ni), ln2));
    auto pair = [&](int k) { return _mm_add_pd(_mm_set1_pd(kSeries[k]), _mm_mul_pd(_mm_set1_pd(kSeries[k + 1]), r)); };
    const __m128d r2 = _mm_mul_pd(r, r), r4 = _mm_mul_pd(r2, r2), r8 = _mm_mul_pd(r4, r4);
    const __m128d q03 = _mm_add_pd(pair(0), _mm_mul_pd(pair(2), r2));
    const __m128d q47 = _mm_add_pd(pair(4), _mm_mul_pd(pair(6), r2));
    const __m128d q8 = _mm_add_pd(pair(8), _mm_mul_pd(_mm_set1_pd(kSeries[10]), r2));
    const __m128d p = _mm_add_pd(_mm_add_pd(q03, _mm_mul_pd(q47, r4)), _mm_mul_pd(q8, r8));
    // 2^n built in the exponent field.
    const __m128i e = _mm_slli_epi64(_mm_unpacklo_epi32(_mm_add_epi32(ni, bias), _mm_setzero_si128()), 52);
    // With the input held to 80 either way, n stays within 115 of zero and n + 1023 is positive,
    // so widening it with zero bits is correct. For n = 1 the field is 1024, which reads as 2.0.
    return _mm_cvtpd_ps(_mm_mul_pd(p, _mm_castsi128_pd(e)));
  };
  __m128 vlo = _mm_set1_ps(lo), vhi = _mm_set1_ps(hi);
  for (; i + 4 <= n; i += 4) {
    const __m128 f = _mm_loadu_ps(v + i);
    // Two doubles fit in a register, so the low and high pairs of floats are worked out separately
    // and joined in their original order.
    const __m128 e = _mm_movelh_ps(two(f), two(_mm_movehl_ps(f, f)));
    _mm_storeu_ps(v + i, e);
    vlo = _mm_min_ps(vlo, e);
    vhi = _mm_max_ps(vhi, e);
  }
  alignas(16) float l[4], h[4];
  _mm_store_ps(l, vlo);
  _mm_store_ps(h, vhi);
  // The vectors hold four running extremes, one for each lane; they are folded into the single
  // pair here.
  for (int k = 0; k < 4; ++k) {
    lo = std::min(lo, l[k]);
    hi = std::max(hi, h[k]);
  }
#endif
  for (; i < n; ++i) {
    v[i] = ExpOne(v[i]);
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
  }
}

// out[i] = RoundToByte((v[i] - lo) / range * 255) for values at or above lo.
void ToBytes(const float* v, size_t n, float lo, float range, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128 vlo = _mm_set1_ps(lo), vrange = _mm_set1_ps(range), scale = _mm_set1_ps(255.0f);
  const __m128 halfStep = _mm_set1_ps(0.5f), cap = _mm_set1_ps(255.0f);
  auto four = [&](const float* at) {
    // Clamped first so the conversion stays in range; halves round away from zero as round().
    const __m128 d = _mm_min_ps(_mm_mul_ps(_mm_div_ps(_mm_sub_ps(_mm_loadu_ps(at), vlo), vrange), scale), cap);
    // Cuts off the fraction, then adds 1 where at least half was lost: 2.5 gives t = 2, a
    // remainder of 0.5 and so 3. The comparison mask is -1 as an integer, hence the subtraction.
    const __m128i t = _mm_cvttps_epi32(d);
    const __m128 up = _mm_cmpge_ps(_mm_sub_ps(d, _mm_cvtepi32_ps(t)), halfStep);
    return _mm_sub_epi32(t, _mm_castps_si128(up));
  };
  for (; i + 16 <= n; i += 16) {
    // Both packing steps saturate, but the values already lie in 0..255, so they only narrow and
    // keep the pixel order.
    const __m128i a = _mm_packs_epi32(four(v + i), four(v + i + 4));
    const __m128i b = _mm_packs_epi32(four(v + i + 8), four(v + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < n; ++i) {
    out[i] = RoundToByte((v[i] - lo) / range * 255.0f);
  }
}

}  // namespace

namespace {

// Built once, on first use. The 0.01 keeps black finite: level 0 gives ln 0.01 = -4.605 and level
// 255 gives ln 1.01 = 0.00995.
const std::array<float, 256>& LogLevels() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      t[size_t(i)] = static_cast<float>(std::log(i / 255.0 + 0.01));
    }
    return t;
  }();
  return table;
}

// One output row of the correlation: out[x] = sum over kernel rows i and columns j, in that
// order, of in[i][x + j] * k[i][j], from the padded rows at `in`. Blocks of outputs keep
// their sums in registers; each output still adds its products in the same order, so every
// path gives the same floats.
template <int kVectors>
void FilterBlock(const float* in, size_t stride, const float* k, int size, float* out) {
#if defined(__SSE2__)
  __m128 acc[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    acc[v] = _mm_setzero_ps();
  }
  for (int i = 0; i < size; ++i) {
    const float* row = in + size_t(i) * stride;
    for (int j = 0; j < size; ++j) {
      // One kernel value is applied to a whole run of neighbouring outputs, so the kernel is
      // walked once for a block instead of once for a pixel.
      const __m128 kv = _mm_set1_ps(k[i * size + j]);
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; ++v) {
        acc[v] = _mm_add_ps(acc[v], _mm_mul_ps(_mm_loadu_ps(row + j + 4 * v), kv));
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    _mm_storeu_ps(out + 4 * v, acc[v]);
  }
#else
  float acc[4 * kVectors] = {};
  for (int i = 0; i < size; ++i) {
    const float* row = in + size_t(i) * stride;
    for (int j = 0; j < size; ++j) {
      const float kv = k[i * size + j];
      for (int x = 0; x < 4 * kVectors; ++x) {
        acc[x] += row[j + x] * kv;
      }
    }
  }
  std::memcpy(out, acc, sizeof acc);
#endif
}

#if defined(GAE_LIGHT_AVX2)
// The same correlation and exponential eight floats (four doubles) a step on processors that
// have AVX2; every lane does the same operations in the same order as the narrower paths.
bool HaveAvx2() {
  // The processor is asked once and the answer kept, since this is called for each filtered row.
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// The target names avx2 but not fma. Allowing fma would let the compiler fuse the multiply and the
// add, which rounds once instead of twice and would give sums that differ from the other paths.
template <int kVectors>
__attribute__((target("avx2"))) inline void FilterBlockAvx2(const float* in, size_t stride, const float* k, int size,
                                                            float* out) {
  __m256 acc[kVectors];
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    acc[v] = _mm256_setzero_ps();
  }
  for (int i = 0; i < size; ++i) {
    const float* row = in + size_t(i) * stride;
    for (int j = 0; j < size; ++j) {
      const __m256 kv = _mm256_set1_ps(k[i * size + j]);
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; ++v) {
        acc[v] = _mm256_add_ps(acc[v], _mm256_mul_ps(_mm256_loadu_ps(row + j + 8 * v), kv));
      }
    }
  }
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    _mm256_storeu_ps(out + 8 * v, acc[v]);
  }
}

// Returns the first column not yet done. A row of 64 is a single block of eight registers; columns
// left over after the steps of 8 go to FilterRow.
__attribute__((target("avx2"))) int FilterRowAvx2(const float* in, size_t stride, const float* k, int size,
                                                  int width, float* out) {
  int x = 0;
  for (; x + 64 <= width; x += 64) {
    FilterBlockAvx2<8>(in + x, stride, k, size, out + x);
  }
  for (; x + 8 <= width; x += 8) {
    FilterBlockAvx2<1>(in + x, stride, k, size, out + x);
  }
  return x;
}

// Must stay in step with ExpOne and the SSE2 version: the same grouping of the series, or the last
// bits could depend on the processor.
__attribute__((target("avx2"))) inline __m128 ExpFourAvx2(__m128 f) {
  const __m256d x = _mm256_min_pd(_mm256_max_pd(_mm256_cvtps_pd(f), _mm256_set1_pd(-kExpLimit)),
                                  _mm256_set1_pd(kExpLimit));
  const __m128i ni = _mm256_cvtpd_epi32(_mm256_mul_pd(x, _mm256_set1_pd(kInvLn2)));  // nearest, ties to even
  const __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(_mm256_cvtepi32_pd(ni), _mm256_set1_pd(kLn2)));
  const __m256d r2 = _mm256_mul_pd(r, r), r4 = _mm256_mul_pd(r2, r2), r8 = _mm256_mul_pd(r4, r4);
  const __m256d p01 = _mm256_add_pd(_mm256_set1_pd(kSeries[0]), _mm256_mul_pd(_mm256_set1_pd(kSeries[1]), r));
  const __m256d p23 = _mm256_add_pd(_mm256_set1_pd(kSeries[2]), _mm256_mul_pd(_mm256_set1_pd(kSeries[3]), r));
  const __m256d p45 = _mm256_add_pd(_mm256_set1_pd(kSeries[4]), _mm256_mul_pd(_mm256_set1_pd(kSeries[5]), r));
  const __m256d p67 = _mm256_add_pd(_mm256_set1_pd(kSeries[6]), _mm256_mul_pd(_mm256_set1_pd(kSeries[7]), r));
  const __m256d p89 = _mm256_add_pd(_mm256_set1_pd(kSeries[8]), _mm256_mul_pd(_mm256_set1_pd(kSeries[9]), r));
  const __m256d q03 = _mm256_add_pd(p01, _mm256_mul_pd(p23, r2));
  const __m256d q47 = _mm256_add_pd(p45, _mm256_mul_pd(p67, r2));
  const __m256d q8 = _mm256_add_pd(p89, _mm256_mul_pd(_mm256_set1_pd(kSeries[10]), r2));
  const __m256d p = _mm256_add_pd(_mm256_add_pd(q03, _mm256_mul_pd(q47, r4)), _mm256_mul_pd(q8, r8));
  const __m256i e = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm_add_epi32(ni, _mm_set1_epi32(1023))), 52);
  return _mm256_cvtpd_ps(_mm256_mul_pd(p, _mm256_castsi256_pd(e)));
}

__attribute__((target("avx2"))) size_t ExpAvx2(float* v, size_t n, float& lo, float& hi) {
  __m256 vlo = _mm256_set1_ps(lo), vhi = _mm256_set1_ps(hi);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // The high half is the first argument of _mm256_set_m128, so the later four values are given
    // first.
    const __m256 e = _mm256_set_m128(ExpFourAvx2(_mm_loadu_ps(v + i + 4)), ExpFourAvx2(_mm_loadu_ps(v + i)));
    _mm256_storeu_ps(v + i, e);
    vlo = _mm256_min_ps(vlo, e);
    vhi = _mm256_max_ps(vhi, e);
  }
  alignas(32) float l[8], h[8];
  _mm256_store_ps(l, vlo);
  _mm256_store_ps(h, vhi);
  for (int k = 0; k < 8; ++k) {
    lo = std::min(lo, l[k]);
    hi = std::max(hi, h[k]);
  }
  return i;
}
#endif

// Output x reads columns x to x + size - 1 of the padded rows. The last read is at width + size -
// 2, the end of a padded row: 63 + 6 = 69 for width 64 and a kernel of 7.
void FilterRow(const float* in, size_t stride, const float* k, int size, int width, float* out) {
  int x = 0;
#if defined(GAE_LIGHT_AVX2)
  if (HaveAvx2()) {
    x = FilterRowAvx2(in, stride, k, size, width, out);
  }
#endif
  for (; x + 32 <= width; x += 32) {
    FilterBlock<8>(in + x, stride, k, size, out + x);
  }
  for (; x + 4 <= width; x += 4) {
    FilterBlock<1>(in + x, stride, k, size, out + x);
  }
  // The last columns, fewer than four, are added in the same kernel order as the blocks.
  for (; x < width; ++x) {
    float acc = 0;
    for (int i = 0; i < size; ++i) {
      for (int j = 0; j < size; ++j) {
        acc += in[size_t(i) * stride + size_t(x + j)] * k[i * size + j];
      }
    }
    out[x] = acc;
  }
}

}  // namespace

// Levels outside 0..255 are read as the nearest end of the table.
float CGAELightPrep::LogTable(int level) { return LogLevels()[size_t(std::clamp(level, 0, 255))]; }

int CGAELightPrep::MirrorIndex(int i, int n) {
  // -1 reads 0, -2 reads 1; n reads n - 1, n + 1 reads n - 2; folded again for a kernel
  // wider than the picture.
  if (n <= 1) {
    return 0;
  }
  // The mirrored picture repeats every 2n positions: for n = 4 the indices run 0 1 2 3 3 2 1 0 and
  // start again.
  const int period = 2 * n;
  i %= period;
  // The remainder of a negative number is negative or zero in C++, so it is moved up into
  // 0..period - 1 before folding.
  if (i < 0) {
    i += period;
  }
  return i < n ? i : period - 1 - i;
}

// Inverts the reference's cumulative histogram: an equalised level i maps to the lowest level
// whose scaled cumulative count reaches i. If the whole reference had level 10, target would be 0
// up to level 9 and 255 from there, so 0 maps to 0 and each other level to 10. A null or empty
// reference gives a table of zeros.
std::array<uint8_t, 256> CGAELightPrep::BuildMatchingTable(const float* reference, size_t count) {
  std::array<uint8_t, 256> table{};
  if (reference == nullptr || count == 0) {
    return table;
  }
  std::array<size_t, 256> hist{};
  for (size_t i = 0; i < count; ++i) {
    ++hist[RoundToByte(reference[i])];
  }
  std::array<int, 256> target{};
  size_t running = 0;
  for (int m = 0; m < 256; ++m) {
    running += hist[size_t(m)];
    target[size_t(m)] = std::clamp(static_cast<int>(std::lround(double(running) * 255.0 / double(count))), 0, 255);
  }
  for (int i = 0; i < 256; ++i) {
    // Levels already covered by the reference's share of black map to 0, which lets the search
    // below start at 1.
    if (i <= target[0]) {
      table[size_t(i)] = 0;
      continue;
    }
    int m = 1;
    while (m < 255 && target[size_t(m)] < i) {
      ++m;
    }
    table[size_t(i)] = static_cast<uint8_t>(m);
  }
  return table;
}

// Plain histogram equalisation in place, where scale should be 255 divided by the pixel count.
// Normalize works out the same mapping itself, joined with the matching table, so a change to the
// rounding or to level 0 belongs in both.
void CGAELightPrep::Equalize(uint8_t* picture, size_t count, float scale) {
  std::array<size_t, 256> hist{};
  for (size_t i = 0; i < count; ++i) {
    ++hist[picture[i]];
  }
  std::array<uint8_t, 256> map{};
  size_t running = 0;
  for (int i = 0; i < 256; ++i) {
    running += hist[size_t(i)];
    map[size_t(i)] = RoundToByte(static_cast<float>(running) * scale);
  }
  // Black stays black, however many black pixels there are.
  map[0] = 0;
  for (size_t i = 0; i < count; ++i) {
    picture[i] = map[picture[i]];
  }
}

// Must succeed before Normalize. It may be called again for another size, since each buffer and
// table is rebuilt.
int CGAELightPrep::Init(int width, int height) {
  if (width <= 0 || height <= 0) {
    return -1;
  }
  m_match_table.fill(0);
  m_width = width;
  m_height = height;
  m_face_img.assign(size_t(width) * size_t(height), 0.0f);
  m_filtered.assign(m_face_img.size(), 0.0f);

  // The kernel grows with the picture: for 64 x 80, 144 * 0.025 = 3.6 gives a half width of 3 and
  // a kernel of 7 x 7. The size is always odd, so there is a true centre element.
  m_kernel_half = static_cast<int>(std::floor((width + height) * 0.025));
  m_hgraphic_kernel_wd = m_hgraphic_kernel_ht = 2 * m_kernel_half + 1;
  const int size = m_hgraphic_kernel_wd;
  m_hgraphic_kernel.assign(size_t(size) * size_t(size), 0.0f);
  const float mid = (size - 1) / 2.0f;
  float sum = 0;
  for (int i = 0; i < size; ++i) {
    for (int j = 0; j < size; ++j) {
      const float dx = j - mid, dy = i - mid;
      const float g = std::exp(-(dx * dx + dy * dy) / (2 * kKernelSigma * kKernelSigma));
      m_hgraphic_kernel[size_t(i * size + j)] = g;
      sum += g;
    }
  }
  // Dividing by the sum makes the Gaussian part add up to exactly the chosen share, whatever was
  // cut off at the kernel's edge.
  for (float& v : m_hgraphic_kernel) {
    v = -kKernelGaussianShare * v / sum;
  }
  // The pixel itself minus 0.6 of its blurred surroundings. The weights now add up to 0.4, so a
  // flat log picture keeps 0.4 of its value.
  m_hgraphic_kernel[size_t(m_kernel_half * size + m_kernel_half)] += 1.0f;

  const int pw = width + 2 * m_kernel_half;
  m_padded.assign(size_t(pw) * size_t(height + 2 * m_kernel_half), 0.0f);
  // Source column for each padded column, worked out once so that Normalize need not fold indices
  // for each row.
  m_mirror_cols.resize(size_t(pw));
  for (int x = 0; x < pw; ++x) {
    m_mirror_cols[size_t(x)] = MirrorIndex(x - m_kernel_half, width);
  }

  m_match_table = BuildMatchingTable(kGAEReferenceFace, kGAEReferenceFaceSize);
  // Taken from the reference's pixel count, not from width and height, so cumulative counts reach
  // exactly 255 when the picture has as many pixels as the reference.
  m_hist_scale = 255.0f / static_cast<float>(kGAEReferenceFaceSize);
  return 0;
}

// Overwrites picture with the result. It also works in the object's own buffers, so one object
// must not serve two threads at once. Returns -2 for a null picture and -1 for a size that does
// not match Init.
int CGAELightPrep::Normalize(uint8_t* picture, int width, int height) {
  if (picture == nullptr) {
    return -2;
  }
  // After Release the stored size is 0 x 0; the empty buffer test then refuses even a call with
  // that size.
  if (width != m_width || height != m_height || m_face_img.empty()) {
    return -1;
  }
  const size_t n = size_t(width) * size_t(height);
  // The log picture with its mirrored border, so the filter reads straight rows.
  const int half = m_kernel_half, size = m_hgraphic_kernel_wd;
  const size_t pw = size_t(width) + 2 * size_t(half);
  const float* logs = LogLevels().data();
  float* const padded = m_padded.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = picture + size_t(y) * size_t(width);
    float* dst = padded + size_t(y + half) * pw;
    float* mid = dst + half;
    for (int x = 0; x < width; ++x) {
      mid[x] = logs[src[x]];
    }
    for (int x = 0; x < half; ++x) {
      // Mirrored columns lie within the picture, so both borders read only the middle part that
      // was just filled.
      dst[x] = dst[half + m_mirror_cols[size_t(x)]];
      dst[half + width + x] = dst[half + m_mirror_cols[size_t(half + width + x)]];
    }
  }
  // Whole padded rows are copied, side borders included, which also fills the corners. This has to
  // follow the loop above, which completes the rows being copied.
  for (int y = 0; y < half; ++y) {
    const size_t rowBytes = pw * sizeof(float);
    std::memcpy(m_padded.data() + size_t(y) * pw, m_padded.data() + size_t(half + MirrorIndex(y - half, height)) * pw,
                rowBytes);
    const int below = height + half + y;
    std::memcpy(m_padded.data() + size_t(below) * pw,
                m_padded.data() + size_t(half + MirrorIndex(below - half, height)) * pw, rowBytes);
  }
  for (int y = 0; y < height; ++y) {
    FilterRow(m_padded.data() + size_t(y) * pw, pw, m_hgraphic_kernel.data(), size, width,
              m_filtered.data() + size_t(y) * size_t(width));
  }
  float* f = m_filtered.data();
  float lo = 0, hi = 0;
  // Undoes the logarithm and finds the extremes in the same pass, so the stretch below needs no
  // further scan.
  ExpAll(f, n, lo, hi);
  // A constant filtered image has no range to stretch: it becomes black.
  const float range = hi - lo;
  if (range > 0) {
    // The first write to picture; its original levels are no longer needed, as the padded copy has
    // been filtered.
    ToBytes(f, n, lo, range, picture);
  } else {
    std::fill(picture, picture + n, uint8_t{0});
  }
  // Equalisation and matching as one table.
  // Four partial histograms, so runs of one level do not wait on each other's counts.
  uint32_t hist[4][256] = {};
  size_t at = 0;
  for (; at + 4 <= n; at += 4) {
    ++hist[0][picture[at]];
    ++hist[1][picture[at + 1]];
    ++hist[2][picture[at + 2]];
    ++hist[3][picture[at + 3]];
  }
  // The last one to three pixels when n is not a multiple of 4; any of the four histograms would
  // do, since they are summed.
  for (; at < n; ++at) {
    ++hist[0][picture[at]];
  }
  std::array<uint8_t, 256> map{};
  size_t running = 0;
  for (int i = 0; i < 256; ++i) {
    running += hist[0][i] + hist[1][i] + hist[2][i] + hist[3][i];
    // Equalises level i by its cumulative count, then looks that up in the matching table, so each
    // pixel needs one lookup instead of two passes. Level 0 skips the count and stays at the
    // table's first entry, as in Equalize.
    map[size_t(i)] = m_match_table[i == 0 ? 0 : RoundToByte(static_cast<float>(running) * m_hist_scale)];
  }
  for (size_t k = 0; k < n; ++k) {
    picture[k] = map[picture[k]];
  }
  return 0;
}

// Assigning empty vectors gives up their contents, and the zeroed size makes Normalize return -1
// until the next Init. The matching table is left as it is, because Init rebuilds it.
void CGAELightPrep::Release() {
  m_hgraphic_kernel = {};
  m_face_img = {};
  m_filtered = {};
  m_padded = {};
  m_mirror_cols = {};
  m_width = m_height = 0;
}
