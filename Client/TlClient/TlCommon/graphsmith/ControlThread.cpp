/*
 * Runs posted jobs one at a time on a thread that the first Post starts; m_ guards the queue and
 * stopping_, which is never cleared once Stop has set it.
 */
#include "graphsmith/ControlThread.h"

namespace graphsmith {

ControlThread::~ControlThread() { Stop(); }

bool ControlThread::Post(std::function<void()> job) {
  if (!job) return false;
  std::lock_guard<std::mutex> lock(m_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  cv_.notify_one();
  return true;
}

void ControlThread::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_);
    stopping_ = true;
    dropped.swap(jobs_);
    cv_.notify_all();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  // The dropped jobs (and what they hold) go here, outside the lock.
}

void ControlThread::Loop() {
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys the job's captures before the lock is retaken, so their destructors don't run under
    // m_ or wait for the next job.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace graphsmith
