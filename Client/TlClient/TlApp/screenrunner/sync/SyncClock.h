#pragma once
// The clock master's ticks: every "clockticktime" ms, while this player may tick (see
// ClockState), one TLC_CLOCK_SYNC datagram with this PC's tick count goes to the wall. The
// ticks go out at whole multiples of the period on the wall's shared time, so every PC can
// tell the wall instant a tick stands for from when it arrived (TickGrid).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>

#include "sync/ClockState.h"
#include "sync/SyncPacket.h"
#include "sync/SyncSender.h"

namespace wallsync {

class SyncClock : public PollService {
 public:
  SyncClock();
  ~SyncClock();
  SyncClock(const SyncClock&) = delete;
  SyncClock& operator=(const SyncClock&) = delete;

  bool Start(std::string_view address, int port, int periodMs, ClockState* state);
  void SetWallID(int16_t wallId);
  void Stop();
  uint32_t PollHandler() override;
  // Sends the next tick now (a claim of the master role): while the wall's last tick instant
  // is less than three quarters of a period past, the tick stands in for that instant's.
  void WakeUp();

  SyncSender& Sender() { return m_sender; }
  // Waits until the next tick instant on the wall grid (or returns at once when the last one
  // passed only just, or, for a claim, up to three quarters of a period ago and no tick of
  // this clock was sent for it); false when stopped meanwhile. *standIn (may be null): the
  // instant passed more than a quarter period ago.
  bool WaitForGrid(bool claim = false, bool* standIn = nullptr);
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }

 private:
  // Waits until wall time atNs, then starts the thread's grid of calls there.
  void MoveCallsAhead(int64_t atNs);

  std::mutex m_lock;
  std::mutex m_threadLock;  // m_thread against a claim's wake-up
  std::unique_ptr<PollThread> m_thread;
  SyncSender m_sender;
  SyncBytes m_packet{};
  ClockState* m_state = nullptr;
  std::function<uint32_t()> m_tick;
  std::atomic<int> m_periodMs{1000};
  int64_t m_lastGridNs = 0;  // poll thread only
  int64_t m_lastAheadNs = 0;  // how far ahead of its instant the last call came; poll thread only
  std::atomic<bool> m_claimed{false};
  std::mutex m_waitLock;
  std::condition_variable m_waitCv;
  bool m_stopping = false;
};

// The wall instant (plat::WallNs()) a tick of a wall with this period stands for, given when
// it arrived: ticks leave on whole multiples of the period, up to a quarter period late,
// and the PCs' clocks agree to within a few milliseconds.
int64_t TickGrid(int64_t arrivedNs, int periodMs);

}  // namespace wallsync
