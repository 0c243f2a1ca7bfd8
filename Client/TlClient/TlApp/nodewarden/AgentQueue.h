#pragma once
// The agent's request queue: first in, first out, one lock around each list operation.
#include <deque>
#include <memory>
#include <mutex>

#include <ITlQueue.h>

class AgentQueue : public ITlQueue {
 public:
  AgentQueue() = default;
  // Closes the queue and deletes what is still queued, unhandled.
  ~AgentQueue() override;

  // Ignored for null and once the queue is closing.
  void Push(std::unique_ptr<ITlObject> item) override;
  // As Push, but refused (false, the item deleted) while limit requests are queued.
  bool PushBounded(std::unique_ptr<ITlObject> item, size_t limit);
  // Null when empty or closing.
  std::unique_ptr<ITlObject> Pop() override;
  // From now on pushes are ignored and pops give null; queued requests are deleted.
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::deque<std::unique_ptr<ITlObject>> m_items;
  bool m_closing = false;
};
