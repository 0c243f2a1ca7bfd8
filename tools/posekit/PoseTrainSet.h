// Rendered faces for the head-pose tracker: pictures with a known pose, landmarks and a face box
// as a detector would give it, and their normalised 80 x 80 faces with the true shape in that
// frame. Used by the trainer and by the tests that measure the trained tracker.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "FaceKit.h"
#include "PoseSDMTracking.h"

namespace posekit {

struct PoseSample {
  facekit::GreyImage image;
  facekit::RenderedFace face;
  std::array<int, 4> box{};  // left, top, right, bottom
};

struct TrainFace {
  std::vector<uint8_t> norm;                          // 80 x 80
  std::array<float, 2 * PE_KEY_POINT_NUM> truth{};    // landmarks in the normalised frame
};

// A face minWidth..maxWidth pixels wide, yaw within maxYaw degrees, pitch and roll within 15,
// random look, on a random background.
PoseSample RenderPoseSample(facekit::Random& rng, double minWidth, double maxWidth, double maxYaw);
// The face's box moved and resized a little, as detections of the same face differ.
std::array<int, 4> JitteredBox(const facekit::RenderedFace& face, facekit::Random& rng);
// A face of `image` with these landmarks, normalised through `box`, appended to out (unless the
// box cannot be normalised).
void AppendTrainFace(PoseSDMTrackingCls& tracker, const facekit::GreyImage& image, const std::array<int, 4>& box,
                     const std::array<facekit::Point2, PE_KEY_POINT_NUM>& landmarks, std::vector<TrainFace>& out);
// One rendered face seen through `boxes` jittered boxes, appended to out.
void RenderTrainFaces(PoseSDMTrackingCls& tracker, facekit::Random& rng, int boxes, std::vector<TrainFace>& out);

}  // namespace posekit
