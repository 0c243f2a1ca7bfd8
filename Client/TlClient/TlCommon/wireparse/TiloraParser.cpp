/*
 * Parses and builds the XML bodies of the message family whose ids start at 0x1000. After Parse,
 * most getters use m_messageId to choose the object and attribute to read, and return false when
 * the message does not carry the value; GetResultStatus and GetOperMode walk m_tree themselves.
 * The Set methods check their arguments, collect attributes in a TlBodyWriter and pass them to
 * Build, which wraps them in the root, group and message objects and stores the body.
 */
#include "wireparse/TiloraParser.h"

#include <limits>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

constexpr std::string_view kTiloraRoot = "tilora";
constexpr std::string_view kTiloraGroup = "Tilora Management";

}  // namespace

// The mask keeps the top four bits: 0x1005 gives 0x1000 and is accepted, while 0x8001 gives 0x8000
// and is refused before the body is looked at.
bool TiloraParser::Parse(uint16_t id, const uint8_t* body, int length) {
  if ((id & 0xF000) != 0x1000) return false;
  return ParseXml(id, body, length, kTiloraRoot, {kTiloraGroup}, kWorkUnits);
}

// Only the three updates and the play message are searched. Any other id clears the output and
// logs, so this is not a quiet way to probe whether a message has a VMID.
bool TiloraParser::GetVMID(std::string& out) const {
  switch (m_messageId) {
    case kContentsUpdate: return GetObjectValue("Contents Update", "VMID", out);
    case kScheduleUpdate: return GetObjectValue("Schedule Update", "VMID", out);
    case kTextUpdate: return GetObjectValue("Text Update", "VMID", out);
    case kPlayContents: return GetObjectValue("Play Contents", "VMID", out);
    default:
      out.clear();
      plat::DebugOut("Invalid Tilora Message\n");
      return false;
  }
}

// The output is cleared up front because an unsuitable id returns without any lookup, and a value
// from an earlier call must not survive.
bool TiloraParser::GetScheduleID(std::string& out) const {
  out.clear();
  if (m_messageId == kState) return GetObjectValue("State", "Schedule ID", out);
  if (m_messageId == kScheduleUpdate) return GetObjectValue("Schedule Update", "Schedule ID", out);
  return false;
}

bool TiloraParser::GetLastScheduleID(std::string& out) const {
  out.clear();
  return m_messageId == kState && GetObjectValue("State", "Last Schedule ID", out);
}

bool TiloraParser::GetContentID(std::string& out) const {
  out.clear();
  if (m_messageId == kState) return GetObjectValue("State", "Content ID", out);
  if (m_messageId == kContentsUpdate) return GetObjectValue("Contents Update", "Content ID", out);
  if (m_messageId == kPlayContents) return GetObjectValue("Play Contents", "Content ID", out);
  return false;
}

// Under the text update id this reads the "Text Process" object, the form SetTextProcessing
// builds. GetFileID reads "Text Update" instead, the form SetUpdate builds under the same id.
bool TiloraParser::GetTextID(std::string& out) const {
  out.clear();
  if (m_messageId == kState) return GetObjectValue("State", "Text ID", out);
  if (m_messageId == kTextUpdate) return GetObjectValue("Text Process", "Text ID", out);
  return false;
}

// Returns whichever identifier names the file in this message: the content, schedule or text ID.
// It is the counterpart of the fileId argument of SetUpdate, which is stored under the same three
// names.
bool TiloraParser::GetFileID(std::string& out) const {
  switch (m_messageId) {
    case kContentsUpdate: return GetObjectValue("Contents Update", "Content ID", out);
    case kScheduleUpdate: return GetObjectValue("Schedule Update", "Schedule ID", out);
    case kTextUpdate: return GetObjectValue("Text Update", "Text ID", out);
    case kPlayContents: return GetObjectValue("Play Contents", "Content ID", out);
    default:
      out.clear();
      plat::DebugOut("FileID] Invalid Tilora Message.\n");
      return false;
  }
}

