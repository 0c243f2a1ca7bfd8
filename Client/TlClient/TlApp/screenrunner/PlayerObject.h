#pragma once
// A queued request of the player: its message type and what its command will need.
#include <cstdint>
#include <memory>
#include <vector>

#include <ITlObject.h>
#include <wireparse/CorvexMessageControl.h>
#include <wireparse/SceneCtrlParser.h>
#include <wireparse/TiloraParser.h>

// Relayed signage-player command codes (dwData of the agent's blocks).
enum IpcDataType : uint32_t {
  DT_CONFIG_RELOAD = 4,
  DT_HEARTBEAT_PLAYER = 11,
  DT_KSGN2KTLR_FIRST = 3924,
  DT_KSGN2KTLR_LAYOUT_CONF_START = 3924,
  DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START = 3925,
  DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_STOP = 3926,
  DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT = 3927,
  DT_KSGN2KTLR_LAYOUT_CONF_SET_TLL = 3928,
  DT_KSGN2KTLR_LAYOUT_CONF_FINISH_LAYOUT = 3929,
  DT_KSGN2KTLR_LAYOUT_CONF_FINISH_TLL = 3930,
  DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START = 3931,
  DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE = 3932,
  DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP = 3933,
  DT_KSGN2KTLR_LAYOUT_CONF_CANCEL = 3934,
  DT_KSGN2KTLR_PUBLISH_IDLE_CONTENT = 3944,
  DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL = 3945,
  DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA = 3946,
  DT_KSGN2KTLR_SCHEDULE_PUBLISH_MSG = 3947,
  DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST = 3948,
  DT_KSGN2KTLR_SCHEDULE_STOP_MSG = 3949,
  DT_KSGN2KTLR_INVOKE_KTLR = 3950,
  DT_KSGN2KTLR_TERMINATE_KTLR = 3951,
  DT_KSGN2KTLR_CAPTURE_SCREEN = 3952,
  DT_KSGN2KTLR_PAUSE_SCREEN = 3958,
  DT_KSGN2KTLR_LAST = 3959,
};

// Window messages of the player to the signage player's windows.
constexpr uint32_t UM_HEARTBEAT_TO_LOAGENT = 3141;
constexpr uint32_t DT_KTLR2KSGN_NOTICE_SCREENRUNNER_STARTED = 3956;
constexpr uint32_t DT_KTLR2KSGN_CAPTURE_SCREEN_RESULT = 2034;

// The signage player's playlist record at the start of a 3948 block.
constexpr size_t kLmMsgScheduleObjSize = 687224;

// What a request carries to its command; at most one member is set.
struct PlayerPayload {
  std::unique_ptr<TiloraParser> tilora;
  std::unique_ptr<SceneCtrlParser> sceneCtrl;
  std::unique_ptr<CorvexMessageControl> corvex;
  std::vector<uint8_t> raw;  // the playlist command's whole block
};

class PlayerObject : public ITlObject {
 public:
  PlayerObject(uint32_t messageType, std::unique_ptr<PlayerPayload> payload)
      : m_messageType(messageType & 0xFFFF), m_payload(std::move(payload)) {}
  uint32_t GetMessageType() const { return m_messageType; }
  PlayerPayload* GetPayload() const { return m_payload.get(); }
  std::unique_ptr<PlayerPayload> TakePayload() { return std::move(m_payload); }

 private:
  uint32_t m_messageType;
  std::unique_ptr<PlayerPayload> m_payload;
};
