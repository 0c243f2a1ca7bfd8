/*
 * Measures how strongly an aligned face responds to Gabor kernels of three scales and six
 * orientations, at a regular grid and at chosen facial points. The kernels are built once as
 * 16-bit integers, and the constructor rearranges them by scale so that one read of eight pixels
 * serves all six orientations. Extract copies the picture into a zero-bordered buffer, sums both
 * kernel parts at each point and stores the magnitudes. It changes no members, and the order of
 * kernels and points is the order of the output.
 */
#include "GAEGabor.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Sizes, wavelengths and peaks are indexed by the same scale. kBorder and kStride below are worked
// out for the largest size, 37, and must grow with it, or ScaleResponses reads outside the padded
// picture.
constexpr int kSizes[GAE_GABOR_SCALES] = {19, 25, 37};
constexpr double kWavelengths[GAE_GABOR_SCALES] = {6.0, 8.5, 12.0};
constexpr double kPeaks[GAE_GABOR_SCALES] = {7229, 3614, 1807};
// Falls by 30 degrees per index, with 150 standing for -30. The output keeps this order, so
// reordering the entries reorders the features.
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
  // The stable sort leaves equally distant elements in row order, so the same elements are
  // adjusted on each run. With size 19 and centre 8 the first one is the bottom right corner, at
  // squared distance 200.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dist(a) > dist(b); });
  for (size_t k = 0; sum != 0 && k < order.size(); ++k) {
    const int step = sum > 0 ? -1 : 1;
    out[order[k]] = static_cast<int16_t>(out[order[k]] + step);
    sum += step;
  }
  return out;
}

}  // namespace

// Returns a default-constructed kernel when either index is out of range. Otherwise it samples a
// complex wave under a Gaussian envelope, removes the mean, scales it and rounds; the mean has to
// go before rounding, because Quantise can only repair a small residue.
GAEGaborKernel MakeGaborKernel(int scale, int orientation) {
  GAEGaborKernel k;
  if (scale < 0 || scale >= GAE_GABOR_SCALES || orientation < 0 || orientation >= GAE_GABOR_ORIENTATIONS) {
    return k;
  }
  const int size = kSizes[scale];
  // One element up and left of the middle: 8, 11 and 17 for the three sizes. ScaleResponses puts
  // the middle element on the point, so the peak weighs the pixel at (x - 1, y - 1).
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
  // Real and imaginary parts share one factor, which makes their joint magnitude at the peak equal
  // kPeaks and keeps the phase unchanged.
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

// Built on the first call and kept for the life of the program. Kernel (scale, orientation) is at
// scale * GAE_GABOR_ORIENTATIONS + orientation, the index that Interleave and Extract rely on.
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

// Points are {x, y}, row by row: x from 3 to 63 and y from 3 to 75 in steps of 6, 11 * 13 = 143 in
// all. The array is filled without a bounds check, so its size constant must change with the
// loops.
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

// Three groups of {x, y} points in a fixed order: 3 rows of 7, 3 columns of 4 and 10 single ones,
// 43 together. A point's index here is its index in the output, so new points change the layout.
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

namespace {

// Kernel rows are read eight elements at a time: each row is padded with zeros to a multiple
// of eight, and the picture is copied into 16-bit rows with a zero border wide enough for the
// largest kernel, so samples outside the picture add nothing, as if skipped.
constexpr int kBorder = 18;  // half of the largest kernel
constexpr int kPaddedRows = CGAEGaborExtractionInt::kRows + 2 * kBorder;
// The furthest read is by the 37-wide kernel at x = 63: it starts at column 63 + 18 - 18 = 63 and
// takes 40 values, up to column 102.
constexpr int kStride = 104;  // 64 + 2 * 18, and room for the last eight of a padded row
// Rounds up to a multiple of eight: 19 becomes 24, 25 becomes 32 and 37 becomes 40.
constexpr int PaddedWidth(int size) { return (size + 7) / 8 * 8; }

// Kernels of one scale for the padded picture: for each kernel row r and group of eight
// columns g, the six orientations' real then imaginary eight values.
std::vector<int16_t> Interleave(const std::vector<GAEGaborKernel>& kernels, int scale) {
  const int size = kernels[size_t(scale * GAE_GABOR_ORIENTATIONS)].size, pk = PaddedWidth(size);
  std::vector<int16_t> out(size_t(size) * size_t(pk) * GAE_GABOR_ORIENTATIONS * 2, 0);
  for (int r = 0; r < size; ++r) {
    for (int g = 0; g < pk / 8; ++g) {
      for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
        const GAEGaborKernel& k = kernels[size_t(scale * GAE_GABOR_ORIENTATIONS + o)];
        // Each row, group and orientation owns 16 values. For size 19 there are 3 groups per row,
        // so row 1, group 2, orientation 3 starts at ((1 * 3 + 2) * 6 + 3) * 16 = 528.
        // ScaleResponses walks this order with a running pointer, so both must change together.
        int16_t* at = &out[((size_t(r) * size_t(pk / 8) + size_t(g)) * GAE_GABOR_ORIENTATIONS + size_t(o)) * 16];
        // The last group is only partly filled: at size 19 it takes columns 16 to 18, and the
        // other five values keep the zeros from the allocation.
        for (int e = 0; e < 8 && 8 * g + e < size; ++e) {
          at[e] = k.re[size_t(r * size + 8 * g + e)];
          at[8 + e] = k.im[size_t(r * size + 8 * g + e)];
        }
      }
    }
  }
  return out;
}

// The six orientations' (re, im) sums of one scale at one point, from the padded picture.
void ScaleResponses(const int16_t* padded, const int16_t* kernels, int size, int x, int y,
                    int32_t re[GAE_GABOR_ORIENTATIONS], int32_t im[GAE_GABOR_ORIENTATIONS]) {
  const int half = size / 2, groups = PaddedWidth(size) / 8;
  // Top left pixel under the kernel, in padded coordinates. For the point (3, 3) and size 19 that
  // is row and column 3 + 18 - 9 = 12, still inside the border, so no edge test is needed in the
  // loops.
  const int16_t* base = padded + size_t(y + kBorder - half) * kStride + size_t(x + kBorder - half);
#if defined(__SSE2__)
  __m128i accRe[GAE_GABOR_ORIENTATIONS], accIm[GAE_GABOR_ORIENTATIONS];
#pragma GCC unroll 6
  for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
    accRe[o] = accIm[o] = _mm_setzero_si128();
  }
  const __m128i* k = reinterpret_cast<const __m128i*>(kernels);
  for (int r = 0; r < size; ++r) {
    const int16_t* row = base + size_t(r) * kStride;
    for (int g = 0; g < groups; ++g) {
      const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8 * g));
#pragma GCC unroll 6
      for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
        // Multiplies eight pixels by eight kernel values and adds neighbouring products into four
        // 32-bit lanes. The lanes are only joined after the last row.
        accRe[o] = _mm_add_epi32(accRe[o], _mm_madd_epi16(px, _mm_loadu_si128(k + 2 * o)));
        accIm[o] = _mm_add_epi32(accIm[o], _mm_madd_epi16(px, _mm_loadu_si128(k + 2 * o + 1)));
      }
      k += 2 * GAE_GABOR_ORIENTATIONS;
    }
  }
