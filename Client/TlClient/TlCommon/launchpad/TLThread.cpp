#include "TLThread.h"

#include <platform/DebugOut.h>
#include <platform/Event.h>

#include <cstdio>
#include <cstdlib>

namespace launchpad_detail {
// One start of the worker: its own stop and end signals, so that a run that a
// timed-out Join forgot can never swallow the stop meant for a later one.
struct WorkerRun {
  plat::Event stop{true, false};
  plat::Event ended{true, false};
  std::thread thread;
  std::atomic<int> exitCode{0};
};
}  // namespace launchpad_detail

using launchpad_detail::WorkerRun;

TLThread::TLThread() = default;

TLThread::TLThread(std::string_view name, unsigned long period) : name_(name), period_(period) {}

TLThread::~TLThread() {
  std::vector<std::shared_ptr<WorkerRun>> runs;
  {
    std::lock_guard<std::mutex> g(lock_);
    runs = std::move(left_);
    if (current_) runs.push_back(std::move(current_));
  }
  for (auto& run : runs) {
    if (!run->ended.IsSet()) {
      // The derived part is already destroyed while the run may still use it: going
      // on would mean a use after free, so stop here with the reason.
      // Straight to stderr: this line must not be silenced with the debug output.
      std::fprintf(stderr, "TLThread %s destroyed while its worker runs: the derived destructor must call "
                   "StopAndWait()\n", name_.c_str());
      std::abort();
    }
    run->thread.join();
  }
}

void TLThread::StopAndWait() {
  std::vector<std::shared_ptr<WorkerRun>> runs;
  {
    std::lock_guard<std::mutex> g(lock_);
    runs = std::move(left_);
    left_.clear();
    if (current_) runs.push_back(std::move(current_));
  }
  for (auto& run : runs) {
    run->stop.Set();
    long waited = 0;
    while (!run->ended.Wait(kSlowStopWarnMs)) {
      waited += kSlowStopWarnMs;
      plat::DebugPrintf("TLThread %s: worker still running %ld ms after the stop, waiting on", name_.c_str(), waited);
    }
    run->thread.join();
  }
}

bool TLThread::Start() {
  std::lock_guard<std::mutex> g(lock_);
  if (current_) return true;
  auto run = std::make_shared<WorkerRun>();
  try {
    run->thread = std::thread(&TLThread::StartWorker, this, run);
  } catch (const std::system_error&) {
    return false;
  }
  current_ = std::move(run);
  return true;
}

void TLThread::Stop() {
  std::lock_guard<std::mutex> g(lock_);
  if (current_) current_->stop.Set();
}

bool TLThread::Join(unsigned long ms) {
  std::shared_ptr<WorkerRun> run;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!current_) return false;
    run = std::move(current_);
  }
  if (run->ended.Wait(static_cast<long>(ms))) {
    run->thread.join();
    return true;
  }
  // Forgotten but still running: StopAndWait() waits for it.
  std::lock_guard<std::mutex> g(lock_);
  left_.push_back(std::move(run));
  return false;
}

bool TLThread::CheckEvent(WorkerRun& run) {
  if (run.stop.Wait(static_cast<long>(period_.load()))) {
    run.stop.Reset();
    return true;
  }
  return false;
}

int TLThread::StartWorker(TLThread* self, std::shared_ptr<WorkerRun> run) {
  int code = 0;
  if (!self) {
    code = -1;
  } else {
    self->working_.store(true);
    if (!self->Ready()) {
      self->working_.store(false);
      code = -1;
    } else {
      do {
        self->Worker();
      } while (!self->CheckEvent(*run));
      self->WrapUp();
      self->working_.store(false);
    }
  }
  run->exitCode.store(code);
  run->ended.Set();
  return code;
}
