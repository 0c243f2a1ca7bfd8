// One engine instance: the frame ring the capture thread copies into, the pool of decoded
// frames, the analysis core and the engine thread that runs a pass on the newest frame.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "UAEngine.h"
#include "UAFramePool.h"
#include "UAPass.h"

constexpr int UA_STATE_RUNNING = 0;
constexpr int UA_STATE_STOPPED = 1;
constexpr int UA_STATE_PAUSED = 2;

// Largest frame the detectors' buffers take.
constexpr int UA_MAX_FRAME_WIDTH = 1920;
constexpr int UA_MAX_FRAME_HEIGHT = 1080;
// Records per report buffer; the four buffers then stay within about 22 MB.
constexpr int UA_MAX_REPORT_RECORDS = 100000;
constexpr int UA_RING_SLOTS = 5;
constexpr int UA_POOL_FRAMES = 9;
// The engine paces itself on this frame interval.
constexpr int64_t UA_FRAME_INTERVAL_US = 33000;

class CUAManager {
 public:
  CUAManager(int width, int height);
  ~CUAManager();
  CUAManager(const CUAManager&) = delete;
  CUAManager& operator=(const CUAManager&) = delete;

  int UAInitialize(const UAStartParam* param);
  int InitializeAIManager(const UAStartParam* param);
  // false when the thread could not be created.
  bool CreateUAThread();
  // 0 accepted, 3 camera lost (null frame), 0x100 refused.
  int HandFrame(const unsigned char* frame, int length);
  // Ends the thread (joined) and frees the ring, the pool and the core. Safe to repeat.
  void Stop();
  void Pause();
  void Resume();
  void SetCallback(UAEventCallback callback);
  void SetTrafficRect(const int32_t rect[4]);

  int State() const { return state_.load(); }
  bool IsAlive() const { return alive_.load(); }
  bool OnEngineThread() const;
  int ModuleSet() const { return moduleSet_; }
  // True while the engine thread waits for a frame.
  bool IsWaiting();

 private:
  void RunUAThread();
  static void ReportAdapter(void* instance, UAReport* report);
  int64_t ClockMs() const;

  UAEngineHooks hooks_;
  int width_;
  int height_;
  size_t frameBytes_ = 0;
  std::unique_ptr<IUAPass> ai_;
  int moduleSet_ = 0;

  std::atomic<bool> running_{false};
  std::atomic<bool> alive_{false};
  std::atomic<bool> cameraLost_{false};
  std::atomic<bool> pending_{false};
  std::atomic<int> framesIn_{0};
  std::atomic<int> state_{UA_STATE_STOPPED};
  std::atomic<UAEventCallback> callback_{nullptr};

  // Guards the waiting flag, the wake-up event and which ring slot belongs to whom.
  std::mutex mutex_;
  std::condition_variable event_;
  bool eventSet_ = false;
  bool waiting_ = false;
  int ringWrite_ = 0;
  int newest_ = -1;   // last slot written whole
  int reading_ = -1;  // slot the engine thread is reading
  std::array<std::vector<uint8_t>, UA_RING_SLOTS> ring_;

  // Serialises hand-ins with each other and with the release at stop.
  std::mutex handLock_;
  bool shortLogged_ = false;

  std::thread thread_;
  std::atomic<std::thread::id> engineThreadId_{};
  UAFramePool pool_;

  std::mutex rectLock_;
  std::array<int32_t, 4> rect_{};
  bool rectChanged_ = false;
};

// The instance the plain functions address, if any.
std::shared_ptr<CUAManager> UASingleInstance();
