// SIFT-type orientation samples on a fixed grid plus seven facial points of the aligned
// face: 128 values per point, one sample per sub-block and orientation.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

constexpr int GAE_SIFT_NANGLENUMS = 8;
constexpr int GAE_SIFT_POINTDIM = 128;

class CGAEDenseSift {
 public:
  // Facial points tried beside the grid, in the 64 x 80 face.
  static constexpr int m_iExtendPointsNum = 9;
  static const int kExtendPoints[m_iExtendPointsNum][2];

  // 0, or -1 for sizes that leave no point or a patch that cannot be split in 4 x 4.
  int Init(int width, int height, int patchSize, int step);
  // Output: PointCount() x 128 floats, point-major. 0; -2 null argument; -1 other size.
  int Extract(const uint8_t* picture, int width, int height, float* dense_feature);
  void Release();

  int PointCount() const { return m_location_x_num * m_location_y_num + m_iValidExtendPointsNum; }
  // The sampled points in output order.
  std::vector<std::array<int, 2>> Points() const;

 private:
  int m_patch = 0;
  int m_step = 0;
  int m_width = 0;
  int m_height = 0;
  std::array<float, GAE_SIFT_NANGLENUMS> m_cos{};
  std::array<float, GAE_SIFT_NANGLENUMS> m_sin{};
  std::array<int, 16> m_dx{};
  std::array<int, 16> m_dy{};
  std::vector<int> m_location_x;
  std::vector<int> m_location_y;
  int m_location_x_num = 0;
  int m_location_y_num = 0;
  int m_iValidExtendPointsNum = 0;
  std::vector<std::array<int, 2>> m_points;  // Points(), kept from Init
};