#pragma GCC unroll 6
  for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
    alignas(16) int32_t lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), accRe[o]);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes + 4), accIm[o]);
    // Added as unsigned because signed overflow would be undefined; the conversion back gives the
    // same sum when it fits.
    re[o] = static_cast<int32_t>(uint32_t(lanes[0]) + uint32_t(lanes[1]) + uint32_t(lanes[2]) + uint32_t(lanes[3]));
    im[o] = static_cast<int32_t>(uint32_t(lanes[4]) + uint32_t(lanes[5]) + uint32_t(lanes[6]) + uint32_t(lanes[7]));
  }
#else
  for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
    re[o] = im[o] = 0;
  }
  // Plain form of the same sums, reading the kernels in the same interleaved order.
  const int16_t* k = kernels;
  for (int r = 0; r < size; ++r) {
    const int16_t* row = base + size_t(r) * kStride;
    for (int g = 0; g < groups; ++g) {
      for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
        for (int e = 0; e < 8; ++e) {
          re[o] += row[8 * g + e] * k[e];
          im[o] += row[8 * g + e] * k[8 + e];
        }
        k += 16;
      }
    }
  }
#endif
}

}  // namespace

// Interleaves the kernels once here so that Extract does no rearranging per picture.
CGAEGaborExtractionInt::CGAEGaborExtractionInt() : m_kernels(GAEGaborKernels()) {
  for (int s = 0; s < GAE_GABOR_SCALES; ++s) {
    m_interleaved[size_t(s)] = Interleave(m_kernels, s);
  }
}

// Checks the arguments before writing: -2 for a null pointer, -1 for a size other than kRows x
// kColumns. The output must have room for every filter at all grid and facial points.
int CGAEGaborExtractionInt::Extract(const uint8_t* picture, int rows, int columns, float* output) const {
  if (picture == nullptr || output == nullptr) {
    return -2;
  }
  if (rows != kRows || columns != kColumns) {
    return -1;
  }
  // Zeroed on each call, because the border has to read as zero; only the inner part is
  // overwritten below.
  alignas(16) int16_t padded[kPaddedRows * kStride] = {};
  for (int r = 0; r < kRows; ++r) {
    const uint8_t* src = picture + size_t(r) * kColumns;
    int16_t* dst = padded + size_t(r + kBorder) * kStride + kBorder;
    for (int c = 0; c < kColumns; ++c) {
      dst[c] = src[c];
    }
  }
  const int pointCounts[2] = {GAE_GABOR_GRID_POINTS, GAE_GABOR_FACIAL_POINTS};
  const std::array<uint8_t, 2>* lists[2] = {GridPoints().data(), FacialPoints().data()};
  float* out = output;
  for (int pass = 0; pass < 2; ++pass) {
    const int count = pointCounts[pass];
    for (int s = 0; s < GAE_GABOR_SCALES; ++s) {
      const int size = m_kernels[size_t(s * GAE_GABOR_ORIENTATIONS)].size;
      for (int i = 0; i < count; ++i) {
        int32_t re[GAE_GABOR_ORIENTATIONS], im[GAE_GABOR_ORIENTATIONS];
        ScaleResponses(padded, m_interleaved[size_t(s)].data(), size, lists[pass][i][0], lists[pass][i][1], re, im);
        for (int o = 0; o < GAE_GABOR_ORIENTATIONS; ++o) {
          // Within a block, all points of one filter lie together. In the grid block, scale 1,
          // orientation 2, point 5 goes to (1 * 6 + 2) * 143 + 5 = 1149. The squares are taken in
          // double, since they could overflow 32 bits.
          out[size_t((s * GAE_GABOR_ORIENTATIONS + o) * count + i)] =
              static_cast<float>(std::sqrt(double(re[o]) * re[o] + double(im[o]) * im[o]));
        }
      }
    }
    // Facial values start after the whole grid block, and their filters are spaced by their own
    // point count.
    out += size_t(GAE_GABOR_FILTERS) * size_t(count);
  }
  return 0;
}
