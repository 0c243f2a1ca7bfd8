#pragma once
// The player's request queue: first in, first out for each of its two roads. The agent's
// requests (the request window) are taken before the network's (the scene-control port),
// and each road holds a bounded number of requests, so a flood from anyone on the network
// neither delays the agent's heartbeats nor grows the player's memory without end. A
// request from the network that waited longer than kNetworkMaxWait means nothing any more
// (the wall has moved on to another scene): it is dropped, and a full network road makes
// room by dropping its oldest request, so that after a flood the newest requests run.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <ITlQueue.h>

#include "PlayerObject.h"

class PlayerQueue : public ITlQueue {
 public:
  // Requests each road may hold; a request beyond that is dropped and logged. The agent
  // sends a handful at a time (a playlist block is 687 KB); the scene-control port takes
  // a wall's scene steps, which come a few a second.
  static constexpr size_t kAgentBound = 64;
  static constexpr size_t kNetworkBound = 256;
  // The agent's requests never go stale: the agent sends each once and waits for it.
  static constexpr std::chrono::seconds kNetworkMaxWait{2};
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  explicit PlayerQueue(Now now = &std::chrono::steady_clock::now) : m_now(std::move(now)) {}
  ~PlayerQueue() override;
  void Push(std::unique_ptr<ITlObject> item) override;
  // The agent's oldest request, else the network's oldest.
  std::unique_ptr<ITlObject> Pop() override;
  // The oldest request of the agent's road, then of the network's, that take accepts.
  std::unique_ptr<ITlObject> PopIf(const std::function<bool(const PlayerObject&)>& take);
  // Puts a request back at the head of its road, so it is the next one popped there.
  void PushFront(std::unique_ptr<ITlObject> item);
  size_t Size() const;
  // The most requests held at once, and how many were dropped (a full road, or waited too
  // long), since the start.
  size_t HighWater() const;
  uint64_t Dropped() const;
  uint64_t Expired() const;

 private:
  using Lane = std::deque<std::unique_ptr<ITlObject>>;
  static bool FromNetwork(const ITlObject& item);
  // The oldest request, of the agent's road first, that take accepts (any without take).
  std::unique_ptr<ITlObject> PopWhere(const std::function<bool(const PlayerObject&)>& take);
  // Drops the network requests at the head of their road that waited too long; under m_lock.
  void DropStale();
  // Logs a drop at once, then at most once a second with the counts since.
  void ReportDrop(bool network, uint32_t type, size_t held, bool stale, uint64_t count = 1);

  Now m_now;
  mutable std::mutex m_lock;
  Lane m_agent;
  Lane m_network;
  bool m_closed = false;
  size_t m_highWater = 0;
  uint64_t m_dropped = 0;
  uint64_t m_expired = 0;
  // Stale requests found under m_lock, reported once it is released.
  uint64_t m_staleToReport = 0;
  uint32_t m_staleType = 0;

  std::mutex m_reportLock;  // the drop report below
  std::chrono::steady_clock::time_point m_lastReport{};
  uint64_t m_unreportedFull = 0;
  uint64_t m_unreportedStale = 0;
};
