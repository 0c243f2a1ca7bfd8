#pragma once
// A queued request of the player: its message type and what its command will need.
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <ITlObject.h>
#include <IpcCodes.h>
#include <wireparse/CorvexMessageControl.h>
#include <wireparse/SceneCtrlParser.h>
#include <wireparse/TiloraParser.h>

// Window messages of the player to the signage player's windows.
constexpr uint32_t UM_HEARTBEAT_TO_LOAGENT = 3141;

// What a request carries to its command; at most one member is set.
struct PlayerPayload {
  std::unique_ptr<TiloraParser> tilora;
  std::unique_ptr<SceneCtrlParser> sceneCtrl;
  std::unique_ptr<CorvexMessageControl> corvex;
  std::vector<uint8_t> raw;  // the playlist command's whole block
};

class PlayerObject : public ITlObject {
 public:
  // The road a request came by: the agent's request window, or the scene-control port,
  // where anyone on the network may send.
  enum class Road { Agent, Network };

  PlayerObject(uint32_t messageType, std::unique_ptr<PlayerPayload> payload, Road road = Road::Agent)
      : m_messageType(messageType & 0xFFFF), m_payload(std::move(payload)), m_road(road) {}
  uint32_t GetMessageType() const { return m_messageType; }
  Road GetRoad() const { return m_road; }
  PlayerPayload* GetPayload() const { return m_payload.get(); }
  std::unique_ptr<PlayerPayload> TakePayload() { return std::move(m_payload); }
  // When the request queue took it.
  std::chrono::steady_clock::time_point GetArrival() const { return m_arrival; }
  void SetArrival(std::chrono::steady_clock::time_point at) { m_arrival = at; }

 private:
  uint32_t m_messageType;
  std::unique_ptr<PlayerPayload> m_payload;
  Road m_road;
  std::chrono::steady_clock::time_point m_arrival{};
};
