/*
 * Hands frames from one thread to another through a bounded deque under one mutex. Push, which
 * never waits, wakes those blocked in Pop or WaitBuffered; both give up after their time limit.
 * Frames are owned by the queue from a successful Push until Pop or Clear.
 */
#include "rtspsource/FrameQueue.h"

namespace rtspsource {

bool FrameQueue::Push(std::unique_ptr<QueuedFrame>& frame) {
  if (!frame) return false;
  {
    std::lock_guard<std::mutex> lock(m_);
    if (frames_.size() >= kMaxFrames) return false;
    frames_.push_back(std::move(frame));
  }
  // Pop and WaitBuffered sleep on this one variable with different conditions, so waking a single
  // waiter could pick the wrong one.
  changed_.notify_all();
  return true;
}

std::unique_ptr<QueuedFrame> FrameQueue::Pop(int waitMs) {
  std::unique_lock<std::mutex> lock(m_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return !frames_.empty(); })) return nullptr;
  std::unique_ptr<QueuedFrame> f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::Clear() {
  std::lock_guard<std::mutex> lock(m_);
  frames_.clear();
}

int64_t FrameQueue::BufferedLocked() const {
  if (frames_.size() < 2) return 0;
  // From 100-ns units to ms: times 0 and 400000 give 40.
  return (frames_.back()->time - frames_.front()->time) / 10000;
}

int64_t FrameQueue::BufferedDuration() const {
  std::lock_guard<std::mutex> lock(m_);
  return BufferedLocked();
}

int64_t FrameQueue::FrontTime() const {
  std::lock_guard<std::mutex> lock(m_);
  return frames_.empty() ? 0 : frames_.front()->time;
}

size_t FrameQueue::Size() const {
  std::lock_guard<std::mutex> lock(m_);
  return frames_.size();
}

bool FrameQueue::WaitBuffered(int waitMs) const {
  std::unique_lock<std::mutex> lock(m_);
  return changed_.wait_for(lock, std::chrono::milliseconds(waitMs),
                           [this] { return BufferedLocked() > kBufferedThresholdMs; });
}

}  // namespace rtspsource
