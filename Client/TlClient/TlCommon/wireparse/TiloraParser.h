#pragma once
// The wall XML bodies (ids 0x1000-0x1FFF) between the wall server, agent and player:
// state reports, content, schedule and text updates, play, stop and result messages.
#include <cstdint>
#include <string>
#include <string_view>

#include <wireparse/TlXmlParser.h>

class TiloraParser : public TlXmlParser {
 public:
  static constexpr uint16_t kState = 0x1001;
  static constexpr uint16_t kContentsUpdate = 0x1002;
  static constexpr uint16_t kScheduleUpdate = 0x1004;
  static constexpr uint16_t kScheduleCancel = 0x1005;
  static constexpr uint16_t kTextUpdate = 0x1006;  // also "Text Process" from the agent
  static constexpr uint16_t kPlayContents = 0x1010;
  static constexpr uint16_t kStopPlay = 0x1011;
  static constexpr uint16_t kResult = 0x1012;
  static constexpr uint16_t kPlayIdleContent = 0x1013;
  static constexpr size_t kWorkUnits = 260;  // longest name or value read: 259 characters

  bool Parse(uint16_t id, const uint8_t* body, int length) override;

  // The wall lookup at a depth (1 = the message objects).
  bool GetObjectValue(std::string_view object, std::string_view attribute, std::string& out, int depth = 1) const {
    return Lookup(object, attribute, out, depth, LookupKind::Wall);
  }

  bool GetVMID(std::string& out) const;
  bool GetScheduleID(std::string& out) const;
  bool GetLastScheduleID(std::string& out) const;
  bool GetContentID(std::string& out) const;
  bool GetTextID(std::string& out) const;
  bool GetFileID(std::string& out) const;
  bool GetFilename(std::string& out) const;
  bool GetResultID(std::string& out) const;
  bool GetResultClass(std::string& out) const;
  bool GetResultDesc(std::string& out) const;
  bool GetStopObjectID(std::string& out) const;
  bool GetStopObjectType(std::string& out) const;
  bool GetCancelObjectID(std::string& out) const;
  bool GetTextProcessingID(std::string& out) const;
  // Leading decimal digits, clamped to the 16-bit range; the value is left alone when
  // the message carries no scene.
  bool GetSceneNumber(int16_t& scene) const;
  bool HasAttribute(std::string_view name) const;
  _TlResultStatus GetResultStatus(std::string_view resultClass) const;
  bool GetOperMode(int& mode) const;

  bool SetState(std::string_view scheduleId, std::string_view lastScheduleId, std::string_view contentId,
                std::string_view textId, int sceneNo, bool contentUpdate, bool scheduleUpdate, bool textUpdate,
                bool sceneControl, bool signage, bool editMode);
  bool SetPlayContents(std::string_view vmid, std::string_view contentId, std::string_view filename, int16_t sceneNo);
  bool SetPlayIdleContent(std::string_view filename);
  // Empty description, result id or operation mode: not written.
  bool SetResultStatus(uint16_t messageId, std::string_view resultClass, _TlResultStatus status,
                       std::string_view description, std::string_view resultId, std::string_view operMode);
  bool SetUpdate(uint16_t messageId, std::string_view vmid, std::string_view fileId, std::string_view filename,
                 int sceneNo);
  bool SetTextProcessing(std::string_view textId);
  bool SetReqSchUpdate(std::string_view scheduleId);
  bool SetScheduleUpdateResponse(std::string_view scheduleId);
  bool SetReqSchCancel(std::string_view id);
  // An empty id is not written.
  bool SetStopContents(std::string_view type, std::string_view id);

 private:
  bool Build(uint16_t id, std::string_view message, TlBodyWriter& attrs);
};
