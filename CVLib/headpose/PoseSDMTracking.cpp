/*
 * Finds 13 landmarks on a face inside a given box and fits a rigid 3D model to them to obtain
 * three head angles. InitWithModel must succeed first: it builds the model points and mean shape
 * used by both halves and points the regression rows into the loaded floats. TrackLandmarks warps
 * the box to a normalised face, refines the mean shape level by level from gradient descriptors,
 * and maps the result back to the picture. ComputePose takes such landmarks, gets a starting pose
 * from a similarity fit and refines it by Gauss-Newton steps. The descriptor object holds the
 * current face between calls, so one instance handles one face at a time.
 */
#include "PoseSDMTracking.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

namespace {

// The rigid face model (X to the picture's right, Y up, Z towards the camera).
constexpr float kModelPoints[PE_KEY_POINT_NUM][3] = {
    {-0.4804f, 0.8275f, -0.3201f}, {-1.2293f, 0.8752f, -0.4480f}, {0.4804f, 0.8275f, -0.3201f},
    {1.2293f, 0.8752f, -0.4480f},  {0.0f, 0.8253f, 0.1208f},      {0.0f, -0.0457f, 0.7538f},
    {0.0f, 0.3749f, 0.4160f},      {0.0f, -0.3741f, 0.2992f},     {-0.4149f, -0.3053f, 0.0027f},
    {0.4149f, -0.3053f, 0.0027f},  {-0.6920f, -0.9509f, -0.1836f}, {0.6920f, -0.9509f, -0.1836f},
    {0.0f, -0.7038f, 0.3084f}};

// Model depths stay within about 0.76 of zero, so depth plus this offset is negative for the
// unrotated model. The focal length is negative too, which makes their ratio positive and keeps
// the projection unmirrored; change one sign and the other must follow.
constexpr float kCameraOffset = -6.0f;
constexpr float kFocal = -120.0f;
constexpr float kInitialCentre = 32.0f;  // the initial shape lives in a 64 x 64 frame
constexpr float kNormCentre = NORM_REGRESSION_WD_HT / 2.0f;
constexpr int kFitIterations = 5;
// Spread evenly over 13 landmarks, 0.1 is about 0.09 pixel of error each, since sqrt(0.1 / 13) =
// 0.088.
constexpr float kFitStopError = 0.1f;  // squared pixels over all 13 landmarks
// A face whose landmarks span less than a pixel has no pose to fit.
constexpr float kMinFitScale = 1.0f / 64.0f;

// Eight running sums: independent additions the processor can overlap (1664 = 8 * 208).
float Dot(const float* row, const float* phi) {
  float acc[8] = {};
  for (int i = 0; i < PE_TOTAL_HOG_DIM; i += 8) {
    for (int k = 0; k < 8; ++k) {
      acc[k] += row[i + k] * phi[i + k];
    }
  }
  // The fixed pairing of the sums is part of the result: float addition is not associative, so
  // another grouping can change the last bits of every landmark.
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Accepts only a file of exactly PE_MODEL_BYTES, checked before the buffer is allocated. A failed
// tellg gives -1 and is refused by the same comparison.
bool ReadModelFile(const std::string& path, std::vector<float>& model) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size != static_cast<std::streamoff>(PE_MODEL_BYTES)) {
    return false;
  }
  in.seekg(0);
  std::vector<uint8_t> bytes(PE_MODEL_BYTES);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return false;
  }
  model.resize(PE_MODEL_FLOATS);
  for (size_t i = 0; i < PE_MODEL_FLOATS; ++i) {
    const uint8_t* p = &bytes[i * 4];
    // Assembles each float from little-endian bytes, so the file reads the same on any host byte
    // order; memcpy then moves the bit pattern without breaking aliasing rules.
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    std::memcpy(&model[i], &v, 4);
  }
  return true;
}

}  // namespace

PoseSDMTrackingCls::PoseSDMTrackingCls() : m_camera_offset(kCameraOffset), m_focal(kFocal) {}

