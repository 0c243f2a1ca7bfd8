#pragma once
// A named worker thread that repeats one piece of work with a pause between runs
// until it is told to stop, with hooks before the first run and after the last.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace launchpad_detail {
struct WorkerRun;
}

class TLThread {
 public:
  // Warning interval while StopAndWait() waits for a slow run.
  static constexpr long kSlowStopWarnMs = 5000;

  TLThread();
  TLThread(std::string_view name, unsigned long period);
  // Neither stops nor waits for the worker: by then the derived part is gone, so a
  // derived class calls StopAndWait() first thing in its own destructor. A run still
  // going here is a fault of the derived class and ends the process with a message.
  virtual ~TLThread();
  TLThread(const TLThread&) = delete;
  TLThread& operator=(const TLThread&) = delete;

  // Starts the worker thread; true also when one already runs.
  virtual bool Start();
  // Asks the worker to stop after its current run; never lost once Start returned.
  virtual void Stop();
  // Waits up to ms for the worker to end, then forgets it; true when it ended in time.
  // A forgotten run still belongs to the object: StopAndWait() waits for it.
  virtual bool Join(unsigned long ms);

  // The pause for the following waits.
  void SetPeriod(unsigned long ms) { period_.store(ms); }
  unsigned long GetPeriod() const { return period_.load(); }
  bool IsWorking() const { return working_.load(); }
  const std::string& GetName() const { return name_; }

 protected:
  // One run of the work, on the worker thread.
  virtual void Worker() = 0;

  // Stops every run of this object, the current one and those a timed-out Join
  // forgot, and waits until each has ended, however long that takes (a warning on
  // the debug output every few seconds). Derived destructors call it before their
  // members die; afterwards the object may be started again.
  void StopAndWait();

 private:
  // Once on the worker thread before the first run; false ends it without any run.
  virtual bool Ready() { return true; }
  // Once on the worker thread after the last run.
  virtual void WrapUp() {}

  static int StartWorker(TLThread* self, std::shared_ptr<launchpad_detail::WorkerRun> run);
  bool CheckEvent(launchpad_detail::WorkerRun& run);

  std::mutex lock_;                                       // guards current_ and left_
  std::shared_ptr<launchpad_detail::WorkerRun> current_;  // the worker thread, none when not started
  std::vector<std::shared_ptr<launchpad_detail::WorkerRun>> left_;  // timed-out joins
  std::string name_;
  std::atomic<unsigned long> period_{0};
  std::atomic<bool> working_{false};
};
