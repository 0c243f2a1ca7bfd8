/*
 * Wraps the detection, tracking, head pose and gender/age engines so that their work can be done
 * in numbered steps. The detectors, head pose and gender/age adapters record the step after the
 * one just run as their state, also when the engine fails, so a job can reach its end. The two
 * detectors share the slicing and region logic and supply the engine calls and the copying of
 * boxes. Head pose fills the pose record whose landmarks and angles the gender/age adapter uses to
 * align and weight a face.
 */
#include "UAModuleAdapters.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <manager/UALog.h>

// Weight of a face by how far it is turned: the cotangent of the summed angles. Yaw 30 and pitch
// 15 give about 1, a frontal face about 10000. The small constant keeps the tangent from being 0,
// and a NaN angle gives 0.
float UAPoseWeight(float yaw, float pitch) {
  const double turn = std::fabs(yaw) * 3.141592 / 180.0 + std::fabs(pitch) * 3.141592 / 180.0 + 0.0001;
  // Past a right angle the tangent changes sign; such a head says nothing about the face.
  if (!(turn < 3.141592 / 2.0)) return 0.0f;
  const double w = 1.0 / std::tan(turn);
  return w > 0.0 ? static_cast<float>(w) : 0.0f;
}

// Label 0 becomes 3, so no valid class is coded as 0; labels outside 0 to 2 give 255.
uint8_t UAAgeCode(int label) {
  if (label == 0) return 3;
  if (label == 1 || label == 2) return static_cast<uint8_t>(label);
  return 255;
}

namespace {

bool Inside(const UABox& r, int width, int height) {
  return r.width > 0 && r.height > 0 && r.x >= 0 && r.y >= 0 && r.x + r.width <= width && r.y + r.height <= height;
}

// The rectangle's pixels as a packed image, or the image itself when the rectangle is all of it.
const uint8_t* RegionPixels(const UABox& rect, const uint8_t* image, int width, int height,
                            std::vector<uint8_t>& crop) {
  if (rect.x == 0 && rect.y == 0 && rect.width == width && rect.height == height) return image;
  // The result points into this buffer, so it holds until the buffer is next changed; the caller
  // must keep it while the pixels are in use.
  crop.resize(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height));
  if (!UACropCopy(crop.data(), rect, image, width, height)) return nullptr;
  return crop.data();
}

}  // namespace

// ---- the frontal and multi-view scans ----

void UASlicedDetectorAdapter::Ready(bool ready, int smallest, int largest) {
  smallest_ = smallest;
  largest_ = largest;
  mode_ = 3;
  ready_ = ready;
  Reset();
}

void UASlicedDetectorAdapter::Reset() {
  state_ = 1;
  completed_ = false;
  boxes_.clear();
  ResetEngine();
}

// A smallest size below 16 or a mode above 3 leaves the former value in place, while the largest
// size is taken as given.
void UASlicedDetectorAdapter::SetSizes(int smallest, int largest, int mode) {
  if (smallest >= 16) smallest_ = smallest;
  largest_ = largest;
  if (mode <= 3) mode_ = mode;
}

// Step 1 plans the scan and steps 2 to 7 work it off. With 4 slices, steps 2 to 5 scan one each
// and 6 and 7 do nothing; with 8, steps 2 to 6 scan one each and step 7 the last three. Boxes are
// copied once, when the last slice is done.
void UASlicedDetectorAdapter::RunStep(int step, const uint8_t* image, int width, int height) {
  if (step == 1 || completed_) Reset();
  if (ready_ && image != nullptr && Scans(width)) {
    if (state_ == 1) {
      // A six-slice scan: this step plans it, the next six scan one slice each.
      parts_ = std::max(0, StartScan(image, width, height));
      done_ = 0;
    } else {
      // A plan of fewer slices leaves steps idle; the last step finishes a longer one, so a
      // completed run always holds one whole scan.
      const int todo = step >= 7 ? parts_ - done_ : std::min(1, parts_ - done_);
      for (int i = 0; i < todo; ++i) ScanSlice();
      done_ += std::max(0, todo);
      if (todo > 0 && done_ == parts_) CopyBoxes(0, 0);
    }
  }
  // The step advances even when nothing was scanned, so a detector that is not ready still reaches
  // state 8, with no boxes.
  state_ = step + 1;
  completed_ = step == 7;
}

