/*
 * Reads and builds the XML bodies exchanged between job agent and console. Parse loads a received
 * body, after which the getters look up values by object and attribute name; nearly all of them
 * first compare m_messageId, so a getter that does not belong to the current message reports
 * nothing. The Set methods work the other way: they check their required arguments, collect
 * attributes in a TlBodyWriter and pass the wrapped result to StoreBody. Both directions depend on
 * the same literal names, so a changed spelling must be changed in the getter and the builder
 * together.
 */
#include "wireparse/JobAgentParser.h"

#include <array>
#include <utility>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

constexpr std::string_view kJobAgentRoot = "jobagent";
// Parse accepts a body under either group name; the builders write the device group only in
// SetDeviceInformation and this one everywhere else.
constexpr std::string_view kJobAgentJobGroup = "Job Management";
constexpr std::string_view kDeviceGroup = "Device Information";

// Names are compared exactly, including case. The last row, with its empty name, is skipped by
// ConvertTaskType, which returns UnknownTask itself when no name matches.
constexpr std::array<std::pair<std::string_view, JobSchedule::TaskType>, 29> kJobAgentTaskTypes = {{
    {"RemoteCopy", JobSchedule::RemoteCopy},
    {"RemoteDelete", JobSchedule::RemoteDelete},
    {"RemoteRun", JobSchedule::RemoteRun},
    {"TerminateProcess", JobSchedule::TerminateProcess},
    {"CloseWindow", JobSchedule::CloseWindow},
    {"StartSystemService", JobSchedule::StartSystemService},
    {"StopSystemService", JobSchedule::StopSystemService},
    {"RestartService", JobSchedule::RestartService},
    {"RestartDevice", JobSchedule::RestartDevice},
    {"ShutdownDevice", JobSchedule::ShutdownDevice},
    {"WakeOnLan", JobSchedule::WakeOnLan},
    {"UpdateTime", JobSchedule::UpdateTime},
    {"UpdateTimeRestart", JobSchedule::UpdateTimeRestart},
    {"NetworkDhcp", JobSchedule::NetworkDhcp},
    {"NetworkDhcpRestart", JobSchedule::NetworkDhcpRestart},
    {"NetworkStatic", JobSchedule::NetworkStatic},
    {"NetworkStaticRestart", JobSchedule::NetworkStaticRestart},
    {"ModifyComputerName", JobSchedule::ModifyComputerName},
    {"ModifyComputerNameRestart", JobSchedule::ModifyComputerNameRestart},
    {"RotateScreen", JobSchedule::RotateScreen},
    {"SetRepository", JobSchedule::SetRepository},
    {"DoNothing", JobSchedule::DoNothing},
    {"UpdateClient", JobSchedule::UpdateClient},
    {"DeviceIdentify", JobSchedule::DeviceIdentify},
    {"DeviceIdentifyHide", JobSchedule::DeviceIdentifyHide},
    {"SystemModify", JobSchedule::SystemModify},
    {"SystemModifyRestart", JobSchedule::SystemModifyRestart},
    {"Diagnosis", JobSchedule::Diagnosis},
    {"", JobSchedule::UnknownTask},
}};

}  // namespace

bool JobAgentParser::Parse(uint16_t id, const uint8_t* body, int length) {
  // Only the top four bits are tested, so 0x2105 passes and 0x1105 is refused before the body is
  // looked at.
  if ((id & 0xF000) != 0x2000) return false;
  // No fixed work buffer: a value is as long as the body allows.
  return ParseXml(id, body, length, kJobAgentRoot, {kJobAgentJobGroup, kDeviceGroup}, kNoLimit);
}

bool JobAgentParser::GetClientAddress(std::string& out) const {
  // Clearing first means a message without this value leaves an empty string, not text from the
  // caller's earlier use.
  out.clear();
  switch (m_messageId) {
    case kDiscovery: return Get1stObjectValue("Discovery", "Client IP", out);
    case kRegister: return Get1stObjectValue("Register", "Client IP", out);
    case kState: return Get1stObjectValue("State", "Client IP", out);
    default: return false;
  }
}

bool JobAgentParser::GetConsoleAddress(std::string& out) const {
  out.clear();
  if (m_messageId == kDiscovery) return Get1stObjectValue("Discovery", "Console IP", out);
  if (m_messageId == kRegister) return Get1stObjectValue("Register", "Console IP", out);
  return false;
}

