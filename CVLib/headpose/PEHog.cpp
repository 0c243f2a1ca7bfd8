#include "PEHog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr double kSigma = 8.0;
constexpr float kHogClip = 0.2f;
constexpr float kNormFloor = 1e-5f;
constexpr double kHogPi = 3.14159265358979323846;
constexpr int kHalfLow = PE_FEATURE_WINDOW_SIZE / 2 - 1;  // 7 pixels left of / above the point
constexpr float kPivotFloor = 1e-40f;  // a denormal: only exact or near-exact zeros

// The 5 x 5 gradient kernels are correlations whose negated sum makes gx grow to the right and
// gy downwards; both are sums of pixel differences two pixels apart (weights kWeights2 across)
// and one pixel apart (kWeights1).
constexpr int kWeights2[5] = {2, 3, 4, 3, 2};
constexpr int kWeights1[5] = {1, 2, 3, 2, 1};

// floor(atan2(gy, gx) * 4 / pi) over [0, 2 pi), decided exactly on the integers: 45-degree
// sectors, each starting at its lower edge. No gradient is sector 0.
int OrientationBin(int gx, int gy) {
  // The lower half plane is the upper one turned by 180 degrees: four sectors on.
  const bool lower = gy < 0 || (gy == 0 && gx < 0);
  const int ux = lower ? -gx : gx, uy = lower ? -gy : gy;
  const int bin = ux > 0 ? int(uy >= ux) : 2 + int(uy <= -ux);
  return (gx == 0 && gy == 0) ? 0 : 4 * int(lower) + bin;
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
    for (auto* d : {&m_dx2, &m_dx1, &m_dy2, &m_dy1}) {
      d->resize(n);
    }
  } catch (const std::bad_alloc&) {
    ReleaseGradients();
    return -1;
  }
  std::fill(m_feat_cal_flag.begin(), m_feat_cal_flag.end(), 0);
  m_width = width;
  m_height = height;
  // Both kernels are weighted sums of differences two and one pixels apart, with the weights
  // 2 3 4 3 2 and 1 2 3 2 1 across: differences first, then the weighted sums.
  int16_t* dx2 = m_dx2.data();
  int16_t* dx1 = m_dx1.data();
  int16_t* dy2 = m_dy2.data();
  int16_t* dy1 = m_dy1.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = picture + size_t(y) * width;
    for (int x = 2; x <= width - 3; ++x) {
      dx2[size_t(y) * width + x] = static_cast<int16_t>(p[x - 2] - p[x + 2]);
      dx1[size_t(y) * width + x] = static_cast<int16_t>(p[x - 1] - p[x + 1]);
    }
  }
  for (int y = 2; y <= height - 3; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = picture + x;
      dy2[size_t(y) * width + x] = static_cast<int16_t>(p[size_t(y - 2) * width] - p[size_t(y + 2) * width]);
      dy1[size_t(y) * width + x] = static_cast<int16_t>(p[size_t(y - 1) * width] - p[size_t(y + 1) * width]);
    }
  }
  for (int y = 2; y <= height - 3; ++y) {
    for (int x = 2; x <= width - 3; ++x) {
      const size_t i = size_t(y) * width + x;
      const size_t w = size_t(width);
      const int sx = kWeights2[0] * dx2[i - 2 * w] + kWeights1[0] * dx1[i - 2 * w] + kWeights2[1] * dx2[i - w] +
                     kWeights1[1] * dx1[i - w] + kWeights2[2] * dx2[i] + kWeights1[2] * dx1[i] +
                     kWeights2[3] * dx2[i + w] + kWeights1[3] * dx1[i + w] + kWeights2[4] * dx2[i + 2 * w] +
                     kWeights1[4] * dx1[i + 2 * w];
      const int sy = kWeights2[0] * dy2[i - 2] + kWeights1[0] * dy1[i - 2] + kWeights2[1] * dy2[i - 1] +
                     kWeights1[1] * dy1[i - 1] + kWeights2[2] * dy2[i] + kWeights1[2] * dy1[i] +
                     kWeights2[3] * dy2[i + 1] + kWeights1[3] * dy1[i + 1] + kWeights2[4] * dy2[i + 2] +
                     kWeights1[4] * dy1[i + 2];
      // |sum| <= 23 * 255: the 16-bit sums of the original arithmetic hold them exactly.
      const int16_t gx = static_cast<int16_t>(-sx);
      const int16_t gy = static_cast<int16_t>(-sy);
      // Round half up; the value is never negative, so truncation is the floor.
      m_imgInterpolatedMagnitude[i] = static_cast<uint16_t>(std::sqrt(double(gx * gx + gy * gy)) + 0.5);
      m_imgInterpolatedOrientation[i] = OrientationBin(gx, gy);
    }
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
    for (int wc = 0; wc < PE_FEATURE_WINDOW_SIZE; ++wc) {
      const uint32_t weighted =
          uint32_t(m_Gauss_weight[wr * PE_FEATURE_WINDOW_SIZE + wc]) * m_imgInterpolatedMagnitude[row + wc];
      // Cells column by column: cell (c, r) holds values 8 * (4c + r) .. + 7.
      const int cell = 4 * (wc / 4) + wr / 4;
      bins[cell * 8 + m_imgInterpolatedOrientation[row + wc]] += weighted;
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
  m_dx2 = {}, m_dx1 = {}, m_dy2 = {}, m_dy1 = {};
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
      px = static_cast<uint8_t>(std::min(255.0f, std::floor(top * (1 - fy) + bottom * fy + 0.5f)));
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
