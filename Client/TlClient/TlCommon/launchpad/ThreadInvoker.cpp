#include "ThreadInvoker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <platform/DebugOut.h>
#include <platform/Event.h>

namespace launchpad_detail {
// One worker's slot, shared by the pool and the worker so that a worker that outlives
// the pool's wait still has it.
struct WorkerSlot {
  std::mutex m;
  std::condition_variable cv;
  std::unique_ptr<ServiceObject> job;  // handed over, not yet begun
  bool busy = false;                   // holds a job: handed over or running
  bool stop = false;
  plat::Event done{true, false};
  std::thread thread;
};
}  // namespace launchpad_detail

using launchpad_detail::WorkerSlot;

namespace {
constexpr int kCreateTries = 3;      // per worker, then the pool stays smaller
}  // namespace

ThreadInvoker::ThreadInvoker() = default;

ThreadInvoker::~ThreadInvoker() { StopThreads(); }

int ThreadInvoker::Create(int n) {
  if (n > kMaxWorkers || n <= 0) return 0;
  if (!table_.empty()) StopThreads();
  requested_ = n;
  for (int i = 0; i < n; ++i) {
    auto slot = std::make_shared<WorkerSlot>();
    bool made = false;
    for (int t = 0; t < kCreateTries && !made; ++t) {
      try {
        slot->thread = std::thread(&ThreadInvoker::StartThread, slot);
        made = true;
      } catch (const std::system_error& e) {
        plat::DebugPrintf("ThreadInvoker: worker %d can't be made: %s\n", i, e.what());
      }
    }
    if (!made) break;
    table_.push_back(std::move(slot));
  }
  count_ = static_cast<int>(table_.size());
  return count_;
}

bool ThreadInvoker::RunThread(std::unique_ptr<ServiceObject>& job) {
  if (!job || table_.empty()) return false;
  for (auto& slot : table_) {
    std::unique_lock<std::mutex> g(slot->m);
    if (slot->busy || slot->stop) continue;
    slot->busy = true;
    slot->job = std::move(job);
    g.unlock();
    slot->cv.notify_one();
    return true;
  }
  return false;
}

bool ThreadInvoker::IsThreadPoolOverflowed() {
  if (table_.empty()) return true;
  for (auto& slot : table_) {
    std::lock_guard<std::mutex> g(slot->m);
    if (!slot->busy) return false;
  }
  return true;
}

bool ThreadInvoker::StopThreads(long waitMs) {
  if (table_.empty()) return true;
  for (auto& slot : table_) {
    std::unique_ptr<ServiceObject> unrun;
    {
      std::lock_guard<std::mutex> g(slot->m);
      unrun = std::move(slot->job);  // handed over but not begun: deleted unrun
      if (unrun) slot->busy = false;
      slot->stop = true;
    }
  }
  for (auto& slot : table_) slot->cv.notify_all();
  // One wait for the pool as a whole: busy workers end side by side, so a stop never
  // takes longer than the wait however many of them there are.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool all = true;
  for (auto& slot : table_) {
    long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (slot->done.Wait(left > 0 ? left : 0)) {
      slot->thread.join();
    } else {
      plat::DebugPrintf("ThreadInvoker: a worker is still busy after %ld ms; it ends on its own\n", waitMs);
      slot->thread.detach();
      all = false;
    }
  }
  table_.clear();
  count_ = 0;
  return all;
}

int ThreadInvoker::StartThread(std::shared_ptr<WorkerSlot> slot) {
  if (!slot) return -1;
  int code = Process(*slot);
  slot->done.Set();
  return code;
}

int ThreadInvoker::Process(WorkerSlot& slot) {
  std::unique_lock<std::mutex> lock(slot.m);
  for (;;) {
    slot.cv.wait(lock, [&] { return slot.stop || slot.job; });
    if (slot.stop) return 0;
    std::unique_ptr<ServiceObject> job = std::move(slot.job);
    lock.unlock();
    job->DoProcess(nullptr);
    job.reset();
    lock.lock();
    slot.busy = false;
  }
}
