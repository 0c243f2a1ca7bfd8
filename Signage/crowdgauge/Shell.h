// The audience program's hidden window "Lumetra Player E - AMAgent" on the window bus:
// the signage player's posted messages switch measuring on and off and ask for purges;
// a capture thread reads the camera and feeds the engine; every 15 s the records go
// into the audience database.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

#include "AudienceRecords.h"
#include "Camera.h"
#include "Preview.h"

namespace cg {

constexpr const char* kWindowTitle = "Lumetra Player E - AMAgent";
constexpr uint32_t UM_AMS_MODE = 4036;
constexpr uint32_t UM_AMS_SHOW_INST_SCREEN = 4037;
constexpr uint32_t UM_AMS_SHOW_PREVIEW = 4038;
constexpr uint32_t UM_AMS_DELETE = 4040;
constexpr uint32_t WM_DESTROY = 2;
constexpr uint32_t WM_CLOSE = 16;
constexpr uint32_t WM_QUIT = 18;
constexpr uint32_t kFlushTimer = 610;
constexpr uint32_t kFlushPeriodMs = 15000;
constexpr int kExitCode = 3;
// How long a stop waits for the capture thread before it leaves it to end alone.
constexpr int kCaptureStopLimitMs = 1000;

// Engine mode of a measurement mode: 1 -> 1, 2 -> 0, 3 -> 2, else -1 (off).
int EngineModeOf(uint64_t mode);

class CrowdgaugeWnd {
 public:
  // What ends the process; tests put a recorder in place.
  using ExitFn = std::function<void(int code)>;

  // Claims the window title on loop (which must be running) and starts measuring in the
  // stored mode (3 with an attention time of 3000 when none was ever stored).
  explicit CrowdgaugeWnd(plat::EventLoop& loop, ExitFn exitFn = nullptr);
  ~CrowdgaugeWnd();
  bool Created() const { return window_ != nullptr; }

  // A message from the bus; acts only on posted ones. Runs on the loop thread.
  int64_t OnMessage(const plat::WindowMessage& m);
  // The flush of timer 610; runs on the loop thread.
  void ReportAMSDataToDatabase();
  // Stops measuring and ends the process (exit code 3).
  void Shutdown(const char* why);

  // Seams for tests.
  void SetCameraRetryMs(int ms) { retryMs_ = ms; }
  void SetClock(std::function<int64_t()> clock);
  RecordBook& Book() { return book_; }
  int EngineMode() const { return engineMode_.load(); }
  bool EngineStarted() const { return engineStarted_.load(); }
  bool Shown() const { return shown_.load(); }
  uint64_t FramesFed() const { return framesFed_.load(); }

 private:
  // One capture thread's own flags; a thread left behind by a stop keeps its own.
  struct CaptureRun {
    std::atomic<int> run{1};
    std::atomic<bool> done{false};
    bool engineStarted = false;  // capture thread only
    uint64_t ticket = 0;         // the engine start it owns; capture thread only
  };

  void AMSCreateThread();
  void AMSDestoryThread();
  void AMStart(CaptureRun& run);
  void AMStop(CaptureRun& run);
  void CaptureLoop(std::shared_ptr<CaptureRun> run);
  bool Running(const CaptureRun& run) const { return run.run.load() == 1 && alive_; }
  // Sleeps up to ms, back early once the run is over.
  void WaitRunning(const CaptureRun& run, int ms);

  plat::EventLoop& loop_;
  ExitFn exit_;
  std::unique_ptr<plat::BusWindow> window_;
  RecordBook book_;
  CameraCheck check_;
  Preview preview_;
  std::atomic<int> engineMode_{-1};
  bool purgeRequest_ = false;
  std::thread capture_;
  std::shared_ptr<CaptureRun> run_;
  // Capture threads not yet ended, those left behind by a stop included.
  std::atomic<int> liveCaptures_{0};
  std::atomic<bool> engineStarted_{false};
  std::atomic<bool> shown_{false};
  std::atomic<bool> alive_{true};
  std::atomic<uint64_t> framesFed_{0};
  uint64_t flushCount_ = 0;
  int retryMs_ = 5000;
  std::function<int64_t()> clock_;
};

}  // namespace cg
