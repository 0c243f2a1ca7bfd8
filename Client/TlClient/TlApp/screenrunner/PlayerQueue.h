#pragma once
// The player's request queue: first in, first out for each of its two roads. The agent's
// requests (the request window) are taken before the network's (the scene-control port),
// and each road holds a bounded number of requests, so a flood from anyone on the network
// neither delays the agent's heartbeats nor grows the player's memory without end.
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

  PlayerQueue() = default;
  ~PlayerQueue() override;
  void Push(std::unique_ptr<ITlObject> item) override;
  // The agent's oldest request, else the network's oldest.
  std::unique_ptr<ITlObject> Pop() override;
  // The oldest request of the agent's road, then of the network's, that take accepts.
  std::unique_ptr<ITlObject> PopIf(const std::function<bool(const PlayerObject&)>& take);
  // Puts a request back at the head of its road, so it is the next one popped there.
  void PushFront(std::unique_ptr<ITlObject> item);
  size_t Size() const;
  // The most requests held at once, and how many were dropped, since the start.
  size_t HighWater() const;
  uint64_t Dropped() const;

 private:
  using Lane = std::deque<std::unique_ptr<ITlObject>>;
  static bool FromNetwork(const ITlObject& item);
  // Logs a drop at once, then at most once a second with the count since.
  void ReportDrop(bool network, uint32_t type, size_t held);

  mutable std::mutex m_lock;
  Lane m_agent;
  Lane m_network;
  bool m_closed = false;
  size_t m_highWater = 0;
  uint64_t m_dropped = 0;

  std::mutex m_reportLock;  // the drop report below
  std::chrono::steady_clock::time_point m_lastReport{};
  uint64_t m_unreported = 0;
};
