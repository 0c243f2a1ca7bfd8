/*
 * Watches one network interface on its own thread and posts bandwidth use, failure and recovery to
 * the parent's event loop. GetEthernetCardIndex fills the list from which SetConfigure accepts an
 * index; Start launches the thread, which waits in STATE_WAITING until Run switches it to
 * STATE_MONITORING. From then on NetMntCmd hands over commands through a single slot guarded by
 * lock_ and wakes the thread through cmdFd_. NetMonitorProc either samples the octet counters once
 * per period or, after a failure, keeps checking until the interface is back. Stop ends and joins
 * the thread.
 */
#include <hostkit/NetMonitor.h>

#include <hostkit/LinkTable.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <platform/DebugOut.h>

namespace {

constexpr int kCommandWaitMs = 1000;   // longest wait for a command per pass
constexpr int kRecoveredPauseMs = 2000;  // settling time after the interface came back
constexpr int kRunChecks = 301;        // Run waits about 3 s for the thread

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsEthernetOrWireless(uint32_t type) { return type == hostkit::kIfTypeEthernet || type == hostkit::kIfTypeWireless; }

}  // namespace

CNetMonitor::CNetMonitor() {
  cmdFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Init();
}

CNetMonitor::~CNetMonitor() {
  // The thread polls cmdFd_, so it must be joined before the descriptor is closed.
  Stop();
  if (cmdFd_ >= 0) ::close(cmdFd_);
}

void CNetMonitor::Init() {
  std::lock_guard<std::mutex> lock(lock_);
  parent_ = nullptr;
  period_ = 0;
  list_.clear();
  selected_ = 0;
  listCount_ = 0;
  ethCount_ = 0;
  stop_ = false;
  cmd_ = cmdValue_ = 0;
  cmdData_ = nullptr;
  cmdPending_ = false;
  state_ = STATE_CREATED;
  stopping_ = false;
}

int CNetMonitor::GetEthernetCardIndex() {
  std::vector<hostkit::LinkRow> rows;
  // The table is read before the lock is taken, so the kernel query does not hold up Post or
  // NetMntCmd.
  const bool read = hostkit::ReadLinkTable(rows);
  std::lock_guard<std::mutex> lock(lock_);
  list_.clear();
  listCount_ = 0;
  ethCount_ = 0;
  if (!read) return NETMON_ERR_GET_IF_TABLE;
  if (rows.empty()) return NETMON_ERR_NO_IF;
  for (const auto& row : rows) {
    if (!IsEthernetOrWireless(row.type)) continue;
    // Counted whether the card is up or not, so the two errors below can tell "no card at all"
    // from "none of them working".
    ++ethCount_;
    if (row.adminUp && row.operUp && list_.size() < kMaxInterfaces)
      list_.push_back(static_cast<int>(row.index & 0xFFFF));
  }
  listCount_ = static_cast<int>(list_.size());
  if (ethCount_ == 0) return NETMON_ERR_NO_ETHERNET;
  if (list_.empty()) return NETMON_ERR_NO_OPERATIONAL;
  // Rows come sorted by index, so this is the highest one listed.
  return list_.back();
}

int CNetMonitor::SetConfigure(unsigned period, int index) {
  period_ = period;
  std::lock_guard<std::mutex> lock(lock_);
  // An index that is not in the list is ignored and the previous selection stays, though the
  // result is still 0. GetEthernetCardIndex therefore has to run first.
  if (index > 0)
    for (int listed : list_)
      if (listed == index) selected_ = index;
  return 0;
}

int CNetMonitor::SetConfigure(unsigned period) {
  period_ = period;
  return 0;
}

void CNetMonitor::SetParent(plat::EventLoop* parent) {
  std::lock_guard<std::mutex> lock(lock_);
  parent_ = parent;
}

void CNetMonitor::Post(uint32_t msg, uint64_t wParam) {
  // Held during the post as well, so once SetParent has returned, no message goes to the previous
  // loop.
  std::lock_guard<std::mutex> lock(lock_);
  if (parent_) parent_->PostMessage(msg, wParam, 0);
}

int CNetMonitor::Start() {
  stopping_ = false;
  // A thread that ended through NETMON_CMD_STOP is still joinable, so Stop has to be called before
  // Start can launch another.
  if (!thread_.joinable()) {
    stop_ = false;
    thread_ = std::thread(&CNetMonitor::TimerProc, this);
  }
  // The new thread may already have set STATE_WAITING. Exchanging only from STATE_CREATED keeps
  // this from overwriting it, which would make Run time out.
  int expected = STATE_CREATED;
  state_.compare_exchange_strong(expected, STATE_STARTED);
  return 0;
}

