/*
 * Turns a picture and a face box into landmarks and head angles by chaining the tracker's two
 * steps, landmark tracking and then pose fitting. Initialize has to load the model into the
 * tracker first.
 */
#include "C3DASMRegressionTracking.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

constexpr double kPiDegrees = 3.14159265;

}  // namespace

int C3DASMRegressionTrackingCls::Initialize(const std::string& modelPath) { return m_tracker.Init(0, modelPath); }

int C3DASMRegressionTrackingCls::EstimatePose(const uint8_t* image, int width, int height, const int* box,
                                              float* landmarks, float* angles) {
  if (image == nullptr || box == nullptr || landmarks == nullptr || angles == nullptr) {
    return -2;
  }
  // Results stay in these locals until both steps have succeeded, so a failure leaves the caller's
  // arrays untouched.
  float tracked[2 * PE_KEY_POINT_NUM], fitted[2 * PE_KEY_POINT_NUM], theta[3];
  const int result = m_tracker.TrackLandmarks(image, width, height, box, tracked);
  if (result != 0) {
    return result;
  }
  // A pose that cannot be fitted is a failed estimate: nothing half-made reaches the caller.
  if (m_tracker.ComputePose(tracked, fitted, theta) != 0) {
    return -1;
  }
  float out[3];
  AnglesFromPose(theta, out);
  std::copy(std::begin(tracked), std::end(tracked), landmarks);
  std::copy(std::begin(out), std::end(out), angles);
  return 0;
}

void C3DASMRegressionTrackingCls::AnglesFromPose(const float* pose_res, float* angles) {
  // Index 1 supplies a, which also enters the other two angles: once it passes 90 degrees cos(a)
  // turns negative and shifts both by half a turn, while asin folds 100 back to 80.
  const double a = -pose_res[1], b = -pose_res[0], c = -pose_res[2];
  angles[0] = static_cast<float>(std::atan2(std::sin(b) * std::cos(a), std::cos(b) * std::cos(a)) * 180 / kPiDegrees);
  angles[1] = static_cast<float>(std::asin(std::sin(a)) * 180 / kPiDegrees);
  angles[2] = static_cast<float>(std::atan2(std::sin(c) * std::cos(a), std::cos(c) * std::cos(a)) * 180 / kPiDegrees);
}

void C3DASMRegressionTrackingCls::Release() { m_tracker.Release(); }
