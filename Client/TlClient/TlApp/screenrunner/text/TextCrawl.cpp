// The ticker's crawl on the wall clock: the step an instant shows, where that step puts the
// message, the polls that show it, and the reports of the PC the wall follows that move it.
#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <graphsmith/TickText.h>
#include <platform/DebugOut.h>

#include "text/TextSync.h"

namespace {

constexpr uint32_t kCrawlPollCounterWrap = 1000000000u;
std::atomic<uint32_t> g_crawlPollCount{1};

uint32_t NextCrawlPollCount() {
  uint32_t n = g_crawlPollCount.load();
  if (n > kCrawlPollCounterWrap) n = 1;
  g_crawlPollCount.store(n + 1);
  return n;
}

constexpr int64_t kCrawlPeriod = TextSync::kCrawlPeriodNs;

// x modulo m, in [0, m).
int64_t CrawlPosMod(int64_t x, int64_t m) { return ((x % m) + m) % m; }
// The start of the crawl period that holds wall time t.
int64_t CrawlGridFloor(int64_t t) { return t - CrawlPosMod(t, kCrawlPeriod); }

// The polls run at the middle of each crawl period: a step then changes on every PC at the
// same instants, as far as can be from the boundaries where a neighbour's output could
// catch it a step early or late. Polls that all run more than this after it are put back.
constexpr int64_t kCrawlPollSlackNs = 2000000;
constexpr int kCrawlPollWindow = 16;

// The crawl's polls ahead of the machine's ordinary work, where the system allows it (below
// the output's own thread): a poll kept waiting by a busy machine would leave this PC's
// picture a step behind the others' at the instants they present together.
constexpr int kPollRealTimePriority = 5;
constexpr int kPollNiceBest = -10;

std::string RaisePollThread() {
  sched_param sp{};
  sp.sched_priority = kPollRealTimePriority;
  const int refused = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  if (refused == 0) return "real-time round-robin, priority " + std::to_string(kPollRealTimePriority);
  const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
  for (int nice = kPollNiceBest; nice < 0; ++nice)
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0)
      return "nice " + std::to_string(nice) + " (real-time refused: " + std::strerror(refused) + ")";
  return "ordinary (neither real-time nor a lower nice value allowed)";
}

// The layer keeps its offset so (Move adds and reduces it like this).
float CrawlLayerOffset(float off, float d) { return std::fmod(off + d, 4096.f); }

}  // namespace

void TextSync::SetCrawlCycle() {
  // How many steps one lap of the crawl takes before the message starts again. The lap of
  // a leftward message ends once it has left the whole wall on the left: reckoned from the
  // wall's width, not from this screen's place in it (whose rounding may differ a pixel),
  // so that every PC of the wall counts laps of the same length.
  m_nCycle = 1;
  if (m_bShort || m_nStep <= 0) return;
  int64_t run = 0, steps = 0;
  switch (m_wDirection) {
    case kLeft: {
      const int others = std::max(m_nColumns - 1, 0);
      const int64_t beside = static_cast<int64_t>(2.f * m_fBezWidth * others) + static_cast<int64_t>(others) * m_nScrnWidth;
      run = static_cast<int64_t>(m_nScrnWidth) + m_nMsgWidth + beside;
      steps = run > 0 ? (run + m_nStep - 1) / m_nStep : 0;
      break;
    }
    case kRight:
      run = static_cast<int64_t>(m_nResolWidth) + m_nMsgWidth;
      steps = run >= 0 ? run / m_nStep + 1 : 0;
      break;
    case kUp:
    case kDown:
      run = 2 * static_cast<int64_t>(m_nMsgHeight);
      steps = run > 0 ? (run + m_nStep - 1) / m_nStep : 0;
      break;
    default: break;
  }
  m_nCycle = static_cast<int>(std::min<int64_t>(steps + 1, INT_MAX / std::max(m_nStep, 1)));
}

