#pragma once
// One thread that calls one PollService every period, and at once when woken. The
// period counts from the end of one call to the start of the next (or, at a fixed rate,
// from one due time to the next); calls never overlap.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <launchpad/PollService.h>

namespace launchpad_detail {
struct PollState;
}

class PollThread {
 public:
  PollThread();
  // A thread that Stop left running is stopped and waited for here: neither this
  // object nor its handler may be used by it after this returns.
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

  // Starts the thread with handler (not owned); true once it reported its start
  // within 5000 ms. False when a thread of this object already runs.
  bool Start(PollService* handler);
  // Stops the thread after the call that runs now. Waits 5000 ms; a handler still
  // running then is waited for until it returns, so that callers may delete both
  // this object and its handler right after.
  void Stop();
  // The new period (-1: only calls on wake-up); the handler runs once at once.
  void SetPollingTime(int ms);
  int GetPollingTime() const;
  // At a fixed rate the periodic calls keep to a grid: due at the moment SetPollingTime
  // made its call plus whole periods, however long the calls take or the thread waited to
  // run. A late call is followed at once by the overdue ones, at most maxCatchUp of them;
  // calls missed beyond that are dropped and the grid goes on. Wake-ups add calls without
  // moving it. Off by default; it may be set before Start.
  void SetFixedRate(bool on, int maxCatchUp = 4);
  bool IsFixedRate() const;
  uint32_t GetThreadID() const;
  bool IsStopping() const;
  void SetHandler(PollService* handler);
  bool WakeUpThread();

 private:
  static int StartThread(std::shared_ptr<launchpad_detail::PollState> state);
  static int Poll(launchpad_detail::PollState& state);

  std::shared_ptr<launchpad_detail::PollState> state_;
  std::thread thread_;
};
