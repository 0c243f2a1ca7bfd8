// Evens out the lighting of an aligned face in place: a high-boost filter on the log image,
// back to linear and stretched to the full range, histogram equalisation, then histogram
// matching to a reference face's grey-level distribution.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

class CGAELightPrep {
 public:
  // 0, or -1 for a size without pixels.
  int Init(int width, int height);
  // 0; -2 for a null picture; -1 for a picture of another size than Init's.
  int Normalize(uint8_t* picture, int width, int height);
  void Release();

  // ln(i / 255 + 0.01) for grey level i.
  static float LogTable(int level);
  // Index into a picture row of n values with the edge pixel repeated in the reflection.
  static int MirrorIndex(int i, int n);
  // Grey level i -> the reference grey level whose share of darker pixels matches.
  static std::array<uint8_t, 256> BuildMatchingTable(const float* reference, size_t count);
  // Histogram equalisation in place: running counts times `scale`, level 0 kept at 0.
  static void Equalize(uint8_t* picture, size_t count, float scale);

  const std::vector<float>& Kernel() const { return m_hgraphic_kernel; }
  int KernelWidth() const { return m_hgraphic_kernel_wd; }
  const std::array<uint8_t, 256>& MatchingTable() const { return m_match_table; }

 private:
  std::vector<float> m_hgraphic_kernel;
  int m_kernel_half = 0;
  int m_hgraphic_kernel_wd = 0;
  int m_hgraphic_kernel_ht = 0;
  std::vector<float> m_face_img;
  std::vector<float> m_filtered;
  std::vector<float> m_padded;     // the log picture with its mirrored border
  std::vector<int> m_mirror_cols;  // source column of each padded column
  int m_width = 0;
  int m_height = 0;
  float m_hist_scale = 0;
  std::array<uint8_t, 256> m_match_table{};
};
