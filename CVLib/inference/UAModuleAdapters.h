// The adapters that drive the analysis engines for the pipeline: face scanners and region
// searches on the frontal and multi-view detectors, the box tracker, head pose, gender and age.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <facedetect/FaceMotionTracker.h>
#include <facedetect/FrontalFaceDetector.h>
#include <facedetect/MultiViewFaceDetector.h>
#include <genderage/GAEInterface.h>
#include <headpose/C3DASMRegressionTracking.h>

#include "UAAdapters.h"

// What is known of a user's head: the last estimate and its landmarks.
struct UAPoseRecord {
  bool valid = false;
  UATimeValue last{};
  int failures = 0;
  int user = 0;
  float pitch = 0;
  float roll = 0;
  float yaw = 0;
  std::array<float, 26> landmarks{};
};

constexpr int kUAMaxEstimates = 10;

struct UAGenderAgeRecord {
  UATimeValue last{};
  bool ageDone = false;
  bool genderDone = false;
  bool queued = false;
  uint8_t ageClass = 0;
  uint8_t gender = 0;
  int estimates = 0;
  std::array<std::array<float, 5>, kUAMaxEstimates> votes{};
  std::vector<uint8_t> face = std::vector<uint8_t>(GAE_FACE_PIXELS, 0);
};

// Weight of an estimate by how far the head is turned: about 10,000 facing the camera,
// about 1 at 45 degrees, and 0 from 90 degrees on (the tangent turns negative there).
float UAPoseWeight(float yaw, float pitch);
// Record code of an age label: 0 -> 3, 1 and 2 stay, anything else 255.
uint8_t UAAgeCode(int label);

// What the frontal and the multi-view adapters share: a frame's scan cut into slices over
// the steps, region searches on a packed copy of the rectangle, and the boxes found.
class UASlicedDetectorAdapter : public IUADetectorAdapter {
 public:
  void RunStep(int step, const uint8_t* image, int width, int height) override;
  bool SearchRegion(const UABox& rect, const uint8_t* image, int width, int height) override;
  void Reset() override;
  int State() const override { return state_; }
  bool Completed() const override { return completed_; }
  const std::vector<UABox>& Boxes() const override { return boxes_; }
  void SetSizes(int smallest, int largest, int mode) override;
  int Smallest() const { return smallest_; }
  int Largest() const { return largest_; }
  int Mode() const { return mode_; }

 protected:
  UASlicedDetectorAdapter(int smallest, int largest) : smallest_(smallest), largest_(largest) {}
  // Sizes and mode as Initialize sets them, and the engine's readiness.
  void Ready(bool ready, int smallest, int largest);
  // The engine's side: whether a frame this wide is scanned, the plan of a frame's scan (the
  // number of slices), one slice, a search of one packed image (faces found), and the
  // engine's faces as boxes moved by (dx, dy).
  virtual bool Scans(int width) const = 0;
  virtual int StartScan(const uint8_t* image, int width, int height) = 0;
  virtual void ScanSlice() = 0;
  virtual int Search(const uint8_t* pixels, int width, int height, int largest) = 0;
  virtual void CopyBoxes(int dx, int dy) = 0;
  virtual void ResetEngine() {}

  std::vector<UABox> boxes_;
  int smallest_;
  int largest_;
  int mode_ = 3;

 private:
  bool ready_ = false;
  int state_ = 1;
  bool completed_ = false;
  int parts_ = 0;  // slices of the running scan, and how many have run
  int done_ = 0;
  std::vector<uint8_t> crop_;
};

class UAFrontalAdapter : public UASlicedDetectorAdapter {
 public:
  static constexpr int kCapacity = 20;
  UAFrontalAdapter() : UASlicedDetectorAdapter(24, 500) {}
  bool Initialize(int width, int height) override;

 private:
  bool Scans(int) const override { return true; }
  int StartScan(const uint8_t* image, int width, int height) override;
  void ScanSlice() override { engine_.Step(); }
  int Search(const uint8_t* pixels, int width, int height, int largest) override;
  void CopyBoxes(int dx, int dy) override;
  CFrontalFaceDetector engine_;
};

