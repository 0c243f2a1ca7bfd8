/*
 * A mutex-guarded deque of owned requests, where closing is a one-way flag tested under the same
 * lock as the list, so nothing can be added after Close has emptied it.
 */
#include "AgentQueue.h"

AgentQueue::~AgentQueue() { Close(); }

void AgentQueue::Push(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closing) return;
  m_items.push_back(std::move(item));
}

bool AgentQueue::PushBounded(std::unique_ptr<ITlObject> item, size_t limit) {
  if (!item) return false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Size test and insertion share one lock, so two callers cannot both take the last free place.
    // Push ignores the limit, but its requests count towards it.
    if (m_closing || m_items.size() >= limit) return false;
    m_items.push_back(std::move(item));
  }
  return true;
}

std::unique_ptr<ITlObject> AgentQueue::Pop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closing || m_items.empty()) return nullptr;
  std::unique_ptr<ITlObject> item = std::move(m_items.front());
  m_items.pop_front();
  return item;
}

void AgentQueue::Close() {
  std::deque<std::unique_ptr<ITlObject>> left;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closing = true;
    left.swap(m_items);
  }
  // Deleted outside the lock: a request's destructor never runs under it.
}

size_t AgentQueue::Size() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_items.size();
}