int TextSync::CrawlCountAt(int64_t wallNs) const {
  if (wallNs <= m_llOrigin) return 0;
  const int64_t n = (wallNs - m_llOrigin) / kCrawlPeriod;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

void TextSync::CrawlPositionAt(int count, int* pos, int* abs) const {
  const int k = m_nCycle > 1 && count > 0 ? count % m_nCycle : 0;
  const int moved = k * m_nStep;
  switch (m_wDirection) {
    case kLeft:
      *pos = m_nStartPos - moved;
      *abs = *pos - m_nDeviat;
      break;
    case kRight:
      *pos = m_nStartPos + moved;
      *abs = *pos + m_nDeviat;
      break;
    case kUp:
      *pos = *abs = m_nStartPos - moved;
      break;
    case kDown:
      *pos = *abs = m_nStartPos + moved;
      break;
    default:
      *pos = m_nStartPos;
      *abs = m_nAbsPosCnt;
      break;
  }
}

bool TextSync::MoveToCount(int count, uint32_t pollCount) {
  if (m_bShort) {
    // A short message moves by fractions of its own length; once it has crawled a whole
    // length, wrap addressing repeats it, and the offset is kept within one length (it
    // looks the same a length further).
    const double run = static_cast<double>(count) * m_fSpeed;
    double x = m_fStartX, y = m_fStartY;
    switch (m_wDirection) {
      case kLeft: x -= run; break;
      case kRight: x += run; break;
      case kUp: y -= run; break;
      case kDown: y += run; break;
      default: break;
    }
    if (!m_bWrapDone && run > 1.0) m_pTicker->SetWrap(&m_bWrapDone);
    if (m_bWrapDone) {
      x -= std::floor(x);
      y -= std::floor(y);
    }
    // Moved by what is left to the offset wanted: no rounding adds up from step to step.
    const float dx = static_cast<float>(x) - m_fOffX, dy = static_cast<float>(y) - m_fOffY;
    if (FAILED(m_pTicker->Move(dx, dy))) {
      plat::DebugPrintf("TextSync::PollHandler()-#%d: ERROR in Move()\n", __LINE__);
      return false;
    }
    m_fOffX = CrawlLayerOffset(m_fOffX, dx);
    m_fOffY = CrawlLayerOffset(m_fOffY, dy);
    if (pollCount % 100 == 0)
      plat::DebugPrintf("TextSync::PollHandler()-#%d: TEXT WRAP [%d], MOVE POS[%d * %.5f = %.5f]\n", __LINE__,
                        m_bWrapDone ? 1 : 0, count, m_fSpeed, run);
    m_nCrawlCnt = count;
    return true;
  }
  int pos = 0, abs = 0;
  CrawlPositionAt(count, &pos, &abs);
  if (m_nCycle > 1 && count % m_nCycle == 0 && count / m_nCycle != m_nCrawlCnt / m_nCycle) {
    switch (m_wDirection) {
      case kLeft:
        plat::DebugPrintf("PollHandler()-#%d LEFT: REPOSITION [m_nPosCnt=%d, m_nLeft=%d] \n", __LINE__, pos, m_nLeft);
        break;
      case kRight:
        plat::DebugPrintf("PollHandler()-#%d RIGHT: REPOSITION [m_nPosCnt=%d, m_nResolWidth=%d] \n", __LINE__, pos,
                          m_nResolWidth);
        break;
      case kUp:
        plat::DebugPrintf(
            "PollHandler()-#%d UP: REPOSITION [m_nPosCnt=%d, m_nMsgHeight=%d m_nStep=%d, m_nCrawlCnt=%d, nNewPos=%d] \n",
            __LINE__, pos, m_nMsgHeight, m_nStep, count, pos);
        break;
      case kDown:
        plat::DebugPrintf(
            "PollHandler()-#%d DOWN: REPOSITION [m_nPosCnt=%d, m_nMsgHeight=%d m_nStep=%d, m_nCrawlCnt=%d, nNewPos=%d] \n",
            __LINE__, pos, m_nMsgHeight, m_nStep, count, pos);
        break;
      default: break;
    }
  }
  const HRESULT hr = (m_wDirection == kLeft || m_wDirection == kRight)
                         ? m_pTicker->Move(pos, 0, m_nScrnWidth, m_nMsgHeight, 0, 0)
                         : m_pTicker->Move(m_nDeviat, pos, m_nScrnWidth, m_nMsgHeight, 0, 0);
  if (FAILED(hr)) {
    plat::DebugPrintf("TextSync::PollHandler()-#%d: ERROR in Move(), hr = 0x%x\n", __LINE__, static_cast<unsigned>(hr));
    return false;
  }
  m_nPosCnt = pos;
  m_nAbsPosCnt = abs;
  m_nCrawlCnt = count;
  if (pollCount % 100 == 0)
    plat::DebugPrintf("TextSync::PollHandler()-#%d: POS[m_nCrawlCnt= %d, m_nPosCnt= %d, m_nAbsPosCnt=%d]\n\n", __LINE__,
                      m_nCrawlCnt, m_nPosCnt, m_nAbsPosCnt);
  return true;
}

uint32_t TextSync::PollHandler() {
  graphsmith::MediaBuilder* redraw = nullptr;
  int64_t polledAt = 0;
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    const uint32_t count = NextCrawlPollCount();
    if (m_state == kIdle || m_state == kStoppedEarly) return 0;
    const uint32_t now = Now();
    if (m_state == kPlaying) {
      if (m_dwPlayStart != 0 && now - m_dwPlayStart >= m_dwPlayTime) {
        m_state = kCompleting;
        plat::DebugPrintf("============ TextSync::PollHandler()-#%d: COMPLETING, m_state=%d \n", __LINE__, m_state);
      }
      if (m_state != kCompleting && m_dwMsgStart != 0 && now - m_dwMsgStart >= m_dwMsgDuration) {
        m_state = kCompleting;
        plat::DebugPrintf("TextSync::PollHandler()-#%d: STOPPING\n", __LINE__);
      }
    }
    if (m_wDirection == 0) {
      if (count % 200 == 0) plat::DebugPrintf("TextSync::PollHandler()-#%d: NO MOVE\n", __LINE__);
      return 0;
    }
    if (!m_pTicker) {
      plat::DebugPrintf("TextSync::PollHandler()-#%d: NULL TEXT\n", __LINE__);
      return 0;
    }
    if (!m_bPollRaised && m_pPollThread &&
        m_pPollThread->GetThreadID() == static_cast<uint32_t>(::syscall(SYS_gettid))) {
      m_bPollRaised = true;
      plat::DebugPrintf("TextSync::PollHandler()-#%d: crawl polls run %s\n", __LINE__, RaisePollThread().c_str());
    }
    // The step this instant shows on the wall clock, however late this poll runs. A failed
    // move is tried again at the next poll.
    polledAt = WallNow();
    const int step = CrawlCountAt(polledAt);
    if (step != m_nCrawlCnt && MoveToCount(step, count)) redraw = m_pBuilder;
  }
  // Outside the lock: the compositor composes a whole frame here.
  if (redraw != nullptr) {
    if (std::shared_ptr<graphsmith::IMultiVMR9Wizard> w = redraw->GetWizard()) w->Redraw();
  }
  KeepPollsOnTheGrid(polledAt);
  return 0;
}

