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
  TLThread();
  TLThread(std::string_view name, unsigned long period);
  // Neither stops nor joins the worker: a derived class stops and joins it first.
  // A worker that a timed-out Join left behind is stopped and waited for here, so
  // that it never outlives the object it runs on.
  virtual ~TLThread();
  TLThread(const TLThread&) = delete;
  TLThread& operator=(const TLThread&) = delete;

  // Starts the worker thread; true also when one already runs.
  virtual bool Start();
  // Asks the worker to stop after its current run; never lost once Start returned.
  virtual void Stop();
  // Waits up to ms for the worker to end, then forgets it; true when it ended in time.
  virtual bool Join(unsigned long ms);

  // The pause for the following waits.
  void SetPeriod(unsigned long ms) { period_.store(ms); }
  unsigned long GetPeriod() const { return period_.load(); }
  bool IsWorking() const { return working_.load(); }
  const std::string& GetName() const { return name_; }

 protected:
  // One run of the work, on the worker thread.
  virtual void Worker() = 0;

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