// Sets state 8 before the checks, so a refused search counts as finished too. True means the
// search could be made, not that a face was found. Faces are shifted by the rectangle's corner:
// one at 10,5 in a rectangle at 200,100 lands at 210,105.
bool UASlicedDetectorAdapter::SearchRegion(const UABox& rect, const uint8_t* image, int width, int height) {
  boxes_.clear();
  state_ = 8;
  if (!ready_ || image == nullptr || !Inside(rect, width, height)) return false;
  const uint8_t* pixels = RegionPixels(rect, image, width, height, crop_);
  if (pixels == nullptr) return false;
  if (width >= smallest_) {
    const int n = Search(pixels, rect.width, rect.height, std::min(largest_, rect.width));
    if (n > 0) CopyBoxes(rect.x, rect.y);
  }
  return true;
}

// ---- frontal ----

bool UAFrontalAdapter::Initialize(int width, int height) {
  // The result list holds as many faces as the adapter keeps.
  const bool ready = engine_.Initialize(kCapacity) == 1;
  if (ready && width > 0 && height > 0) {
    // One scan of a blank frame takes the detector's working memory here, not in the first
    // scan's steps (fresh pages cost them milliseconds).
    const std::vector<uint8_t> blank(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
    const int parts = engine_.StartCycle(blank.data(), width, height, 6, CFrontalFaceDetector::kModelType);
    for (int i = 0; i < parts; ++i) engine_.Step();
  }
  // Called on failure too, so that later steps see the adapter as not ready. Its Reset also clears
  // the state after the blank scan.
  Ready(ready, 24, 500);
  return ready;
}

// The sizes and mode from SetSizes are not passed here; for this detector they affect region
// searches alone.
int UAFrontalAdapter::StartScan(const uint8_t* image, int width, int height) {
  return engine_.StartCycle(image, width, height, 6, CFrontalFaceDetector::kModelType);
}

int UAFrontalAdapter::Search(const uint8_t* pixels, int width, int height, int largest) {
  return engine_.Detect(pixels, width, height, width, smallest_, largest, mode_);
}

void UAFrontalAdapter::CopyBoxes(int dx, int dy) {
  boxes_.clear();
  const int n = std::min(engine_.GetFaceCount(), kCapacity);
  for (int i = 0; i < n; ++i) {
    UABox b;
    if (!engine_.GetFace(i, b.x, b.y, b.width, b.height)) break;
    b.x += dx;
    b.y += dy;
    boxes_.push_back(b);
  }
}

// ---- multi-view ----

bool UAMultiViewAdapter::Initialize(int width, int height) {
  // The frame's working memory is taken here, not in the first scan's first step.
  const bool ready = engine_.Initialize(1, 0, folder_) == 1 && engine_.Reserve(width, height);
  Ready(ready, 20, 330);
  return ready;
}

int UAMultiViewAdapter::StartScan(const uint8_t* image, int width, int height) {
  return engine_.StartCycle(image, width, height, smallest_, largest_, 6, mode_);
}

int UAMultiViewAdapter::Search(const uint8_t* pixels, int width, int height, int largest) {
  return engine_.Detect(pixels, width, height, smallest_, largest, mode_);
}

// Up to kCapacity faces are all kept, but a longer list is cut to kCapacity - 1. Corners are
// inclusive, hence the + 1: x1 10 and x2 19 make a width of 10.
void UAMultiViewAdapter::KeepFaces(const std::vector<MV_FACE_RECORD>& faces, int dx, int dy, std::vector<UABox>& out) {
  out.clear();
  const size_t n = faces.size() <= static_cast<size_t>(kCapacity) ? faces.size() : static_cast<size_t>(kCapacity - 1);
  for (size_t i = 0; i < n; ++i) {
    const MV_FACE_RECORD& f = faces[i];
    out.push_back(UABox{f.x1 + dx, f.y1 + dy, f.x2 - f.x1 + 1, f.y2 - f.y1 + 1});
  }
}

void UAMultiViewAdapter::CopyBoxes(int dx, int dy) {
  std::vector<MV_FACE_RECORD> faces;
  const int n = engine_.GetFaceCount();
  faces.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    MV_FACE_RECORD r;
    if (!engine_.GetFace(i, r)) break;
    faces.push_back(r);
  }
  KeepFaces(faces, dx, dy, boxes_);
}

// ---- tracker ----

UATrackerAdapter::UATrackerAdapter() : work_(static_cast<size_t>(CFaceMotionTracker::WorkAreaFloats()), 0.0f) {
  // The engine gets a bare pointer, so work_ must not be resized while the engine is in use.
  engine_.SetWorkArea(work_.data());
}

