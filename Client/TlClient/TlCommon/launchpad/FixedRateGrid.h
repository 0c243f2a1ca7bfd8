#pragma once
// The due times of a poll thread's calls at a fixed rate, apart from the thread: the grid
// is anchored where SetPollingTime made its call and goes on in whole periods, whatever
// the calls take or how late the thread ran them.
#include <chrono>
#include <cstdint>

class FixedRateGrid {
 public:
  using Clock = std::chrono::steady_clock;

  // The call that starts the grid runs at `now`; the next one is due a period on.
  void Anchor(Clock::time_point now, Clock::duration step) {
    due_ = now + step;
    anchored_ = true;
  }
  // The periodic call due at Due() runs at `now`: the next is due a period on. When that
  // is already past, at most maxCatchUp overdue calls follow at once; the grid points
  // missed beyond them are dropped and the grid goes on.
  void Advance(Clock::time_point now, Clock::duration step, int maxCatchUp) {
    due_ += step;
    if (step.count() > 0 && now >= due_) {
      const int64_t overdue = (now - due_) / step + 1;
      const int64_t keep = maxCatchUp < 0 ? 0 : maxCatchUp;
      if (overdue > keep) due_ += (overdue - keep) * step;
    }
  }
  // Why the thread calls now: its period came (or SetPollingTime started the grid anew,
  // or someone woke it). A wake-up adds a call and leaves the grid where it was.
  enum class Why { Periodic, Regrid, WakeUp };
  void Call(Why why, Clock::time_point now, Clock::duration step, int maxCatchUp) {
    if (why == Why::Regrid || !anchored_)
      Anchor(now, step);
    else if (why == Why::Periodic)
      Advance(now, step, maxCatchUp);
  }
  void Reset() { anchored_ = false; }
  bool Anchored() const { return anchored_; }
  Clock::time_point Due() const { return due_; }

 private:
  Clock::time_point due_{};
  bool anchored_ = false;
};
