#include "sync/MasterTime.h"

#include <cstdlib>

#include <platform/LdLog.h>
#include <platform/Time.h>

#include "sync/SyncClock.h"
#include "sync/SyncPacket.h"

namespace wallsync {

namespace mastertime {

constexpr const char* kSource = "screenrunner";
// The offset window: the least delayed tick of the last half minute stands for all.
constexpr int64_t kWindowNs = 32'000'000'000LL;
constexpr size_t kWindowMax = 64;
// The rate is read off the lower edge of the window once it spans this much.
constexpr int64_t kRateSpanNs = 8'000'000'000LL;
// Ticks in a row that must agree on a new wall time before it is taken at once, and how
// closely: a busy PC's late ticks scatter far more than that.
constexpr size_t kRelockTicks = 4;
constexpr int64_t kRelockSpreadNs = 3'000'000;
// A change of this PC's offset to the master worth a line in the log.
constexpr int64_t kLogMoveNs = 4'000'000;

int64_t Scaled(int64_t ns, int64_t ppb) { return static_cast<int64_t>(static_cast<__int128>(ns) * ppb / 1000000000); }

}  // namespace mastertime

bool MasterTime::Locked() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_locked;
}

int64_t MasterTime::LagAt(const std::deque<Sample>& s, int64_t mono) const {
  int64_t best = 0;
  bool first = true;
  for (const Sample& x : s) {
    const int64_t lag = x.lag + mastertime::Scaled(mono - x.mono, m_ratePpb);
    if (first || lag < best) best = lag;
    first = false;
  }
  return best;
}

void MasterTime::UpdateRate() {
  if (m_window.size() < 8) return;
  const int64_t span = m_window.back().mono - m_window.front().mono;
  if (span < mastertime::kRateSpanNs) return;
  const int64_t mid = m_window.front().mono + span / 2;
  const Sample* lo1 = nullptr;
  const Sample* lo2 = nullptr;
  for (const Sample& x : m_window) {
    const Sample*& lo = x.mono < mid ? lo1 : lo2;
    if (lo == nullptr || x.lag < lo->lag) lo = &x;
  }
  if (lo1 == nullptr || lo2 == nullptr || lo2->mono - lo1->mono < mastertime::kRateSpanNs / 2) return;
  int64_t rate = static_cast<int64_t>(static_cast<__int128>(lo2->lag - lo1->lag) * 1000000000 / (lo2->mono - lo1->mono));
  if (rate > kMaxRatePpb) rate = kMaxRatePpb;
  if (rate < -kMaxRatePpb) rate = -kMaxRatePpb;
  m_ratePpb = rate;
}

void MasterTime::Log(int64_t wallNs, int64_t monoNs, const char* what) {
  const int64_t calendar = plat::CalendarNs() - (plat::MonoNs() - monoNs);
  const int64_t offset = calendar - wallNs;
  m_loggedOffset = offset;
  plat::LdLogWriter::Printf(mastertime::kSource, __LINE__, plat::kLdLogInfo,
                            "%s()-#%d: wall time %s clock master %s: this PC's clock is %+.1f ms off it (%+.1f ppm)\n",
                            "MasterTime::OnTick", __LINE__, what, InetText(m_sender).c_str(),
                            static_cast<double>(offset) / 1e6, static_cast<double>(m_ratePpb) / 1e3);
}

