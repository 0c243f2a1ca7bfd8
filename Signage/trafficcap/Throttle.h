#pragma once
// The receive throttle: every receive of the process adds its bytes to one window, and the
// receive that fills the window to the limit sleeps until the window's bytes have taken as
// long as the limit allows. One state for the whole process, shared by all its threads.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace trafficcap {

class Throttle {
 public:
  using Clock = std::function<int64_t()>;        // milliseconds, never 0 once running
  using Sleep = std::function<void(int64_t ms)>;

  Throttle(Clock clock, Sleep sleep);

  // The limit in KB/s (1 KB = 1024 bytes); 0 switches the throttle off.
  void SetLimit(uint32_t kbps);
  uint32_t Limit() const;
  // How much one receive may ask for: at most a second's worth.
  size_t Cap(size_t length) const;
  // After a receive: n its result, err the error number when n < 0.
  void After(ssize_t n, int err);

  struct State {
    int64_t windowStart, transferStart, lastRead;
    double windowBytes, totalBytes;
  };
  State Snapshot() const;

 private:
  void ResetLocked();

  Clock clock_;
  Sleep sleep_;
  mutable std::mutex lock_;
  uint32_t limit_ = 0;
  State s_{0, 0, 0, 0, 0};
};

// Milliseconds of the monotonic clock.
int64_t MonotonicMs();

}  // namespace trafficcap