// Covers one message more than GetFileID: an idle-content message has a filename but no ID.
bool TiloraParser::GetFilename(std::string& out) const {
  switch (m_messageId) {
    case kPlayContents: return GetObjectValue("Play Contents", "Filename", out);
    case kContentsUpdate: return GetObjectValue("Contents Update", "Filename", out);
    case kScheduleUpdate: return GetObjectValue("Schedule Update", "Filename", out);
    case kTextUpdate: return GetObjectValue("Text Update", "Filename", out);
    case kPlayIdleContent: return GetObjectValue("Play Idle Content", "Filename", out);
    default:
      out.clear();
      plat::DebugOut("Filename] Invalid Tilora Message.\n");
      return false;
  }
}

bool TiloraParser::GetResultID(std::string& out) const {
  out.clear();
  return m_messageId == kResult && GetObjectValue("Result", "ID", out);
}

bool TiloraParser::GetResultClass(std::string& out) const {
  out.clear();
  return m_messageId == kResult && GetObjectValue("Result", "Class", out);
}

// SetResultStatus can place a "Result" object under any message id, which is why a contents update
// is searched here too. It writes a description for an error only, so a successful result normally
// yields false.
bool TiloraParser::GetResultDesc(std::string& out) const {
  out.clear();
  return (m_messageId == kContentsUpdate || m_messageId == kResult) && GetObjectValue("Result", "Description", out);
}

// A stop message may leave the ID out, so false here does not mean that the message is invalid;
// SetStopContents always writes the type.
bool TiloraParser::GetStopObjectID(std::string& out) const {
  out.clear();
  return m_messageId == kStopPlay && GetObjectValue("Stop Play", "ID", out);
}

bool TiloraParser::GetStopObjectType(std::string& out) const {
  out.clear();
  return m_messageId == kStopPlay && GetObjectValue("Stop Play", "Type", out);
}

bool TiloraParser::GetCancelObjectID(std::string& out) const {
  out.clear();
  return m_messageId == kScheduleCancel && GetObjectValue("Schedule Cancel", "ID", out);
}

// Unlike its neighbours, this has no id check of its own and depends on a "Text Process" object
// being in the parsed body.
bool TiloraParser::GetTextProcessingID(std::string& out) const { return GetObjectValue("Text Process", "Text ID", out); }

// The attribute is "Scene No" in a state message but "SceneNum" in the other two. The scene
// argument is written only on success, so a caller's default survives a false return.
bool TiloraParser::GetSceneNumber(int16_t& scene) const {
  std::string text;
  bool found = false;
  if (m_messageId == kState)
    found = GetObjectValue("State", "Scene No", text);
  else if (m_messageId == kContentsUpdate)
    found = GetObjectValue("Contents Update", "SceneNum", text);
  else if (m_messageId == kPlayContents)
    found = GetObjectValue("Play Contents", "SceneNum", text);
  else
    return false;
  if (!found) return false;
  // The number may not fit a scene number; keep it at the nearest end of the range.
  int v = plat::WToI(text);
  // 40000 becomes 32767 and -40000 becomes -32768. A bare cast would typically turn 40000 into
  // -25536, a different scene altogether.
  if (v > std::numeric_limits<int16_t>::max()) v = std::numeric_limits<int16_t>::max();
  if (v < std::numeric_limits<int16_t>::min()) v = std::numeric_limits<int16_t>::min();
  scene = static_cast<int16_t>(v);
  return true;
}

// Meant for the on/off flags of a state message, such as "Edit Mode". A missing flag and any value
// other than exactly "true" both read as false.
bool TiloraParser::HasAttribute(std::string_view name) const {
  if (m_messageId != kState) return false;
  std::string value;
  return GetObjectValue("State", name, value) && value == "true";
}

_TlResultStatus TiloraParser::GetResultStatus(std::string_view resultClass) const {
  if (m_tree.empty()) return TL_RESULT_NONE;
  _TlResultStatus result = TL_RESULT_NONE;
  bool classSeen = false;
  // Messages are expected one level below the first node. If that node has no children, the
  // top-level nodes are searched instead, so a flatter tree still works.
  const std::vector<_TlObject>& messages = m_tree[0].children.empty() ? m_tree : m_tree[0].children;
  for (const _TlObject& o : messages) {
    if (o.name != "Result") continue;
    for (const _TlAttribute& a : o.attributes) {
      if (a.name == "Class" && a.value == resultClass) classSeen = true;
      // Attributes are read in body order and a status counts only once the wanted class has been
      // met, so "Class" must stand before "Status". An unknown status text leaves the result as it
      // was.
      if (a.name == "Status" && classSeen) {
        if (a.value == "Ok") result = TL_RESULT_OK;
        else if (a.value == "Error") result = TL_RESULT_ERROR;
        else if (a.value == "Ok_False") result = TL_RESULT_OK_FALSE;
      }
    }
  }
  return result;
}

