#pragma once
// What the live-casting and stream-repeater parsers share: their job and result
// messages, the task lookup and the tree pointers handed to callers.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <wireparse/JobSchedule.h>
#include <wireparse/TlXmlParser.h>

// One task of a job, as the live-casting program and the stream repeater read it.
struct _QVTask {
  JobSchedule::TaskType kind = JobSchedule::UnknownTask;
  std::string taskId;  // at most 36 characters
  int16_t index = -1;
};
using _SRTask = _QVTask;

class TlCompanionParser : public TlXmlParser {
 public:
  static constexpr size_t kWorkUnits = 260;

  bool Get1stObjectValue(std::string_view object, std::string_view attribute, std::string& out, int depth = 1) const {
    return Lookup(object, attribute, out, depth, LookupKind::Family);
  }
  // Any id of the family: the object and attribute named by the caller.
  bool GetStrAtt(std::string_view object, std::string_view attribute, std::string& out) const;
  // Left alone when not found.
  bool GetIntAtt(std::string_view object, std::string_view attribute, int& out) const;

  _TlResultStatus GetResultStatus(std::string_view resultClass) const;
  // Only the first "Task" of the first "JobProcess" is examined.
  bool GetTask(int16_t index, _QVTask& task) const;
  bool GetParamFromTask(int number, std::string& out, int depth) const;
  // The first child of obj with that name replaces obj; false (obj unchanged) when none.
  static bool GetObjectPtr(const _TlObject*& obj, std::string_view name);
  static bool GetObjectAndAttributePtr(const _TlObject*& obj, std::string_view objectName, const _TlAttribute*& attr,
                                       std::string_view attributeName);
  // The group object of the tree, null without one.
  const _TlObject* GetRootObject() const { return m_tree.empty() ? nullptr : &m_tree[0]; }

  bool SetResultStatus(std::string_view resultClass, _TlResultStatus status, std::string_view description,
                       std::string_view resultId);
  bool SetJobProcessing(std::string_view jobId, std::string_view deviceList);
  bool SetJobProcessing(std::string_view jobId) { return SetJobProcessing(jobId, {}); }
  // The fragment follows "Job ID" as it is; the message id stays as it was.
  bool SetJobProcResponse(std::string_view jobId, std::string_view fragment);

 protected:
  struct Family {
    std::string_view root;
    std::string_view management;  // group of discovery, registration and state
    uint16_t base;                // 0x7000 or 0x8000
    uint16_t jobId;
    uint16_t resultId;
  };
  explicit TlCompanionParser(const Family& family) : m_family(family) {}
  virtual JobSchedule::TaskType TaskTypeOf(std::string_view text) const = 0;

  bool ParseFamily(uint16_t id, const uint8_t* body, int length);
  bool InFamily(uint16_t id) const { return (id & 0xF000) == m_family.base; }
  // Text of the one-line body: declaration, root, group, message object, attributes.
  bool Build(uint16_t id, std::string_view group, std::string_view message, const TlBodyWriter& attrs,
             bool withTerminator = false);
  bool Value(uint16_t id, std::string_view object, std::string_view attribute, std::string& out) const;
  int Number(uint16_t id, std::string_view object, std::string_view attribute) const;

  Family m_family;
};
