#include "PlayerQueue.h"

PlayerQueue::~PlayerQueue() {
  std::lock_guard<std::mutex> g(m_lock);
  m_closed = true;
  m_items.clear();
}

void PlayerQueue::Push(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return;
  m_items.push_back(std::move(item));
}

void PlayerQueue::PushFront(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return;
  m_items.push_front(std::move(item));
}

std::unique_ptr<ITlObject> PlayerQueue::Pop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed || m_items.empty()) return nullptr;
  std::unique_ptr<ITlObject> item = std::move(m_items.front());
  m_items.pop_front();
  return item;
}

size_t PlayerQueue::Size() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_items.size();
}
