// Gathers the records of each analysis pass and hands a UAReport to the host when the
// report period has elapsed or the buffers are nearly full.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "UAEngine.h"
#include "UAUtil.h"

// Where reports go: the engine instance and its adapter to the registered callback.
struct UAReportRoute {
  void* instance = nullptr;
  void (*adapter)(void* instance, UAReport* report) = nullptr;
  explicit operator bool() const { return adapter != nullptr; }
};

// The four record lists one pass builds; a missing list refuses the collect.
struct UAPassRecords {
  const UAAudienceRecord* liveAudience = nullptr;
  int liveAudienceCount = 0;
  const UAAudienceRecord* finalAudience = nullptr;
  int finalAudienceCount = 0;
  const UAPedestrianRecord* livePedestrians = nullptr;
  int livePedestrianCount = 0;
  const UAPedestrianRecord* finalPedestrians = nullptr;
  int finalPedestrianCount = 0;
};

class ReportCollector {
 public:
  // capacity: records per buffer (AIA_NUM_MAX_USER_FOR_AMREPORT); margin: most records
  // one pass adds (NUM_MAX_USER). Fails when already initialised or when capacity is not
  // above margin.
  bool Initialize(int moduleSet, int64_t periodMs, UAReportRoute route, int width, int height, int capacity,
                  int margin);
  bool Collect(const UAPassRecords* records, int frameNumber, UATimeValue now);
  void ResetKeepTotals();
  void Release();

  void SetTrafficRect(const int32_t rect[4]);
  std::array<int32_t, 4> TrafficRect() const { return trafficRect_; }
  void SetCountedPassers(uint32_t count) { countedPassers_ = count; }
  uint32_t CountedPassers() const { return countedPassers_; }
  void SetMainViewer(bool present, uint32_t id) {
    mainViewerPresent_ = present;
    mainViewerId_ = id;
  }
  bool Ready() const { return ready_; }
  int FrameNumber() const { return frameNumber_; }
  int Calls() const { return calls_; }
  uint32_t AudienceTotal() const { return audienceRunning_; }
  uint32_t PedestrianTotal() const { return pedestrianRunning_; }

 private:
  template <typename R>
  int Append(std::vector<R>& buffer, int& count, const R* records, int n, const char* what);
  void ClearCurrent();

  bool ready_ = false;
  int moduleSet_ = 0;
  int64_t periodMs_ = 0;
  int width_ = 0;
  int height_ = 0;
  int capacity_ = 0;
  int margin_ = 0;
  UAReportRoute route_;
  UAReport report_{};
  std::array<int32_t, 4> trafficRect_{};
  int frameNumber_ = 0;
  int calls_ = 0;
  UATimeValue lastEmit_{};
  bool haveLastEmit_ = false;
  std::array<std::vector<UAAudienceRecord>, 2> audience_;
  std::array<std::vector<UAPedestrianRecord>, 2> pedestrians_;
  int current_ = 0;
  int audienceCount_ = 0;
  int pedestrianCount_ = 0;
  uint32_t audienceRunning_ = 0;
  uint32_t audienceFinished_ = 0;
  uint32_t pedestrianRunning_ = 0;
  uint32_t pedestrianFinished_ = 0;
  uint32_t countedPassers_ = 0;
  uint32_t mainViewerId_ = 0;
  bool mainViewerPresent_ = false;
};
