#include "PEHog.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr double kSigma = 8.0;
constexpr float kHogClip = 0.2f;
constexpr float kNormFloor = 1e-5f;
constexpr double kHogPi = 3.14159265358979323846;
constexpr int kHalfLow = PE_FEATURE_WINDOW_SIZE / 2 - 1;  // 7 pixels left of / above the point
constexpr float kPivotFloor = 1e-40f;  // a denormal: only exact or near-exact zeros

#if defined(__SSE2__)
// Eight bytes widened to 16 bits, and eight 16-bit values, from anywhere.
__m128i Widen(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
__m128i Load16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// floor(atan2(gy, gx) * 4 / pi) over [0, 2 pi), decided exactly on the integers: 45-degree
// sectors, each starting at its lower edge. No gradient is sector 0.
int OrientationBin(int gx, int gy) {
  // The lower half plane is the upper one turned by 180 degrees: four sectors on.
  const bool lower = gy < 0 || (gy == 0 && gx < 0);
  const int ux = lower ? -gx : gx, uy = lower ? -gy : gy;
  const int bin = ux > 0 ? int(uy >= ux) : 2 + int(uy <= -ux);
  return (gx == 0 && gy == 0) ? 0 : 4 * int(lower) + bin;
}

// Weighted sums along a row for columns 2..width-3: r1 with weights 1 2 3 2 1, r2 with
// 2 3 4 3 2 (one more each).
void RowSums(const uint8_t* p, int width, int16_t* r2, int16_t* r1) {
  int x = 2;
#if defined(__SSE2__)
  for (; x + 8 <= width - 2; x += 8) {
    const __m128i a = Widen(p + x - 2), b = Widen(p + x - 1), c = Widen(p + x), d = Widen(p + x + 1),
                  e = Widen(p + x + 2);
    const __m128i ae = _mm_add_epi16(a, e), bd = _mm_add_epi16(b, d);
    const __m128i s1 = _mm_add_epi16(_mm_add_epi16(ae, _mm_slli_epi16(bd, 1)), _mm_add_epi16(c, _mm_slli_epi16(c, 1)));
    const __m128i s2 = _mm_add_epi16(s1, _mm_add_epi16(_mm_add_epi16(ae, bd), c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r1 + x), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + x), s2);
  }
#endif
  for (; x <= width - 3; ++x) {
    const int ae = p[x - 2] + p[x + 2], bd = p[x - 1] + p[x + 1], c = p[x];
    r1[x] = static_cast<int16_t>(ae + 2 * bd + 3 * c);
    r2[x] = static_cast<int16_t>(ae + 2 * bd + 3 * c + ae + bd + c);
  }
}

// The same weighted sums down the five rows from p, for every column.
void ColumnSums(const uint8_t* p, int width, int16_t* c2, int16_t* c1) {
  const size_t w = size_t(width);
  int x = 0;
#if defined(__SSE2__)
  for (; x + 8 <= width; x += 8) {
    const __m128i a = Widen(p + x), b = Widen(p + w + x), c = Widen(p + 2 * w + x), d = Widen(p + 3 * w + x),
                  e = Widen(p + 4 * w + x);
    const __m128i ae = _mm_add_epi16(a, e), bd = _mm_add_epi16(b, d);
    const __m128i s1 = _mm_add_epi16(_mm_add_epi16(ae, _mm_slli_epi16(bd, 1)), _mm_add_epi16(c, _mm_slli_epi16(c, 1)));
    const __m128i s2 = _mm_add_epi16(s1, _mm_add_epi16(_mm_add_epi16(ae, bd), c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c1 + x), s1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c2 + x), s2);
  }
#endif
  for (; x < width; ++x) {
    const int ae = p[x] + p[4 * w + x], bd = p[w + x] + p[3 * w + x], c = p[2 * w + x];
    c1[x] = static_cast<int16_t>(ae + 2 * bd + 3 * c);
    c2[x] = static_cast<int16_t>(ae + 2 * bd + 3 * c + ae + bd + c);
  }
}