bool JobAgentParser::GetPlayerType(std::string& out) const {
  out.clear();
  switch (m_messageId) {
    case kDiscovery: return Get1stObjectValue("Discovery", "Player", out);
    case kRegister: return Get1stObjectValue("Register", "Player", out);
    case kState: return Get1stObjectValue("State", "Player", out);
    // Device information has no object named after the message, so the player is looked up in
    // System.
    case kDeviceInformation: return Get1stObjectValue("System", "Player", out);
    default: return false;
  }
}

bool JobAgentParser::GetClientHostname(std::string& out) const {
  out.clear();
  return m_messageId == kRegister && Get1stObjectValue("Register", "Client Hostname", out);
}

bool JobAgentParser::GetJobGroupAddress(std::string& out) const {
  out.clear();
  return m_messageId == kRegister && Get1stObjectValue("Register", "Job Group IP", out);
}

bool JobAgentParser::GetTAGroupAddress(std::string& out) const {
  out.clear();
  return m_messageId == kRegister && Get1stObjectValue("Register", "Tilora Group IP", out);
}

bool JobAgentParser::GetJobID(std::string& out) const {
  out.clear();
  if (m_messageId == kJobProcess) return Get1stObjectValue("JobProcess", "Job ID", out);
  // A result carries the job's id as "ID", the name SetResultStatus writes, and not as "Job ID".
  if (m_messageId == kResult) return Get1stObjectValue("Result", "ID", out);
  return false;
}

bool JobAgentParser::GetJobDesc(std::string& out) const {
  out.clear();
  return m_messageId == kResult && Get1stObjectValue("Result", "Description", out);
}

bool JobAgentParser::GetDeviceList(std::string& out) const {
  out.clear();
  return m_messageId == kJobProcess && Get1stObjectValue("JobProcess", "Device List", out);
}

// Number 2 looks up "Param 2" in a Task object. Unlike the getters above, this one does not check
// the message id, so the caller must know that a body with tasks is loaded.
bool JobAgentParser::GetParamFromTask(int number, std::string& out, int depth) const {
  return Get1stObjectValue("Task", "Param " + std::to_string(number), out, depth);
}

// Returns 0 for another message id and for a missing attribute, so callers cannot tell either case
// from a transmitted 0.
int JobAgentParser::Number(uint16_t id, std::string_view object, std::string_view attribute) const {
  std::string text;
  if (m_messageId != id || !Get1stObjectValue(object, attribute, text)) return 0;
  return plat::WToI(text);
}

int JobAgentParser::GetConsolePort() const {
  if (m_messageId == kDiscovery) return Number(kDiscovery, "Discovery", "Console Port");
  // Any id other than discovery ends up here, and Number turns everything but a register message
  // into 0.
  return Number(kRegister, "Register", "Console Port");
}
int JobAgentParser::GetJobGroupPort() const { return Number(kRegister, "Register", "Job Group Port"); }
int JobAgentParser::GetTAGroupPort() const { return Number(kRegister, "Register", "Tilora Group Port"); }
int JobAgentParser::GetFileServerPort() const { return Number(kRegister, "Register", "File Server Port"); }
int JobAgentParser::GetJobAgentPort() const { return Number(kRegister, "Register", "Job Agent Port"); }
int JobAgentParser::GetTAPort() const { return Number(kRegister, "Register", "Tilora Agent Port"); }
int JobAgentParser::GetLogServerPort() const { return Number(kRegister, "Register", "Log Server Port"); }
int JobAgentParser::GetSceneCtrlPort() const { return Number(kRegister, "Register", "Scene Control Port"); }
int JobAgentParser::GetCpuUsage() const { return Number(kState, "State", "CPU Usage"); }
long JobAgentParser::GetMemoryUsage() const { return Number(kState, "State", "Memory Usage"); }

bool JobAgentParser::GetIsAliveTlAgent() const {
  std::string text;
  // A missing status counts as alive, as does any message other than a state report. Only a status
  // that is present and differs from exactly "true" reports the agent as down.
  if (m_messageId != kState || !Get1stObjectValue("State", "TlAgent Status", text)) return true;
  return text == "true";
}