// Sets mode to 1 for "Scene Control" and 0 for "Signage"; any other text sets -1 and makes the
// call fail. Without an "OperMode" attribute, mode is not written at all.
bool TiloraParser::GetOperMode(int& mode) const {
  if (m_tree.empty()) return false;
  const std::vector<_TlObject>& messages = m_tree[0].children.empty() ? m_tree : m_tree[0].children;
  bool any = false;
  bool ok = false;
  for (const _TlObject& o : messages) {
    if (o.name != "Result") continue;
    for (const _TlAttribute& a : o.attributes) {
      if (a.name != "OperMode") continue;
      any = true;
      // mode and ok change together on each match, so when there are several attributes the last
      // one decides both.
      if (a.value == "Scene Control") mode = 1, ok = true;
      else if (a.value == "Signage") mode = 0, ok = true;
      else mode = -1, ok = false;
    }
  }
  return any && ok;
}

// A failed attribute writer ends the call before StoreBody, so no incomplete body is stored.
bool TiloraParser::Build(uint16_t id, std::string_view message, TlBodyWriter& attrs) {
  TlBodyWriter w;
  w.Declaration().OpenRoot(kTiloraRoot).OpenObject(kTiloraGroup).OpenObject(message);
  if (!attrs.ok()) return false;
  // The attributes are already marked up by their own writer, so they go in raw; escaping them
  // again would turn their tags into text.
  w.Raw(attrs.text());
  w.CloseObject().CloseObject().CloseRoot(kTiloraRoot);
  return StoreBody(id, w);
}

// The schedule, content and text IDs are required and each is logged by name when empty. The last
// schedule ID may be empty and is written all the same.
bool TiloraParser::SetState(std::string_view scheduleId, std::string_view lastScheduleId, std::string_view contentId,
                            std::string_view textId, int sceneNo, bool contentUpdate, bool scheduleUpdate,
                            bool textUpdate, bool sceneControl, bool signage, bool editMode) {
  if (scheduleId.empty()) {
    plat::DebugPrintf("%s()-#%d: Empty Schedule ID!!\n", "TiloraParser::SetState", __LINE__);
    return false;
  }
  if (contentId.empty()) {
    plat::DebugPrintf("%s()-#%d: Empty Content ID!!\n", "TiloraParser::SetState", __LINE__);
    return false;
  }
  if (textId.empty()) {
    plat::DebugPrintf("%s()-#%d: Empty Text ID!!\n", "TiloraParser::SetState", __LINE__);
    return false;
  }
  TlBodyWriter a;
  a.Attribute("string", "Schedule ID", scheduleId, true)
      .Attribute("string", "Last Schedule ID", lastScheduleId, true)
      .Attribute("string", "Content ID", contentId, true)
      .Attribute("string", "Text ID", textId, true);
  // -1 stands for no scene and drops the attribute, so GetSceneNumber returns false at the
  // receiver instead of reporting scene -1.
  if (sceneNo != -1) a.Attribute("integer", "Scene No", std::to_string(sceneNo));
  // Only flags that are set are written, which agrees with HasAttribute answering false for a
  // missing one.
  if (contentUpdate) a.Flag("Content Update");
  if (scheduleUpdate) a.Flag("Schedule Update");
  if (textUpdate) a.Flag("Text Update");
  if (sceneControl) a.Flag("Scene Control");
  if (signage) a.Flag("Signage");
  if (editMode) a.Flag("Edit Mode");
  return Build(kState, "State", a);
}

bool TiloraParser::SetPlayContents(std::string_view vmid, std::string_view contentId, std::string_view filename,
                                   int16_t sceneNo) {
  // The VMID is measured in UTF-16 units, not bytes, so five accented letters pass although they
  // take more than five bytes in UTF-8.
  if (plat::Utf16Units(vmid) != 5 || contentId.empty() || filename.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "VMID", vmid, true)
      .Attribute("string", "Content ID", contentId, true)
      .Attribute("string", "Filename", filename, true)
      .Attribute("integer", "SceneNum", std::to_string(sceneNo));
  return Build(kPlayContents, "Play Contents", a);
}

