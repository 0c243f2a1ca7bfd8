#pragma once
// The clock master's ticks: every "clockticktime" ms, while this player may tick (see
// ClockState), one TLC_CLOCK_SYNC datagram with this PC's tick count goes to the wall.
#include <atomic>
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
  // Sends the next tick now (a claim of the master role).
  void WakeUp();

  SyncSender& Sender() { return m_sender; }
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }

 private:
  std::mutex m_lock;
  std::mutex m_threadLock;  // m_thread against a claim's wake-up
  std::unique_ptr<PollThread> m_thread;
  SyncSender m_sender;
  SyncBytes m_packet{};
  ClockState* m_state = nullptr;
  std::function<uint32_t()> m_tick;
};

}  // namespace wallsync