// Magnitude and orientation bin of columns 2..width-3 of one row from the column sums of that
// row (c2, c1) and the row sums around it (r2, r1 point at the row itself).
void GradientRow(const int16_t* c2, const int16_t* c1, const int16_t* r2, const int16_t* r1, int width,
                 uint16_t* magnitude, int* orientation) {
  const std::ptrdiff_t w = width;
  int x = 2;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1), three = _mm_set1_epi16(3), four = _mm_set1_epi16(4);
  const __m128d half = _mm_set1_pd(0.5);
  for (; x + 8 <= width - 2; x += 8) {
    const __m128i sx = _mm_add_epi16(_mm_sub_epi16(Load16(c2 + x - 2), Load16(c2 + x + 2)),
                                     _mm_sub_epi16(Load16(c1 + x - 1), Load16(c1 + x + 1)));
    const __m128i sy = _mm_add_epi16(_mm_sub_epi16(Load16(r2 + x - 2 * w), Load16(r2 + x + 2 * w)),
                                     _mm_sub_epi16(Load16(r1 + x - w), Load16(r1 + x + w)));
    const __m128i gx = _mm_sub_epi16(zero, sx), gy = _mm_sub_epi16(zero, sy);
    // Magnitude: gx^2 + gy^2 exactly in 32 bits, the root in double as the scalar path.
    const __m128i lo = _mm_unpacklo_epi16(gx, gy), hi = _mm_unpackhi_epi16(gx, gy);
    const __m128i sqLo = _mm_madd_epi16(lo, lo), sqHi = _mm_madd_epi16(hi, hi);
    auto root4 = [&](__m128i sq) {
      const __m128d a = _mm_add_pd(_mm_sqrt_pd(_mm_cvtepi32_pd(sq)), half);
      const __m128d b = _mm_add_pd(_mm_sqrt_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(sq, _MM_SHUFFLE(1, 0, 3, 2)))), half);
      return _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
    };
    _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitude + x), _mm_packs_epi32(root4(sqLo), root4(sqHi)));
    // Orientation bin as OrientationBin, with masks (all ones = true).
    const __m128i gyZero = _mm_cmpeq_epi16(gy, zero), gxZero = _mm_cmpeq_epi16(gx, zero);
    const __m128i lower = _mm_or_si128(_mm_cmplt_epi16(gy, zero), _mm_and_si128(gyZero, _mm_cmplt_epi16(gx, zero)));
    const __m128i ux = _mm_sub_epi16(_mm_xor_si128(gx, lower), lower);
    const __m128i uy = _mm_sub_epi16(_mm_xor_si128(gy, lower), lower);
    const __m128i right = _mm_cmpgt_epi16(ux, zero);
    const __m128i binRight = _mm_add_epi16(one, _mm_cmplt_epi16(uy, ux));                         // uy >= ux
    const __m128i binLeft = _mm_add_epi16(three, _mm_cmpgt_epi16(uy, _mm_sub_epi16(zero, ux)));  // 2 + (uy <= -ux)
    const __m128i bin = _mm_or_si128(_mm_and_si128(right, binRight), _mm_andnot_si128(right, binLeft));
    const __m128i full = _mm_add_epi16(_mm_and_si128(lower, four), bin);
    const __m128i ori = _mm_andnot_si128(_mm_and_si128(gxZero, gyZero), full);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(orientation + x), _mm_unpacklo_epi16(ori, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(orientation + x + 4), _mm_unpackhi_epi16(ori, zero));
  }
#endif
  for (; x <= width - 3; ++x) {
    const int sx = c2[x - 2] - c2[x + 2] + c1[x - 1] - c1[x + 1];
    const int sy = r2[x - 2 * w] - r2[x + 2 * w] + r1[x - w] - r1[x + w];
    const int16_t gx = static_cast<int16_t>(-sx);
    const int16_t gy = static_cast<int16_t>(-sy);
    // Round half up; the value is never negative, so truncation is the floor.
    magnitude[x] = static_cast<uint16_t>(std::sqrt(double(gx * gx + gy * gy)) + 0.5);
    orientation[x] = OrientationBin(gx, gy);
  }
}

// Truncation towards zero that stays defined for any float (NaN and huge values included).
int TruncInt(float v) {
  if (!(v == v)) {
    return 0;
  }
  return static_cast<int>(std::clamp(v, -1e6f, 1e6f));
}

}  // namespace

