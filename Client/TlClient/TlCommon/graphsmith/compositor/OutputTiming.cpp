// Output slot times, the compose lead and the presentation thread's priority.
#include "OutputTiming.h"

#include <platform/Time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace graphsmith::sdl {

namespace {
constexpr int64_t kNsPerS = 1000000000LL;
constexpr int kRealTimePriority = 10;  // above ordinary threads, well below the kernel's own
constexpr int kNiceBest = -10;
}  // namespace

int64_t SlotGrid::Time(int64_t slot) const {
  const __int128 t = static_cast<__int128>(slot) * kNsPerS;
  // Floor division, also for instants before the wall clock's zero.
  __int128 q = t / fps_;
  if (t % fps_ != 0 && t < 0) --q;
  return static_cast<int64_t>(q);
}

int64_t SlotGrid::AtOrAfter(int64_t wallNs) const {
  // Time(k) >= t exactly when k * 1e9 / fps >= t, as t is whole: k = ceil(t * fps / 1e9).
  const __int128 n = static_cast<__int128>(wallNs) * fps_;
  __int128 k = n / kNsPerS;
  if (n % kNsPerS != 0 && n > 0) ++k;
  return static_cast<int64_t>(k);
}

void ComposeLead::Add(int64_t composeNs) {
  recent_[next_] = std::max<int64_t>(composeNs, 0);
  next_ = (next_ + 1) % recent_.size();
  count_ = std::min(count_ + 1, recent_.size());
}

int64_t ComposeLead::Ns() const {
  if (count_ == 0) return periodNs_;
  const int64_t longest = *std::max_element(recent_.begin(), recent_.begin() + count_);
  return std::min(longest + kSpareNs, periodNs_);
}

void PresentLead::Add(int64_t presentNs) {
  recent_[next_] = std::max<int64_t>(presentNs, 0);
  next_ = (next_ + 1) % recent_.size();
  count_ = std::min(count_ + 1, recent_.size());
}

int64_t PresentLead::Ns() const {
  if (count_ == 0) return 0;
  std::array<int64_t, 31> sorted = recent_;
  std::nth_element(sorted.begin(), sorted.begin() + count_ / 2, sorted.begin() + count_);
  return std::min(sorted[count_ / 2], periodNs_ / 2);
}

std::string RaiseThreadPriority() {
  // Wake-ups from the present wait are wanted to the microsecond.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  sched_param sp{};
  sp.sched_priority = kRealTimePriority;
  const int refused = pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  if (refused == 0) return "real-time round-robin, priority " + std::to_string(kRealTimePriority);
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  for (int nice = kNiceBest; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0)
      return "nice " + std::to_string(nice) + " (real-time refused: " + std::string(std::strerror(refused)) + ")";
  return "ordinary (neither real-time nor a lower nice value allowed)";
}

void SleepUntilWall(int64_t wallNs) {
  // The wall's time need not be this machine's real-time clock: the wait runs on the
  // monotonic clock, for as long as the wall time has yet to go.
  const int64_t left = wallNs - plat::WallNs();
  if (left <= 0) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t until = static_cast<int64_t>(ts.tv_sec) * kNsPerS + ts.tv_nsec + left;
  ts.tv_sec = static_cast<time_t>(until / kNsPerS);
  ts.tv_nsec = static_cast<long>(until % kNsPerS);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace graphsmith::sdl