// Gives the status only if the result belongs to the class asked for. TL_RESULT_NONE covers every
// other outcome: empty class, no Result object, a different class, and a missing or unknown
// status.
_TlResultStatus JobAgentParser::GetResultStatus(std::string_view resultClass) const {
  if (resultClass.empty()) return TL_RESULT_NONE;
  const _TlObject* result = GroupChild("Result");
  if (result == nullptr) return TL_RESULT_NONE;
  bool classMatch = false;
  for (const auto& a : result->attributes)
    if (a.name == "Class") {
      classMatch = a.value == resultClass;
      // The first Class attribute decides; a later duplicate is not consulted.
      break;
    }
  if (!classMatch) return TL_RESULT_NONE;
  for (const auto& a : result->attributes)
    if (a.name == "Status") {
      if (a.value == "Ok") return TL_RESULT_OK;
      if (a.value == "Error") return TL_RESULT_ERROR;
      return TL_RESULT_NONE;
    }
  return TL_RESULT_NONE;
}

int16_t JobAgentParser::GetTaskLength() const {
  const _TlObject* job = GroupChild("Job");
  // The count is that of the Job object's attributes. It is capped at 32767 because a larger one
  // would not fit the return type: 40000 would come out as -25536.
  return job ? static_cast<int16_t>(std::min<size_t>(job->attributes.size(), 0x7FFF)) : 0;
}

// Finds a task by the value of its "index" attribute, not by its position among the children. The
// caller's task is assigned only on success and keeps its old content on every false return.
bool JobAgentParser::GetTask(int16_t index, std::optional<_Task>& task) const {
  const _TlObject* proc = GroupChild("JobProcess");
  if (proc == nullptr) {
    plat::DebugPrintf("%s()-#%d: Failed to get GetObjectPtr \n", "JobAgentParser::GetTask", __LINE__);
    return false;
  }
  for (const _TlObject& t : proc->children) {
    if (t.name != "Task") continue;
    const _TlAttribute* idx = nullptr;
    for (const auto& a : t.attributes)
      if (a.name == "index") {
        idx = &a;
        break;
      }
    // Tasks without an index are passed over, and if two share an index the first one in the
    // document wins.
    if (idx == nullptr || plat::WToI(idx->value) != index) continue;
    _Task out;
    out.index = index;
    for (const auto& a : t.attributes) {
      if (a.name == "type") out.type = ConvertTaskType(a.value);
      if (a.name == "Task ID") {
        // An ID of 36 units is accepted; 37 fails the whole lookup instead of returning a task
        // with a cut or missing ID.
        if (plat::Utf16Units(a.value) > 36) {
          TL_DBG("task %d: Task ID longer than 36 characters\n", index);
          return false;
        }
        out.taskId = a.value;
      }
    }
    // Going by number puts the parameters in numeric order even if the document lists them
    // otherwise. Missing numbers leave no gap: with only "Param 1" and "Param 3" present, the
    // latter lands in params[1]. The comparison is on the full name, so "Param 10" is not mistaken
    // for "Param 1".
    for (int n = 1; n <= 9; ++n) {
      std::string name = "Param " + std::to_string(n);
      for (const auto& a : t.attributes)
        if (a.name == name) {
          out.params.push_back(a.value);
          break;
        }
    }
    task = std::move(out);
    return true;
  }
  plat::DebugPrintf("%s()-#%d: No GetObjectAndAttributePtrByOrder : [%d] \n", "JobAgentParser::GetTask", __LINE__,
                    index);
  return false;
}

JobSchedule::TaskType JobAgentParser::ConvertTaskType(std::string_view text) {
  for (const auto& [name, type] : kJobAgentTaskTypes)
    if (!name.empty() && name == text) return type;
  return JobSchedule::UnknownTask;
}

