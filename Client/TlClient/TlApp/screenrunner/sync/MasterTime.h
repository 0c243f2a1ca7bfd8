#pragma once
// The wall's time on a PC that follows the clock master: the master sends its ticks on whole
// periods of its wall time, so when a tick arrives (on this PC's monotonic clock) tells this
// PC where the master's wall time stands against its own monotonic clock, up to the
// datagram's delay and the master's lateness. The least delayed ticks of a window give the
// offset, the lower edge of a longer span the rate; the result steers plat::WallNs(). The
// PCs' calendar clocks take no part, so a calendar that is off, drifts or steps moves no
// picture. The master itself follows no one: its wall time is what it was.
#include <cstdint>
#include <deque>
#include <mutex>

namespace wallsync {

class MasterTime {
 public:
  // A tick of master `sender` arrived at monotonic instant arrivedMonoNs; the wall's ticks
  // come every periodMs. Steers the wall time. Called on the clock listener's thread.
  // ownTicked: this PC has sent ticks of its own, so the wall already runs on its wall time
  // and a first tick that came late must not move it.
  void OnTick(uint32_t sender, int64_t arrivedMonoNs, int periodMs, bool ownTicked = false);
  bool Locked() const;

  // A correction below this is spread out over time; one above it (a new wall, a master that
  // was not following) is taken at once, once three ticks in a row agree on it.
  static constexpr int64_t kJumpNs = 10'000'000;
  // How fast a small correction is taken: 2 ms a second.
  static constexpr int64_t kSlewPpb = 2'000'000;
  // The monotonic clocks of two PCs differ by crystals' drift, tens of ppm; a rate beyond
  // this is no clock's.
  static constexpr int64_t kMaxRatePpb = 1'000'000;

 private:
  struct Sample {
    int64_t mono;  // arrival, this PC's monotonic clock
    int64_t lag;   // arrival minus the master's wall time of the tick's instant
  };
  // The lag of the master's wall time at monotonic instant mono, by the samples.
  int64_t LagAt(const std::deque<Sample>& s, int64_t mono) const;
  void UpdateRate();
  void Log(int64_t wallNs, int64_t monoNs, const char* what);

  mutable std::mutex m_lock;
  std::deque<Sample> m_window;
  std::deque<Sample> m_pending;  // ticks that disagree with the window by more than kJumpNs
  uint32_t m_sender = 0;
  bool m_locked = false;
  size_t m_sinceLock = 0;  // ticks taken since the first lock, up to a few
  int64_t m_ratePpb = 0;  // d(lag)/d(mono), in ppb
  int64_t m_loggedOffset = 0;
};

}  // namespace wallsync
