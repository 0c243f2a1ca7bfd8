#include "platform/EventLoop.h"

#include <algorithm>
#include <system_error>

#include "platform/Event.h"

namespace plat {

struct EventLoop::Core {
  using Clock = std::chrono::steady_clock;
  struct Timer {
    uint32_t period;
    Clock::time_point due;
  };
  MessageProc messageProc;
  TimerProc timerProc;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::map<uint32_t, Timer> timers;
  bool running = false;
  bool quit = false;
  bool started = false;
};

EventLoop::EventLoop() : core_(std::make_shared<Core>()) {}

EventLoop::~EventLoop() {
  Quit();
  if (thread_.joinable()) {
    if (IsLoopThread())
      thread_.detach();  // destroyed from its own handler: the loop ends on its own
    else
      thread_.join();
  }
}

void EventLoop::SetMessageProc(MessageProc proc) { core_->messageProc = std::move(proc); }
void EventLoop::SetTimerProc(TimerProc proc) { core_->timerProc = std::move(proc); }

bool EventLoop::Start() {
  std::lock_guard<std::mutex> g(core_->m);
  if (core_->started) return false;
  core_->quit = false;
  try {
    thread_ = std::thread(&EventLoop::Run, core_);
  } catch (const std::system_error&) {
    return false;
  }
  threadId_ = thread_.get_id();
  core_->started = true;
  core_->running = true;
  return true;
}

void EventLoop::Quit() {
  {
    std::lock_guard<std::mutex> g(core_->m);
    core_->quit = true;
  }
  core_->cv.notify_all();
}

bool EventLoop::IsRunning() const {
  std::lock_guard<std::mutex> g(core_->m);
  return core_->running && !core_->quit;
}

bool EventLoop::PostMessage(uint32_t msg, uint64_t wParam, int64_t lParam) {
  // The core, not this object: the message may run after the object is gone.
  std::weak_ptr<Core> weak = core_;
  return Post([weak, msg, wParam, lParam] {
    if (auto core = weak.lock())
      if (core->messageProc) core->messageProc(msg, wParam, lParam);
  });
}

bool EventLoop::Post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(core_->m);
    if (!core_->running || core_->quit) return false;
    core_->queue.push_back(std::move(work));
  }
  core_->cv.notify_all();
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
    std::lock_guard<std::mutex> g(core_->m);
    if (!core_->running) break;
  }
  return call->done.IsSet() && call->ran;
}

bool EventLoop::SetTimer(uint32_t id, uint32_t ms) {
  {
    std::lock_guard<std::mutex> g(core_->m);
    if (!core_->running || core_->quit) return false;
    // Like a window timer, no period below 10 ms.
    ms = std::max<uint32_t>(ms, 10);
    core_->timers[id] = Core::Timer{ms, Core::Clock::now() + std::chrono::milliseconds(ms)};
  }
  core_->cv.notify_all();
  return true;
}

bool EventLoop::KillTimer(uint32_t id) {
  bool had;
  {
    std::lock_guard<std::mutex> g(core_->m);
    had = core_->timers.erase(id) > 0;
  }
  core_->cv.notify_all();
  return had;
}

void EventLoop::Run(std::shared_ptr<Core> core) {
  Core& c = *core;
  std::unique_lock<std::mutex> lock(c.m);
  while (!c.quit) {
    if (!c.queue.empty()) {
      auto work = std::move(c.queue.front());
      c.queue.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // captured state dies on the loop thread
      lock.lock();
      continue;
    }
    // The earliest due timer, if any.
    auto next = c.timers.end();
    for (auto it = c.timers.begin(); it != c.timers.end(); ++it)
      if (next == c.timers.end() || it->second.due < next->second.due) next = it;
    if (next == c.timers.end()) {
      c.cv.wait(lock);
      continue;
    }
    auto now = Core::Clock::now();
    if (next->second.due > now) {
      // A copy: the timer may be killed while we wait.
      Core::Clock::time_point due = next->second.due;
      c.cv.wait_until(lock, due);
      continue;
    }
    uint32_t id = next->first;
    // Counted from now: a late loop gets one call, not a burst.
    next->second.due = now + std::chrono::milliseconds(next->second.period);
    lock.unlock();
    if (c.timerProc) c.timerProc(id);
    lock.lock();
  }
  // Dropped outside the lock: what they hold may post or quit as it dies.
  std::deque<std::function<void()>> dropped;
  dropped.swap(c.queue);
  c.timers.clear();
  c.running = false;
  lock.unlock();
  c.cv.notify_all();
  dropped.clear();
}

}  // namespace plat
