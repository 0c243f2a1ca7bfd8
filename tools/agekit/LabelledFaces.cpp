/*
 * Turns a file of hand-labelled faces into descriptor features in stages. ReadLabels checks and
 * appends the rows, Load reads whichever picture sources those rows need, and Look cuts one face
 * out as a small square grey picture with a box. LookFeatures then runs that picture and box
 * through pose estimation and the engine. Load has to succeed before Look, which searches only
 * what is already in memory. Varied looks draw on the caller's generator, so repeating a run needs
 * the same seed and the same order of calls.
 */
#include "LabelledFaces.h"

#include <genderage/GAEInterface.h>
#include <headpose/C3DASMRegressionTracking.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "PoseRealSet.h"

namespace agekit {

namespace labelled_faces {

// There is no quoting, so a path must not hold a comma. An empty field between commas is kept, but
// one after a last comma is lost: "a,,b" gives three fields and "a,b," only two.
std::vector<std::string> SplitCommas(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) {
    out.push_back(field);
  }
  return out;
}

// The whole text has to be a number: "12x" leaves end short of the terminator, an empty field
// leaves it at the start, and isfinite turns away "nan" and "inf". out is written even when the
// result is false.
bool ReadNumber(const std::string& text, double& out) {
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && std::isfinite(out);
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole name is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Looks of a face: the width of its box, turn and mirror.
constexpr double kPlainWidth = 80, kLookMinWidth = 48, kLookMaxWidth = 120, kLookMaxTurn = 8;

// The matrix borrows the image's pixels without copying them, so it must not outlive img, and
// drawing into it changes img.
cv::Mat LookMat(facekit::GreyImage& img) { return cv::Mat(img.height, img.width, CV_8UC1, img.pixels.data()); }

}  // namespace labelled_faces

bool ReadLabels(const std::string& path, std::vector<LabelledFace>& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  std::string line;
  int number = 0;
  bool header = true;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') {
      continue;
    }
    // The first line that is neither empty nor a comment is dropped unchecked, so the header must
    // be there or the first face is lost.
    if (header) {
      header = false;
      continue;
    }
    const std::vector<std::string> f = labelled_faces::SplitCommas(line);
    LabelledFace face;
    double item = 0;
    const char* why = nullptr;
    // The field count is tested first because the later branches index up to f[8]. The number
    // checks fill the box as they go, but a row reaches out only once it has passed them all.
    if (f.size() != 9) {
      why = "not 9 fields";
    } else if (!labelled_faces::ReadNumber(f[1], item) || !labelled_faces::ReadNumber(f[2], face.left) ||
               !labelled_faces::ReadNumber(f[3], face.top) || !labelled_faces::ReadNumber(f[4], face.width) ||
               !labelled_faces::ReadNumber(f[5], face.height) || face.width <= 0 || face.height <= 0 || item < -1 ||
               item > 99) {
      why = "item or box is no number in range";
    } else if (f[6] != "f" && f[6] != "m") {
      why = "gender is not f or m";
    } else if (f[7] != "young" && f[7] != "adult" && f[7] != "older" && f[7] != "-") {
      why = "age is not young, adult, older or -";
    } else if (f[8] != "train" && f[8] != "heldout") {
      why = "set is not train or heldout";
    }
    if (why) {
      error = path + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    face.file = f[0];
    face.item = static_cast<int>(item);
    face.gender = f[6] == "m" ? 1 : 0;
    face.age = f[7] == "young" ? 0 : f[7] == "adult" ? 1 : f[7] == "older" ? 2 : -1;
    face.heldOut = f[8] == "heldout";
    out.push_back(face);
  }
  return true;
}

bool LabelledMaterial::Load(const std::vector<LabelledFace>& faces, std::string& error) {
  bool crops = false, photos = false;
  for (const auto& f : faces) {
    crops = crops || f.item >= 0;
    photos = photos || f.item < 0;
  }
  if (crops && !facekit::real::LoadCrops(facekit::real::kLfwSubset, crops_, error)) {
    return false;
  }
  if (photos) {
    for (auto& pic : facekit::real::LoadMarkedPictures(std::string(facekit::real::kDlibFaces) +
                                                       "training_with_face_landmarks.xml")) {
      photos_[pic.file] = std::move(pic);
    }
  }
  // The photograph loader returns just a list, so a missing file shows up here as a name not
  // found. Crop indices are left for Look to check.
  for (const auto& f : faces) {
    if (f.item < 0 && photos_.find(labelled_faces::BaseName(f.file)) == photos_.end()) {
      error = "no marked photograph " + f.file + " (package libdlib-dev)";
      return false;
    }
  }
  return true;
}

