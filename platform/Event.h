#pragma once
// Manual- or auto-reset event with a bounded wait, as the threads of the system use them.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

class Event {
 public:
  explicit Event(bool manualReset = true, bool initiallySet = false)
      : manual_(manualReset), set_(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_);
      set_ = true;
    }
    if (manual_)
      cv_.notify_all();
    else
      cv_.notify_one();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(m_);
    set_ = false;
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(m_);
    return set_;
  }
  // Waits up to ms milliseconds (forever when negative); true when the event was set.
  bool Wait(long ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (ms < 0) {
      cv_.wait(lock, [&] { return set_; });
    } else if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return set_; })) {
      return false;
    }
    if (!manual_) set_ = false;
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool manual_;
  bool set_;
};

}  // namespace plat
