// The seam between the engine thread and the analysis pass behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ReportCollector.h"
#include "UAConfig.h"
#include "UAUtil.h"

// What a start hands the analysis core.
struct UAPassInit {
  int moduleSet = 0;
  bool carryOver = false;
  int maxSavedCost = 0;
  float allowedCostPerFrame = 0.0f;
  std::string costTableFile;
  int width = 0;
  int height = 0;
  int option = 0;
  int64_t reportPeriodMs = 0;
  UAReportRoute route;
  UAConfigValues config;  // the settings of this start
};

class IUAPass {
 public:
  virtual ~IUAPass() = default;
  virtual bool Initialize(const UAPassInit& init) = 0;
  // One pass over a decoded frame (hold bit 1 set by the engine thread) and the raw NV12
  // bytes it came from; budgetUs is the share of the frame interval the pass may use.
  // Reports go out through the route given at initialisation, on this thread.
  virtual bool Pass(UAFrame& frame, const uint8_t* raw, int budgetUs, int frameNumber) = 0;
  // Camera lost: start over, keeping the report totals.
  virtual void ResetKeepTotals() = 0;
  virtual void SetTrafficRect(const int32_t rect[4]) = 0;
};

// The analysis core every start builds unless a test put another in place.
std::unique_ptr<IUAPass> UAMakeDefaultPass();

// Replaceable parts of the engine's surroundings; an empty member keeps the real one.
struct UAEngineHooks {
  std::function<std::unique_ptr<IUAPass>()> makePass;
  std::function<int64_t()> processClockMs;
  // Starts the engine thread; throwing std::system_error means it could not be created.
  std::function<std::thread(std::function<void()>)> startThread;
};
void UASetEngineHooks(UAEngineHooks hooks);
