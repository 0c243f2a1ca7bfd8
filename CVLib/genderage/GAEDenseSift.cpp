/*
 * Computes 128 orientation values at each point of an aligned face, 16 samples with eight
 * directions each. Init must succeed first: it fixes the picture size and builds the point list
 * and the sample offsets and direction tables. Extract then walks that list, takes the two edge
 * sums at each sample, spreads them over the directions and normalises the 128 values together. It
 * writes no members, so the output order depends on Init alone.
 */
#include "GAEDenseSift.h"

#include <algorithm>
#include <cmath>

namespace {

// 5-tap derivative and smoothing filters, index 0 at offset -2.
constexpr int32_t kDerivative[5] = {1862, 1708, 0, -1708, -1862};
// These add up to 2347 and the positive derivative taps to 3570, so on 8-bit pixels neither edge
// sum can exceed 255 * 3570 * 2347 = 2136591450, just inside int32_t. Larger taps would make the
// casts in EdgesAt lose bits.
constexpr int32_t kSmoothing[5] = {128, 573, 945, 573, 128};
constexpr float kPi = 3.14159265358979f;
// Values above this after the first normalisation are clipped.
constexpr float kClip = 0.2f;

// V (the derivative along rows, then the smoothing down columns) and H (the other way
// round) at one pixel, zero outside the picture: the separable filters evaluated only where
// the descriptor reads them, with the same 32-bit intermediate sums as a whole-picture pass.
void EdgesAt(const uint8_t* in, int w, int h, int x, int y, int32_t& V, int32_t& H) {
  int64_t v = 0, hz = 0;
  for (int r = 0; r < 5; ++r) {
    const int yy = y + r - 2;
    if (yy < 0 || yy >= h) {
      continue;
    }
    const uint8_t* row = in + size_t(yy) * size_t(w);
    int64_t alongD = 0, alongG = 0;
    for (int c = 0; c < 5; ++c) {
      const int xx = x + c - 2;
      if (xx >= 0 && xx < w) {
        alongD += int64_t{kDerivative[c]} * row[xx];
        alongG += int64_t{kSmoothing[c]} * row[xx];
      }
    }
    v += int64_t{kSmoothing[r]} * static_cast<int32_t>(alongD);
    hz += int64_t{kDerivative[r]} * static_cast<int32_t>(alongG);
  }
  V = static_cast<int32_t>(v);
  H = static_cast<int32_t>(hz);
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
  // Offsets start at the patch's first pixel and advance by a quarter patch: for a patch of 16
  // they are -7, -3, 1 and 5. The y offset changes with every sample and x with every fourth,
  // which fixes the order of the 128 values.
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
  // A facial point is kept only if its samples stay inside the picture. In a 64 x 80 picture a
  // patch of 32 allows x from 15 to 47 and y from 15 to 63, which drops (9, 21) and (55, 21) and
  // leaves seven.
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
  m_points.clear();
  for (int j = 0; j < m_location_y_num; ++j) {
    for (int i = 0; i < m_location_x_num; ++i) {
      m_points.push_back({m_location_x[size_t(i)], m_location_y[size_t(j)]});
    }
  }
  // Facial points sit behind the grid entries in both lists and pair up one to one, whereas grid
  // columns and rows are crossed.
  for (int e = 0; e < m_iValidExtendPointsNum; ++e) {
    m_points.push_back({m_location_x[size_t(m_location_x_num + e)], m_location_y[size_t(m_location_y_num + e)]});
  }
  return 0;
}

std::vector<std::array<int, 2>> CGAEDenseSift::Points() const { return m_points; }

int CGAEDenseSift::Extract(const uint8_t* picture, int width, int height, float* dense_feature) {
  if (picture == nullptr || dense_feature == nullptr) {
    return -2;
  }
  // After Release both sizes are 0, so a 0 x 0 call would pass the comparison; the last test
  // refuses it.
  if (width != m_width || height != m_height || m_width == 0) {
    return -1;
  }
  // Only the 16 samples of each point are read, so the planes are evaluated there alone.
  float* out = dense_feature;
  for (const auto& p : m_points) {
    for (int s = 0; s < 16; ++s) {
      int32_t V = 0, H = 0;
      EdgesAt(picture, width, height, p[0] + m_dx[size_t(s)], p[1] + m_dy[size_t(s)], V, H);
      float m = 0, c = 1, sn = 0;
      if (V != 0 || H != 0) {
        const float v = static_cast<float>(V), h = static_cast<float>(H);
        m = std::sqrt(v * v + h * h);
        c = v / m;
        sn = h / m;
      }
      for (int o = 0; o < GAE_SIFT_NANGLENUMS; ++o) {
        // x is the cosine between the edge direction and direction o. Its ninth power keeps the
        // sign, so opposite directions drop out below, and narrows the response: 45 degrees off
        // leaves about 0.044 of the magnitude.
        const float x = c * m_cos[size_t(o)] + sn * m_sin[size_t(o)];
        const float x3 = x * x * x;
        const float plane = m * (x3 * x3 * x3);
        out[8 * s + o] = plane > 0 ? plane : 0.0f;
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
      // Cannot be zero: a norm above 1 needs a positive value, and clipping keeps it positive.
      // Final values may exceed the clip again; a lone non-zero value goes to 1, 0.2 and back to
      // 1.
      const float norm2nd = static_cast<float>(std::sqrt(again));
      for (int i = 0; i < GAE_SIFT_POINTDIM; ++i) {
        out[i] /= norm2nd;
      }
    }
    out += GAE_SIFT_POINTDIM;
  }
  return 0;
}

// Makes Extract return -1 until the next Init; the point list and PointCount stay as they were.
void CGAEDenseSift::Release() { m_width = m_height = 0; }
