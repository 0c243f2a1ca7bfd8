// What the engine's head-pose adapter calls per face: 13 landmarks and pitch, yaw and roll in
// degrees. Results: 0 success, -1 resource, model or numeric failure, -2 missing argument.
#pragma once

#include <cstdint>
#include <string>

#include "PoseSDMTracking.h"

class C3DASMRegressionTrackingCls {
 public:
  int Initialize(const std::string& modelPath = HEADPOSE_MODEL_PATH);
  // box: left, top, right, bottom. landmarks: 13 (x, y); angles: pitch, yaw, roll. On any
  // failure neither output is written.
  int EstimatePose(const uint8_t* image, int width, int height, const int* box, float* landmarks, float* angles);
  void Release();
  // Pitch, yaw and roll in degrees from the fitted (thetaX, thetaY, thetaZ) in radians: each the
  // negated angle folded into (-180, 180], yaw into [-90, 90].
  static void AnglesFromPose(const float* pose_res, float* angles);

  PoseSDMTrackingCls& Tracker() { return m_tracker; }

 private:
  PoseSDMTrackingCls m_tracker;
};
