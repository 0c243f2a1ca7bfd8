// The head-pose tracker's gradient-orientation descriptor on the 80 x 80 normalised face, and
// the small geometry and matrix routines that normalise a face and fit its pose.
// Results: 0 success, -1 allocation or numeric failure, -2 missing or unusable argument.
#pragma once

#include <cstdint>
#include <vector>

constexpr int PE_FEATURE_WINDOW_SIZE = 16;
constexpr int PE_FVSIZE = 128;  // 4 x 4 cells of 8 orientation bins

class CPEHogFeatureCls {
 public:
  // Weights and the per-position descriptor cache for pictures of nor_wd x nor_ht.
  int Init(int nor_wd, int nor_ht);
  // Gradient magnitude and orientation bin of every pixel; forgets every cached descriptor.
  // A picture smaller than the descriptor window gives -2.
  int ComputeGradients(const uint8_t* picture, int width, int height);
  // Descriptors at integer positions (points truncated): count x 128 floats into output.
  int DescribePoints(const float* keyPoints, int count, float* output);
  // Descriptors at sub-pixel positions: a bilinear blend of the four integer neighbours.
  int DescribeSubPixelPoints(const float* keyPoints, int count, float* output);
  void ReleaseGradients();
  void Release();

  const std::vector<uint16_t>& GaussWeights() const { return m_Gauss_weight; }
  const std::vector<uint16_t>& Magnitudes() const { return m_imgInterpolatedMagnitude; }
  const std::vector<int>& Orientations() const { return m_imgInterpolatedOrientation; }

 private:
  // The cached or freshly computed descriptor at an integer position (clamped inside).
  const float* Describe(int x, int y);

  // Kept between faces so that a face costs no allocation; ReleaseGradients only retires them.
  std::vector<uint16_t> m_imgInterpolatedMagnitude;
  std::vector<int> m_imgInterpolatedOrientation;
  int m_width = 0;
  int m_height = 0;
  std::vector<uint16_t> m_Gauss_weight;  // 16 x 16, row-major
  int m_counter = 0;
  int m_norWidth = 0;
  int m_norHeight = 0;
  std::vector<float> m_img_hog_feature;  // one 128-float slot per position of the Init size
  std::vector<uint8_t> m_feat_cal_flag;
  float m_scratch[PE_FVSIZE] = {};
  bool m_hasGradients = false;
  // Weighted sums of the gradient pass: along every row, and down the rows around one row.
  std::vector<int16_t> m_rowSum2, m_rowSum1, m_colSum2, m_colSum1;
};

// Geometry and matrix routines of the pose tracker. Matrices are row-major float arrays.
namespace pehog {

// Least-squares similarity mapping point set 2 onto point set 1:
// x1 = a*x2 - b*y2 + tx, y1 = b*x2 + a*y2 + ty. Fewer than two distinct points in set 2
// (a singular system) give -1 with the outputs untouched.
int FitSimilarity(const float* pt1_x, const float* pt1_y, const float* pt2_x, const float* pt2_y, int count,
                  float* a, float* b, float* tx, float* ty);
// Output pixel (row i, column j) samples the picture at (a*j - b*i + tx, b*j + a*i + ty),
// bilinearly; samples outside the picture (or on its last row or column) are 0.
int WarpSimilarity(float a, float b, float tx, float ty, uint8_t* output, int out_rows, int out_cols,
                   const uint8_t* picture, int pic_height, int pic_width);
void MatTranspose(const float* m, int rows, int cols, float* out);
void MatMultiply(const float* m1, int rows1, int cols1, const float* m2, int rows2, int cols2, float* out);
// Gauss-Jordan with full pivoting, in place. A pivot below 1e-40 in magnitude gives -1.
int MatInvert(float* m, int rows, int cols);
int MatInvertCopy(const float* src, float* dst, int rows, int cols);
// x (cols) = (AtA)^-1 At b for A (rows x cols); a singular AtA gives -1 with x untouched.
int SolveLeastSquares(const float* A, const float* b, int rows, int cols, float* x);

}  // namespace pehog
