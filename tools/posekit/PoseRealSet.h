// Real faces for the head-pose trainer: the marked photographs of libdlib's examples (the
// training list only; the testing list stays for measuring), each face seen many times through
// a random scale, turn and mirror, with light, blur, noise and JPEG, and boxed where the frontal
// detector puts a face with those landmarks.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "PoseTrainSet.h"
#include "RealFaces.h"

namespace posekit {

struct RealFace {
  const facekit::GreyImage* picture = nullptr;
  std::array<facekit::Point2, PE_KEY_POINT_NUM> points{};  // the 13 head-pose landmarks
};

// The faces of the marked pictures (which must outlive the result).
std::vector<RealFace> RealFaces(const std::vector<facekit::real::MarkedPicture>& pictures);

// The frontal detector's box (left, top, right, bottom) for a face with these 13 landmarks, moved
// and resized as detections of one face differ.
std::array<int, 4> DetectorBox(const std::array<facekit::Point2, PE_KEY_POINT_NUM>& points, facekit::Random& rng);

// `count` looks at one real face, appended to out.
void AugmentRealFace(PoseSDMTrackingCls& tracker, const RealFace& face, facekit::Random& rng, int count,
                     std::vector<TrainFace>& out);

}  // namespace posekit