bool TiloraParser::SetPlayIdleContent(std::string_view filename) {
  if (filename.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "Filename", filename, true);
  return Build(kPlayIdleContent, "Play Idle Content", a);
}

// The caller picks the message id, so a result can travel under the id of the message it answers.
// TL_RESULT_NONE and any other status without a text are refused.
bool TiloraParser::SetResultStatus(uint16_t messageId, std::string_view resultClass, _TlResultStatus status,
                                   std::string_view description, std::string_view resultId,
                                   std::string_view operMode) {
  if (resultClass.empty()) return false;
  std::string_view statusText;
  switch (status) {
    case TL_RESULT_OK: statusText = "Ok"; break;
    case TL_RESULT_ERROR: statusText = "Error"; break;
    case TL_RESULT_OK_FALSE: statusText = "Ok_False"; break;
    default: return false;
  }
  TlBodyWriter a;
  // Keep "Class" ahead of "Status": GetResultStatus ignores a status it meets before the matching
  // class.
  a.Attribute("string", "Class", resultClass, true).Attribute("string", "Status", statusText, true);
  if (!resultId.empty()) a.Attribute("string", "ID", resultId, true);
  // A description given with a status other than error is dropped without notice, and the body is
  // still built.
  if (status == TL_RESULT_ERROR && !description.empty()) a.Attribute("string", "Description", description, true);
  if (!operMode.empty()) a.Attribute("string", "OperMode", operMode, true);
  return Build(messageId, "Result", a);
}

// The message id decides under which name fileId is stored. The scene number is used for a
// contents update only, and the VMID may be empty, as it is not checked here.
bool TiloraParser::SetUpdate(uint16_t messageId, std::string_view vmid, std::string_view fileId,
                             std::string_view filename, int sceneNo) {
  if (fileId.empty() || filename.empty()) return false;
  TlBodyWriter a;
  switch (messageId) {
    case kContentsUpdate:
      a.Attribute("string", "VMID", vmid)
          .Attribute("string", "Content ID", fileId)
          .Attribute("string", "Filename", filename, true)
          .Attribute("integer", "SceneNum", std::to_string(sceneNo));
      return Build(messageId, "Contents Update", a);
    case kScheduleUpdate:
      a.Attribute("string", "VMID", vmid)
          .Attribute("string", "Schedule ID", fileId)
          .Attribute("string", "Filename", filename, true);
      return Build(messageId, "Schedule Update", a);
    case kTextUpdate:
      a.Attribute("string", "VMID", vmid).Attribute("string", "Text ID", fileId).Attribute("string", "Filename", filename, true);
      return Build(messageId, "Text Update", a);
    default:
      return false;
  }
}

// Shares the text update id with SetUpdate but uses its own object name, which is how
// GetTextProcessingID finds it and how a receiver can tell the two forms apart.
bool TiloraParser::SetTextProcessing(std::string_view textId) {
  if (textId.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "Text ID", textId);
  return Build(kTextUpdate, "Text Process", a);
}

// Uses the same id and object name as the full schedule update from SetUpdate, but without VMID
// and Filename, so GetFilename finds none in this form.
bool TiloraParser::SetReqSchUpdate(std::string_view scheduleId) {
  if (scheduleId.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "Schedule ID", scheduleId);
  return Build(kScheduleUpdate, "Schedule Update", a);
}

// The response has the same shape as the request, so a change to SetReqSchUpdate alters both.
bool TiloraParser::SetScheduleUpdateResponse(std::string_view scheduleId) { return SetReqSchUpdate(scheduleId); }

// The attribute here is plain "ID", not "Schedule ID", to match what GetCancelObjectID reads.
bool TiloraParser::SetReqSchCancel(std::string_view id) {
  if (id.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "ID", id);
  return Build(kScheduleCancel, "Schedule Cancel", a);
}

// The type is required, but an empty id is accepted and simply left out of the body.
bool TiloraParser::SetStopContents(std::string_view type, std::string_view id) {
  if (type.empty()) return false;
  TlBodyWriter a;
  a.Attribute("string", "Type", type, true);
  if (!id.empty()) a.Attribute("string", "ID", id, true);
  return Build(kStopPlay, "Stop Play", a);
}