// Moves the box by whole pixels towards the new centre, keeping its size unless the frame cuts it.
// On false, neither box nor previousBox has been changed, so the caller still has the last good
// position.
bool UATrackerAdapter::MoveBox(UABox& box, float newCx, float newCy, int width, int height, UABox* previousBox) {
  const float cx = static_cast<float>(box.x + (box.width - 1) / 2);
  const float cy = static_cast<float>(box.y + (box.height - 1) / 2);
  int dx = static_cast<int>(newCx - cx);
  int dy = static_cast<int>(newCy - cy);
  // One pixel either way is the tracker's noise, not a move.
  if (dx == 1 || dx == -1) dx = 0;
  if (dy == 1 || dy == -1) dy = 0;
  // Both ranges include 0, which keeps the lower limit from exceeding the upper, as std::clamp
  // requires. A box already past an edge is not pushed further out.
  dx = std::clamp(dx, std::min(0, -box.x), std::max(0, width - (box.x + box.width)));
  dy = std::clamp(dy, std::min(0, -box.y), std::max(0, height - (box.y + box.height)));
  UABox moved{box.x + dx, box.y + dy, box.width, box.height};
  UABox clipped;
  if (!UAIntersectBox(moved, UABox{0, 0, width, height}, &clipped)) return false;
  UABox common;
  if (!UAIntersectBox(clipped, box, &common)) return false;
  // More than a quarter of the width and of the height must still overlap the old box: for width
  // 40, an overlap of 10 is lost and 11 is kept.
  if (common.width * 4 <= box.width || common.height * 4 <= box.height) return false;
  if (previousBox != nullptr) *previousBox = box;
  box = clipped;
  return true;
}

bool UATrackerAdapter::Track(const uint8_t* previous, const uint8_t* current, int width, int height, UABox& box,
                             UABox* previousBox) {
  if (previous == nullptr || current == nullptr || box.width <= 0 || box.height <= 0) return false;
  // The same rounding as in MoveBox, so an unchanged centre gives a move of exactly 0.
  const TrackPoint centre{static_cast<float>(box.x + (box.width - 1) / 2),
                          static_cast<float>(box.y + (box.height - 1) / 2)};
  TrackPoint out;
  if (engine_.TrackCentre(previous, current, width, height, static_cast<float>(box.width), centre, out) != 1) {
    return false;
  }
  return MoveBox(box, out.x, out.y, width, height, previousBox);
}

// ---- head pose ----

