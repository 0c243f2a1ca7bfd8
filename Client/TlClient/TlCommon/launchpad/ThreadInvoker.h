#pragma once
// A fixed pool of worker threads that runs one-shot jobs. A job runs at once on an
// idle worker or is refused: the pool keeps no queue, callers keep their own.
#include <memory>
#include <thread>
#include <vector>

#include <launchpad/ServiceObject.h>

namespace launchpad_detail {
struct WorkerSlot;
}

class ThreadInvoker {
 public:
  static constexpr int kMaxWorkers = 128;

  ThreadInvoker();
  ~ThreadInvoker();  // StopThreads()
  ThreadInvoker(const ThreadInvoker&) = delete;
  ThreadInvoker& operator=(const ThreadInvoker&) = delete;

  // Builds the pool; the number of workers, 0 for n above 128 or below 1.
  int Create(int n);
  // Hands the job to the idle worker of lowest index. True: the pool took it (job is
  // null now) and deletes it after it ran. False (no pool, null job, all busy): the
  // caller still owns it.
  bool RunThread(std::unique_ptr<ServiceObject>& job);
  // True for an empty pool or when every worker holds a job.
  bool IsThreadPoolOverflowed();
  // Deletes jobs that have not begun, lets running ones finish, waits up to waitMs for
  // the pool as a whole and ends it. A worker still running after the wait keeps its
  // slot and its job to itself and ends on its own; false then, so that the caller
  // keeps alive whatever such a job still uses.
  static constexpr long kStopWaitMs = 10000;
  bool StopThreads(long waitMs = kStopWaitMs);

  int GetRequestedSize() const { return requested_; }
  int GetWorkerCount() const { return count_; }

 private:
  static int StartThread(std::shared_ptr<launchpad_detail::WorkerSlot> slot);
  static int Process(launchpad_detail::WorkerSlot& slot);

  std::vector<std::shared_ptr<launchpad_detail::WorkerSlot>> table_;
  int requested_ = 0;
  int count_ = 0;
};
