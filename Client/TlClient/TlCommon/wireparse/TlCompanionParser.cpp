/*
 * Reads and builds the job and result messages of one message family, whose root, group name and
 * ids come from m_family. A parse puts the first recognised group into m_tree, and the getters
 * read from there. The setters collect attributes in one writer, then Build wraps them in root,
 * group and message objects and stores the bytes in m_body. Parsing and building both set
 * m_messageId, but a build does not touch m_tree, so getters afterwards still read what the last
 * parse left.
 */
#include "wireparse/TlCompanionParser.h"

#include <platform/Text.h>

namespace {
constexpr std::string_view kCompanionJobGroup = "Job Management";
}

bool TlCompanionParser::ParseFamily(uint16_t id, const uint8_t* body, int length) {
  // The top four bits pick the family: with base 0x7000, 0x7012 passes and 0x8012 is refused
  // before the tree is touched.
  if (!InFamily(id)) return false;
  return ParseXml(id, body, length, m_family.root,
                  {m_family.management, "Device Information", kCompanionJobGroup, "Stream Control"}, kWorkUnits);
}

// The id test keeps a getter for one message from reading a like-named attribute of another; out
// ends up empty on a mismatch.
bool TlCompanionParser::Value(uint16_t id, std::string_view object, std::string_view attribute, std::string& out) const {
  out.clear();
  return m_messageId == id && Get1stObjectValue(object, attribute, out);
}

// A missing attribute and a stored 0 both give 0; GetIntAtt tells them apart.
int TlCompanionParser::Number(uint16_t id, std::string_view object, std::string_view attribute) const {
  std::string text;
  return Value(id, object, attribute, text) ? plat::WToI(text) : 0;
}

bool TlCompanionParser::GetStrAtt(std::string_view object, std::string_view attribute, std::string& out) const {
  out.clear();
  return InFamily(m_messageId) && Get1stObjectValue(object, attribute, out);
}

bool TlCompanionParser::GetIntAtt(std::string_view object, std::string_view attribute, int& out) const {
  std::string text;
  if (!GetStrAtt(object, attribute, text)) return false;
  out = plat::WToI(text);
  return true;
}

_TlResultStatus TlCompanionParser::GetResultStatus(std::string_view resultClass) const {
  if (resultClass.empty() || m_tree.empty()) return TL_RESULT_NONE;
  _TlResultStatus result = TL_RESULT_NONE;
  bool match = false;
  for (const _TlObject& o : m_tree[0].children) {
    if (o.name != "Result") continue;
    for (const _TlAttribute& a : o.attributes) {
      if (a.name == "Class" && a.value == resultClass) match = true;
      // Status counts only once a matching Class has been seen, so the order of attributes
      // matters; SetResultStatus writes Class first.
      if (a.name == "Status" && match) {
        if (a.value == "Ok") result = TL_RESULT_OK;
        else if (a.value == "Error") result = TL_RESULT_ERROR;
      }
    }
  }
  return result;
}

// The result points into the tree, so it must not be kept across the next parse. Since obj itself
// moves down, repeated calls descend level by level.
bool TlCompanionParser::GetObjectPtr(const _TlObject*& obj, std::string_view name) {
  if (obj == nullptr) return false;
  for (const _TlObject& c : obj->children)
    if (c.name == name) {
      obj = &c;
      return true;
    }
  return false;
}

bool TlCompanionParser::GetObjectAndAttributePtr(const _TlObject*& obj, std::string_view objectName,
                                                 const _TlAttribute*& attr, std::string_view attributeName) {
  // Searching through a copy leaves the caller's obj in place when the child exists but lacks the
  // attribute.
  const _TlObject* child = obj;
  if (!GetObjectPtr(child, objectName)) return false;
  for (const _TlAttribute& a : child->attributes)
    if (a.name == attributeName) {
      obj = child;
      attr = &a;
      return true;
    }
  return false;
}

bool TlCompanionParser::GetTask(int16_t index, _QVTask& task) const {
  const _TlObject* obj = GetRootObject();
  if (obj == nullptr || !GetObjectPtr(obj, "JobProcess")) return false;
  const _TlAttribute* idx = nullptr;
  if (!GetObjectAndAttributePtr(obj, "Task", idx, "index")) return false;
  if (static_cast<int16_t>(plat::WToI(idx->value)) != index) return false;
  // Filled locally so that a refused task ID leaves the caller's task unchanged.
  _QVTask out;
  out.index = index;
  for (const _TlAttribute& a : obj->attributes) {
    if (a.name == "type") out.kind = TaskTypeOf(a.value);
    if (a.name == "Task ID") {
      if (plat::Utf16Units(a.value) > 36) return false;  // a cut id would name another task
      out.taskId = a.value;
    }
  }
  task = std::move(out);
  return true;
}

bool TlCompanionParser::GetParamFromTask(int number, std::string& out, int depth) const {
  // Number 2 reads "Param 2". Depth 1 searches the message objects and depth 2 the children of the
  // first one, where a Task inside JobProcess lies. If several Tasks carry the parameter the last
  // wins, whereas GetTask looks at the first Task only.
  return Get1stObjectValue("Task", "Param " + std::to_string(number), out, depth);
}

bool TlCompanionParser::Build(uint16_t id, std::string_view group, std::string_view message,
                              const TlBodyWriter& attrs, bool withTerminator) {
  // Only the text of attrs is copied below, so its failure must be caught here; the new writer
  // would not know of it.
  if (!attrs.ok()) return false;
  TlBodyWriter w;
  w.Declaration().OpenRoot(m_family.root).OpenObject(group).OpenObject(message).Raw(attrs.text());
  w.CloseObject().CloseObject().CloseRoot(m_family.root);
  return StoreBody(id, w, withTerminator);
}

bool TlCompanionParser::SetResultStatus(std::string_view resultClass, _TlResultStatus status,
                                        std::string_view description, std::string_view resultId) {
  // Other statuses have no text on the wire, so they are refused and the previous body stays.
  if (resultClass.empty() || (status != TL_RESULT_OK && status != TL_RESULT_ERROR)) return false;
  TlBodyWriter a;
  a.String("Class", resultClass).String("Status", status == TL_RESULT_OK ? "Ok" : "Error");
  if (!resultId.empty()) a.String("ID", resultId);
  if (status == TL_RESULT_ERROR && !description.empty()) a.String("Description", description);
  return Build(m_family.resultId, kCompanionJobGroup, "Result", a);
}

// The limit for the list grows with it: 1000 units get 16360, leaving 15360 for tags and escaping.
// StoreBody still caps the whole body at 65535 bytes.
bool TlCompanionParser::SetJobProcessing(std::string_view jobId, std::string_view deviceList) {
  if (jobId.empty()) return false;
  TlBodyWriter a;
  a.String("Job ID", jobId);
  // The device list has a piece of its own length beyond the usual one.
  if (!deviceList.empty()) a.Attribute("string", "Device List", deviceList, false, plat::Utf16Units(deviceList) + 15360);
  return Build(m_family.jobId, kCompanionJobGroup, "JobProcess", a);
}

bool TlCompanionParser::SetJobProcResponse(std::string_view jobId, std::string_view fragment) {
  if (jobId.empty() || fragment.empty()) return false;
  TlBodyWriter a;
  // The fragment is neither escaped nor checked, so it must already be well-formed attribute or
  // object markup.
  a.String("Job ID", jobId).Raw(fragment);
  // The reply goes out under the current m_messageId, so the request must be parsed first. The
  // terminator's two bytes count towards the size limit.
  return Build(m_messageId, kCompanionJobGroup, "JobProcess", a, true);
}