bool UAHeadPoseAdapter::Initialize(int width, int height) {
  try {
    work_.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ready_ = engine_.Initialize() == 0;
  state_ = 1;
  return ready_;
}

// Widens the box by half its size on each side, then cuts it to the frame: x 100 and width 84
// become x 58 and width 168. A region outside the frame comes back empty.
UABox UAHeadPoseAdapter::Region(const UABox& box, int width, int height) {
  const UABox wide{box.x - box.width / 2, box.y - box.height / 2, box.width + 2 * (box.width / 2),
                   box.height + 2 * (box.height / 2)};
  UABox r;
  if (!UAIntersectBox(wide, UABox{0, 0, width, height}, &r)) return UABox{};
  return r;
}

// Shrinks the region so that the face measures about 21 by 26, but only once the estimates are
// complete and the face is over 1.5 times that size both ways. A box of 84 by 104 gives a factor
// of 4, so a region of 168 by 208 becomes 42 by 52. On false, the sizes are those of the region.
bool UAHeadPoseAdapter::ShrinkSize(const UABox& box, const UABox& region, bool estimatesComplete, int& outWidth,
                                   int& outHeight) {
  const float sx = static_cast<float>(box.width) / 21.0f;
  const float sy = static_cast<float>(box.height) / 26.0f;
  outWidth = region.width;
  outHeight = region.height;
  if (!estimatesComplete || !(sx > 1.5f) || !(sy > 1.5f)) return false;
  outWidth = std::max(1, static_cast<int>(static_cast<float>(region.width) / sx));
  outHeight = std::max(1, static_cast<int>(static_cast<float>(region.height) / sy));
  return true;
}

bool UAHeadPoseAdapter::Run(bool& done, int step, const UAFrame& frame, const UABox& box, UAPoseRecord& pose,
                            bool estimatesComplete) {
  state_ = step + 1;
  done = step == 1;
  lastWidth_ = lastHeight_ = 0;
  const UABox region = Region(box, frame.width, frame.height);
  if (!ready_ || region.width <= 0 || region.height <= 0 || box.width <= 0 || box.height <= 0) return false;
  int w = 0, h = 0;
  const bool shrink = ShrinkSize(box, region, estimatesComplete, w, h);
  // work_ was sized for one frame of the dimensions given to Initialize; a larger frame could
  // otherwise write past its end.
  if (static_cast<size_t>(w) * static_cast<size_t>(h) > work_.size()) return false;
  float scaleX = 1.0f, scaleY = 1.0f;
  if (shrink) {
    UABox out;
    if (!UAResizeNearest(frame.luma.data(), frame.width, frame.height, region, work_.data(), w, h, false, &out)) {
      return false;
    }
    scaleX = static_cast<float>(region.width) / static_cast<float>(w);
    scaleY = scaleX;  // the resize keeps one ratio for both directions
  } else if (!UACropCopy(work_.data(), region, frame.luma.data(), frame.width, frame.height)) {
    return false;
  }
  lastWidth_ = w;
  lastHeight_ = h;
  // Inclusive corners of the face inside the work image. With box x 100, width 84, region x 58 and
  // scale 4, left is 42 / 4 = 10 and right is 125 / 4 = 31.
  const int face[4] = {static_cast<int>(static_cast<float>(box.x - region.x) / scaleX),
                       static_cast<int>(static_cast<float>(box.y - region.y) / scaleY),
                       static_cast<int>(static_cast<float>(box.x - region.x + box.width - 1) / scaleX),
                       static_cast<int>(static_cast<float>(box.y - region.y + box.height - 1) / scaleY)};
  float landmarks[26];
  float angles[3];
  if (engine_.EstimatePose(work_.data(), w, h, face, landmarks, angles) != 0) return false;
  // The record is touched only after a successful estimate, so a failed run leaves the previous
  // pose in place.
  pose.valid = true;
  pose.failures = 0;
  pose.pitch = angles[0];
  pose.yaw = angles[1];
  pose.roll = angles[2];
  for (int i = 0; i < 13; ++i) {
    pose.landmarks[static_cast<size_t>(2 * i)] = landmarks[2 * i] * scaleX + static_cast<float>(region.x);
    pose.landmarks[static_cast<size_t>(2 * i + 1)] = landmarks[2 * i + 1] * scaleX + static_cast<float>(region.y);
  }
  return true;
}

// ---- gender and age ----

void UAGenderAgeAdapter::Initialize(const std::string& folder) {
  // Without models the predictions fail and their estimates are dropped.
  if (engine_.Initialize(folder) != 0) UA_LOG("gender/age models in %s not read\n", folder.c_str());
  Reset();
}

// Fills the aligned face that step 1 of Run reads, so it has to come first.
bool UAGenderAgeAdapter::Prepare(UAGenderAgeRecord& ga, const UAFrame& frame, const UAPoseRecord& pose) {
  const float angles[3] = {pose.pitch, pose.yaw, pose.roll};
  return engine_.AlignFace(ga.face.data(), frame.luma.data(), frame.width, frame.height, pose.landmarks.data(),
                           angles) == 0;
}

// Step 1 extracts features, step 2 predicts gender and step 3 age. A failure is remembered until
// the next step 1, so the later steps of that estimate also return false, yet step 3 still reports
// done.
bool UAGenderAgeAdapter::Run(bool& done, int step, UAGenderAgeRecord& ga, const UAPoseRecord& pose) {
  const float w = UAPoseWeight(pose.yaw, pose.pitch);
  if (step == 1) {
    failed_ = false;
    if (!engine_.SetNormalizedFace(ga.face.data()) || engine_.ExtractFeatures() != 0) failed_ = true;
  } else if (step == 2) {
    float g[2] = {0, 0};
    int label = -1;
    if (engine_.PredictGender(g, &label) != 0) {
      failed_ = true;
    } else {
      // The class comes from the raw scores, with a tie giving 2. The weight affects only the
      // stored scores, so a face turned too far adds zeros.
      ga.gender = g[1] > g[0] ? 1 : 2;
      ga.genderDone = true;
      gender_ = {g[0] * w, g[1] * w};
    }
  } else if (step == 3) {
    float a[3] = {0, 0, 0};
    int label = -1;
    if (engine_.PredictAge(a, &label) != 0) {
      failed_ = true;
    } else {
      ga.ageClass = UAAgeCode(label);
      ga.ageDone = true;
      age_ = {a[0] * w, a[1] * w, a[2] * w};
    }
  }
  state_ = step + 1;
  done = step == 3;
  return !failed_;
}
