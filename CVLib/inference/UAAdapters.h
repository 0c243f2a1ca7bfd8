// What the pipeline needs of the module adapters that drive the analysis engines, and of
// the user table the jobs work on. Empty stand-ins are used until the engines are in.
#pragma once

#include <cstdint>
#include <vector>

#include <array>
#include <memory>

#include <manager/UAConfig.h>
#include <manager/UAEngine.h>
#include <manager/UAUtil.h>

// A face detector adapter: whole-frame scans cut into steps, and region searches.
class IUADetectorAdapter {
 public:
  virtual ~IUADetectorAdapter() = default;
  virtual bool Initialize(int width, int height) = 0;
  // Settings of this start (model folders), given before Initialize.
  virtual void UseConfig(const UAConfigValues&) {}
  // Face sizes and search mode of the next runs.
  virtual void SetSizes(int, int, int) {}
  // One scan step over a grey image; step 1 begins a new scan.
  virtual void RunStep(int step, const uint8_t* image, int width, int height) = 0;
  // Searches a rectangle of a grey image; boxes in image coordinates.
  virtual bool SearchRegion(const UABox& rect, const uint8_t* image, int width, int height) = 0;
  virtual void Reset() = 0;
  // Next step (1 = a new run starts, 8 = scan or region search done).
  virtual int State() const = 0;
  virtual bool Completed() const = 0;
  virtual const std::vector<UABox>& Boxes() const = 0;
};

// A per-user adapter (tracker, head pose, gender and age): its state is the next step.
class IUAStepAdapter {
 public:
  virtual ~IUAStepAdapter() = default;
  virtual int State() const = 0;
  virtual void Reset() = 0;
};

// Services of the inference manager the user table calls.
class IUAJobServices {
 public:
  virtual ~IUAJobServices() = default;
  virtual bool QueueJob(int module, int key, bool costCheck) = 0;
  virtual bool CancelJobs(int module, int key) = 0;
  // Gender and age cost set aside for a new audience user, and given back.
  virtual void ReserveForNewAudience() = 0;
  virtual void RestoreNewAudience() = 0;
  // Queues a gender/age job, taking its share off the reservation.
  virtual bool QueueGenderAge(int user) = 0;
  // An audience user leaves with `estimates` gender/age estimates made.
  virtual void ReleaseOnLeave(int estimates) = 0;
  virtual void ClearReservation() = 0;
  // The settings of this start and what runs.
  virtual const UAConfigValues& Config() const = 0;
  virtual bool DualMode() const { return false; }
  virtual bool GenderAgeOn() const { return false; }
  // A frame of the recent history by its number; nullptr once it has left the history.
  virtual const UAFrame* HistoryFrame(int frameNumber) const = 0;
  // Results of the pass's counting and main-viewer steps, for the reports.
  virtual std::array<int32_t, 4> TrafficRect() const { return {}; }
  virtual void SetCountedPassers(uint32_t) {}
  virtual void SetMainViewer(bool, uint32_t) {}
};

// The table of users the jobs work on.
class IUAUserTable {
 public:
  virtual ~IUAUserTable() = default;
  virtual bool Initialize(IUAJobServices* services, int width, int height) = 0;
  // Drops every user without final records; id counters back to 0.
  virtual void Reset() = 0;
  // Departures of this step write their final records into these lists.
  virtual void BeginStep(std::vector<UAAudienceRecord>* finalAudience,
                         std::vector<UAPedestrianRecord>* finalPedestrians) = 0;
  virtual std::vector<UABox> AudienceBoxes() const = 0;
  virtual std::vector<UABox> PedestrianBoxes() const = 0;
  // Moves a box from the frame it belongs to onto another frame; false when lost.
  virtual bool TrackProbe(UABox& box, const UAFrame& from, const UAFrame& to) = 0;
  // For each detection the matched user or -1; returns the number unmatched.
  virtual int Match(const std::vector<UABox>& detections, bool predicted, std::vector<int>& matches) = 0;
  virtual int CreateAudience(const std::vector<UABox>& detections, const std::vector<int>& matches, UAFrame& frame,
                             int frameNumber) = 0;
  virtual int CreatePedestrians(const std::vector<UABox>& detections, UAFrame& frame, int frameNumber) = 0;
  virtual bool Active(int user) const = 0;
  // The user is still one that a job of this module works on.
  virtual bool Serves(int module, int user) const { (void)module; return Active(user); }
  // Job steps; each runs its adapter, whose state the manager then reads.
  virtual void Track(int user, int step, UAFrame& frame, int frameNumber) = 0;
  virtual void Pose(int user, int step, UAFrame& frame) = 0;
  // True when the estimate was completed and counted.
  virtual bool GenderAge(int user, int step, UAFrame& frame) = 0;
  virtual void Leave(int user) = 0;
  // Departures, duplicates, times, then the live records.
  virtual void EndStep(int frameWidth, std::vector<UAAudienceRecord>& liveAudience,
                       std::vector<UAPedestrianRecord>& livePedestrians) = 0;
  // Passer-by counting and the main viewer over the pass's live records.
  virtual void AfterCollect(std::vector<UAAudienceRecord>& liveAudience,
                            std::vector<UAPedestrianRecord>& livePedestrians) = 0;
  virtual IUAStepAdapter* Tracker() = 0;
  virtual IUAStepAdapter* HeadPose() = 0;
  virtual IUAStepAdapter* GenderAgeAdapter() = 0;
};

// The parts the inference manager drives; each may be replaced.
struct UAInferenceParts {
  std::unique_ptr<IUADetectorAdapter> frontalScanner;
  std::unique_ptr<IUADetectorAdapter> profileScanner;
  std::unique_ptr<IUAUserTable> users;
};
