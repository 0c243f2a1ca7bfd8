// The analysis core behind the engine thread: the recent frames, the six analysis modules
// run by the cost scheduler, detections carried forward to the present, and the reports.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include <manager/ReportCollector.h>
#include <manager/UAPass.h>

#include "CostScheduler.h"
#include "UAAdapters.h"

// Plays two roles: the engine drives it through IUAPass, and the user table calls back into it
// through IUAJobServices while a pass is running.
class AIManager : public IUAPass, public IUAJobServices {
 public:
  static constexpr int kHistory = 8;
  static constexpr int kPending = 8;
  static constexpr int kScanSteps = 8;
  // The detector state that ends a scan; ScanJob then queues the next one.
  static constexpr int kScanDone = 8;

  explicit AIManager(std::function<UAInferenceParts()> makeParts = {});
  ~AIManager() override;

  bool Initialize(const UAPassInit& init) override;
  bool Pass(UAFrame& frame, const uint8_t* raw, int budgetUs, int frameNumber) override;
  void ResetKeepTotals() override;
  void SetTrafficRect(const int32_t rect[4]) override;

  // IUAJobServices
  bool QueueJob(int module, int key, bool costCheck) override;
  bool CancelJobs(int module, int key) override;
  void ReserveForNewAudience() override;
  void RestoreNewAudience() override;
  bool QueueGenderAge(int user) override;
  void ReleaseOnLeave(int estimates) override;
  void ClearReservation() override;
  // The adjusted copy made by Initialize, in which the number of gender and age estimates is
  // limited to what a user can keep.
  const UAConfigValues& Config() const override { return cfg_; }
  bool DualMode() const override { return audienceOn_ && trafficOn_; }
  bool GenderAgeOn() const override { return genderAgeOn_; }
  const UAFrame* HistoryFrame(int frameNumber) const override;
  std::array<int32_t, 4> TrafficRect() const override { return collector_.TrafficRect(); }
  void SetCountedPassers(uint32_t count) override { collector_.SetCountedPassers(count); }
  void SetMainViewer(bool present, uint32_t id) override { collector_.SetMainViewer(present, id); }

  const CostScheduler& Scheduler() const { return scheduler_; }
  CostScheduler& Scheduler() { return scheduler_; }
  int LastAllowance() const { return lastAllowance_; }
  int Passes() const { return passes_; }
  const std::vector<uint8_t>& FrontalWorkImage() const { return frontal_.work; }
  const std::vector<uint8_t>& ProfileWorkImage() const { return profile_.work; }

 private:
  // A frame the pool must not take back yet. The pointer does not own it; the hold bit set on the
  // frame keeps it in place.
  struct Pending {
    bool used = false;
    int frameNumber = 0;
    UAFrame* frame = nullptr;
  };
  // One running face scan: the copied picture it works on and the frames that passed meanwhile,
  // over which its boxes are carried forward.
  struct Scan {
    int module = 0;
    uint32_t holdBit = 0;
    // Points into parts_, null until Initialize.
    IUADetectorAdapter* adapter = nullptr;
    std::vector<uint8_t> work;
    std::array<Pending, kPending> pending{};
    // Where the next entry goes; stops at kPending - 1.
    int count = 0;
    // The newest entry, -1 when there is none.
    int last = -1;
  };

  bool Step(UAFrame& frame, int frameNumber, int budgetUs);
  void BuildModuleTable(std::vector<UAModuleDef>& table);
  void QueueInitialJobs();
  void ScanJob(Scan& scan, int step, UAFrame& frame);
  void AddPending(Scan& scan, UAFrame& frame);
  void ClearPending(Scan& scan);
  std::vector<UABox> CarryForward(const Scan& scan, const std::vector<UABox>& found);
  void UserJob(int module, int user, int step, UAFrame& frame);
  float GenderAgeShare() const;

  // Kept, not used up, so that Initialize can be called again and make new parts.
  std::function<UAInferenceParts()> makeParts_;
  UAInferenceParts parts_;
  UAConfigValues cfg_;
  bool ready_ = false;
  bool audienceOn_ = false;
  bool genderAgeOn_ = false;
  bool trafficOn_ = false;
  int width_ = 0;
  int height_ = 0;
  // The frame of the current pass, which job callbacks read because the scheduler does not hand it
  // to them.
  int frameNumber_ = 0;
  // Only Step moves it on, to measure how many frames were skipped.
  int previousFrameNumber_ = 0;
  int passes_ = 0;
  int steps_ = 0;
  int lastAllowance_ = 0;

  std::array<Pending, kHistory> history_{};
  int historySlot_ = 0;

  std::vector<UAAudienceRecord> liveAudience_;
  std::vector<UAAudienceRecord> finalAudience_;
  std::vector<UAPedestrianRecord> livePedestrians_;
  std::vector<UAPedestrianRecord> finalPedestrians_;

  CostScheduler scheduler_;
  UAAllowanceHistory allowance_;
  Scan frontal_;
  Scan profile_;
  ReportCollector collector_;
  // Stand in for the data of an empty list, whose own pointer may be null.
  UAAudienceRecord noAudience_{};
  UAPedestrianRecord noPedestrian_{};
};

// The analysis core with the given parts; without them, stand-ins that find nobody.
std::unique_ptr<IUAPass> UAMakeAnalysisPass(std::function<UAInferenceParts()> makeParts = {});
// Stand-ins that find nobody, for tests of the pipeline alone.
UAInferenceParts UAMakeStandInParts();