// Only STATE_WAITING can be exchanged, so without a started thread this polls for the full time
// and returns 1.
int CNetMonitor::Run() {
  if (state_ == STATE_MONITORING) return 0;
  for (int i = 0; i < kRunChecks; ++i) {
    int expected = STATE_WAITING;
    if (state_.compare_exchange_strong(expected, STATE_MONITORING)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}

// Not to be called from the monitor thread, which cannot join itself. The flag is set before the
// event is written, so the woken loop finds it.
int CNetMonitor::Stop() {
  if (thread_.joinable()) {
    stopping_ = true;
    // The loop sees the flag at its next wake, which the command event brings at once.
    stop_ = true;
    const uint64_t one = 1;
    // EAGAIN means the event counter is full; the descriptor is readable then, and the thread
    // wakes anyway.
    if (cmdFd_ >= 0 && ::write(cmdFd_, &one, sizeof one) < 0 && errno != EAGAIN)
      TL_DBG("cannot wake the monitor thread (errno %d)\n", errno);
    thread_.join();
  }
  state_ = STATE_CREATED;
  return 0;
}

void CNetMonitor::ReqBWReport() {
  if (!stopping_) NetMntCmd(NETMON_CMD_REPORT, 0, nullptr, 1);
}

void CNetMonitor::NICAbNormalReport() {
  if (!stopping_) NetMntCmd(NETMON_CMD_CHECK_NIC, 0, nullptr, 1);
}

void CNetMonitor::NetMntCmd(unsigned command, unsigned value, void* data, int waitSeconds) {
  if (state_ != STATE_MONITORING) return;
  // One second gives 101 tries 10 ms apart. The lock is released between them, since the thread
  // needs it to empty the slot.
  const int tries = (waitSeconds < 0 ? 0 : waitSeconds) * 100 + 1;
  for (int i = 0;; ++i) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!cmdPending_) {
        cmdData_ = data;
        cmd_ = command;
        cmdValue_ = value;
        cmdPending_ = true;
        const uint64_t one = 1;
        if (::write(cmdFd_, &one, sizeof one) < 0 && errno != EAGAIN)
          TL_DBG("cannot signal command %u (errno %d)\n", command, errno);
        return;
      }
    }
    if (i >= tries) {
      TL_DBG("command %u dropped: %u still pending\n", command, cmd_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stricter than the failure test in the loop: the link must be up and also have an IPv4 address,
// so an interface still waiting for its address does not count as recovered.
int CNetMonitor::isNicNormal(int index) {
  if (index < 1) return -1;
  std::vector<hostkit::LinkRow> rows;
  if (!hostkit::ReadLinkTable(rows)) return -1;
  for (const auto& row : rows) {
    if (static_cast<int>(row.index) != index) continue;
    // Wireless links are watched too, so they can come back as well.
    if (!IsEthernetOrWireless(row.type) || !row.operUp) return -1;
    return GetLocalIP(static_cast<unsigned>(index)) != 0 ? 0 : -1;
  }
  return -1;
}

unsigned CNetMonitor::GetLocalIP(unsigned index) { return hostkit::FirstIPv4(index); }

void CNetMonitor::TimerProc(void* self) { static_cast<CNetMonitor*>(self)->NetMonitorProc(); }

void CNetMonitor::Wait(int ms, int linkFd, bool& command, bool& link) {
  command = link = false;
  pollfd fds[2] = {{cmdFd_, POLLIN, 0}, {linkFd, POLLIN, 0}};
  const int n = ::poll(fds, linkFd >= 0 ? 2 : 1, ms < 0 ? 0 : ms);
  // A timeout and an interrupted poll both leave the two flags false, and the caller simply goes
  // on with its pass.
  if (n <= 0) return;
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    // Reading sets the event counter back to zero, so several signals become one wake; unread, it
    // would make every later poll return at once.
    if (::read(cmdFd_, &count, sizeof count) < 0 && errno != EAGAIN) TL_DBG("command event read failed\n");
    command = true;
  }
  if (linkFd >= 0 && (fds[1].revents & POLLIN)) link = true;
}

bool CNetMonitor::SleepUnlessStopped(int ms) {
  const int64_t end = NowMs() + ms;
  while (!stop_) {
    const int64_t left = end - NowMs();
    if (left <= 0) return true;
    // Slept in slices of at most 20 ms, so a stop request does not have to wait out the whole
    // pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(left < 20 ? left : 20));
  }
  return false;
}

void CNetMonitor::NetMonitorProc() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Discards a command left over from an earlier run of the thread.
    cmdPending_ = false;
    state_ = STATE_WAITING;
  }
  while (state_ != STATE_MONITORING && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  hostkit::LinkEvents links;
  int64_t lastTick = NowMs();
  int64_t elapsed = 0;
  // While first is set, the next sample only stores the counters, because there is nothing to
  // compare them with yet.
  bool first = true, abnormal = false, reportRequested = false, paused = false;
  uint64_t lastIn = 0, lastOut = 0;

  auto markAbnormal = [&](uint64_t wParam) {
    Post(NETMON_MSG_NIC_ABNORMAL, wParam);
    abnormal = true;
    first = true;
  };

  while (!stop_) {
    const int64_t period = period_;
    int waitMs = kCommandWaitMs;
    if (!abnormal && !reportRequested) {
      // With a period of 5000, 4200 already elapsed and 300 since the last tick, 500 ms remain.
      // Longer waits are capped at kCommandWaitMs, so a changed period_ is noticed within about a
      // second.
      const int64_t left = period - (elapsed + NowMs() - lastTick);
      waitMs = static_cast<int>(left < 0 ? 0 : (left < kCommandWaitMs ? left : kCommandWaitMs));
    }
    bool command = false, linkNotice = false;
    Wait(waitMs, links.fd(), command, linkNotice);
    if (linkNotice) linkNotice = links.Drain();
    if (command) {
      std::lock_guard<std::mutex> lock(lock_);
      if (cmdPending_) {
        switch (cmd_) {
          case NETMON_CMD_STOP: stop_ = true; break;
          case NETMON_CMD_REPORT: reportRequested = true; break;
          case NETMON_CMD_PAUSE: paused = true; break;
          case NETMON_CMD_RESUME: paused = false; break;
          case NETMON_CMD_CHECK_NIC:
            // Takes the recovery path without posting an abnormal message; if the interface is
            // fine, NETMON_MSG_NIC_NORMAL follows in the same pass.
            abnormal = true;
            first = true;
            break;
          default: break;
        }
        cmdPending_ = false;
      }
    }
    if (stop_) break;
    const int selected = selected_;

    if (abnormal) {
      // Stays in the abnormal state and checks again at the next wake, at the latest after
      // kCommandWaitMs.
      if (isNicNormal(selected) != 0) continue;
      Post(NETMON_MSG_NIC_NORMAL, static_cast<uint64_t>(selected));
      if (!SleepUnlessStopped(kRecoveredPauseMs)) break;
      abnormal = false;
      // Sample at once: that first sample only sets the counters.
      elapsed = period;
      lastTick = NowMs();
    } else if (linkNotice && selected > 0) {
      // A link notice: a watched interface that went down is reported without waiting
      // for the period.
      std::vector<hostkit::LinkRow> rows;
      // Stays false when the table cannot be read or the interface is gone, so both are handled
      // like a link that is down.
      bool up = false;
      if (hostkit::ReadLinkTable(rows))
        for (const auto& row : rows)
          if (static_cast<int>(row.index) == selected) up = row.operUp;
      if (!up) {
        markAbnormal(0);
        elapsed = 0;
        lastTick = NowMs();
        continue;
      }
    }

    const int64_t now = NowMs();
    elapsed += now - lastTick;
    lastTick = now;
    if (!reportRequested && elapsed < period) continue;
    reportRequested = false;
    // The request flag is already cleared here, so a report asked for during a pause is dropped,
    // not kept for later. Resetting elapsed makes a full period pass after resuming.
    if (paused || selected < 1) {
      elapsed = 0;
      continue;
    }

    std::vector<hostkit::LinkRow> rows;
    if (!hostkit::ReadLinkTable(rows)) {
      // The cast to 32 bits keeps a negative code from being sign-extended when it is widened to
      // the 64-bit parameter.
      markAbnormal(static_cast<uint32_t>(NETMON_ERR_GET_IF_TABLE));
      elapsed = 0;
      continue;
    }
    const hostkit::LinkRow* row = nullptr;
    for (const auto& r : rows)
      if (static_cast<int>(r.index) == selected) row = &r;
    if (!row || !row->operUp) {
      markAbnormal(0);
      elapsed = 0;
      continue;
    }
    if (first) {
      first = false;
    } else if (elapsed > 0) {
      // Counters that went backwards, by a reset or a wrap, count as no traffic; the unsigned
      // difference would be enormous.
      const uint64_t dIn = row->inOctets >= lastIn ? row->inOctets - lastIn : 0;
      const uint64_t dOut = row->outOctets >= lastOut ? row->outOctets - lastOut : 0;
      // Octets per elapsed milliseconds become bits per second: 12500000 octets in 1000 ms are
      // 100000000 bit/s, or 10 percent of a 1 Gbit/s link. With 20 percent going out, the report
      // says 30; both directions are added, so a full-duplex link can exceed 100.
      const double in = static_cast<double>(dIn) * 8.0 * 1000.0 / static_cast<double>(elapsed);
      const double out = static_cast<double>(dOut) * 8.0 * 1000.0 / static_cast<double>(elapsed);
      const double speed = static_cast<double>(row->speedBps);
      // A link without a known speed reports no use rather than dividing by zero.
      const int usage = speed > 0 ? static_cast<int>(in * 100.0 / speed + out * 100.0 / speed + 0.5) : 0;
      Post(NETMON_MSG_BW_REPORT, static_cast<uint64_t>(usage));
    }
    // Stored after the first sample too, which is how the next one gets its starting point.
    lastIn = row->inOctets;
    lastOut = row->outOctets;
    elapsed = 0;
  }
}
