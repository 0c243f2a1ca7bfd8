#include "GAELightPrep.h"

#include <algorithm>
#include <cmath>

#include "GAEReferenceFace.h"

namespace {

constexpr float kKernelSigma = 1.414f;
constexpr float kKernelGaussianShare = 0.6f;

uint8_t RoundToByte(float v) {
  const float r = std::round(v);  // halves away from zero
  if (!(r > 0)) {
    return 0;
  }
  return r >= 255 ? 255 : static_cast<uint8_t>(r);
}

}  // namespace

float CGAELightPrep::LogTable(int level) {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      t[size_t(i)] = static_cast<float>(std::log(i / 255.0 + 0.01));
    }
    return t;
  }();
  return table[size_t(std::clamp(level, 0, 255))];
}

int CGAELightPrep::MirrorIndex(int i, int n) {
  // -1 reads 0, -2 reads 1; n reads n - 1, n + 1 reads n - 2; folded again for a kernel
  // wider than the picture.
  if (n <= 1) {
    return 0;
  }
  const int period = 2 * n;
  i %= period;
  if (i < 0) {
    i += period;
  }
  return i < n ? i : period - 1 - i;
}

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
  map[0] = 0;
  for (size_t i = 0; i < count; ++i) {
    picture[i] = map[picture[i]];
  }
}

int CGAELightPrep::Init(int width, int height) {
  if (width <= 0 || height <= 0) {
    return -1;
  }
  m_match_table.fill(0);
  m_width = width;
  m_height = height;
  m_face_img.assign(size_t(width) * size_t(height), 0.0f);
  m_filtered.assign(m_face_img.size(), 0.0f);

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
  for (float& v : m_hgraphic_kernel) {
    v = -kKernelGaussianShare * v / sum;
  }
  m_hgraphic_kernel[size_t(m_kernel_half * size + m_kernel_half)] += 1.0f;

  m_match_table = BuildMatchingTable(kGAEReferenceFace, kGAEReferenceFaceSize);
  m_hist_scale = 255.0f / static_cast<float>(kGAEReferenceFaceSize);
  return 0;
}

int CGAELightPrep::Normalize(uint8_t* picture, int width, int height) {
  if (picture == nullptr) {
    return -2;
  }
  if (width != m_width || height != m_height || m_face_img.empty()) {
    return -1;
  }
  const size_t n = size_t(width) * size_t(height);
  for (size_t i = 0; i < n; ++i) {
    m_face_img[i] = LogTable(picture[i]);
  }
  // The log picture with its mirrored border, so the filter reads straight rows.
  const int half = m_kernel_half, size = m_hgraphic_kernel_wd;
  const int pw = width + 2 * half, ph = height + 2 * half;
  m_padded.resize(size_t(pw) * size_t(ph));
  for (int y = 0; y < ph; ++y) {
    const float* src = m_face_img.data() + size_t(MirrorIndex(y - half, height)) * size_t(width);
    float* dst = m_padded.data() + size_t(y) * size_t(pw);
    for (int x = 0; x < pw; ++x) {
      dst[x] = src[MirrorIndex(x - half, width)];
    }
  }
  float lo = 0, hi = 0;
  for (int y = 0; y < height; ++y) {
    float* out = m_filtered.data() + size_t(y) * size_t(width);
    std::fill(out, out + width, 0.0f);
    for (int i = 0; i < size; ++i) {
      const float* k = m_hgraphic_kernel.data() + size_t(i) * size_t(size);
      const float* row = m_padded.data() + size_t(y + i) * size_t(pw);
      for (int j = 0; j < size; ++j) {
        const float kv = k[j];
        const float* in = row + j;
        for (int x = 0; x < width; ++x) {
          out[x] += in[x] * kv;
        }
      }
    }
    for (int x = 0; x < width; ++x) {
      const float v = std::exp(out[x]);
      out[x] = v;
      if (x == 0 && y == 0) {
        lo = hi = v;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  // A constant filtered image has no range to stretch: it becomes black.
  const float range = hi - lo;
  for (size_t i = 0; i < n; ++i) {
    picture[i] = range > 0 ? RoundToByte((m_filtered[i] - lo) / range * 255.0f) : 0;
  }
  Equalize(picture, n, m_hist_scale);
  for (size_t i = 0; i < n; ++i) {
    picture[i] = m_match_table[picture[i]];
  }
  return 0;
}

void CGAELightPrep::Release() {
  m_hgraphic_kernel = {};
  m_face_img = {};
  m_filtered = {};
  m_padded = {};
  m_width = m_height = 0;
}
