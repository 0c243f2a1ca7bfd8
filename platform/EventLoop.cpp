#include "platform/EventLoop.h"

#include <algorithm>
#include <system_error>

#include "platform/Event.h"

namespace plat {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
  Quit();
  if (thread_.joinable()) {
    if (IsLoopThread())
      thread_.detach();  // destroyed from its own handler: the loop ends on its own
    else
      thread_.join();
  }
}

bool EventLoop::Start() {
  std::lock_guard<std::mutex> g(m_);
  if (started_) return false;
  quit_ = false;
  try {
    thread_ = std::thread(&EventLoop::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  threadId_ = thread_.get_id();
  started_ = true;
  running_ = true;
  return true;
}

void EventLoop::Quit() {
  {
    std::lock_guard<std::mutex> g(m_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool EventLoop::IsRunning() const {
  std::lock_guard<std::mutex> g(m_);
  return running_ && !quit_;
}

bool EventLoop::PostMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  return Post([this, msg, wParam, lParam] {
    if (messageProc_) messageProc_(msg, wParam, lParam);
  });
}

bool EventLoop::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_ || quit_) return false;
    queue_.push_back(std::move(work));
  }
  cv_.notify_all();
  return true;
}

bool EventLoop::Invoke(const std::function<void()>& work) {
  if (IsLoopThread()) {
    work();
    return true;
  }
  // Shared with the queued item, so a loop that quits before running it only drops it.
  struct Call {
    Event done{true, false};
    bool ran = false;
  };
  auto call = std::make_shared<Call>();
  bool posted = Post([call, &work] {
    work();
    call->ran = true;
    call->done.Set();
  });
  if (!posted) return false;
  // The loop either runs the item or drops it on quit; a drop must not hang us.
  while (!call->done.Wait(50)) {
    std::lock_guard<std::mutex> g(m_);
    if (!running_) break;
  }
  return call->done.IsSet() && call->ran;
}

bool EventLoop::SetTimer(uint32_t id, uint32_t ms) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (!running_ || quit_) return false;
    // Like a window timer, no period below 10 ms.
    ms = std::max<uint32_t>(ms, 10);
    timers_[id] = Timer{ms, Clock::now() + std::chrono::milliseconds(ms)};
  }
  cv_.notify_all();
  return true;
}

bool EventLoop::KillTimer(uint32_t id) {
  bool had;
  {
    std::lock_guard<std::mutex> g(m_);
    had = timers_.erase(id) > 0;
  }
  cv_.notify_all();
  return had;
}

void EventLoop::Run() {
  std::unique_lock<std::mutex> lock(m_);
  while (!quit_) {
    if (!queue_.empty()) {
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // captured state dies on the loop thread
      lock.lock();
      continue;
    }
    // The earliest due timer, if any.
    auto next = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (next == timers_.end() || it->second.due < next->second.due) next = it;
    if (next == timers_.end()) {
      cv_.wait(lock);
      continue;
    }
    auto now = Clock::now();
    if (next->second.due > now) {
      // A copy: the timer may be killed while we wait.
      Clock::time_point due = next->second.due;
      cv_.wait_until(lock, due);
      continue;
    }
    uint32_t id = next->first;
    // Counted from now: a late loop gets one call, not a burst.
    next->second.due = now + std::chrono::milliseconds(next->second.period);
    lock.unlock();
    if (timerProc_) timerProc_(id);
    lock.lock();
  }
  queue_.clear();
  timers_.clear();
  running_ = false;
  lock.unlock();
  cv_.notify_all();
}

}  // namespace plat
