/*
 * Keeps the waiting requests in two lanes, one for the agent and one for the network, between the
 * threads that push and the dispatcher that pops. Push stamps a request with its arrival and files
 * it by road; Pop and PopIf both go through PopWhere, which first throws out expired network
 * requests, then searches the agent's lane before the network's. One mutex guards the lanes and
 * counters, a second one the log throttle. Drops are counted under the first and logged after it
 * is released, so writing the log does not hold up other pushes and pops.
 */
#include "PlayerQueue.h"

#include <algorithm>
#include <string>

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

// An item that is not a PlayerObject counts as the agent's, so it has no age limit.
bool PlayerQueue::FromNetwork(const ITlObject& item) {
  auto* request = dynamic_cast<const PlayerObject*>(&item);
  return request != nullptr && request->GetRoad() == PlayerObject::Road::Network;
}

void PlayerQueue::Push(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  bool network = FromNetwork(*item);
  auto* request = dynamic_cast<PlayerObject*>(item.get());
  // Stamped with the same injected clock that DropStale reads, so the two times can be compared.
  if (request != nullptr) request->SetArrival(m_now());
  const uint32_t type = request != nullptr ? request->GetMessageType() : 0;
  uint32_t droppedType = type;
  size_t held = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return;
    Lane& lane = network ? m_network : m_agent;
    // The lanes overflow in opposite ways: a 65th agent request is itself dropped, while a 257th
    // network request pushes out the first of the 256 and takes its place at the back.
    if (lane.size() < (network ? kNetworkBound : kAgentBound)) {
      lane.push_back(std::move(item));
      m_highWater = std::max(m_highWater, m_agent.size() + m_network.size());
      return;
    }
    ++m_dropped;
    held = lane.size();
    if (network) {
      // The oldest makes room: the newest is what the network asks for now.
      auto* oldest = dynamic_cast<PlayerObject*>(lane.front().get());
      droppedType = oldest != nullptr ? oldest->GetMessageType() : 0;
      lane.pop_front();
      lane.push_back(std::move(item));
    }
  }
  ReportDrop(network, droppedType, held, false);
}

void PlayerQueue::DropStale() {
  const auto now = m_now();
  // The head is taken as the oldest, so the scan stops at the first request still young enough.
  // One that waited exactly 2 s stays, one at 2.001 s goes. This runs only at a pop; until then
  // expired requests count towards Size and the bound.
  while (!m_network.empty()) {
    auto* request = dynamic_cast<PlayerObject*>(m_network.front().get());
    if (request != nullptr && now - request->GetArrival() <= kNetworkMaxWait) break;
    m_staleType = request != nullptr ? request->GetMessageType() : 0;
    ++m_staleToReport;
    ++m_dropped;
    ++m_expired;
    m_network.pop_front();
  }
}

void PlayerQueue::ReportDrop(bool network, uint32_t type, size_t held, bool stale, uint64_t count) {
  auto now = std::chrono::steady_clock::now();
  uint64_t full = 0, old = 0;
  {
    std::lock_guard<std::mutex> g(m_reportLock);
    (stale ? m_unreportedStale : m_unreportedFull) += count;
    // With 50 drops inside one second the first is logged at once, and the other 49 are added up
    // and come out with the first drop after that second. No timer flushes them.
    if (now - m_lastReport < std::chrono::seconds(1)) return;
    m_lastReport = now;
    full = m_unreportedFull;
    old = m_unreportedStale;
    m_unreportedFull = m_unreportedStale = 0;
  }
  if (stale)
    plat::LdLogWriter::Printf(kQueueSource, __LINE__, 5,
                              "%s()-#%d: request from the %s waited over %lld s: dropped %llu such request(s) and %llu "
                              "of a full queue, the last 0x%04x\n",
                              "PlayerQueue::Pop", __LINE__, network ? "network" : "agent",
                              static_cast<long long>(kNetworkMaxWait.count()), static_cast<unsigned long long>(old),
                              static_cast<unsigned long long>(full), type);
  else
    plat::LdLogWriter::Printf(kQueueSource, __LINE__, 5,
                              "%s()-#%d: request queue full (%zu waiting from the %s): dropped %llu request(s), the "
                              "last 0x%04x%s\n",
                              "PlayerQueue::Push", __LINE__, held, network ? "network" : "agent",
                              static_cast<unsigned long long>(full), type,
                              old > 0 ? (", and " + std::to_string(old) + " that waited too long").c_str() : "");
}

// Neither checks the bound nor stamps the arrival again: a request put back is not lost to a full
// lane, and a network one still expires by its first arrival.
void PlayerQueue::PushFront(std::unique_ptr<ITlObject> item) {
  if (!item) return;
  bool network = FromNetwork(*item);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_closed) return;
  (network ? m_network : m_agent).push_front(std::move(item));
}

std::unique_ptr<ITlObject> PlayerQueue::Pop() { return PopWhere(nullptr); }

std::unique_ptr<ITlObject> PlayerQueue::PopIf(const std::function<bool(const PlayerObject&)>& take) {
  return PopWhere(take);
}

// An empty take accepts any item. Otherwise take runs under m_lock, so it must not call back into
// this queue, and items that are not a PlayerObject are passed over.
std::unique_ptr<ITlObject> PlayerQueue::PopWhere(const std::function<bool(const PlayerObject&)>& take) {
  std::unique_ptr<ITlObject> item;
  uint64_t stale = 0;
  uint32_t staleType = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed) return nullptr;
    DropStale();
    stale = m_staleToReport;
    staleType = m_staleType;
    // Cleared under the lock, so that each expired request enters just one report.
    m_staleToReport = 0;
    for (Lane* lane : {&m_agent, &m_network}) {
      for (auto it = lane->begin(); it != lane->end() && !item; ++it) {
        auto* request = dynamic_cast<const PlayerObject*>(it->get());
        if (take && (request == nullptr || !take(*request))) continue;
        item = std::move(*it);
        lane->erase(it);
        break;
      }
      if (item) break;
    }
  }
  if (stale > 0) ReportDrop(true, staleType, 0, true, stale);
  return item;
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
  // Includes the expired requests, which Expired also counts on their own.
  std::lock_guard<std::mutex> g(m_lock);
  return m_dropped;
}

uint64_t PlayerQueue::Expired() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_expired;
}
