/*
 * Makes training faces for the head-pose tracker: a rendered picture, a box around the face and
 * the landmarks in the tracker's normalised frame. RenderTrainFaces draws one picture and passes
 * it with several boxes to AppendTrainFace, which also accepts pictures and landmarks from other
 * callers. Random choices come from the generator passed in, so adding, dropping or reordering
 * draws changes the faces that follow for the same seed.
 */
#include "PoseTrainSet.h"

#include <algorithm>
#include <cmath>

namespace posekit {

namespace {

constexpr double kMaxPitchRoll = 15;
constexpr double kCentreJitter = 0.04;  // share of the width
constexpr double kWidthJitter = 0.06;

}  // namespace

PoseSample RenderPoseSample(facekit::Random& rng, double minWidth, double maxWidth, double maxYaw) {
  // Widths spread evenly on a log scale: as many small faces as large ones.
  const double width = minWidth * std::pow(maxWidth / minWidth, rng.Uniform());
  // Leaves a margin for the turned face and the shifted box: a width of 100 gives a picture of 172
  // pixels a side.
  const int side = static_cast<int>(width * 1.6) + 12;
  PoseSample s;
  s.image = facekit::GreyImage(side, side);
  facekit::FillBackground(s.image, rng);
  facekit::FaceParams p =
      facekit::RandomFrontalParams(rng, side / 2.0 + rng.Uniform(-3, 3), side / 2.0 + rng.Uniform(-3, 3), width);
  // The three angles replace those from RandomFrontalParams, so they must be set before
  // RenderFace.
  p.yaw = rng.Uniform(-maxYaw, maxYaw);
  p.pitch = rng.Uniform(-kMaxPitchRoll, kMaxPitchRoll);
  p.roll = rng.Uniform(-kMaxPitchRoll, kMaxPitchRoll);
  s.face = facekit::RenderFace(s.image, p);
  s.box = JitteredBox(s.face, rng);
  return s;
}

// Both centre shifts are shares of the width, and the height follows the new width to keep the
// box's proportions. A box 100 wide becomes 94 to 106 wide, with its centre moved by up to 4
// pixels each way.
std::array<int, 4> JitteredBox(const facekit::RenderedFace& face, facekit::Random& rng) {
  const double w = face.box.w * (1 + rng.Uniform(-kWidthJitter, kWidthJitter));
  const double h = w * face.box.h / face.box.w;
  const double cx = face.box.x + face.box.w / 2 + face.box.w * rng.Uniform(-kCentreJitter, kCentreJitter);
  const double cy = face.box.y + face.box.h / 2 + face.box.w * rng.Uniform(-kCentreJitter, kCentreJitter);
  return {static_cast<int>(std::lround(cx - w / 2)), static_cast<int>(std::lround(cy - h / 2)),
          static_cast<int>(std::lround(cx + w / 2)), static_cast<int>(std::lround(cy + h / 2))};
}

void AppendTrainFace(PoseSDMTrackingCls& tracker, const facekit::GreyImage& image, const std::array<int, 4>& box,
                     const std::array<facekit::Point2, PE_KEY_POINT_NUM>& landmarks, std::vector<TrainFace>& out) {
  TrainFace t;
  t.norm.resize(NORM_REGRESSION_WD_HT * NORM_REGRESSION_WD_HT);
  PoseSimilarity sim;
  // A face the tracker cannot normalise is left out, so out may grow by less than the number of
  // calls.
  if (tracker.NormaliseFace(image.pixels.data(), image.width, image.height, box.data(), sim, t.norm.data()) != 0) {
    return;
  }
  // Picture -> normalised frame: the inverse of the similarity.
  const double k = double(sim.a) * sim.a + double(sim.b) * sim.b;
  for (int p = 0; p < PE_KEY_POINT_NUM; ++p) {
    const double dx = landmarks[p].x - sim.tx, dy = landmarks[p].y - sim.ty;
    t.truth[2 * p] = static_cast<float>((sim.a * dx + sim.b * dy) / k);
    t.truth[2 * p + 1] = static_cast<float>((-sim.b * dx + sim.a * dy) / k);
  }
  out.push_back(std::move(t));
}

void RenderTrainFaces(PoseSDMTrackingCls& tracker, facekit::Random& rng, int boxes, std::vector<TrainFace>& out) {
  PoseSample s = RenderPoseSample(rng, 55, 215, 36);
  for (int i = 0; i < boxes; ++i) {
    // The landmarks stay the same in the picture, but each box gives its own normalised frame and
    // so its own truth values.
    AppendTrainFace(tracker, s.image, i == 0 ? s.box : JitteredBox(s.face, rng), s.face.landmarks, out);
  }
}

}  // namespace posekit