int CPEHogFeatureCls::Init(int nor_wd, int nor_ht) {
  if (nor_wd < PE_FEATURE_WINDOW_SIZE || nor_ht < PE_FEATURE_WINDOW_SIZE) {
    return -2;
  }
  try {
    m_Gauss_weight.assign(PE_FEATURE_WINDOW_SIZE * PE_FEATURE_WINDOW_SIZE, 0);
    const double c = PE_FEATURE_WINDOW_SIZE / 2 - 0.5;
    for (int i = 0; i < PE_FEATURE_WINDOW_SIZE; ++i) {
      for (int j = 0; j < PE_FEATURE_WINDOW_SIZE; ++j) {
        const double g = std::exp(-((i - c) * (i - c) + (j - c) * (j - c)) / (2 * kSigma * kSigma)) /
                         (2 * kHogPi * kSigma * kSigma);
        m_Gauss_weight[i * PE_FEATURE_WINDOW_SIZE + j] = static_cast<uint16_t>(std::floor(g * 1024 * 1024 + 0.5));
      }
    }
    m_img_hog_feature.assign(size_t(nor_wd) * nor_ht * PE_FVSIZE, 0.0f);
    m_feat_cal_flag.assign(size_t(nor_wd) * nor_ht, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  m_norWidth = nor_wd;
  m_norHeight = nor_ht;
  m_width = nor_wd;
  m_height = nor_ht;
  m_counter = 0;
  return 0;
}

int CPEHogFeatureCls::ComputeGradients(const uint8_t* picture, int width, int height) {
  if (picture == nullptr || width < PE_FEATURE_WINDOW_SIZE || height < PE_FEATURE_WINDOW_SIZE) {
    return -2;
  }
  m_hasGradients = false;
  const size_t n = size_t(width) * height;
  try {
    // The two-pixel border is never written: buffers are zeroed only when the size changes.
    if (width != m_width || height != m_height || m_imgInterpolatedMagnitude.size() != n) {
      m_imgInterpolatedMagnitude.assign(n, 0);
      m_imgInterpolatedOrientation.assign(n, 0);
    }
    m_rowSum2.resize(n);
    m_rowSum1.resize(n);
    m_colSum2.resize(size_t(width));
    m_colSum1.resize(size_t(width));
  } catch (const std::bad_alloc&) {
    ReleaseGradients();
    return -1;
  }
  std::fill(m_feat_cal_flag.begin(), m_feat_cal_flag.end(), 0);
  m_width = width;
  m_height = height;
  // Both kernels are a difference two pixels apart weighted 2 3 4 3 2 across plus one a pixel
  // apart weighted 1 2 3 2 1 across, so they split into sums across and differences along:
  //   sx = c2[x-2] - c2[x+2] + c1[x-1] - c1[x+1]   with c the weighted column sums of the row,
  //   sy = r2[y-2] - r2[y+2] + r1[y-1] - r1[y+1]   with r the weighted sums along each row.
  // All of it is exact in 16 bits (|sum| <= 23 * 255), eight pixels a step.
  const size_t w = size_t(width);
  for (int y = 0; y < height; ++y) {
    RowSums(picture + size_t(y) * w, width, m_rowSum2.data() + size_t(y) * w, m_rowSum1.data() + size_t(y) * w);
  }
  for (int y = 2; y <= height - 3; ++y) {
    const uint8_t* p = picture + size_t(y - 2) * w;
    ColumnSums(p, width, m_colSum2.data(), m_colSum1.data());
    const size_t row = size_t(y) * w;
    GradientRow(m_colSum2.data(), m_colSum1.data(), m_rowSum2.data() + row, m_rowSum1.data() + row, width,
                m_imgInterpolatedMagnitude.data() + row, m_imgInterpolatedOrientation.data() + row);
  }
  m_hasGradients = true;
  return 0;
}

const float* CPEHogFeatureCls::Describe(int x, int y) {
  x = std::clamp(x, kHalfLow, m_width - PE_FEATURE_WINDOW_SIZE / 2 - 1);
  y = std::clamp(y, kHalfLow, m_height - PE_FEATURE_WINDOW_SIZE / 2 - 1);
  // Positions beyond the Init size (a larger picture) are computed but never cached.
  const bool cacheable = x < m_norWidth && y < m_norHeight;
  const size_t slot = size_t(y) * m_norWidth + x;
  if (cacheable && m_feat_cal_flag[slot]) {
    return &m_img_hog_feature[slot * PE_FVSIZE];
  }
  float* out = cacheable ? &m_img_hog_feature[slot * PE_FVSIZE] : m_scratch;
  uint32_t bins[PE_FVSIZE] = {};
  for (int wr = 0; wr < PE_FEATURE_WINDOW_SIZE; ++wr) {
    const size_t row = size_t(y - kHalfLow + wr) * m_width + (x - kHalfLow);
    const uint16_t* weight = &m_Gauss_weight[wr * PE_FEATURE_WINDOW_SIZE];
    const uint16_t* magnitude = &m_imgInterpolatedMagnitude[row];
    const int* orientation = &m_imgInterpolatedOrientation[row];
    // Cells column by column: cell (c, r) holds values 8 * (4c + r) .. + 7.
    for (int c = 0; c < 4; ++c) {
      uint32_t* cell = &bins[(4 * c + wr / 4) * 8];
      for (int k = 4 * c; k < 4 * c + 4; ++k) {
        cell[orientation[k]] += uint32_t(weight[k]) * magnitude[k];
      }
    }
  }
  float s = 0;
  for (int k = 0; k < PE_FVSIZE; ++k) {
    out[k] = static_cast<float>(bins[k]);
    s += out[k] * out[k];
  }
  s = std::max(s, kNormFloor);
  const float t = kHogClip * std::sqrt(s);
  for (int k = 0; k < PE_FVSIZE; ++k) {
    if (out[k] > t) {
      s = s - out[k] * out[k] + t * t;
      out[k] = t;
    }
  }
  s = std::max(s, kNormFloor);
  const float scale = 1.0f / std::sqrt(s);
  for (int k = 0; k < PE_FVSIZE; ++k) {
    out[k] *= scale;
  }
  if (cacheable) {
    m_feat_cal_flag[slot] = 1;
  }
  ++m_counter;
  return out;
}

int CPEHogFeatureCls::DescribePoints(const float* keyPoints, int count, float* output) {
  if (keyPoints == nullptr || output == nullptr) {
    return -2;
  }
  if (!m_hasGradients || m_Gauss_weight.empty()) {
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const float* d = Describe(TruncInt(keyPoints[2 * i]), TruncInt(keyPoints[2 * i + 1]));
    std::memcpy(output + size_t(i) * PE_FVSIZE, d, sizeof(float) * PE_FVSIZE);
  }
  return 0;
}

int CPEHogFeatureCls::DescribeSubPixelPoints(const float* keyPoints, int count, float* output) {
  if (keyPoints == nullptr || output == nullptr) {
    return -2;
  }
  if (!m_hasGradients || m_Gauss_weight.empty()) {
    return -1;
  }
  float lu[PE_FVSIZE], ru[PE_FVSIZE], ld[PE_FVSIZE], rd[PE_FVSIZE];
  for (int i = 0; i < count; ++i) {
    const float x = keyPoints[2 * i], y = keyPoints[2 * i + 1];
    const int x0 = TruncInt(x), y0 = TruncInt(y);
    const float fx = (x == x) ? x - x0 : 0.0f;
    const float fy = (y == y) ? y - y0 : 0.0f;
    const int x1 = fx >= 1e-8f ? TruncInt(x + 1) : x0;
    const int y1 = fy >= 1e-8f ? TruncInt(y + 1) : y0;
    // Copies: a neighbour beyond the cache's size shares the scratch slot.
    std::memcpy(lu, Describe(x0, y0), sizeof lu);
    std::memcpy(ru, Describe(x1, y0), sizeof ru);
    std::memcpy(ld, Describe(x0, y1), sizeof ld);
    std::memcpy(rd, Describe(x1, y1), sizeof rd);
    float* out = output + size_t(i) * PE_FVSIZE;
    for (int k = 0; k < PE_FVSIZE; ++k) {
      out[k] = lu[k] + fx * (ru[k] - lu[k]) + fy * (ld[k] - lu[k]) + fx * fy * (rd[k] - ru[k] - ld[k] + lu[k]);
    }
  }
  return 0;
}

void CPEHogFeatureCls::ReleaseGradients() { m_hasGradients = false; }

void CPEHogFeatureCls::Release() {
  ReleaseGradients();
  m_imgInterpolatedMagnitude = {};
  m_imgInterpolatedOrientation = {};
  m_rowSum2 = {}, m_rowSum1 = {}, m_colSum2 = {}, m_colSum1 = {};
  m_Gauss_weight = {};
  m_img_hog_feature = {};
  m_feat_cal_flag = {};
  m_norWidth = m_norHeight = 0;
}

namespace pehog {

namespace {

// Gauss-Jordan with full pivoting in place; false (matrix partly processed) on a pivot under
// the floor.
bool GaussJordan(float* m, int n) {
  std::vector<int> rowOf(n), colOf(n);
  std::vector<uint8_t> used(n, 0);
  for (int step = 0; step < n; ++step) {
    int pr = -1, pc = -1;
    float best = -1;
    for (int r = 0; r < n; ++r) {
      if (used[r]) {
        continue;
      }
      for (int c = 0; c < n; ++c) {
        if (!used[c] && std::fabs(m[r * n + c]) > best) {
          best = std::fabs(m[r * n + c]);
          pr = r;
          pc = c;
        }
      }
    }
    if (pr < 0 || !(best >= kPivotFloor)) {
      return false;
    }
    used[pc] = 1;
    if (pr != pc) {
      for (int c = 0; c < n; ++c) {
        std::swap(m[pr * n + c], m[pc * n + c]);
      }
    }
    rowOf[step] = pr;
    colOf[step] = pc;
    const float inv = 1.0f / m[pc * n + pc];
    m[pc * n + pc] = 1.0f;
    for (int c = 0; c < n; ++c) {
      m[pc * n + c] *= inv;
    }
    for (int r = 0; r < n; ++r) {
      if (r == pc) {
        continue;
      }
      const float f = m[r * n + pc];
      m[r * n + pc] = 0;
      for (int c = 0; c < n; ++c) {
        m[r * n + c] -= m[pc * n + c] * f;
      }
    }
  }
  // Undo the row swaps as column swaps, last first.
  for (int step = n - 1; step >= 0; --step) {
    if (rowOf[step] != colOf[step]) {
      for (int r = 0; r < n; ++r) {
        std::swap(m[r * n + rowOf[step]], m[r * n + colOf[step]]);
      }
    }
  }
  return true;
}

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void MatTranspose(const float* m, int rows, int cols, float* out) {
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      out[c * rows + r] = m[r * cols + c];
    }
  }
}

void MatMultiply(const float* m1, int rows1, int cols1, const float* m2, int rows2, int cols2, float* out) {
  static_cast<void>(rows2);  // equals cols1
  for (int r = 0; r < rows1; ++r) {
    for (int c = 0; c < cols2; ++c) {
      float s = 0;
      for (int k = 0; k < cols1; ++k) {
        s += m1[r * cols1 + k] * m2[k * cols2 + c];
      }
      out[r * cols2 + c] = s;
    }
  }
}

int MatInvert(float* m, int rows, int cols) {
  if (m == nullptr) {
    return -2;
  }
  if (rows != cols || rows <= 0) {
    return -1;
  }
  return GaussJordan(m, rows) ? 0 : -1;
}

int MatInvertCopy(const float* src, float* dst, int rows, int cols) {
  if (src == nullptr || dst == nullptr) {
    return -2;
  }
  if (rows != cols || rows <= 0) {
    return -1;
  }
  std::memcpy(dst, src, sizeof(float) * size_t(rows) * cols);
  return GaussJordan(dst, rows) ? 0 : -1;
}

int FitSimilarity(const float* pt1_x, const float* pt1_y, const float* pt2_x, const float* pt2_y, int count,
                  float* a, float* b, float* tx, float* ty) {
  if (!pt1_x || !pt1_y || !pt2_x || !pt2_y || !a || !b || !tx || !ty) {
    return -2;
  }
  if (count < 2) {
    return -1;
  }
  // The system is singular exactly when set 2 has no spread; rounding hides that from the
  // pivot floor, so it is checked on the points themselves.
  double mx = 0, my = 0;
  for (int i = 0; i < count; ++i) {
    mx += pt2_x[i];
    my += pt2_y[i];
  }
  mx /= count;
  my /= count;
  double spread = 0, extent = 0;
  for (int i = 0; i < count; ++i) {
    spread += (pt2_x[i] - mx) * (pt2_x[i] - mx) + (pt2_y[i] - my) * (pt2_y[i] - my);
    extent += double(pt2_x[i]) * pt2_x[i] + double(pt2_y[i]) * pt2_y[i];
  }
  if (!(spread > 1e-10 * (extent + 1.0))) {
    return -1;
  }
  try {
    const int rows = 2 * count;
    std::vector<float> A(size_t(rows) * 4), B(rows), At(size_t(4) * rows), AtA(16), AtB(4), p(4);
    for (int i = 0; i < count; ++i) {
      float* rx = &A[size_t(2 * i) * 4];
      float* ry = rx + 4;
      rx[0] = pt2_x[i], rx[1] = -pt2_y[i], rx[2] = 1, rx[3] = 0;
      ry[0] = pt2_y[i], ry[1] = pt2_x[i], ry[2] = 0, ry[3] = 1;
      B[2 * i] = pt1_x[i];
      B[2 * i + 1] = pt1_y[i];
    }
    MatTranspose(A.data(), rows, 4, At.data());
    MatMultiply(At.data(), 4, rows, A.data(), rows, 4, AtA.data());
    MatMultiply(At.data(), 4, rows, B.data(), rows, 1, AtB.data());
    if (MatInvert(AtA.data(), 4, 4) != 0) {
      return -1;
    }
    MatMultiply(AtA.data(), 4, 4, AtB.data(), 4, 1, p.data());
    if (!AllFinite(p.data(), 4)) {
      return -1;
    }
    *a = p[0], *b = p[1], *tx = p[2], *ty = p[3];
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int WarpSimilarity(float a, float b, float tx, float ty, uint8_t* output, int out_rows, int out_cols,
                   const uint8_t* picture, int pic_height, int pic_width) {
  if (output == nullptr || picture == nullptr) {
    return -2;
  }
  if (out_rows <= 0 || out_cols <= 0 || pic_height <= 0 || pic_width <= 0) {
    return -2;
  }
  const int n = std::max(out_rows, out_cols);
  std::vector<float> ak, bk;
  try {
    ak.resize(n);
    bk.resize(n);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int k = 0; k < n; ++k) {
    ak[k] = a * k;
    bk[k] = b * k;
  }
  for (int i = 0; i < out_rows; ++i) {
    for (int j = 0; j < out_cols; ++j) {
      const float x = ak[j] - bk[i] + tx;
      const float y = bk[j] + ak[i] + ty;
      uint8_t& px = output[size_t(i) * out_cols + j];
      // Written as "inside" so that NaN coordinates fall outside too.
      if (!(x >= 0 && y >= 0 && x < pic_width - 1 && y < pic_height - 1)) {
        px = 0;
        continue;
      }
      const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
      const float fx = x - x0, fy = y - y0;
      const uint8_t* r0 = picture + size_t(y0) * pic_width + x0;
      const uint8_t* r1 = r0 + pic_width;
      const float top = fx * r0[1] + (1 - fx) * r0[0];
      const float bottom = fx * r1[1] + (1 - fx) * r1[0];
      // Round half up; the blend is never negative, so truncation is the floor (and no libm call).
      px = static_cast<uint8_t>(std::min(255, static_cast<int>(top * (1 - fy) + bottom * fy + 0.5f)));
    }
  }
  return 0;
}

int SolveLeastSquares(const float* A, const float* b, int rows, int cols, float* x) {
  if (!A || !b || !x) {
    return -2;
  }
  if (rows <= 0 || cols <= 0) {
    return -1;
  }
  try {
    std::vector<float> At(size_t(cols) * rows), AtA(size_t(cols) * cols), inv(size_t(cols) * cols), Atb(cols),
        out(cols);
    MatTranspose(A, rows, cols, At.data());
    MatMultiply(At.data(), cols, rows, A, rows, cols, AtA.data());
    MatMultiply(At.data(), cols, rows, b, rows, 1, Atb.data());
    if (MatInvertCopy(AtA.data(), inv.data(), cols, cols) != 0) {
      return -1;
    }
    MatMultiply(inv.data(), cols, cols, Atb.data(), cols, 1, out.data());
    if (!AllFinite(out.data(), cols)) {
      return -1;
    }
    std::memcpy(x, out.data(), sizeof(float) * cols);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

}  // namespace pehog