class UAMultiViewAdapter : public UASlicedDetectorAdapter {
 public:
  static constexpr int kCapacity = 30;
  UAMultiViewAdapter() : UASlicedDetectorAdapter(20, 330) {}
  bool Initialize(int width, int height) override;
  void UseConfig(const UAConfigValues& cfg) override { folder_ = cfg.MVFD_DB; }
  // Keeps the engine's faces as boxes: all of up to 30, else the first 29.
  static void KeepFaces(const std::vector<MV_FACE_RECORD>& faces, int dx, int dy, std::vector<UABox>& out);
  CMultiViewFaceDetector& Engine() { return engine_; }

 private:
  bool Scans(int width) const override { return width >= smallest_; }
  int StartScan(const uint8_t* image, int width, int height) override;
  void ScanSlice() override { engine_.Step(); }
  int Search(const uint8_t* pixels, int width, int height, int largest) override;
  void CopyBoxes(int dx, int dy) override;
  void ResetEngine() override { engine_.ResetCycle(); }
  CMultiViewFaceDetector engine_;
  std::string folder_ = "./AMData/MVFD_DB/";
};

// Moves a box from one grey frame to the next by its tracked centre.
class UATrackerAdapter : public IUAStepAdapter {
 public:
  UATrackerAdapter();
  int State() const override { return state_; }
  void Reset() override { state_ = 1; }
  void SetState(int s) { state_ = s; }
  // The box moves only when the tracker succeeds and the moved box still overlaps the old
  // one by more than a quarter of its width and height; previous gets the old box then.
  bool Track(const uint8_t* previous, const uint8_t* current, int width, int height, UABox& box,
             UABox* previousBox = nullptr);
  // The box update once the new centre is known (cx, cy from the tracker).
  static bool MoveBox(UABox& box, float newCx, float newCy, int width, int height, UABox* previousBox);

 private:
  CFaceMotionTracker engine_;
  std::vector<float> work_;
  int state_ = 1;
};

class UAHeadPoseAdapter : public IUAStepAdapter {
 public:
  bool Initialize(int width, int height);
  int State() const override { return state_; }
  void Reset() override { state_ = 1; }
  void SetState(int s) { state_ = s; }
  // One step of the estimate on the face box; true when the estimate succeeded.
  bool Run(bool& done, int step, const UAFrame& frame, const UABox& box, UAPoseRecord& pose, bool estimatesComplete);
  // Region around the face and the size it is shrunk to (equal to the region when not).
  static UABox Region(const UABox& box, int width, int height);
  static bool ShrinkSize(const UABox& box, const UABox& region, bool estimatesComplete, int& outWidth,
                         int& outHeight);
  // The estimator behind it, for tests that put landmarks in place.
  int LastShrunkWidth() const { return lastWidth_; }
  int LastShrunkHeight() const { return lastHeight_; }

 private:
  C3DASMRegressionTrackingCls engine_;
  bool ready_ = false;
  int state_ = 1;
  std::vector<uint8_t> work_;
  int lastWidth_ = 0;
  int lastHeight_ = 0;
};

class UAGenderAgeAdapter : public IUAStepAdapter {
 public:
  void Initialize(const std::string& folder);
  int State() const override { return state_; }
  void Reset() override {
    state_ = 1;
    failed_ = false;
  }
  void SetState(int s) { state_ = s; }
  // One step; done after step 3. Returns false when this estimate failed somewhere (a
  // failed extraction or prediction), which the caller then does not count.
  bool Run(bool& done, int step, UAGenderAgeRecord& ga, const UAPoseRecord& pose);
  // Normalises the face from the frame into the user's face buffer; false when it fails.
  bool Prepare(UAGenderAgeRecord& ga, const UAFrame& frame, const UAPoseRecord& pose);
  const std::array<float, 2>& GenderScores() const { return gender_; }
  const std::array<float, 3>& AgeScores() const { return age_; }

 private:
  GAEEngine engine_;
  int state_ = 1;
  bool failed_ = false;
  std::array<float, 2> gender_{};
  std::array<float, 3> age_{};
};
