// Magnitude responses of 18 integer complex Gabor kernels (3 sizes x 6 orientations) at
// 186 fixed points of the aligned 64 x 80 face: 3348 values.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr int GAE_GABOR_SCALES = 3;
constexpr int GAE_GABOR_ORIENTATIONS = 6;
constexpr int GAE_GABOR_FILTERS = GAE_GABOR_SCALES * GAE_GABOR_ORIENTATIONS;
constexpr int GAE_GABOR_GRID_POINTS = 143;
constexpr int GAE_GABOR_FACIAL_POINTS = 43;

// One complex kernel: K x K row-major real and imaginary parts.
struct GAEGaborKernel {
  int size = 0;
  std::vector<int16_t> re;
  std::vector<int16_t> im;
};

// Wave vector at 0, 150, 120, 90, 60, 30 degrees (counter-clockwise on the picture),
// wavelengths 6, 8.5 and 12 for sizes 19, 25 and 37, a Gaussian envelope of about 0.55
// wavelengths peaking one element up and left of the centre with magnitude 7229, 3614 and
// 1807, no response to a flat picture. Filter f = 6 * scale + orientation. The engine and the
// model training use the same kernels.
const std::vector<GAEGaborKernel>& GAEGaborKernels();
GAEGaborKernel MakeGaborKernel(int scale, int orientation);

class CGAEGaborExtractionInt {
 public:
  static constexpr int kRows = 80;
  static constexpr int kColumns = 64;
  static constexpr int kOutputSize = GAE_GABOR_FILTERS * (GAE_GABOR_GRID_POINTS + GAE_GABOR_FACIAL_POINTS);

  CGAEGaborExtractionInt();
  // 0; -2 null argument; -1 when the picture is not 80 rows x 64 columns (nothing written).
  int Extract(const uint8_t* picture, int rows, int columns, float* output) const;

  // Sample points (x, y): the grid, then the facial points, in output order.
  static const std::array<std::array<uint8_t, 2>, GAE_GABOR_GRID_POINTS>& GridPoints();
  static const std::array<std::array<uint8_t, 2>, GAE_GABOR_FACIAL_POINTS>& FacialPoints();

 private:
  const std::vector<GAEGaborKernel>& m_kernels;
  // Each scale's kernels laid out for reading eight columns of all six orientations at once.
  std::array<std::vector<int16_t>, GAE_GABOR_SCALES> m_interleaved;
};
