#pragma once
// One thread that runs the builder's slow graph changes (stream restarts) in the order
// they were handed over, so the thread delivering wall-clock ticks never waits for a
// graph to settle.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace graphsmith {

class ControlThread {
 public:
  ControlThread() = default;
  ~ControlThread();  // Stop()
  ControlThread(const ControlThread&) = delete;
  ControlThread& operator=(const ControlThread&) = delete;

  // Queues the job; the thread starts with the first one. False after Stop.
  bool Post(std::function<void()> job);
  // Drops the jobs not begun, waits for the one running and ends the thread.
  void Stop();

 private:
  void Loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace graphsmith
