#include "GAEDenseSift.h"

#include <algorithm>
#include <cmath>

namespace {

// 5-tap derivative and smoothing filters, index 0 at offset -2.
constexpr int32_t kDerivative[5] = {1862, 1708, 0, -1708, -1862};
constexpr int32_t kSmoothing[5] = {128, 573, 945, 573, 128};
constexpr float kPi = 3.14159265358979f;
// Values above this after the first normalisation are clipped.
constexpr float kClip = 0.2f;

// out = in correlated with `rowTaps` along rows, then with `colTaps` along columns; zero
// outside the picture. Sums fit 32 bits for 8-bit input and these taps.
void Separable(const uint8_t* in, int w, int h, const int32_t* rowTaps, const int32_t* colTaps, int32_t* tmp,
               int32_t* out) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = in + size_t(y) * size_t(w);
    for (int x = 0; x < w; ++x) {
      int64_t acc = 0;
      for (int t = 0; t < 5; ++t) {
        const int xx = x + t - 2;
        if (xx >= 0 && xx < w) {
          acc += int64_t{rowTaps[t]} * row[xx];
        }
      }
      tmp[size_t(y) * size_t(w) + size_t(x)] = static_cast<int32_t>(acc);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int64_t acc = 0;
      for (int t = 0; t < 5; ++t) {
        const int yy = y + t - 2;
        if (yy >= 0 && yy < h) {
          acc += int64_t{colTaps[t]} * tmp[size_t(yy) * size_t(w) + size_t(x)];
        }
      }
      out[size_t(y) * size_t(w) + size_t(x)] = static_cast<int32_t>(acc);
    }
  }
}

}  // namespace

const int CGAEDenseSift::kExtendPoints[m_iExtendPointsNum][2] = {{23, 21}, {9, 21},  {41, 21}, {55, 21}, {32, 37},
                                                                 {24, 42}, {40, 42}, {19, 55}, {45, 55}};

int CGAEDenseSift::Init(int width, int height, int patchSize, int step) {
  if (width <= 0 || height <= 0 || step <= 0 || patchSize < 4 || patchSize % 4 != 0 || patchSize > width ||
      patchSize > height) {
    return -1;
  }
  m_width = width;
  m_height = height;
  m_patch = patchSize;
  m_step = step;
  const int P = patchSize;
  for (int s = 0; s < 16; ++s) {
    m_dx[size_t(s)] = (s / 4) * (P / 4) - P / 2 + 1;
    m_dy[size_t(s)] = (s % 4) * (P / 4) - P / 2 + 1;
  }
  m_location_x.clear();
  m_location_y.clear();
  for (int k = 0; k <= (width - P) / step; ++k) {
    m_location_x.push_back(k * step + P / 2 - 1);
  }
  for (int k = 0; k <= (height - P) / step; ++k) {
    m_location_y.push_back(k * step + P / 2 - 1);
  }
  m_location_x_num = static_cast<int>(m_location_x.size());
  m_location_y_num = static_cast<int>(m_location_y.size());
  m_iValidExtendPointsNum = 0;
  for (const auto& p : kExtendPoints) {
    if (p[0] >= P / 2 - 1 && p[0] <= width - P / 2 - 1 && p[1] >= P / 2 - 1 && p[1] <= height - P / 2 - 1) {
      m_location_x.push_back(p[0]);
      m_location_y.push_back(p[1]);
      ++m_iValidExtendPointsNum;
    }
  }
  for (int o = 0; o < GAE_SIFT_NANGLENUMS; ++o) {
    const float theta = static_cast<float>(o) * kPi / 4;
    m_cos[size_t(o)] = std::cos(theta);
    m_sin[size_t(o)] = std::sin(theta);
  }
  const size_t n = size_t(width) * size_t(height);
  m_image_vertical_edges_int.assign(n, 0);
  m_image_horizontal_edges_int.assign(n, 0);
  m_pass.assign(n, 0);
  for (auto& plane : m_image_orientation_coff) {
    plane.assign(n, 0.0f);
  }
  m_image_Gradient_Magnitude.assign(n, 0.0f);
  m_imageCos_data.assign(n, 0.0f);
  m_imageSin_data.assign(n, 0.0f);
  return 0;
}

