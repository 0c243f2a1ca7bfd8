#include "PollThread.h"

#include "FixedRateGrid.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <platform/DebugOut.h>
#include <platform/Event.h>

namespace launchpad_detail {
// What the thread and its owner share. The stop and wake signals sit under one lock
// so that the thread waits on both at once, stop first.
struct PollState {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool wake = false;
  bool regrid = false;  // SetPollingTime woke the thread: the fixed-rate grid starts anew
  plat::Event started{true, false};
  plat::Event finished{true, false};
  std::atomic<uint32_t> threadId{0};
  std::atomic<int> pollingTime{-1};
  std::atomic<bool> fixedRate{false};
  std::atomic<int> maxCatchUp{4};
  std::atomic<bool> stopping{false};
  std::atomic<PollService*> handler{nullptr};
  std::atomic<int> exitCode{0};
};
}  // namespace launchpad_detail

using launchpad_detail::PollState;

namespace {
constexpr long kStartWaitMs = 5000;
constexpr long kStopWaitMs = 5000;
}  // namespace

PollThread::PollThread() : state_(std::make_shared<PollState>()) {}

PollThread::~PollThread() {
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
    // Deleted from its own handler: the loop ends after this call.
    {
      std::lock_guard<std::mutex> g(state_->m);
      state_->stop = true;
    }
    thread_.detach();
    return;
  }
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(state_->m);
      state_->stop = true;
    }
    state_->cv.notify_all();
    thread_.join();
  }
}

bool PollThread::Start(PollService* handler) {
  if (thread_.joinable()) {
    // A second start would lose the first thread; a stopped one is finished first.
    if (!state_->finished.IsSet()) return false;
    thread_.join();
  }
  // A period and a pacing set before the start still count.
  const int period = state_->pollingTime.load();
  const bool fixed = state_->fixedRate.load();
  const int catchUp = state_->maxCatchUp.load();
  state_ = std::make_shared<PollState>();
  state_->pollingTime.store(period);
  state_->fixedRate.store(fixed);
  state_->maxCatchUp.store(catchUp);
  state_->handler.store(handler);
  try {
    thread_ = std::thread(&PollThread::StartThread, state_);
  } catch (const std::system_error&) {
    return false;
  }
  return state_->started.Wait(kStartWaitMs);
}

void PollThread::Stop() {
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->stop = true;
  }
  state_->cv.notify_all();
  state_->stopping.store(true);
  // Stopped from its own handler: the loop ends when the handler returns.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  if (!state_->finished.Wait(kStopWaitMs)) {
    // Callers delete the handler and this object next: wait until it left the handler.
    plat::DebugPrintf(" >>> PollThread [%u]: still in its handler after %ld ms, waiting for it.\n",
                      state_->threadId.load(), kStopWaitMs);
  }
  thread_.join();
}

void PollThread::SetPollingTime(int ms) {
  state_->pollingTime.store(ms);
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->wake = true;
    state_->regrid = true;
  }
  state_->cv.notify_all();
  plat::DebugPrintf(" >>> PollThread [%u]: Polling time is changed[%d].\n", state_->threadId.load(), ms);
}

int PollThread::GetPollingTime() const { return state_->pollingTime.load(); }

void PollThread::SetFixedRate(bool on, int maxCatchUp) {
  state_->maxCatchUp.store(maxCatchUp < 0 ? 0 : maxCatchUp);
  state_->fixedRate.store(on);
}

bool PollThread::IsFixedRate() const { return state_->fixedRate.load(); }
uint32_t PollThread::GetThreadID() const { return state_->threadId.load(); }
bool PollThread::IsStopping() const { return state_->stopping.load(); }
void PollThread::SetHandler(PollService* handler) { state_->handler.store(handler); }

bool PollThread::WakeUpThread() {
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->wake = true;
  }
  state_->cv.notify_all();
  return true;
}

int PollThread::StartThread(std::shared_ptr<PollState> state) {
  if (!state) return -1;
  int code = Poll(*state);
  state->exitCode.store(code);
  state->finished.Set();
  return code;
}

int PollThread::Poll(PollState& s) {
  using Clock = std::chrono::steady_clock;
  s.threadId.store(static_cast<uint32_t>(::syscall(SYS_gettid)));
  s.started.Set();
  plat::DebugPrintf(" >>> PollThread [%u] is Starting[INTERV: %d]....\n", s.threadId.load(), s.pollingTime.load());
  // At a fixed rate: when the next periodic call is due (none until a call anchors the grid).
  FixedRateGrid grid;
  std::unique_lock<std::mutex> lock(s.m);
  for (;;) {
    int period = s.pollingTime.load();
    const bool fixed = s.fixedRate.load();
    auto ready = [&] { return s.stop || s.wake; };
    if (period < 0)
      s.cv.wait(lock, ready);
    else if (fixed && grid.Anchored())
      s.cv.wait_until(lock, grid.Due(), ready);
    else
      s.cv.wait_for(lock, std::chrono::milliseconds(period), ready);
    // Stop wins when both are set.
    if (s.stop) return 0;
    bool woken = false, regrid = false;
    if (s.wake) {
      woken = true;
      regrid = s.regrid;
      s.wake = s.regrid = false;
      plat::DebugPrintf(" >>> PollThread [%d] reset event [%d].\n", static_cast<int>(s.threadId.load()), 1);
    }
    period = s.pollingTime.load();
    lock.unlock();
    if (!fixed || period < 0) {
      grid.Reset();
    } else {
      using Why = FixedRateGrid::Why;
      grid.Call(regrid ? Why::Regrid : woken ? Why::WakeUp : Why::Periodic, Clock::now(),
                std::chrono::milliseconds(period), s.maxCatchUp.load());
    }
    if (PollService* h = s.handler.load()) h->PollHandler();
    lock.lock();
  }
}
