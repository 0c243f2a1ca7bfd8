#pragma once
// When timed output frames are due, and how far ahead of that instant one is composed.
#include <array>
#include <cstdint>
#include <string>

namespace graphsmith::sdl {

// The output slots: instants of wall time that are whole multiples of the frame period,
// counted from the wall clock's zero. Every PC of a wall has the same grid, so all present
// at the same instants. Slot k is due at floor(k * 1e9 / fps) ns.
class SlotGrid {
 public:
  explicit SlotGrid(int fps) : fps_(fps > 0 ? fps : 1) {}
  int64_t Time(int64_t slot) const;
  // The first slot due at or after wallNs.
  int64_t AtOrAfter(int64_t wallNs) const;
  int64_t PeriodNs() const { return 1000000000LL / fps_; }

 private:
  int64_t fps_;
};

// How long before its slot a frame is started: the longest of the recent times from the
// planned start to the end of the compose (a late wake-up included) plus a little, at most
// one period (also before the first), so that the frame is ready when its slot comes.
class ComposeLead {
 public:
  explicit ComposeLead(int64_t periodNs) : periodNs_(periodNs) {}
  void Add(int64_t composeNs);
  int64_t Ns() const;

 private:
  static constexpr int64_t kSpareNs = 2000000;
  std::array<int64_t, 64> recent_{};
  size_t count_ = 0, next_ = 0;
  int64_t periodNs_;
};

// How long before its slot a present starts: the picture changes as the present ends. The
// median of the recent presents, at most half a period; none before the first.
class PresentLead {
 public:
  explicit PresentLead(int64_t periodNs) : periodNs_(periodNs) {}
  void Add(int64_t presentNs);
  int64_t Ns() const;

 private:
  std::array<int64_t, 31> recent_{};
  size_t count_ = 0, next_ = 0;
  int64_t periodNs_;
};

// Raises the calling thread's scheduling priority as far as the system lets this process:
// real-time round-robin at a modest priority, else a lower nice value. Never fails; says
// what applied.
std::string RaiseThreadPriority();

// Sleeps until wall time wallNs (at once when it has passed).
void SleepUntilWall(int64_t wallNs);

}  // namespace graphsmith::sdl
