#pragma once
// The message loop of a hidden window: one thread that runs posted messages, posted
// work and timers one after another, as a window thread had them.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace plat {

constexpr uint32_t kWmTimer = 0x0113;

class EventLoop {
 public:
  using MessageProc = std::function<void(uint32_t msg, uint64_t wParam, int64_t lParam)>;
  using TimerProc = std::function<void(uint32_t id)>;

  EventLoop();
  // Quits and joins the loop thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Handlers are set before Start.
  void SetMessageProc(MessageProc proc);
  void SetTimerProc(TimerProc proc);

  // Starts the loop thread; false when it already ran or can't be made.
  bool Start();
  // Ends the loop after the item that runs now; what is still queued is dropped.
  // Called on the loop thread it only asks, the destructor joins.
  void Quit();
  bool IsRunning() const;
  bool IsLoopThread() const { return std::this_thread::get_id() == threadId_; }
  std::thread::id ThreadId() const { return threadId_; }

  // Queues a message for the message handler; false when the loop is not running.
  bool PostMessage(uint32_t msg, uint64_t wParam = 0, int64_t lParam = 0);
  // Queues work; false when the loop is not running.
  bool Post(std::function<void()> work);
  // Runs work on the loop thread and waits until it returned; on the loop thread
  // itself it runs at once. False when the loop is not running (work not run).
  bool Invoke(const std::function<void()>& work);

  // A periodic timer: the timer handler runs with id every ms milliseconds, counted
  // from when it was set; a loop that falls behind gets one call, not a backlog.
  // Setting an id that exists restarts it with the new period.
  bool SetTimer(uint32_t id, uint32_t ms);
  bool KillTimer(uint32_t id);

 private:
  struct Core;
  static void Run(std::shared_ptr<Core> core);

  // Shared with the loop thread, which may outlive this object when it is destroyed
  // from one of its own handlers.
  std::shared_ptr<Core> core_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace plat