void TextSync::KeepPollsOnTheGrid(int64_t polledAt) {
  // Only the crawl's own poll period; polls by hand and other periods are left as they come.
  if (polledAt == 0 || m_crawlPeriod.load() != kCrawlPollMs) return;
  const int64_t late = CrawlPosMod(polledAt - kCrawlPeriod / 2, kCrawlPeriod);
  {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    if (!m_pPollThread || m_pPollThread->GetPollingTime() != kCrawlPollMs) return;
    // A busy machine wakes the poll late now and then; only a window of polls that all ran
    // late says the polls left the middle of the period.
    if (m_nPollWindow == 0 || late < m_llPollLateMin) m_llPollLateMin = late;
    bool realign = m_bRealign;
    if (++m_nPollWindow >= kCrawlPollWindow) {
      realign = realign || m_llPollLateMin > kCrawlPollSlackNs;
      m_nPollWindow = 0;
    }
    if (!realign) return;
    m_bRealign = false;
    m_nPollWindow = 0;
  }
  // To the middle of the next period, then the poll thread's grid starts again from there
  // (it calls once at once, then every period).
  const int64_t wait = kCrawlPeriod - CrawlPosMod(WallNow() - kCrawlPeriod / 2, kCrawlPeriod);
  std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if ((m_state == kPlaying || m_state == kCompleting) && m_pPollThread &&
      m_pPollThread->GetPollingTime() == kCrawlPollMs)
    m_pPollThread->SetPollingTime(kCrawlPollMs);
}