void MasterTime::OnTick(uint32_t sender, int64_t arrivedMonoNs, int periodMs, bool ownTicked) {
  const int64_t period = static_cast<int64_t>(periodMs > 0 ? periodMs : 1000) * 1000000LL;
  const int64_t a = arrivedMonoNs;
  std::lock_guard<std::mutex> g(m_lock);
  if (sender != m_sender) {
    // A new master follows the old one's wall time (it kept what it followed): the old
    // master's ticks stay in the window beside its, so a late first tick of the new one moves
    // nothing; a new master whose time is elsewhere moves the wall once its ticks agree.
    m_pending.clear();
    m_sender = sender;
  }
  const int64_t cur = plat::WallNsAtMono(a);
  // The tick's instant: by the grid next to this PC's wall time. The whole periods are this
  // PC's own; only a wall time that is half a period off could take the wrong one.
  const int64_t nearest = (cur + period / 2) / period * period;
  if (!m_locked && ownTicked) {
    // This PC was the wall's master: the wall runs on its time already. The new master's
    // ticks are weighed as any, a late one moving nothing.
    m_locked = true;
    m_sinceLock = mastertime::kRelockTicks;
    m_window.clear();
    Log(cur, a, "locked to");
  } else if (!m_locked) {
    m_window.assign(1, Sample{a, a - nearest});
    m_locked = true;
    m_sinceLock = 0;
    plat::SetWallMapping(a, nearest, -m_ratePpb);
    Log(nearest, a, "locked to");
    return;
  }
  const int64_t grid = TickGrid(cur, periodMs);
  const int64_t late = cur - grid;  // how late the tick came by this PC's wall time
  if (late < -kJumpNs && !m_window.empty() && m_window.size() < mastertime::kRelockTicks) {
    // Just locked, on a tick that came late: an earlier one corrects it at once.
    m_window.push_back(Sample{a, a - nearest});
    m_pending.clear();
  } else if (late < -kJumpNs || late > kJumpNs) {
    // A tick far from where the wall time expects it: late under load, or a master whose
    // time is elsewhere. Only ticks that agree with each other in a row move the wall there.
    m_pending.push_back(Sample{a, a - nearest});
    if (late > 0 && !m_window.empty()) m_window.push_back(Sample{a, a - grid});
    // A PC that has just joined may have locked on a tick sent late (a master's first tick
    // standing in for one it missed): two that agree outweigh it.
    const size_t need = m_sinceLock < mastertime::kRelockTicks ? 2 : mastertime::kRelockTicks;
    while (m_pending.size() > need) m_pending.pop_front();
    if (m_pending.size() == need) {
      int64_t lo = 0, hi = 0;
      bool first = true;
      for (const Sample& x : m_pending) {
        const int64_t lag = x.lag + mastertime::Scaled(a - x.mono, m_ratePpb);
        if (first || lag < lo) lo = lag;
        if (first || lag > hi) hi = lag;
        first = false;
      }
      if (hi - lo <= mastertime::kRelockSpreadNs) {
        m_window = m_pending;
        m_pending.clear();
        const int64_t wall = a - LagAt(m_window, a);
        plat::SetWallMapping(a, wall, -m_ratePpb);
        Log(wall, a, "moved at once to");
      }
    }
    if (m_window.empty()) return;
  } else {
    m_pending.clear();
    m_window.push_back(Sample{a, a - grid});
  }
  while (m_window.size() > mastertime::kWindowMax || (m_window.size() > 1 && a - m_window.front().mono > mastertime::kWindowNs))
    m_window.pop_front();
  UpdateRate();
  const int64_t target = a - LagAt(m_window, a);
  const int64_t delta = target - cur;
  // The first ticks after the first lock set the wall time at once: the PC has only just
  // joined, and a wall time a few milliseconds off for seconds would show.
  const bool joining = m_sinceLock < mastertime::kRelockTicks;
  if (m_sinceLock < mastertime::kRelockTicks) ++m_sinceLock;
  if (delta > kJumpNs || delta < -kJumpNs || joining) {
    plat::SetWallMapping(a, target, -m_ratePpb);
  } else {
    // The picture moves by no more than a small step a frame: the correction is spread out.
    const int64_t mag = delta < 0 ? -delta : delta;
    plat::SetWallMapping(a, cur, -m_ratePpb, delta < 0 ? -kSlewPpb : kSlewPpb,
                         static_cast<int64_t>(static_cast<__int128>(mag) * 1000000000 / kSlewPpb));
  }
  const int64_t calendar = plat::CalendarNs() - (plat::MonoNs() - a);
  const int64_t moved = calendar - target - m_loggedOffset;
  if (moved > mastertime::kLogMoveNs || moved < -mastertime::kLogMoveNs) Log(target, a, "follows");
}

}  // namespace wallsync
