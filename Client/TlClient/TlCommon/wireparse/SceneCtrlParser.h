#pragma once
// Binary scene-control bodies (ids 0x3001-0x3005): content moves and scene changes
// that anyone on the network may send to the player's scene-control port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse/IMsgParser.h>
#include <wireparse_records.h>

// One parsed move: a VMID, a scene and its screen positions in body order.
class ContentMove {
 public:
  // Taken only when exactly 5 characters long.
  void SetVMID(std::string_view vmid);
  bool GetVMID(std::string& out) const;
  void SetSceneID(int16_t scene) { m_sceneId = scene; }
  int16_t GetSceneID() const { return m_sceneId; }
  // Appends a copy; returns the record count.
  int AddPosition(const _ScreenPosition& pos);
  int16_t GetSize() const { return static_cast<int16_t>(m_positions.size()); }
  // Null for a negative index or one at or past the count.
  const _ScreenPosition* GetScreenPosition(int16_t index) const;

 private:
  std::string m_vmid;
  int16_t m_sceneId = 255;
  std::vector<_ScreenPosition> m_positions;
};

class SceneCtrlParser : public IMsgParser {
 public:
  static constexpr uint16_t kEditModeOn = 0x3001;
  static constexpr uint16_t kEditModeOff = 0x3002;
  static constexpr uint16_t kContentMove = 0x3003;
  static constexpr uint16_t kSceneChange = 0x3004;
  static constexpr uint16_t kMoveAndScene = 0x3005;
  static constexpr size_t kHeadSize = 12;  // VMID (5 UTF-16 units) and scene number

  uint16_t GetMessageW() override { return m_messageId; }
  // A trailing part shorter than a record is ignored; a record whose source
  // rectangle holds NaN or infinity makes the whole move invalid (false, no records).
  bool Parse(uint16_t id, const uint8_t* body, int length) override;
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) override;
  bool GetContentBody(std::vector<uint8_t>& out, uint16_t& length);

  // The last move or target parsed; null before one was.
  ContentMove* GetContentMove() { return m_move ? &*m_move : nullptr; }
  _ControlTarget* GetTargetInfo() { return m_target ? &*m_target : nullptr; }

 private:
  uint16_t m_messageId = kNoMessage;
  std::optional<ContentMove> m_move;
  std::optional<_ControlTarget> m_target;
};
