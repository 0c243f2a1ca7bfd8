#include "sync/SyncClock.h"

#include <algorithm>
#include <chrono>

#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Time.h>

namespace wallsync {

namespace syncclock {
// A call of the clock's thread this late after an instant still sends for it.
constexpr int64_t kLateWakeNs = 20'000'000;
// The thread's calls come this far ahead of the wall's instants (a quarter period at most)
// and wait for them; calls closer than half of it are moved back to it.
constexpr int64_t kCallLeadNs = 50'000'000;
// The longest wait for an instant before the wall time is read again.
constexpr int64_t kWaitStepNs = 2'000'000;
}  // namespace syncclock
using syncclock::kCallLeadNs;
using syncclock::kLateWakeNs;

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
  m_periodMs.store(periodMs > 0 ? periodMs : 1000);
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    m_stopping = false;
  }
  auto thread = std::make_unique<PollThread>();
  // Calls keep to their grid so each one finds the next wall instant a period after the last.
  thread->SetFixedRate(true, 1);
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
  {
    std::lock_guard<std::mutex> g(m_waitLock);
    m_stopping = true;
  }
  m_waitCv.notify_all();
  std::unique_ptr<PollThread> thread;
  {
    std::lock_guard<std::mutex> g(m_threadLock);
    thread = std::move(m_thread);
  }
  if (thread) thread->Stop();
  m_sender.Close();
}

void SyncClock::WakeUp() {
  m_claimed.store(true);
  {
    // A wait to move the calls gives way to the claim.
    std::lock_guard<std::mutex> g(m_waitLock);
  }
  m_waitCv.notify_all();
  std::lock_guard<std::mutex> g(m_threadLock);
  if (m_thread) m_thread->WakeUpThread();
}

bool SyncClock::WaitForGrid(bool claim, bool* standIn) {
  const int64_t period = static_cast<int64_t>(m_periodMs.load()) * 1000000LL;
  const int64_t now = plat::WallNs();
  const int64_t last = now - now % period;
  // A call just after an instant (a late wake-up) sends for it; otherwise the next one. A
  // claim comes when the master's tick for the last instant is long overdue: it sends for
  // that instant, so the wall's scenes end a fraction of a tick late rather than a whole one.
  // Receivers take a tick up to seven eighths of a period late for its instant (TickGrid).
  // Otherwise only a wake-up a little late sends for the instant just passed: the calls keep
  // to a grid of their own, and a master whose calls come well after the wall's instants
  // would send every tick that late, while the wall's time is taken from its ticks.
  const int64_t lateOk = claim ? period * 3 / 4 : std::min<int64_t>(period / 4, kLateWakeNs);
  int64_t due = now - last <= lateOk && last > m_lastGridNs ? last : last + period;
  if (due <= m_lastGridNs) due = m_lastGridNs + period;
  m_lastGridNs = due;
  m_lastAheadNs = due - now;
  if (standIn != nullptr) *standIn = now - due > period / 4;
  std::unique_lock<std::mutex> g(m_waitLock);
  while (!m_stopping) {
    const int64_t left = due - plat::WallNs();
    if (left <= 0) return true;
    // The wall time may move meanwhile (this PC has just taken the wall's time from another
    // player's tick): the wait looks again every few milliseconds.
    m_waitCv.wait_for(g, std::chrono::nanoseconds(std::min(left, syncclock::kWaitStepNs)));
  }
  return false;
}

uint32_t SyncClock::PollHandler() {
  bool claim = m_claimed.exchange(false);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_state == nullptr || !m_state->MaySend(m_tick())) return 0;
    }
    bool standIn = false;
    if (!WaitForGrid(claim, &standIn)) return 0;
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
    if (sent > 0) {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_state != nullptr) m_state->SetTicked();
    }
    if (sent > 0)
      plat::DebugPrintf("%s()-#%d: Sending Sync Clock [Wall ID : %d]\n", "SyncClock::PollHandler", __LINE__, wallId);
    else
      plat::DebugPrintf("%s()-#%d: [ERROR] Sending Sync Event[%lld]\n", "SyncClock::PollHandler", __LINE__,
                        static_cast<long long>(sent));
    // A tick that stood in for a past instant came between this thread's calls, which may next
    // come too late for the coming instant: this call sends that one as well.
    if (!standIn) break;
    claim = false;
  }
  // The calls keep to a grid of their own. One that came just before its instant, or after
  // it, sent late; its followers would too, every tick by the same time, and the other PCs
  // take the wall's time from the ticks: the calls move to well ahead of the instants.
  const int64_t period = static_cast<int64_t>(m_periodMs.load()) * 1000000LL;
  const int64_t lead = std::min<int64_t>(kCallLeadNs, period / 4);
  if (m_lastAheadNs < lead / 2) MoveCallsAhead(m_lastGridNs + period - lead);
  return 0;
}

void SyncClock::MoveCallsAhead(int64_t atNs) {
  {
    std::unique_lock<std::mutex> g(m_waitLock);
    for (int64_t left; !m_stopping && !m_claimed.load() && (left = atNs - plat::WallNs()) > 0;)
      m_waitCv.wait_for(g, std::chrono::nanoseconds(left));
    if (m_stopping || m_claimed.load()) return;
  }
  // The thread's grid starts again here: a call at once, then one every period.
  std::lock_guard<std::mutex> g(m_threadLock);
  if (m_thread) m_thread->SetPollingTime(m_periodMs.load());
}

int64_t TickGrid(int64_t arrivedNs, int periodMs) {
  const int64_t period = static_cast<int64_t>(periodMs > 0 ? periodMs : 1000) * 1000000LL;
  // An eighth of a period of slack for a receiver whose clock runs a little behind the
  // master's; a tick later than seven eighths is taken for the next one.
  const int64_t t = arrivedNs + period / 8;
  return t - ((t % period) + period) % period;
}

}  // namespace wallsync
