// The head-pose tracker: 13 landmarks refined inside a face box by four linear regressions on
// gradient-orientation descriptors of the 80 x 80 normalised face, then a Gauss-Newton fit of
// the rigid 13-point face model that turns them into three rotation angles.
// Results: 0 success, -1 resource, model or numeric failure, -2 missing argument.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PEHog.h"

// The trained regression, installed beside the engine's other data.
constexpr const char* HEADPOSE_MODEL_PATH = "./AMData/HeadPoseSDM.bin";

constexpr int PE_KEY_POINT_NUM = 13;
constexpr int PE_REGRESSION_LEVELS = 4;
constexpr int NORM_REGRESSION_WD_HT = 80;
constexpr int PE_TOTAL_HOG_DIM = PE_KEY_POINT_NUM * PE_FVSIZE;  // 1664
constexpr int PE_REGRESSION_ROWS = 2 * PE_KEY_POINT_NUM;        // x and y update per landmark
// Model file: the mean descriptor vector, then level 0 row 0 .. level 3 row 25, each 1664
// little-endian 32-bit floats.
constexpr size_t PE_MODEL_FLOATS = size_t(PE_TOTAL_HOG_DIM) * (1 + PE_REGRESSION_LEVELS * PE_REGRESSION_ROWS);
constexpr size_t PE_MODEL_BYTES = PE_MODEL_FLOATS * 4;

struct ONE_LEVEL_MATRIX {
  std::array<const float*, PE_REGRESSION_ROWS> regression_matrix{};
};

struct REGRESSION_MATRIX_STRUCT {
  std::array<ONE_LEVEL_MATRIX, PE_REGRESSION_LEVELS> pOneLevelMatrix{};
};

// The similarity that maps the normalised frame (u, v) into the picture:
// x = a*u - b*v + tx, y = b*u + a*v + ty.
struct PoseSimilarity {
  float a = 1, b = 0, tx = 0, ty = 0;
};

class PoseSDMTrackingCls {
 public:
  PoseSDMTrackingCls();

  // Reads the model file (exactly PE_MODEL_BYTES of finite floats) and sets everything up.
  // Only selector 0 exists. May be repeated.
  int Init(int selector, const std::string& modelPath = HEADPOSE_MODEL_PATH);
  // The same with the model already in memory, in the file's layout.
  int InitWithModel(int selector, std::vector<float> model);
  void Release();

  // box: left, top, right, bottom. face_key_2D_pt: 13 (x, y) in picture coordinates.
  int TrackLandmarks(const uint8_t* image, int width, int height, const int* box, float* face_key_2D_pt);
  // Fits the pose; res_key_2D_pt gets the landmarks again, pose_res (thetaX, thetaY, thetaZ).
  int ComputePose(const float* face_key_2D_pt, float* res_key_2D_pt, float* pose_res);

  // Steps shared with the model trainer.
  // Steps 2-5 of the tracking: start transform from the box, warp into norm_image (80 x 80),
  // gradients of the normalised face kept in the extractor.
  int NormaliseFace(const uint8_t* image, int width, int height, const int* box, PoseSimilarity& sim,
                    uint8_t* norm_image);
  // Gradients of an already normalised 80 x 80 face, for DescribeShape.
  int SetNormalisedFace(const uint8_t* norm_image);
  // Descriptor vector (1664) at 13 points of the normalised face, minus the mean vector.
  int DescribeShape(const float* shape, float* phi);
  const float* MeanShape() const { return m_mean_shape.data(); }
  const float* InitialShape() const { return m_initial_shape.data(); }

  // Pose fit of 13 picture points: trans_3D_param (thetaX, thetaY, thetaZ, s, tx, ty) and the
  // projected model points. A degenerate point set gives -1.
  int FitPose(const float* face_key_2D_pt, float* trans_3D_param, float* proj_2D_pt);
  int InitialPose(const float* face_key_2D_pt, float* trans_3D_param);
  void ProjectModel(const float* trans_3D_param, float* proj_2D_pt) const;
  static void RotationMatrix(const float* rot_theta, float* pRotMat);
  static void RotationDerivatives(const float* rot_theta, float* pRotMat, float* pRotMat_DTx, float* pRotMat_DTy,
                                  float* pRotMat_DTz);

 private:
  std::array<float, 2 * PE_KEY_POINT_NUM> m_initial_shape{};
  std::unique_ptr<CPEHogFeatureCls> PT13_m_HogFeatureCls;
  std::unique_ptr<REGRESSION_MATRIX_STRUCT> m_pRegressionMatrix;
  const float* m_mean_descriptor = nullptr;
  std::array<int, PE_KEY_POINT_NUM> m_index_table{};
  int m_total_hog_feat_dim = 0;
  std::array<float, 2 * PE_KEY_POINT_NUM> m_mean_shape{};
  int m_selector = 0;
  int m_face_2D_key_point_num = 0;
  std::array<float, 3 * PE_KEY_POINT_NUM> m_model_points{};
  float m_camera_offset = 0;  // d, added to the rotated Z
  float m_focal = 0;          // f
  std::vector<float> m_model;  // mean vector and regression rows; the row pointers point here
};
