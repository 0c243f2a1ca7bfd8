#include "PlayerQueue.h"

#include <algorithm>

#include <platform/LdLog.h>

namespace {
constexpr const char* kQueueSource = "screenrunner";
}

PlayerQueue::~PlayerQueue() {
  std::lock_guard<std::mutex> g(m_lock);
  m_closed = true;
  m_agent.clear();
  m_network.clear();
}

bool PlayerQueue::FromNetwork(const ITlObject& item) {
  auto* request = dynamic_cast<const PlayerObject*>(&item);
  return request != nullptr && request->GetRoad() == PlayerObject::Road::Network;
}

void PlayerQueue::Push(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  bool network = FromNetwork(*item);
  size_t held = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return;
    Lane& lane = network ? m_network : m_agent;
    if (lane.size() < (network ? kNetworkBound : kAgentBound)) {
      lane.push_back(std::move(item));
      m_highWater = std::max(m_highWater, m_agent.size() + m_network.size());
      return;
    }
    ++m_dropped;
    held = lane.size();
  }
  auto* request = dynamic_cast<PlayerObject*>(item.get());
  ReportDrop(network, request != nullptr ? request->GetMessageType() : 0, held);
}

void PlayerQueue::ReportDrop(bool network, uint32_t type, size_t held) {
  auto now = std::chrono::steady_clock::now();
  uint64_t count = 0;
  {
    std::lock_guard<std::mutex> g(m_reportLock);
    ++m_unreported;
    if (now - m_lastReport < std::chrono::seconds(1)) return;
    m_lastReport = now;
    count = m_unreported;
    m_unreported = 0;
  }
  plat::LdLogWriter::Printf(kQueueSource, __LINE__, 5,
                            "%s()-#%d: request queue full (%zu waiting from the %s): dropped %llu request(s), the "
                            "last 0x%04x\n",
                            "PlayerQueue::Push", __LINE__, held, network ? "network" : "agent",
                            static_cast<unsigned long long>(count), type);
}

void PlayerQueue::PushFront(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  bool network = FromNetwork(*item);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return;
  (network ? m_network : m_agent).push_front(std::move(item));
}

std::unique_ptr<ITlObject> PlayerQueue::Pop() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return nullptr;
  for (Lane* lane : {&m_agent, &m_network}) {
    if (lane->empty()) continue;
    std::unique_ptr<ITlObject> item = std::move(lane->front());
    lane->pop_front();
    return item;
  }
  return nullptr;
}

std::unique_ptr<ITlObject> PlayerQueue::PopIf(const std::function<bool(const PlayerObject&)>& take) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return nullptr;
  for (Lane* lane : {&m_agent, &m_network}) {
    for (auto it = lane->begin(); it != lane->end(); ++it) {
      auto* request = dynamic_cast<const PlayerObject*>(it->get());
      if (request == nullptr || !take(*request)) continue;
      std::unique_ptr<ITlObject> item = std::move(*it);
      lane->erase(it);
      return item;
    }
  }
  return nullptr;
}

size_t PlayerQueue::Size() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_agent.size() + m_network.size();
}

size_t PlayerQueue::HighWater() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_highWater;
}

uint64_t PlayerQueue::Dropped() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_dropped;
}
