#pragma once
// The frames of one output pad between the session's receive thread and the pad's
// streaming thread: at most 4000, the oldest taken first.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace rtspsource {

struct QueuedFrame {
  int64_t time = 0;  // 100-ns units, from the frame's presentation time
  std::vector<uint8_t> data;
  bool synchronised = false;  // its time was set by the sender's reports
};

class FrameQueue {
 public:
  static constexpr size_t kMaxFrames = 4000;
  static constexpr int kPopWaitMs = 1000;
  static constexpr int64_t kBufferedThresholdMs = 0;

  // False for a null frame or a full queue; then the caller keeps the frame.
  bool Push(std::unique_ptr<QueuedFrame>& frame);
  // The oldest frame, waiting up to waitMs for one; null when none came.
  std::unique_ptr<QueuedFrame> Pop(int waitMs = kPopWaitMs);
  void Clear();
  // Newest minus oldest time in ms; 0 with fewer than 2 frames.
  int64_t BufferedDuration() const;
  int64_t FrontTime() const;  // 0 when empty
  size_t Size() const;
  // Whether more than the threshold of frames is queued, waiting up to waitMs for it.
  bool WaitBuffered(int waitMs) const;

 private:
  int64_t BufferedLocked() const;
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::deque<std::unique_ptr<QueuedFrame>> frames_;
};

}  // namespace rtspsource
