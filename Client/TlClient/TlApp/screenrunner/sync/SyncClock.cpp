#include "sync/SyncClock.h"

#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Time.h>

namespace wallsync {

SyncClock::SyncClock() : m_tick([] { return plat::TickCount(); }) {}

SyncClock::~SyncClock() { Stop(); }

bool SyncClock::Start(std::string_view address, int port, int periodMs, ClockState* state) {
  if (address.empty() || InetAddr(address) == 0) return false;
  if (!m_sender.Open(address, port)) return false;
  if (state != nullptr) {
    // A player that starts beside a running master hears its next tick before sending one
    // of its own, so it never takes the clock from it.
    const int period = periodMs > 0 ? periodMs : 1000;
    state->HoldUntil(m_tick() + static_cast<uint32_t>(period + period / 2));
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_state = state;
    m_packet[kOffType] = TLC_CLOCK_SYNC;
    _SyncPacket p;
    p.type = TLC_CLOCK_SYNC;
    p.sender = InetAddr(address);
    p.wallId = static_cast<int16_t>(plat::LoadU16(m_packet.data() + kOffWallId));
    p.EncodeInto(m_packet);
  }
  std::unique_ptr<PollThread> old;
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    old = std::move(m_thread);
  }
  if (old) old->Stop();
  auto thread = std::make_unique<PollThread>();
  bool ok = thread->Start(this);
  if (ok) thread->SetPollingTime(periodMs > 0 ? periodMs : 1000);
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    m_thread = std::move(thread);
  }
  if (state != nullptr) state->SetOnClaim([this] { WakeUp(); });
  return ok;
}

void SyncClock::SetWallID(int16_t wallId) {
  std::lock_guard<std::mutex> g(m_lock);
  plat::StoreU16(m_packet.data() + kOffWallId, static_cast<uint16_t>(wallId));
}

void SyncClock::Stop() {
  ClockState* state = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    state = m_state;
  }
  if (state != nullptr) state->SetOnClaim(nullptr);
  std::unique_ptr<PollThread> thread;
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    thread = std::move(m_thread);
  }
  if (thread) thread->Stop();
  m_sender.Close();
}

void SyncClock::WakeUp() {
  std::lock_guard<std::mutex> g(m_threadLock);
  if (m_thread) m_thread->WakeUpThread();
}

uint32_t SyncClock::PollHandler() {
  SyncBytes packet;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t now = m_tick();
    if (m_state == nullptr || !m_state->MaySend(now)) return 0;
    plat::StoreU64(m_packet.data() + kOffValueB, static_cast<uint64_t>(now));
    packet = m_packet;
  }
  int16_t wallId = static_cast<int16_t>(plat::LoadU16(packet.data() + kOffWallId));
  int sent = m_sender.Send(packet);
  if (sent > 0)
    plat::DebugPrintf("%s()-#%d: Sending Sync Clock [Wall ID : %d]\n", "SyncClock::PollHandler", __LINE__, wallId);
  else
    plat::DebugPrintf("%s()-#%d: [ERROR] Sending Sync Event[%lld]\n", "SyncClock::PollHandler", __LINE__,
                      static_cast<long long>(sent));
  return 0;
}

}  // namespace wallsync