// Collects the named attributes of one object, in the order of names. For any message other than
// device information the list is empty, so callers must check its size before indexing.
std::vector<std::string> JobAgentParser::Infos(std::string_view object, int depth,
                                               std::initializer_list<std::string_view> names) const {
  std::vector<std::string> out;
  if (m_messageId != kDeviceInformation) return out;
  for (std::string_view n : names) {
    std::string v;
    if (!Get1stObjectValue(object, n, v, depth)) plat::DebugOut("Get1stObjectValue Error\n");
    // An entry is added even when the lookup failed, which keeps later values at their expected
    // positions.
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> JobAgentParser::GetSystemInfos() const {
  // Callers identify values by position, for example NumberofProcessors at index 3, so new names
  // belong at the end. Depth 1 is right because System sits directly inside the device group.
  return Infos("System", 1,
               {"ComputerName", "ProcessorName", "ProcessorType", "NumberofProcessors", "TotalMemory", "FreeMemory",
                "EWFState", "SystemMessage", "TimeZone", "TimeZoneVersion", "DaylightSaving", "LocalTime"});
}

std::vector<std::string> JobAgentParser::GetNetworkInfos() const {
  // Depth 2 matches DeviceInfo::GetString, which writes the adapters inside System.
  return Infos("Network Adapter", 2,
               {"AdapterName", "Description", "DriverVersion", "MACAddress", "IPType", "IPAddress", "SubnetMask",
                "Gateway", "DNSList", "NetworkUsage"});
}

std::vector<std::string> JobAgentParser::GetVideoInfos() const {
  // VideoMemory comes before Resolution here although DeviceInfo writes them the other way round;
  // lookup is by name, so only this list sets the result's order.
  return Infos("Video Adapter", 2, {"AdapterName", "DriverVersion", "VideoMemory", "Resolution", "RotationAngle"});
}

// Hands out pointers to objects, not copies, so they can be used only as long as those objects
// exist.
std::vector<const _TlObject*> JobAgentParser::GetDiskInfo() const {
  if (m_messageId != kDeviceInformation) return {};
  return ObjectsAt("LocalDisk", 2);
}

std::array<std::string, JobAgentParser::kAppSlots> JobAgentParser::GetAppVersionInfos() const {
  std::array<std::string, kAppSlots> slots;
  if (m_messageId != kDeviceInformation) return slots;
  size_t i = 0;
  for (const _TlObject* app : ObjectsAt("Application", 1)) {
    if (i == kAppSlots) break;  // never more than the seven slots
    // The version is taken by position and then confirmed by name. An application of another shape
    // leaves its slot empty but still uses it up, so slot n stays matched to the nth application.
    if (app->attributes.size() > 1 && app->attributes[1].name == "AppVersion") slots[i] = app->attributes[1].value;
    ++i;
  }
  return slots;
}

// ---- builders ----

bool JobAgentParser::Build(uint16_t id, std::string_view message, const TlBodyWriter& attrs) {
  // Raw text carries no trace of an earlier writer failure, so the attribute writer has to be
  // checked before its text is copied into the new one.
  if (!attrs.ok()) return false;
  TlBodyWriter w(kNoLimit);
  w.Declaration().OpenRoot(kJobAgentRoot).OpenObject(kJobAgentJobGroup).OpenObject(message).Raw(attrs.text());
  w.CloseObject().CloseObject().CloseRoot(kJobAgentRoot);
  return StoreBody(id, w);
}

bool JobAgentParser::SetConsoleRequest(std::string_view consoleIp, int consolePort, uint16_t id) {
  // These two ids are the only ones that can be paired with an object name below; any other is
  // refused, as is an empty console address.
  if (consoleIp.empty() || (id != kDiscovery && id != kRegister)) return false;
  TlBodyWriter a(kNoLimit);
  a.String("Console IP", consoleIp).Integer("Console Port", consolePort);
  return Build(id, id == kDiscovery ? "Discovery" : "Register", a);
}

bool JobAgentParser::SetDiscoveryReponse(std::string_view clientIp, std::string_view consoleIp,
                                         std::string_view player) {
  if (clientIp.empty() || consoleIp.empty()) return false;
  TlBodyWriter a(kNoLimit);
  a.String("Client IP", clientIp).String("Console IP", consoleIp);
  // An unknown player is left out altogether instead of being written as an empty attribute.
  if (!player.empty()) a.String("Player", player);
  return Build(kDiscovery, "Discovery", a);
}

bool JobAgentParser::SetRegisterClientReponse(std::string_view hostname, std::string_view clientIp,
                                              std::string_view player) {
  if (hostname.empty() || clientIp.empty()) return false;
  TlBodyWriter a(kNoLimit);
  // These are the names GetClientHostname and GetClientAddress look up in a register message.
  a.String("Client Hostname", hostname).String("Client IP", clientIp);
  if (!player.empty()) a.String("Player", player);
  return Build(kRegister, "Register", a);
}

bool JobAgentParser::SetRegisterConsoleReponse(int agentPort, std::string_view jobGroupIp, int jobGroupPort,
                                               std::string_view wallGroupIp, int wallGroupPort, int fileServerPort,
                                               int logServerPort, int sceneCtrlPort) {
  // Only the group addresses and the job group port are required; the remaining ports are written
  // as given, including 0 or negative values.
  if (jobGroupIp.empty() || wallGroupIp.empty() || jobGroupPort <= 0) return false;
  TlBodyWriter a(kNoLimit);
  a.Integer("Tilora Agent Port", agentPort)
      .String("Job Group IP", jobGroupIp)
      .Integer("Job Group Port", jobGroupPort)
      .String("Tilora Group IP", wallGroupIp)
      .Integer("Tilora Group Port", wallGroupPort)
      .Integer("File Server Port", fileServerPort)
      .Integer("Log Server Port", logServerPort)
      .Integer("Scene Control Port", sceneCtrlPort);
  return Build(kRegister, "Register", a);
}

bool JobAgentParser::SetState(std::string_view clientIp, int cpuUsage, long memoryUsage, bool clientUpdate,
                              bool agentAlive, std::string_view player) {
  if (clientIp.empty()) return false;
  TlBodyWriter a(kNoLimit);
  // The agent status is written in both cases because GetIsAliveTlAgent takes a missing one as
  // alive; leaving out "false" would hide a dead agent.
  a.String("Client IP", clientIp)
      .Integer("CPU Usage", cpuUsage)
      .Integer("Memory Usage", memoryUsage)
      .Attribute("bool", "TlAgent Status", agentAlive ? "true" : "false");
  if (!player.empty()) a.String("Player", player);
  // Written only when set, so a state without an update request has no such element.
  if (clientUpdate) a.Flag("Client Update");
  return Build(kState, "State", a);
}

bool JobAgentParser::SetDeviceInformation(std::string_view fragment) {
  // DeviceInfo::GetString leaves its output empty when it fails, so that failure is caught here.
  if (fragment.empty()) return false;
  TlBodyWriter w(kNoLimit);
  // The fragment goes in unescaped because it is already markup; it must consist of complete
  // elements, or the closing tags written after it will not match.
  w.Declaration().OpenRoot(kJobAgentRoot).OpenObject(kDeviceGroup).Raw(fragment).CloseObject().CloseRoot(kJobAgentRoot);
  return StoreBody(kDeviceInformation, w, true);
}

bool JobAgentParser::SetJobProcessing(std::string_view jobId, std::string_view deviceList) {
  if (jobId.empty()) return false;
  TlBodyWriter a(kNoLimit);
  a.String("Job ID", jobId);
  if (!deviceList.empty()) a.String("Device List", deviceList);
  return Build(kJobProcess, "JobProcess", a);
}

// Builds a JobProcess body from ready-made markup fragments. They are inserted as they are, in the
// given order, so each must already be escaped and complete; GetTask finds only those that form
// Task objects.
bool JobAgentParser::SetJobProcResponse(std::string_view jobId, const std::vector<std::string>& fragments) {
  if (jobId.empty()) return false;
  TlBodyWriter w(kNoLimit);
  w.Declaration().OpenRoot(kJobAgentRoot).OpenObject(kJobAgentJobGroup).OpenObject("JobProcess").String("Job ID", jobId);
  for (const auto& f : fragments) w.Raw(f);
  w.CloseObject().CloseObject().CloseRoot(kJobAgentRoot);
  // No id is passed in: the body is stored under the current m_messageId, so the message being
  // answered has to be parsed first.
  return StoreBody(m_messageId, w, true);
}

bool JobAgentParser::SetResultStatus(std::string_view resultClass, _TlResultStatus status,
                                     std::string_view description, std::string_view id) {
  // TL_RESULT_NONE is refused because there is no text for it; the line below would otherwise
  // write it as "Error".
  if (resultClass.empty() || (status != TL_RESULT_OK && status != TL_RESULT_ERROR)) return false;
  TlBodyWriter a(kNoLimit);
  // "Ok" and "Error" are the exact spellings GetResultStatus compares with.
  a.String("Class", resultClass).String("Status", status == TL_RESULT_OK ? "Ok" : "Error");
  if (!id.empty()) a.String("ID", id);
  if (!description.empty()) a.String("Description", description);
  return Build(kResult, "Result", a);
}