bool LabelledMaterial::Look(const LabelledFace& f, int look, facekit::Random& rng, facekit::GreyImage& picture,
                            int box[4]) const {
  // Look 0 takes nothing from rng, so adding or dropping plain looks does not shift the draws of
  // the others.
  const bool plain = look == 0;
  // Widths spread evenly in ratio, not in pixels: 48 * 2.5^u gives about 76 at u = 0.5, where an
  // even spread in pixels would give 84.
  const double width = plain
                           ? labelled_faces::kPlainWidth
                           : labelled_faces::kLookMinWidth *
                                 std::pow(labelled_faces::kLookMaxWidth / labelled_faces::kLookMinWidth, rng.Uniform());
  const double turn = plain ? 0 : rng.Uniform(-labelled_faces::kLookMaxTurn, labelled_faces::kLookMaxTurn);
  const bool mirror = !plain && rng.Int(0, 1) == 1;
  const int side = static_cast<int>(width * 2.4) + 8;
  picture = facekit::GreyImage(side, side, 128);
  if (f.item >= 0) {
    if (size_t(f.item) >= crops_.allFaces.size()) {
      return false;
    }
    const facekit::FaceBox b =
        facekit::real::PasteCrop(picture, crops_.allFaces[size_t(f.item)], side / 2.0, side / 2.0, width, turn, mirror);
    box[0] = static_cast<int>(std::lround(b.x));
    box[1] = static_cast<int>(std::lround(b.y));
    // The far corner is rounded from the exact sum: x 60.4 and w 79.4 give 140, while rounding
    // each first would give 139.
    box[2] = static_cast<int>(std::lround(b.x + b.w));
    box[3] = static_cast<int>(std::lround(b.y + b.h));
  } else {
    const auto it = photos_.find(labelled_faces::BaseName(f.file));
    if (it == photos_.end()) {
      return false;
    }
    const facekit::real::MarkedPicture& pic = it->second;
    const facekit::real::MarkedFace* marked = nullptr;
    for (const auto& m : pic.faces) {
      // A photograph may hold several marked faces, so the label picks one by its top left corner,
      // within 3 pixels. From here on the marked box sets centre and scale, not the label's.
      if (std::fabs(m.left - f.left) < 3 && std::fabs(m.top - f.top) < 3) {
        marked = &m;
      }
    }
    if (!marked) {
      return false;
    }
    // Photograph -> sample: mirror, turn and scale about the face's centre, which lands in the
    // sample's centre.
    const double cx = marked->left + marked->width / 2, cy = marked->top + marked->height / 2;
    const double scale = width / marked->width, a = turn * M_PI / 180, m = mirror ? -1 : 1;
    // m multiplies the first column alone, so x is flipped before the turn and the turn keeps its
    // direction.
    const double A[2][2] = {{scale * std::cos(a) * m, -scale * std::sin(a)},
                            {scale * std::sin(a) * m, scale * std::cos(a)}};
    const double tx = side / 2.0 - (A[0][0] * cx + A[0][1] * cy), ty = side / 2.0 - (A[1][0] * cx + A[1][1] * cy);
    const cv::Mat affine = (cv::Mat_<double>(2, 3) << A[0][0], A[0][1], tx, A[1][0], A[1][1], ty);
    // The blur below works in place and the stored photograph serves later looks too, so it runs
    // on a copy.
    facekit::GreyImage src = pic.image;
    cv::Mat from = labelled_faces::LookMat(src);
    // A marked width of 200 shown at 80 gives scale 0.4 and a sigma of 1.125.
    if (scale < 0.8) {
      // Shrinking: smooth first, as a camera further away sees less detail.
      cv::GaussianBlur(from, from, cv::Size(0, 0), 0.45 / scale);
    }
    cv::Mat to = labelled_faces::LookMat(picture);
    // affine maps photograph to sample, and warpAffine inverts it itself. Size and type match the
    // buffer, so the result lands in picture without a new allocation.
    cv::warpAffine(from, to, affine, to.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const auto marks = facekit::real::PoseLandmarks(*marked);
    std::array<facekit::Point2, PE_KEY_POINT_NUM> points;
    for (size_t k = 0; k < points.size(); ++k) {
      points[k] = {A[0][0] * marks[k].x + A[0][1] * marks[k].y + tx, A[1][0] * marks[k].x + A[1][1] * marks[k].y + ty};
    }
    // The detector's box about the marks; the plain look's wanders the same way every run.
    facekit::Random boxRng(plain ? 1 : rng.Next());
    const std::array<int, 4> b = posekit::DetectorBox(points, boxRng);
    std::copy(b.begin(), b.end(), box);
  }
  if (!plain) {
    facekit::real::Degrade(picture, rng);
  }
  return true;
}

bool LookFeatures(C3DASMRegressionTrackingCls& pose, CGAEInterface& engine, const facekit::GreyImage& picture,
                  const int box[4], const float*& features) {
  float landmarks[26], angles[3];
  if (pose.EstimatePose(picture.pixels.data(), picture.width, picture.height, box, landmarks, angles) != 0) {
    return false;
  }
  std::vector<uint8_t> face(GAE_FACE_PIXELS);
  // The order matters: the aligned face must be set before features are extracted from it.
  // SetNormalizedFace reports success as true, the other calls as 0.
  if (engine.AlignFace(face.data(), picture.pixels.data(), picture.width, picture.height, landmarks, angles) != 0 ||
      !engine.SetNormalizedFace(face.data()) || engine.ExtractFeatures() != 0) {
    return false;
  }
  // No copy is made here; the pointer is the engine's, so take the values before the next face
  // goes through it.
  features = engine.JoinedFeatures();
  return true;
}

}  // namespace agekit
