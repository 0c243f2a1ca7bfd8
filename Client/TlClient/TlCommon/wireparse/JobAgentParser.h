/*
 * Reads and builds the bodies of message ids 0x2001 to 0x2006 in one class. On the receiving side
 * Parse comes first, and the getters then look values up by object and attribute name, giving text
 * through an out parameter with a bool for success, or numbers directly. On the sending side the
 * Set methods take plain values, or fragments that are already written. Both directions work on
 * the same object, with the tree and lookups inherited from TlXmlParser.
 */
#pragma once
// Bodies of the wall family's job agent (ids 0x2001-0x2006): discovery, registration,
// state, device information, jobs and their results.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse/JobSchedule.h>
#include <wireparse/TlXmlParser.h>

// One task of a job request.
struct _Task {
  // The same value stands for a task not yet filled in and for type text that matches no listed
  // kind.
  JobSchedule::TaskType type = JobSchedule::UnknownTask;
  std::string taskId;  // at most 36 characters
  int16_t index = -1;
  // Absent parameters leave no gap, so a position here is not a parameter number: with only "Param
  // 1" and "Param 3" present, params[1] holds "Param 3".
  std::vector<std::string> params;  // "Param 1" to "Param 9", those present, in order
};

class JobAgentParser : public TlXmlParser {
 public:
  static constexpr uint16_t kDiscovery = 0x2001;
  static constexpr uint16_t kRegister = 0x2002;
  static constexpr uint16_t kState = 0x2003;
  static constexpr uint16_t kDeviceInformation = 0x2004;
  static constexpr uint16_t kJobProcess = 0x2005;
  static constexpr uint16_t kResult = 0x2006;
  // Fixes the array size at compile time, so callers of GetAppVersionInfos get seven entries
  // however many objects a body holds.
  static constexpr size_t kAppSlots = 7;

  bool Parse(uint16_t id, const uint8_t* body, int length) override;
  bool Get1stObjectValue(std::string_view object, std::string_view attribute, std::string& out, int depth = 1) const {
    return Lookup(object, attribute, out, depth, LookupKind::Family);
  }

  bool GetClientAddress(std::string& out) const;
  bool GetConsoleAddress(std::string& out) const;
  bool GetPlayerType(std::string& out) const;
  bool GetClientHostname(std::string& out) const;
  bool GetJobGroupAddress(std::string& out) const;
  bool GetTAGroupAddress(std::string& out) const;
  bool GetJobID(std::string& out) const;
  bool GetJobDesc(std::string& out) const;
  bool GetDeviceList(std::string& out) const;
  bool GetParamFromTask(int number, std::string& out, int depth) const;

  int GetConsolePort() const;
  int GetJobGroupPort() const;
  int GetTAGroupPort() const;
  int GetFileServerPort() const;
  int GetJobAgentPort() const;
  int GetTAPort() const;
  // A second name for the same value, so the two getters cannot disagree.
  int GetTLAgentPort() const { return GetTAPort(); }
  int GetLogServerPort() const;
  int GetSceneCtrlPort() const;
  int GetCpuUsage() const;
  long GetMemoryUsage() const;

  bool GetIsAliveTlAgent() const;
  _TlResultStatus GetResultStatus(std::string_view resultClass) const;
  int16_t GetTaskLength() const;
  bool GetTask(int16_t index, std::optional<_Task>& task) const;
  static JobSchedule::TaskType ConvertTaskType(std::string_view text);

  // Device information (0x2004 only; empty otherwise). Missing values are empty.
  std::vector<std::string> GetSystemInfos() const;
  std::vector<std::string> GetNetworkInfos() const;
  std::vector<std::string> GetVideoInfos() const;
  // Gives raw pointers, not copies: the objects they point at must outlive their use.
  std::vector<const _TlObject*> GetObjectPtrs(std::string_view name, int depth) const { return ObjectsAt(name, depth); }
  std::vector<const _TlObject*> GetDiskInfo() const;
  // Seven slots: the version of each "Application" object in order.
  std::array<std::string, kAppSlots> GetAppVersionInfos() const;

  bool SetConsoleRequest(std::string_view consoleIp, int consolePort, uint16_t id);
  bool SetDiscoveryReponse(std::string_view clientIp, std::string_view consoleIp, std::string_view player);
  bool SetRegisterClientReponse(std::string_view hostname, std::string_view clientIp, std::string_view player);
  // Ports are plain ints and addresses plain text, so the compiler cannot catch swapped arguments.
  // The order is agent port, job group address and port, wall group address and port, then the
  // file server, log server and scene control ports.
  bool SetRegisterConsoleReponse(int agentPort, std::string_view jobGroupIp, int jobGroupPort,
                                 std::string_view wallGroupIp, int wallGroupPort, int fileServerPort,
                                 int logServerPort, int sceneCtrlPort);
  bool SetState(std::string_view clientIp, int cpuUsage, long memoryUsage, bool clientUpdate, bool agentAlive,
                std::string_view player);
  // The fragment written by DeviceInfo, wrapped as it is.
  bool SetDeviceInformation(std::string_view fragment);
  bool SetJobProcessing(std::string_view jobId, std::string_view deviceList);
  // The fragments follow "Job ID" as they are; the message id stays as it was.
  bool SetJobProcResponse(std::string_view jobId, const std::vector<std::string>& fragments);
  bool SetResultStatus(std::string_view resultClass, _TlResultStatus status, std::string_view description,
                       std::string_view id);

 private:
  int Number(uint16_t id, std::string_view object, std::string_view attribute) const;
  bool Build(uint16_t id, std::string_view message, const TlBodyWriter& attrs);
  std::vector<std::string> Infos(std::string_view object, int depth, std::initializer_list<std::string_view> names) const;
};