// The file is read before the selector is checked, so an unreadable model gives -1 even when the
// selector is also wrong.
int PoseSDMTrackingCls::Init(int selector, const std::string& modelPath) {
  std::vector<float> model;
  try {
    if (!ReadModelFile(modelPath, model)) {
      return -1;
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return InitWithModel(selector, std::move(model));
}

// Takes the model by value so a caller can move it in. Every failure returns before m_model is
// replaced, so the row pointers of an earlier successful call still point at live data.
int PoseSDMTrackingCls::InitWithModel(int selector, std::vector<float> model) {
  if (selector != 0) {
    return -2;
  }
  // A model of the wrong size or with a non-finite value would poison every landmark.
  if (model.size() != PE_MODEL_FLOATS ||
      !std::all_of(model.begin(), model.end(), [](float v) { return std::isfinite(v); })) {
    return -1;
  }
  m_selector = selector;
  m_face_2D_key_point_num = PE_KEY_POINT_NUM;
  m_total_hog_feat_dim = PE_TOTAL_HOG_DIM;
  for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
    m_index_table[k] = k;
    for (int c = 0; c < 3; ++c) {
      m_model_points[3 * k + c] = kModelPoints[m_index_table[k]][c];
    }
    const float* p = &m_model_points[3 * k];
    const float z = p[2] + m_camera_offset;
    // Perspective projection of the unrotated model. For the second point, z = -0.4480 - 6 =
    // -6.448, so x = 32 + (-120 * -1.2293) / -6.448 = 9.12 and y = 32 - (-120 * 0.8752) / -6.448 =
    // 15.71. The minus in y turns the model's upward axis into the picture's downward one.
    m_initial_shape[2 * k] = kInitialCentre + m_focal * p[0] / z;
    m_initial_shape[2 * k + 1] = kInitialCentre - m_focal * p[1] / z;
    // Same size, only recentred: in the 80 x 80 face the shift is 8 pixels, so (9.12, 15.71)
    // becomes (17.12, 23.71).
    m_mean_shape[2 * k] = m_initial_shape[2 * k] + (kNormCentre - kInitialCentre);
    m_mean_shape[2 * k + 1] = m_initial_shape[2 * k + 1] + (kNormCentre - kInitialCentre);
  }
  try {
    if (!m_pRegressionMatrix) {
      m_pRegressionMatrix = std::make_unique<REGRESSION_MATRIX_STRUCT>();
    }
    if (!PT13_m_HogFeatureCls) {
      PT13_m_HogFeatureCls = std::make_unique<CPEHogFeatureCls>();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (PT13_m_HogFeatureCls->Init(NORM_REGRESSION_WD_HT, NORM_REGRESSION_WD_HT) != 0) {
    return -1;
  }
  // The move frees or replaces the old buffer, so the mean descriptor and every row pointer must
  // be set again straight after it. The layout is one mean descriptor, then the rows of each level
  // in order, each PE_TOTAL_HOG_DIM floats long.
  m_model = std::move(model);
  m_mean_descriptor = m_model.data();
  const float* row = m_model.data() + PE_TOTAL_HOG_DIM;
  for (auto& level : m_pRegressionMatrix->pOneLevelMatrix) {
    for (auto& r : level.regression_matrix) {
      r = row;
      row += PE_TOTAL_HOG_DIM;
    }
  }
  return 0;
}

// Clears the mean descriptor pointer, which NormaliseFace and DescribeShape test to refuse work
// with -1. The model points and mean shape stay, so pose fitting from given landmarks still works,
// and a new Init rebuilds the rest.
void PoseSDMTrackingCls::Release() {
  m_pRegressionMatrix.reset();
  if (PT13_m_HogFeatureCls) {
    PT13_m_HogFeatureCls->Release();
    PT13_m_HogFeatureCls.reset();
  }
  m_mean_descriptor = nullptr;
  m_model = {};
}

// Places the mean shape in the box and fits the similarity that carries normalised coordinates to
// picture coordinates. The box is left, top, right, bottom; its width alone sets the scale, while
// its height only moves the centre. For box 100, 50, 228, 178 the size is 128 and the centre (164,
// 114), giving a = 2, b = 0, tx = 164 - 2 * 40 = 84 and ty = 34.
int PoseSDMTrackingCls::NormaliseFace(const uint8_t* image, int width, int height, const int* box,
                                      PoseSimilarity& sim, uint8_t* norm_image) {
  if (image == nullptr || box == nullptr || norm_image == nullptr) {
    return -2;
  }
  if (!PT13_m_HogFeatureCls || m_mean_descriptor == nullptr || width <= 0 || height <= 0) {
    return -1;
  }
  // Widened to 64 bits because the difference or sum of two extreme int corners would overflow.
  const float size = static_cast<float>(int64_t(box[2]) - box[0]);
  if (!(size >= 1.0f)) {
    return -1;  // no face inside an empty or inverted box
  }
  const float cx = static_cast<float>((int64_t(box[0]) + box[2]) / 2);
  const float cy = static_cast<float>((int64_t(box[1]) + box[3]) / 2);
  float startX[PE_KEY_POINT_NUM], startY[PE_KEY_POINT_NUM], meanX[PE_KEY_POINT_NUM], meanY[PE_KEY_POINT_NUM];
  for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
    meanX[k] = m_mean_shape[2 * k];
    meanY[k] = m_mean_shape[2 * k + 1];
    startX[k] = cx + size * (meanX[k] - kNormCentre) / 64.0f;
    startY[k] = cy + size * (meanY[k] - kNormCentre) / 64.0f;
  }
  PoseSimilarity s;
  // The mean shape is passed as set 2, so the result maps from the normalised face to the picture.
  // Both the warp below and the final mapping in TrackLandmarks rely on that direction.
  if (pehog::FitSimilarity(startX, startY, meanX, meanY, PE_KEY_POINT_NUM, &s.a, &s.b, &s.tx, &s.ty) != 0) {
    return -1;
  }
  if (pehog::WarpSimilarity(s.a, s.b, s.tx, s.ty, norm_image, NORM_REGRESSION_WD_HT, NORM_REGRESSION_WD_HT, image,
                            height, width) != 0) {
    return -1;
  }
  if (SetNormalisedFace(norm_image) != 0) {
    return -1;
  }
  // Written only once the gradients are ready, so on failure the caller's similarity is unchanged,
  // although norm_image may already be overwritten.
  sim = s;
  return 0;
}

// Loads a face that is already normalised, NORM_REGRESSION_WD_HT pixels on each side, and drops
// the descriptors cached for the previous one. Must come before DescribeShape.
int PoseSDMTrackingCls::SetNormalisedFace(const uint8_t* norm_image) {
  if (norm_image == nullptr) {
    return -2;
  }
  if (!PT13_m_HogFeatureCls) {
    return -1;
  }
  return PT13_m_HogFeatureCls->ComputeGradients(norm_image, NORM_REGRESSION_WD_HT, NORM_REGRESSION_WD_HT) == 0 ? 0
                                                                                                               : -1;
}

// Fills phi with 128 floats per landmark, landmark k starting at 128 * k, then subtracts the
// model's mean descriptor. The shape is in normalised coordinates, and phi must hold
// PE_TOTAL_HOG_DIM floats.
int PoseSDMTrackingCls::DescribeShape(const float* shape, float* phi) {
  if (shape == nullptr || phi == nullptr) {
    return -2;
  }
  if (!PT13_m_HogFeatureCls || m_mean_descriptor == nullptr) {
    return -1;
  }
  if (PT13_m_HogFeatureCls->DescribeSubPixelPoints(shape, PE_KEY_POINT_NUM, phi) != 0) {
    return -1;
  }
  for (int i = 0; i < PE_TOTAL_HOG_DIM; ++i) {
    phi[i] -= m_mean_descriptor[i];
  }
  return 0;
}

// Runs the regression cascade in normalised coordinates. Each level adds a correction that is
// linear in the descriptor taken at the shape the previous level left. The output is written only
// on success.
int PoseSDMTrackingCls::TrackLandmarks(const uint8_t* image, int width, int height, const int* box,
                                       float* face_key_2D_pt) {
  if (image == nullptr || box == nullptr || face_key_2D_pt == nullptr) {
    return -2;
  }
  std::vector<float> phi;
  std::vector<uint8_t> norm_image;
  try {
    phi.resize(PE_TOTAL_HOG_DIM);
    norm_image.resize(NORM_REGRESSION_WD_HT * NORM_REGRESSION_WD_HT);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  PoseSimilarity sim;
  if (NormaliseFace(image, width, height, box, sim, norm_image.data()) != 0) {
    return -1;
  }
  std::array<float, 2 * PE_KEY_POINT_NUM> shape = m_mean_shape;
  int result = DescribeShape(shape.data(), phi.data());
  for (int level = 0; result == 0 && level < PE_REGRESSION_LEVELS; ++level) {
    const ONE_LEVEL_MATRIX& m = m_pRegressionMatrix->pOneLevelMatrix[level];
    for (int r = 0; r < PE_REGRESSION_ROWS; ++r) {
      // Updating shape in place is sound because phi was computed before this loop; all rows of a
      // level see the same descriptor.
      shape[r] += Dot(m.regression_matrix[r], phi.data());
    }
    // The last level's shape is final, so describing it again would be wasted work.
    if (level + 1 < PE_REGRESSION_LEVELS) {
      result = DescribeShape(shape.data(), phi.data());
    }
  }
  // Reached whether the cascade finished or stopped on an error, so the face's gradients are
  // retired in both cases.
  PT13_m_HogFeatureCls->ReleaseGradients();
  if (result != 0) {
    return -1;
  }
  for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
    const float u = shape[2 * k], v = shape[2 * k + 1];
    // With a = 2, b = 0 and tx = 84, the normalised centre u = 40 maps to 2 * 40 + 84 = 164, the
    // centre of the box in the picture.
    face_key_2D_pt[2 * k] = sim.a * u - sim.b * v + sim.tx;
    face_key_2D_pt[2 * k + 1] = sim.b * u + sim.a * v + sim.ty;
  }
  return 0;
}

// Row-major product Rx * Ry * Rz, angles in radians: a point is turned about Z first, then Y, then
// X. Zero angles give the identity. A positive Z angle turns the model clockwise as seen in the
// picture.
void PoseSDMTrackingCls::RotationMatrix(const float* rot_theta, float* pRotMat) {
  const float cX = std::cos(rot_theta[0]), sX = std::sin(rot_theta[0]);
  const float cY = std::cos(rot_theta[1]), sY = std::sin(rot_theta[1]);
  const float cZ = std::cos(rot_theta[2]), sZ = std::sin(rot_theta[2]);
  const float r[9] = {cY * cZ,
                      cY * sZ,
                      sY,
                      -cX * sZ - sX * sY * cZ,
                      cX * cZ - sX * sY * sZ,
                      cY * sX,
                      sX * sZ - cX * sY * cZ,
                      -cX * sY * sZ - sX * cZ,
                      cX * cY};
  std::copy(std::begin(r), std::end(r), pRotMat);
}

// Entry-by-entry derivatives of RotationMatrix, so a change to its order or signs must be repeated
// here. Handy checks: the X derivative's second row equals the matrix's third row, and its third
// row is the negated second. pRotMat must not overlap rot_theta, which is read again after the
// matrix is written.
void PoseSDMTrackingCls::RotationDerivatives(const float* rot_theta, float* pRotMat, float* pRotMat_DTx,
                                             float* pRotMat_DTy, float* pRotMat_DTz) {
  RotationMatrix(rot_theta, pRotMat);
  const float cX = std::cos(rot_theta[0]), sX = std::sin(rot_theta[0]);
  const float cY = std::cos(rot_theta[1]), sY = std::sin(rot_theta[1]);
  const float cZ = std::cos(rot_theta[2]), sZ = std::sin(rot_theta[2]);
  const float dx[9] = {0,
                       0,
                       0,
                       sX * sZ - cX * sY * cZ,
                       -sX * cZ - cX * sY * sZ,
                       cY * cX,
                       cX * sZ + sX * sY * cZ,
                       sX * sY * sZ - cX * cZ,
                       -sX * cY};
  const float dy[9] = {-sY * cZ, -sY * sZ, cY, -sX * cY * cZ, -sX * cY * sZ, -sY * sX,
                       -cX * cY * cZ, -cX * cY * sZ, -cX * sY};
  const float dz[9] = {-cY * sZ, cY * cZ, 0, -cX * cZ + sX * sY * sZ, -cX * sZ - sX * sY * cZ, 0,
                       sX * cZ + cX * sY * sZ, -cX * sY * cZ + sX * sZ, 0};
  std::copy(std::begin(dx), std::end(dx), pRotMat_DTx);
  std::copy(std::begin(dy), std::end(dy), pRotMat_DTy);
  std::copy(std::begin(dz), std::end(dz), pRotMat_DTz);
}

// The six parameters are three angles, a signed scale s that acts as focal length, and a picture
// offset applied after the perspective divide. Zero angles with s = -120 and both offsets 32
// reproduce the initial shape exactly.
void PoseSDMTrackingCls::ProjectModel(const float* trans_3D_param, float* proj_2D_pt) const {
  float R[9];
  RotationMatrix(trans_3D_param, R);
  const float s = trans_3D_param[3], tx = trans_3D_param[4], ty = trans_3D_param[5];
  for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
    const float* P = &m_model_points[3 * k];
    const float X = R[0] * P[0] + R[1] * P[1] + R[2] * P[2];
    const float Y = R[3] * P[0] + R[4] * P[1] + R[5] * P[2];
    const float Z = R[6] * P[0] + R[7] * P[1] + R[8] * P[2] + m_camera_offset;
    proj_2D_pt[2 * k] = tx + s * X / Z;
    proj_2D_pt[2 * k + 1] = ty - s * Y / Z;
  }
}

// Estimates a starting pose without iterating: the similarity from the mean shape to the landmarks
// gives the Z angle and scale, while the X and Y angles start at zero.
int PoseSDMTrackingCls::InitialPose(const float* face_key_2D_pt, float* trans_3D_param) {
  if (face_key_2D_pt == nullptr || trans_3D_param == nullptr) {
    return -2;
  }
  float px[PE_KEY_POINT_NUM], py[PE_KEY_POINT_NUM], meanX[PE_KEY_POINT_NUM], meanY[PE_KEY_POINT_NUM];
  float mx = 0, my = 0, cX = 0, cY = 0, cZ = 0;
  for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
    px[k] = face_key_2D_pt[2 * k];
    py[k] = face_key_2D_pt[2 * k + 1];
    meanX[k] = m_mean_shape[2 * k];
    meanY[k] = m_mean_shape[2 * k + 1];
    mx += px[k];
    my += py[k];
    cX += m_model_points[3 * k];
    cY += m_model_points[3 * k + 1];
    cZ += m_model_points[3 * k + 2];
  }
  mx /= PE_KEY_POINT_NUM, my /= PE_KEY_POINT_NUM;
  cX /= PE_KEY_POINT_NUM, cY /= PE_KEY_POINT_NUM, cZ /= PE_KEY_POINT_NUM;
  float a = 0, b = 0, tx = 0, ty = 0;
  if (pehog::FitSimilarity(px, py, meanX, meanY, PE_KEY_POINT_NUM, &a, &b, &tx, &ty) != 0) {
    return -1;
  }
  const float scale = std::sqrt(a * a + b * b);
  // Landmarks collapsed onto one spot (or not numbers) leave the angles without any effect
  // on the projection: a singular fit.
  if (!(scale >= kMinFitScale) || !std::isfinite(mx) || !std::isfinite(my)) {
    return -1;
  }
  // The similarity's angle can be used directly because RotationMatrix turns the same way in the
  // picture. Landmarks twice the size of the mean shape give scale 2 and s = -120 * 2 = -240.
  float p[6] = {0, 0, std::atan2(b, a), m_focal * scale, 0, 0};
  float R[9];
  RotationMatrix(p, R);
  const float X = R[0] * cX + R[1] * cY + R[2] * cZ;
  const float Y = R[3] * cX + R[4] * cY + R[5] * cZ;
  const float Z = R[6] * cX + R[7] * cY + R[8] * cZ + m_camera_offset;
  // Solves the projection equations for the offsets so that the model's centroid lands on the
  // landmarks' mean; the signs are opposite to those in ProjectModel. Perspective makes this
  // approximate, and FitPose removes the remainder.
  p[4] = mx - p[3] * X / Z;
  p[5] = my + p[3] * Y / Z;
  std::copy(std::begin(p), std::end(p), trans_3D_param);
  return 0;
}

