#pragma once
// The player's first-in, first-out request queue.
#include <deque>
#include <memory>
#include <mutex>

#include <ITlQueue.h>

class PlayerQueue : public ITlQueue {
 public:
  PlayerQueue() = default;
  ~PlayerQueue() override;
  void Push(std::unique_ptr<ITlObject> item) override;
  std::unique_ptr<ITlObject> Pop() override;
  // Puts a request back at the head, so it is the next one popped.
  void PushFront(std::unique_ptr<ITlObject> item);
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::deque<std::unique_ptr<ITlObject>> m_items;
  bool m_closed = false;
};