std::vector<std::array<int, 2>> CGAEDenseSift::Points() const {
  std::vector<std::array<int, 2>> points;
  for (int j = 0; j < m_location_y_num; ++j) {
    for (int i = 0; i < m_location_x_num; ++i) {
      points.push_back({m_location_x[size_t(i)], m_location_y[size_t(j)]});
    }
  }
  for (int e = 0; e < m_iValidExtendPointsNum; ++e) {
    points.push_back({m_location_x[size_t(m_location_x_num + e)], m_location_y[size_t(m_location_y_num + e)]});
  }
  return points;
}

int CGAEDenseSift::Extract(const uint8_t* picture, int width, int height, float* dense_feature) {
  if (picture == nullptr || dense_feature == nullptr) {
    return -2;
  }
  if (width != m_width || height != m_height || m_width == 0) {
    return -1;
  }
  int32_t* V = m_image_vertical_edges_int.data();
  int32_t* H = m_image_horizontal_edges_int.data();
  Separable(picture, width, height, kDerivative, kSmoothing, m_pass.data(), V);
  Separable(picture, width, height, kSmoothing, kDerivative, m_pass.data(), H);
  const size_t n = size_t(width) * size_t(height);
  for (size_t i = 0; i < n; ++i) {
    float m = 0, c = 1, s = 0;
    if (V[i] != 0 || H[i] != 0) {
      const float v = static_cast<float>(V[i]), h = static_cast<float>(H[i]);
      m = std::sqrt(v * v + h * h);
      c = v / m;
      s = h / m;
    }
    m_image_Gradient_Magnitude[i] = m;
    m_imageCos_data[i] = c;
    m_imageSin_data[i] = s;
    for (int o = 0; o < GAE_SIFT_NANGLENUMS; ++o) {
      const float x = c * m_cos[size_t(o)] + s * m_sin[size_t(o)];
      const float x3 = x * x * x;
      const float p = m * (x3 * x3 * x3);
      m_image_orientation_coff[size_t(o)][i] = p > 0 ? p : 0.0f;
    }
  }
  float* out = dense_feature;
  for (const auto& p : Points()) {
    for (int s = 0; s < 16; ++s) {
      const size_t at = size_t(p[1] + m_dy[size_t(s)]) * size_t(width) + size_t(p[0] + m_dx[size_t(s)]);
      for (int o = 0; o < GAE_SIFT_NANGLENUMS; ++o) {
        out[8 * s + o] = m_image_orientation_coff[size_t(o)][at];
      }
    }
    double norm2 = 0;
    for (int i = 0; i < GAE_SIFT_POINTDIM; ++i) {
      norm2 += double(out[i]) * out[i];
    }
    const float norm = static_cast<float>(std::sqrt(norm2));
    // Weak points stay as they are; strong ones are normalised, clipped and normalised again.
    if (norm > 1) {
      double again = 0;
      for (int i = 0; i < GAE_SIFT_POINTDIM; ++i) {
        out[i] = std::min(out[i] / norm, kClip);
        again += double(out[i]) * out[i];
      }
      const float norm2nd = static_cast<float>(std::sqrt(again));
      for (int i = 0; i < GAE_SIFT_POINTDIM; ++i) {
        out[i] /= norm2nd;
      }
    }
    out += GAE_SIFT_POINTDIM;
  }
  return 0;
}

void CGAEDenseSift::Release() {
  m_image_vertical_edges_int = {};
  m_image_horizontal_edges_int = {};
  m_pass = {};
  for (auto& plane : m_image_orientation_coff) {
    plane = {};
  }
  m_image_Gradient_Magnitude = {};
  m_imageCos_data = {};
  m_imageSin_data = {};
  m_width = m_height = 0;
}
