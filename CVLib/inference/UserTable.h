// The table of viewers and passers-by: creation from detections, tracking, re-detection,
// identity by the colours below the face, departures, and what is measured per viewer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "UAAdapters.h"
#include "UAModuleAdapters.h"

struct UAAppearance {
  bool valid = false;
  UABox region{};
  std::array<uint32_t, 256> bins{};
  float meanLuma = 0;
};

struct UACrossing {
  uint8_t decided = 0;
  uint8_t evaluated = 0;
  uint8_t counted = 0;
};

// Rules of the table as plain functions.
namespace uausers {
// A face at this box may become a user: clear of the left and right borders.
bool MayCreate(const UABox& box, int frameWidth);
// A user at this box, with these failed re-detections, leaves.
bool Leaves(const UABox& box, int failures, int maxFailures, int frameWidth);
// Where a held user is looked for: 2 widths left/above, 3 right/below, clipped.
UABox SearchRegion(const UABox& box, int width, int height);
// The region below the face (clothes); false when empty.
bool BodyRegion(const UABox& box, int width, int height, UABox* out);
bool BuildAppearance(const UAFrame& frame, const UABox& region, UAAppearance& out);
uint32_t AppearanceDistance(const UAAppearance& a, const UAAppearance& b);
bool AppearanceMatch(const UAAppearance& a, const UAAppearance& b);
// Sums of the weighted estimates: gender 1/2/255 and age class 1/2/3/255.
void Vote(const std::array<std::array<float, 5>, kUAMaxEstimates>& votes, int count, uint8_t& gender,
          uint8_t& ageClass);
// The main viewer over the live records; hold counters updated in the records.
void MainViewer(std::vector<UAAudienceRecord>& records, int frameWidth, int faceSize, int changeCount, bool& present,
                uint32_t& id);
// One passer-by's crossing out of the counting rectangle; true when counted now.
bool Crossing(UACrossing& state, const UABox& box, const std::array<int32_t, 4>& rect);
}  // namespace uausers

class UserTable : public IUAUserTable {
 public:
  struct User {
    bool active = false;
    uint8_t kind = 0;  // 1 audience, 0 passer-by
    uint32_t audienceId = 0;
    uint32_t pedestrianId = 0;
    UATimeValue firstSeen{};
    bool posePending = true;
    UAPedestrianRecord pedestrian{};
    UAAudienceRecord audience{};
    bool tracked = false;
    UATimeValue lastTracked{};
    bool hasBox = false;
    UATimeValue frontalRedetect{};
    UATimeValue profileRedetect{};
    int frontalRedetectStep = -1;
    int countdown = 0;
    int failures = 0;
    int lastFrameNumber = 0;
    UABox box{};
    UABox previousBox{};
    bool appearanceValid = false;
    UAAppearance stored;
    UAAppearance latest;
    bool held = false;
    bool overlapping = false;
    bool mismatched = false;
    UAPoseRecord pose;
    UAGenderAgeRecord ga;
  };

  // Engines behind the table; null members are made from the settings at Initialize.
  struct Engines {
    std::unique_ptr<IUADetectorAdapter> frontal;
    std::unique_ptr<IUADetectorAdapter> profile;
    std::unique_ptr<UATrackerAdapter> tracker;
    std::unique_ptr<UAHeadPoseAdapter> headPose;
    std::unique_ptr<UAGenderAgeAdapter> genderAge;
  };

  UserTable();
  explicit UserTable(Engines engines);
  ~UserTable() override;

  bool Initialize(IUAJobServices* services, int width, int height) override;
  void Reset() override;
  void BeginStep(std::vector<UAAudienceRecord>* finalAudience,
                 std::vector<UAPedestrianRecord>* finalPedestrians) override;
  std::vector<UABox> AudienceBoxes() const override;
  std::vector<UABox> PedestrianBoxes() const override;
  bool TrackProbe(UABox& box, const UAFrame& from, const UAFrame& to) override;
  int Match(const std::vector<UABox>& detections, bool predicted, std::vector<int>& matches) override;
  int CreateAudience(const std::vector<UABox>& detections, const std::vector<int>& matches, UAFrame& frame,
                     int frameNumber) override;
  int CreatePedestrians(const std::vector<UABox>& detections, UAFrame& frame, int frameNumber) override;
  bool Active(int user) const override;
  bool Serves(int module, int user) const override;
  void Track(int user, int step, UAFrame& frame, int frameNumber) override;
  void Pose(int user, int step, UAFrame& frame) override;
  bool GenderAge(int user, int step, UAFrame& frame) override;
  void Leave(int user) override;
  void EndStep(int frameWidth, std::vector<UAAudienceRecord>& liveAudience,
               std::vector<UAPedestrianRecord>& livePedestrians) override;
  void AfterCollect(std::vector<UAAudienceRecord>& liveAudience,
                    std::vector<UAPedestrianRecord>& livePedestrians) override;
  IUAStepAdapter* Tracker() override { return engines_.tracker.get(); }
  IUAStepAdapter* HeadPose() override { return engines_.headPose.get(); }
  IUAStepAdapter* GenderAgeAdapter() override { return engines_.genderAge.get(); }

  // Re-detections and the face check of the pose job; true when found.
  bool Redetect(int user, bool frontal, const UAFrame& frame);
  bool ConfirmFace(int user, const UAFrame& frame);
  void AppearanceCheck(int user, const UAFrame& frame);
  bool AreaFree(int user) const;
  int LeastUsedPhase() const;
  int FreeEntry() const;

  const User& At(int user) const { return users_[static_cast<size_t>(user)]; }
  User& At(int user) { return users_[static_cast<size_t>(user)]; }
  int Size() const { return static_cast<int>(users_.size()); }
  int ActiveCount() const { return activeCount_; }
  int AudienceCount() const { return audienceCount_; }
  int PedestrianCount() const { return pedestrianCount_; }
  uint32_t CountedPassers() const { return counted_; }
  bool MainViewerPresent() const { return mainPresent_; }
  uint32_t MainViewerId() const { return mainId_; }

 private:
  void ResetEntry(int user);
  void LeavePedestrian(int user, bool becameAudience);
  void LeaveAudience(int user);
  void BuildStored(int user, const UAFrame& frame);
  void Departures(int frameWidth);
  void Duplicates();
  void AccountTimes();
  bool Intersects(const UABox& a, const UABox& b) const;

  Engines engines_;
  IUAJobServices* services_ = nullptr;
  UAConfigValues cfg_;
  int width_ = 0;
  int height_ = 0;
  std::vector<User> users_;
  int activeCount_ = 0;
  int audienceCount_ = 0;
  int pedestrianCount_ = 0;
  int lastCreated_ = 0;
  uint32_t nextAudienceId_ = 0;
  uint32_t nextPedestrianId_ = 0;
  std::vector<UACrossing> crossings_;
  uint32_t counted_ = 0;
  bool mainPresent_ = false;
  uint32_t mainId_ = 0;
  UATimeValue now_{};
  UATimeValue previousStep_{};
  bool havePreviousStep_ = false;
  int stepCounter_ = 0;
  std::vector<UAAudienceRecord>* finalAudience_ = nullptr;
  std::vector<UAPedestrianRecord>* finalPedestrians_ = nullptr;
  std::vector<uint8_t> redetectBuffer_;
};

// The engine's parts with the real adapters and this table.
UAInferenceParts UAMakeEngineParts();
