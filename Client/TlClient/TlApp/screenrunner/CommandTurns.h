#pragma once
// Scene controls run on the executer's pool of workers, several at once when they come
// together. The wall must end where the last of them asked, on every PC alike: each takes
// a turn when it is built (in the order the requests came) and runs only after every
// earlier one has run or was dropped.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class CommandTurns {
 public:
  uint64_t Take() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_next++;
  }
  // False when the earlier turns did not end within `limit` (a command stuck elsewhere):
  // the caller goes on rather than hold every later one for good.
  bool Wait(uint64_t turn, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_cv.wait_for(g, limit, [&] { return m_serving >= turn; });
  }
  void Done(uint64_t turn) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_done.insert(turn);
      while (!m_done.empty() && *m_done.begin() == m_serving) {
        m_done.erase(m_done.begin());
        ++m_serving;
      }
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_cv;
  uint64_t m_next = 0;
  uint64_t m_serving = 0;  // every turn before it has ended
  std::set<uint64_t> m_done;
};