// Gauss-Newton: each round linearises the projection at the current pose and solves 26 equations
// for six corrections. At most five rounds run, and the last pose is returned even if the error is
// still above the stop limit. The outputs are written only on success.
int PoseSDMTrackingCls::FitPose(const float* face_key_2D_pt, float* trans_3D_param, float* proj_2D_pt) {
  if (face_key_2D_pt == nullptr || trans_3D_param == nullptr || proj_2D_pt == nullptr) {
    return -2;
  }
  constexpr int equation_num = 2 * PE_KEY_POINT_NUM;
  float p[6];
  if (InitialPose(face_key_2D_pt, p) != 0) {
    return -1;
  }
  float solve_matrix[equation_num * 6], B_vector[equation_num], temp_delta_coef[6], proj[equation_num];
  float R[9], dRx[9], dRy[9], dRz[9];
  // The first round's residuals need the projection of the starting pose.
  ProjectModel(p, proj);
  for (int iteration = 0; iteration < kFitIterations; ++iteration) {
    RotationDerivatives(p, R, dRx, dRy, dRz);
    const float s = p[3];
    for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
      const float* P = &m_model_points[3 * k];
      const float X = R[0] * P[0] + R[1] * P[1] + R[2] * P[2];
      const float Y = R[3] * P[0] + R[4] * P[1] + R[5] * P[2];
      const float Z = R[6] * P[0] + R[7] * P[1] + R[8] * P[2] + m_camera_offset;
      float* rowX = &solve_matrix[(2 * k) * 6];
      float* rowY = &solve_matrix[(2 * k + 1) * 6];
      const float* d[3] = {dRx, dRy, dRz};
      for (int t = 0; t < 3; ++t) {
        const float dX = d[t][0] * P[0] + d[t][1] * P[1] + d[t][2] * P[2];
        const float dY = d[t][3] * P[0] + d[t][4] * P[1] + d[t][5] * P[2];
        const float dZ = d[t][6] * P[0] + d[t][7] * P[1] + d[t][8] * P[2];
        // Quotient rule on X / Z; the camera offset is constant and so adds nothing to dZ. The Y
        // row is negated because ProjectModel subtracts s * Y / Z. These derivatives must stay in
        // step with ProjectModel.
        rowX[t] = s * (dX / Z - X * dZ / (Z * Z));
        rowY[t] = -s * (dY / Z - Y * dZ / (Z * Z));
      }
      rowX[3] = X / Z, rowY[3] = -Y / Z;
      rowX[4] = 1, rowY[4] = 0;
      rowX[5] = 0, rowY[5] = 1;
      // Measured minus projected, so the solved correction is added to p rather than subtracted.
      B_vector[2 * k] = face_key_2D_pt[2 * k] - proj[2 * k];
      B_vector[2 * k + 1] = face_key_2D_pt[2 * k + 1] - proj[2 * k + 1];
    }
    if (pehog::SolveLeastSquares(solve_matrix, B_vector, equation_num, 6, temp_delta_coef) != 0) {
      return -1;
    }
    for (int i = 0; i < 6; ++i) {
      p[i] += temp_delta_coef[i];
    }
    // Refreshed after every step, so on leaving the loop proj belongs to the same p that is
    // returned.
    ProjectModel(p, proj);
    float error = 0;
    for (int i = 0; i < equation_num; ++i) {
      const float e = face_key_2D_pt[i] - proj[i];
      error += e * e;
    }
    // A diverged step shows up here as infinity or NaN. NaN would never pass the stop test below,
    // so it has to be caught separately.
    if (!std::isfinite(error)) {
      return -1;
    }
    if (error < kFitStopError) {
      break;
    }
  }
  std::copy(std::begin(p), std::end(p), trans_3D_param);
  std::copy(std::begin(proj), std::end(proj), proj_2D_pt);
  return 0;
}

// Returns the fitted X, Y and Z angles in radians, in that order. res_key_2D_pt must not overlap
// face_key_2D_pt, because it is overwritten with the projection before the landmarks are read
// again.
int PoseSDMTrackingCls::ComputePose(const float* face_key_2D_pt, float* res_key_2D_pt, float* pose_res) {
  if (face_key_2D_pt == nullptr || res_key_2D_pt == nullptr || pose_res == nullptr) {
    return -2;
  }
  float param[6], proj[2 * PE_KEY_POINT_NUM];
  if (FitPose(face_key_2D_pt, param, proj) != 0) {
    return -1;
  }
  ProjectModel(param, res_key_2D_pt);
  for (int k = 0; k < m_face_2D_key_point_num; ++k) {
    const int i = m_index_table[k];
    res_key_2D_pt[2 * i] = face_key_2D_pt[2 * k];
    res_key_2D_pt[2 * i + 1] = face_key_2D_pt[2 * k + 1];
  }
  pose_res[0] = param[0];
  pose_res[1] = param[1];
  pose_res[2] = param[2];
  return 0;
}