bool TextSync::FollowsSender(uint32_t sender, uint32_t master, uint32_t now) {
  // Every PC of the wall reports its ticker naming the clock master. The crawl follows the
  // master's own report; while the master reports none (it shows no ticker), the report of
  // the PC with the lowest address heard lately, so that the PCs follow one and the same.
  auto it = std::find_if(m_reporters.begin(), m_reporters.end(), [&](const auto& r) { return r.first == sender; });
  if (it != m_reporters.end()) {
    it->second = now;
  } else {
    if (m_reporters.size() >= kMaxReporters)
      m_reporters.erase(std::max_element(m_reporters.begin(), m_reporters.end(), [&](const auto& a, const auto& b) {
        return now - a.second < now - b.second;
      }));
    m_reporters.emplace_back(sender, now);
  }
  if (sender == master) return true;
  // Until its own report came back this PC does not know where it stands among the
  // reporters: two PCs that each heard the other first would follow each other.
  if (m_nOwnAddr == 0) return false;
  bool masterHeard = false, any = false;
  uint32_t lowest = 0;
  for (const auto& [addr, at] : m_reporters) {
    if (now - at > kReporterHeardMs) continue;
    masterHeard = masterHeard || addr == master;
    if (!any || ntohl(addr) < ntohl(lowest)) lowest = addr;
    any = true;
  }
  return !masterHeard && sender == lowest;
}

bool TextSync::SyncTextMessage(int32_t crawl, int32_t abs) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (crawl < 0) return false;
  if (abs > kMaxWallPixels || abs < -kMaxWallPixels) {
    plat::DebugPrintf("TextSync::SyncTextMessage()-#%d: drop text sync: position %d lies off any wall\n", __LINE__, abs);
    return false;
  }
  const uint32_t from = m_nArrivalFrom;
  if (FollowsSender(from, m_clockMaster.load(), Now()) && m_wDirection != 0 && m_pTicker) {
    // The crawl origin the report gives: the step it names began in the period it came in.
    const int64_t at = m_llArrival;
    const int64_t origin = CrawlGridFloor(at) - static_cast<int64_t>(crawl) * kCrawlPeriod;
    // A report that would take the followed PC's crawl back to an origin before its last
    // report came (it did not start again since) was read late here, by a busy or stopped
    // receive thread: it says nothing of where that PC is now. So is one a single period
    // later: read in the next period, it would move this PC back a step and the next report
    // on time forward again.
    if (m_nRefAddr == from && m_llRefAt != 0 && origin - m_llRefOrigin >= kCrawlPeriod && origin < m_llRefAt - 2 * kCrawlPeriod) {
      plat::DebugPrintf("TextSync::SyncTextMessage()-#%d: report of %s (crawl %d) read late (%lld ms): left alone\n",
                        __LINE__, wallsync::InetText(from).c_str(), crawl,
                        static_cast<long long>((origin - m_llRefOrigin) / 1000000));
    } else {
      m_nRefAddr = from;
      m_llRefOrigin = origin;
      m_llRefAt = at;
      const int own = CrawlCountAt(at);
      const int64_t ahead = static_cast<int64_t>(own) - crawl;
      // In step; or one step ahead early in a period: the report left just before this step
      // began. This PC's own report (or one just like it) moves nothing.
      const bool inStep = m_bArrivalOwn || ahead == 0 || (ahead == 1 && CrawlPosMod(at, kCrawlPeriod) < kCrawlPeriod / 2);
      if (!inStep) {
        plat::DebugPrintf("TextSync::SyncTextMessage()-#%d: %lld steps %s the report of %s (crawl %d there, %d here): "
                          "crawl origin [%lld]\n",
                          __LINE__, static_cast<long long>(std::llabs(ahead)), ahead > 0 ? "ahead of" : "behind",
                          wallsync::InetText(from).c_str(), crawl, own, static_cast<long long>(origin));
        m_llOrigin = origin;
      }
    }
  }
  plat::DebugPrintf("TextSync::PlayNextMessage()-#%d: Sync Text Message...\n", __LINE__);
  return true;
}
