#include "Throttle.h"

#include <cerrno>
#include <ctime>

#include <ldutil/LdLogWriter.h>

namespace trafficcap {

int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Throttle::Throttle(Clock clock, Sleep sleep) : clock_(std::move(clock)), sleep_(std::move(sleep)) {}

void Throttle::SetLimit(uint32_t kbps) {
  std::lock_guard<std::mutex> g(lock_);
  limit_ = kbps;
}

uint32_t Throttle::Limit() const {
  std::lock_guard<std::mutex> g(lock_);
  return limit_;
}

size_t Throttle::Cap(size_t length) const {
  uint32_t limit = Limit();
  if (limit == 0) return length;
  // 64-bit: a limit of 4 GB/s would overflow 32 bits.
  const uint64_t cap = static_cast<uint64_t>(limit) * 1024;
  return length > cap ? static_cast<size_t>(cap) : length;
}

Throttle::State Throttle::Snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return s_;
}

void Throttle::ResetLocked() {
  s_.windowStart = 0;
  s_.totalBytes = 0;
  s_.transferStart = 0;
  s_.windowBytes = 0;
}

void Throttle::After(ssize_t n, int err) {
  int64_t sleepMs = 0;
  double sleepError = 0;
  bool logSleepError = false;
  double average = -1;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (limit_ == 0) return;
    const int64_t now = clock_();
    if (n > 0) {
      if (s_.windowStart == 0 && n > 100) s_.windowStart = now;
      if (s_.transferStart == 0 && n > 100) s_.transferStart = now;
      s_.lastRead = now;
      s_.windowBytes += static_cast<double>(n);
      s_.totalBytes += static_cast<double>(n);
      const int64_t elapsed = now - s_.windowStart;
      if (s_.windowBytes / 1024 >= static_cast<double>(limit_)) {
        const double wait = s_.windowBytes / limit_ - static_cast<double>(elapsed);
        if (wait > 0) {
          sleepMs = static_cast<int64_t>(wait);
        } else {
          sleepError = wait;
          logSleepError = true;
        }
        // The next window begins when this receive wakes; the sleep itself is taken
        // outside the lock so other threads' receives go on counting.
        s_.windowBytes = 0;
        s_.windowStart = now + sleepMs;
      } else if (elapsed > 1000) {
        s_.windowBytes = 0;
        s_.windowStart = now;
      }
    } else if (n == 0) {
      const int64_t span = s_.lastRead - s_.transferStart;
      if (span != 0) {
        const double avg = s_.totalBytes / static_cast<double>(span);
        if (avg > 1 && span > 1000) average = avg;
      }
      ResetLocked();
    } else if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      // A receive that would block is no end of the transfer: a non-blocking client's
      // window is kept, or it would never be throttled.
      ResetLocked();
    }
  }
  if (logSleepError) LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)("[NetworkBandwidthLimit] Sleep Error %lf", sleepError);
  if (average >= 0)
    LdLogWriter("trafficcap", __LINE__, LDLOG_LEVEL_TRACE)(
        "[NetworkBandwidthLimit] Content download complete! average speed : %.2lfkb/s", average);
  if (sleepMs > 0) sleep_(sleepMs);
}

}  // namespace trafficcap
