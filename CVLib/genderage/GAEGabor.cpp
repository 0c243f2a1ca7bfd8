#include "GAEGabor.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr int kSizes[GAE_GABOR_SCALES] = {19, 25, 37};
constexpr double kWavelengths[GAE_GABOR_SCALES] = {6.0, 8.5, 12.0};
constexpr double kPeaks[GAE_GABOR_SCALES] = {7229, 3614, 1807};
constexpr double kOrientationDegrees[GAE_GABOR_ORIENTATIONS] = {0, 150, 120, 90, 60, 30};
constexpr double kEnvelopeShare = 0.55;  // envelope sigma per wavelength
constexpr double kGaborPi = 3.14159265358979323846;

// Rounds to 16-bit integers and moves the rounding residue of the sum onto the elements
// farthest from the peak, one unit each, so a flat picture still gives exactly nothing.
std::vector<int16_t> Quantise(const std::vector<double>& v, int size, int centre) {
  std::vector<int16_t> out(v.size());
  long long sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(v[i]));
    sum += out[i];
  }
  std::vector<size_t> order(v.size());
  std::iota(order.begin(), order.end(), size_t{0});
  auto dist = [&](size_t i) {
    const int r = static_cast<int>(i) / size - centre, c = static_cast<int>(i) % size - centre;
    return r * r + c * c;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dist(a) > dist(b); });
  for (size_t k = 0; sum != 0 && k < order.size(); ++k) {
    const int step = sum > 0 ? -1 : 1;
    out[order[k]] = static_cast<int16_t>(out[order[k]] + step);
    sum += step;
  }
  return out;
}

}  // namespace

GAEGaborKernel MakeGaborKernel(int scale, int orientation) {
  GAEGaborKernel k;
  if (scale < 0 || scale >= GAE_GABOR_SCALES || orientation < 0 || orientation >= GAE_GABOR_ORIENTATIONS) {
    return k;
  }
  const int size = kSizes[scale];
  const int centre = size / 2 - 1;
  const double sigma = kEnvelopeShare * kWavelengths[scale];
  const double theta = kOrientationDegrees[orientation] * kGaborPi / 180.0;
  // y points down: counter-clockwise on the picture is a negative y component.
  const double kx = 2 * kGaborPi / kWavelengths[scale] * std::cos(theta);
  const double ky = -2 * kGaborPi / kWavelengths[scale] * std::sin(theta);
  const size_t n = size_t(size) * size_t(size);
  std::vector<double> env(n), re(n), im(n);
  double sumEnv = 0, sumRe = 0, sumIm = 0;
  for (int r = 0; r < size; ++r) {
    for (int c = 0; c < size; ++c) {
      const double dx = c - centre, dy = r - centre;
      const double g = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      const double phase = kx * dx + ky * dy;
      const size_t i = size_t(r * size + c);
      env[i] = g;
      re[i] = g * std::cos(phase);
      im[i] = g * std::sin(phase);
      sumEnv += g, sumRe += re[i], sumIm += im[i];
    }
  }
  // Take out the envelope-shaped mean of both parts: the kernel then ignores flat light.
  const double betaRe = sumRe / sumEnv, betaIm = sumIm / sumEnv;
  for (size_t i = 0; i < n; ++i) {
    re[i] -= betaRe * env[i];
    im[i] -= betaIm * env[i];
  }
  const size_t peak = size_t(centre * size + centre);
  const double scaleTo = kPeaks[scale] / std::hypot(re[peak], im[peak]);
  for (size_t i = 0; i < n; ++i) {
    re[i] *= scaleTo;
    im[i] *= scaleTo;
  }
  k.size = size;
  k.re = Quantise(re, size, centre);
  k.im = Quantise(im, size, centre);
  return k;
}

const std::vector<GAEGaborKernel>& GAEGaborKernels() {
  static const std::vector<GAEGaborKernel> kernels = [] {
    std::vector<GAEGaborKernel> v;
    for (int s = 0; s < GAE_GABOR_SCALES; ++s) {
      for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
        v.push_back(MakeGaborKernel(s, o));
      }
    }
    return v;
  }();
  return kernels;
}

const std::array<std::array<uint8_t, 2>, GAE_GABOR_GRID_POINTS>& CGAEGaborExtractionInt::GridPoints() {
  static const auto points = [] {
    std::array<std::array<uint8_t, 2>, GAE_GABOR_GRID_POINTS> p{};
    size_t k = 0;
    for (int j = 0; j < 13; ++j) {
      for (int i = 0; i < 11; ++i) {
        p[k++] = {static_cast<uint8_t>(3 + 6 * i), static_cast<uint8_t>(3 + 6 * j)};
      }
    }
    return p;
  }();
  return points;
}

const std::array<std::array<uint8_t, 2>, GAE_GABOR_FACIAL_POINTS>& CGAEGaborExtractionInt::FacialPoints() {
  static const auto points = [] {
    std::array<std::array<uint8_t, 2>, GAE_GABOR_FACIAL_POINTS> p{};
    size_t k = 0;
    for (int y : {9, 21, 33}) {
      for (int i = 0; i < 7; ++i) {
        p[k++] = {static_cast<uint8_t>(9 + 8 * i), static_cast<uint8_t>(y)};
      }
    }
    for (int x : {28, 32, 36}) {
      for (int y : {11, 21, 31, 41}) {
        p[k++] = {static_cast<uint8_t>(x), static_cast<uint8_t>(y)};
      }
    }
    static const uint8_t rest[10][2] = {{24, 36}, {40, 36}, {24, 42}, {40, 42}, {19, 50},
                                        {45, 50}, {19, 55}, {45, 55}, {19, 60}, {45, 60}};
    for (const auto& r : rest) {
      p[k++] = {r[0], r[1]};
    }
    return p;
  }();
  return points;
}

CGAEGaborExtractionInt::CGAEGaborExtractionInt() : m_kernels(GAEGaborKernels()) {}

namespace {

float Response(const uint8_t* picture, int rows, int columns, const GAEGaborKernel& k, int x, int y) {
  const int size = k.size, half = size / 2;
  int32_t re = 0, im = 0;
  const int r0 = std::max(0, y - half), r1 = std::min(rows - 1, y + half);
  const int c0 = std::max(0, x - half), c1 = std::min(columns - 1, x + half);
  for (int r = r0; r <= r1; ++r) {
    const uint8_t* row = picture + size_t(r) * size_t(columns);
    const int base = (r - y + half) * size - (x - half);  // kernel index of column 0
    for (int c = c0; c <= c1; ++c) {
      re += row[c] * k.re[size_t(base + c)];
      im += row[c] * k.im[size_t(base + c)];
    }
  }
  return static_cast<float>(std::sqrt(double(re) * re + double(im) * im));
}

}  // namespace

int CGAEGaborExtractionInt::Extract(const uint8_t* picture, int rows, int columns, float* output) const {
  if (picture == nullptr || output == nullptr) {
    return -2;
  }
  if (rows != kRows || columns != kColumns) {
    return -1;
  }
  float* out = output;
  for (const auto& k : m_kernels) {
    for (const auto& p : GridPoints()) {
      *out++ = Response(picture, rows, columns, k, p[0], p[1]);
    }
  }
  for (const auto& k : m_kernels) {
    for (const auto& p : FacialPoints()) {
      *out++ = Response(picture, rows, columns, k, p[0], p[1]);
    }
  }
  return 0;
}
