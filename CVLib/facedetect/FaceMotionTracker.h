// The face motion tracker: moves a face box's centre from one grey frame to the next by
// following eight points inside the box with a one-level Lucas-Kanade step and taking the
// median displacement of the points that matched well.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

struct TrackPoint {
  float x = 0;
  float y = 0;
};

class CFaceMotionTracker {
 public:
  static constexpr int kMaxHalfWindow = 15;
  static constexpr int kPoints = 8;

  // Floats the work area needs for windows up to half-size 15: the previous frame's patch with
  // its border, the current frame's patch and the two gradient planes.
  static constexpr int WorkAreaFloats() {
    return (2 * kMaxHalfWindow + 3) * (2 * kMaxHalfWindow + 3) + 3 * (2 * kMaxHalfWindow + 1) * (2 * kMaxHalfWindow + 1);
  }

  // The owner's work area of WorkAreaFloats() floats; tracking fails without one.
  void SetWorkArea(float* area) { work_ = area; }

  // 1 when the centre was tracked into the frame (out holds it), else 0.
  int TrackCentre(const uint8_t* previous, const uint8_t* current, int width, int height, float boxSize,
                  TrackPoint centre, TrackPoint& out);

  struct FlowResult {
    uint8_t status = 0;
    TrackPoint position;
    float error = 0;
    float correlation = 0;  // signed squared correlation
  };
  // One Lucas-Kanade step for one point with window half-size halfWindow (at most 15).
  FlowResult TrackPointFlow(const uint8_t* previous, const uint8_t* current, int width, int height, TrackPoint point,
                            int halfWindow);

  static std::array<TrackPoint, kPoints> PointPattern(TrackPoint centre, float boxSize, int width, int height);
  static int HalfWindow(float boxSize);
  // The k-th smallest (0-based) of values, which it reorders.
  static float SelectKth(std::vector<float>& values, int k);
  static float Median(std::vector<float> values);

 private:
  float* work_ = nullptr;
};
