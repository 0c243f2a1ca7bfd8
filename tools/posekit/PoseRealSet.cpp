#include "PoseRealSet.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace posekit {

namespace {

// The frontal detector's box on real faces: its width against the eye distance plus the
// eye-to-mouth distance, centred between the eyes and the mouth (measured on the training
// photographs), and how far its centre and width wander.
constexpr double kBoxPerFaceSize = 1.22;
constexpr double kBoxAspect = 24.0 / 22.0;
constexpr double kBoxCentreJitter = 0.07;  // share of the width
constexpr double kBoxWidthJitter = 0.10;
// The looks: box widths 24-150 pixels (log-uniform), turned up to 15 degrees.
constexpr double kMinWidth = 24, kMaxWidth = 150, kMaxTurn = 15;
// Landmark k of a face is landmark kMirror[k] of its mirror picture.
constexpr int kMirror[PE_KEY_POINT_NUM] = {2, 3, 0, 1, 4, 5, 6, 7, 9, 8, 11, 10, 12};

struct Geometry {
  double cx, cy, size;
};

Geometry FaceGeometry(const std::array<facekit::Point2, PE_KEY_POINT_NUM>& p) {
  const double ex = (p[0].x + p[1].x + p[2].x + p[3].x) / 4, ey = (p[0].y + p[1].y + p[2].y + p[3].y) / 4;
  const double mx = (p[10].x + p[11].x) / 2, my = (p[10].y + p[11].y) / 2;
  const double eyes = std::hypot((p[2].x + p[3].x - p[0].x - p[1].x) / 2, (p[2].y + p[3].y - p[0].y - p[1].y) / 2);
  return {(ex + mx) / 2, (ey + my) / 2, eyes + std::hypot(mx - ex, my - ey)};
}

}  // namespace

std::vector<RealFace> RealFaces(const std::vector<facekit::real::MarkedPicture>& pictures) {
  std::vector<RealFace> out;
  for (const auto& pic : pictures) {
    for (const auto& f : pic.faces) {
      RealFace r;
      r.picture = &pic.image;
      const auto lm = facekit::real::PoseLandmarks(f);
      std::copy(lm.begin(), lm.end(), r.points.begin());
      out.push_back(r);
    }
  }
  return out;
}

std::array<int, 4> DetectorBox(const std::array<facekit::Point2, PE_KEY_POINT_NUM>& points, facekit::Random& rng) {
  const Geometry g = FaceGeometry(points);
  const double w = kBoxPerFaceSize * g.size * (1 + rng.Uniform(-kBoxWidthJitter, kBoxWidthJitter));
  const double h = w * kBoxAspect;
  const double cx = g.cx + w * rng.Uniform(-kBoxCentreJitter, kBoxCentreJitter);
  const double cy = g.cy + w * rng.Uniform(-kBoxCentreJitter, kBoxCentreJitter);
  return {static_cast<int>(std::lround(cx - w / 2)), static_cast<int>(std::lround(cy - h / 2)),
          static_cast<int>(std::lround(cx + w / 2)), static_cast<int>(std::lround(cy + h / 2))};
}

void AugmentRealFace(PoseSDMTrackingCls& tracker, const RealFace& face, facekit::Random& rng, int count,
                     std::vector<TrainFace>& out) {
  const Geometry g = FaceGeometry(face.points);
  const facekit::GreyImage& pic = *face.picture;
  const cv::Mat src(pic.height, pic.width, CV_8UC1, const_cast<uint8_t*>(pic.pixels.data()));
  for (int i = 0; i < count; ++i) {
    const double width = kMinWidth * std::pow(kMaxWidth / kMinWidth, rng.Uniform());
    const double scale = width / (kBoxPerFaceSize * g.size);
    const double turn = rng.Uniform(-kMaxTurn, kMaxTurn) * M_PI / 180;
    const bool mirror = rng.Int(0, 1) == 1;
    const int side = static_cast<int>(width * 2.4) + 8;
    const double ox = side / 2.0 + width * rng.Uniform(-0.1, 0.1), oy = side / 2.0 + width * rng.Uniform(-0.1, 0.1);
    // Picture -> sample: mirror, turn and scale about the face's centre, which lands at (ox, oy).
    const double m = mirror ? -1 : 1;
    const double a = scale * std::cos(turn), b = scale * std::sin(turn);
    const double A[2][3] = {{a * m, -b, 0}, {b * m, a, 0}};
    const double tx = ox - (A[0][0] * g.cx + A[0][1] * g.cy), ty = oy - (A[1][0] * g.cx + A[1][1] * g.cy);
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << A[0][0], A[0][1], tx, A[1][0], A[1][1], ty);
    cv::Mat from = src;
    if (scale < 0.8) {
      // Shrinking: smooth first, as a camera further away sees less detail.
      cv::GaussianBlur(src, from, cv::Size(0, 0), 0.45 * (1 / scale - 1) + 0.2);
    }
    facekit::GreyImage sample(side, side);
    cv::Mat dst(side, side, CV_8UC1, sample.pixels.data());
    cv::warpAffine(from, dst, affine, dst.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    if (rng.Int(0, 9) < 6) {
      facekit::real::Degrade(sample, rng);
    }
    std::array<facekit::Point2, PE_KEY_POINT_NUM> points;
    for (int k = 0; k < PE_KEY_POINT_NUM; ++k) {
      const facekit::Point2& p = face.points[k];
      points[mirror ? kMirror[k] : k] = {A[0][0] * p.x + A[0][1] * p.y + tx, A[1][0] * p.x + A[1][1] * p.y + ty};
    }
    AppendTrainFace(tracker, sample, DetectorBox(points, rng), points, out);
  }
}

}  // namespace posekit
