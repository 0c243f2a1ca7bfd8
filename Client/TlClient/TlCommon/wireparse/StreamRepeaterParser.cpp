/*
 * Reads and builds the XML bodies of the stream repeater, and composes the fragment describing its
 * system, cameras and streams. Getters look in the object that belongs to the parsed message, so
 * Parse has to come first. Builders check their arguments, gather attributes in a TlBodyWriter and
 * store the result through Build or StoreBody, to be collected once with GetMessageBody.
 * StreamRepeaterInfo stands apart: its Set and Add methods gather data, and GetString turns it
 * into text that SetDeviceInformation can wrap into a body.
 */
#include "wireparse/StreamRepeaterParser.h"

#include <array>
#include <utility>

#include <platform/DebugOut.h>
#include <platform/Text.h>

namespace {

constexpr std::string_view kRepeaterRoot = "streamrepeater";
constexpr std::string_view kRepeaterManagement = "Stream Repeater Management";

// GetAttStr indexes this table with a StreamRepeaterState number, so the order must match that
// enum: state 4 is "IPCamStreamPort". A name inserted in the middle would shift all the later
// ones.
constexpr std::array<std::string_view, 13> kRepeaterAttNames = {
    "IPCamID",    "IPAddress",   "ModelName", "UserID",     "IPCamStreamPort", "StreamResolution", "StreamPort",
    "StreamQuality", "StreamFrame", "Connected", "PTZControl", "Streaming",       "Recording"};

// ConvertTaskType compares whole names with case, so "sendstart" is not found. A new task type
// needs a row here, or its text converts to UnknownTask.
constexpr std::array<std::pair<std::string_view, JobSchedule::TaskType>, 11> kRepeaterTaskTypes = {{
    {"SendStart", JobSchedule::SendStart},
    {"SendStop", JobSchedule::SendStop},
    {"RecordStart", JobSchedule::RecordStart},
    {"RecordStop", JobSchedule::RecordStop},
    {"ChangePort", JobSchedule::ChangePort},
    {"Capture", JobSchedule::Capture},
    {"PTZ", JobSchedule::PTZ},
    {"StartStreamingServer", JobSchedule::StartStreamingServer},
    {"StopStreamingServer", JobSchedule::StopStreamingServer},
    {"StartStreaming", JobSchedule::StartStreaming},
    {"StopStreaming", JobSchedule::StopStreaming},
}};

// Field sizes in UTF-16 units with the terminator.
bool FitsUnits(std::string_view text, size_t units) { return plat::Utf16Units(text) < units; }
// Called after the length checks, so an empty text passes those first and is then stored as the
// four characters "NULL".
std::string OrNull(std::string_view text) { return text.empty() ? std::string("NULL") : std::string(text); }

}  // namespace

StreamRepeaterParser::StreamRepeaterParser()
    : TlCompanionParser({kRepeaterRoot, kRepeaterManagement, 0x8000, kJobProcess, kResult}) {}

// The body is cleared only after the base has delivered it; when the base call fails, m_body is
// left alone.
bool StreamRepeaterParser::GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) {
  if (!TlXmlParser::GetMessageBody(out, length)) return false;
  m_body.clear();
  return true;
}

// Discovery and register bodies both carry "Client IP", each in an object named after its message,
// so the id picks the object. Any other id is looked up as a state message.
bool StreamRepeaterParser::GetClientAddress(std::string& out) const {
  if (m_messageId == kDiscovery) return Value(kDiscovery, "Discovery", "Client IP", out);
  if (m_messageId == kRegister) return Value(kRegister, "Register", "Client IP", out);
  return Value(kState, "State", "Client IP", out);
}

// SetConsoleRequest writes this attribute under both ids, in an object whose name follows the id.
bool StreamRepeaterParser::GetConsoleAddress(std::string& out) const {
  if (m_messageId == kDiscovery) return Value(kDiscovery, "Discovery", "Console IP", out);
  return Value(kRegister, "Register", "Console IP", out);
}

bool StreamRepeaterParser::GetClientHostname(std::string& out) const {
  return Value(kRegister, "Register", "Client Hostname", out);
}

int StreamRepeaterParser::GetStreamRepeaterPort() const {
  if (m_messageId == kDiscovery) return Number(kDiscovery, "Discovery", "Stream Repeater Port");
  return Number(kRegister, "Register", "Stream Repeater Port");
}

// The group address, group port and log server port are found together in the register reply that
// SetRegisterConsoleReponse builds; the other register forms do not write them.
bool StreamRepeaterParser::GetSRGroupAddress(std::string& out) const {
  return Value(kRegister, "Register", "Stream Repeater Group IP", out);
}
int StreamRepeaterParser::GetSRGroupPort() const { return Number(kRegister, "Register", "Stream Repeater Group Port"); }
int StreamRepeaterParser::GetLogServerPort() const { return Number(kRegister, "Register", "Log Server Port"); }

// The same kind of identifier has two names: "Job ID" in a job message, but plain "ID" in a
// result.
bool StreamRepeaterParser::GetJobID(std::string& out) const {
  if (m_messageId == kJobProcess) return Value(kJobProcess, "JobProcess", "Job ID", out);
  return Value(kResult, "Result", "ID", out);
}

bool StreamRepeaterParser::GetJobDesc(std::string& out) const { return Value(kResult, "Result", "Description", out); }

// Depth 2 matches the nesting SetDeviceInformation produces: the root, then "Device Information",
// then the fragment's own objects.
std::vector<const _TlObject*> StreamRepeaterParser::GetIPCameraInfo() const {
  if (m_messageId != kDeviceInformation) return {};
  return ObjectsAt("IP Camera", 2);
}

std::vector<const _TlObject*> StreamRepeaterParser::GetStreamContentInfo() const {
  if (m_messageId != kDeviceInformation) return {};
  return ObjectsAt("Stream Content", 2);
}

// Both outputs are cleared first and filled only after every check has passed, so a false return
// leaves two empty strings and never just one of the pair.
bool StreamRepeaterParser::GetSystemInfo(std::string& name, std::string& address) const {
  name.clear();
  address.clear();
  if (m_messageId != kDeviceInformation) return false;
  std::string n, a;
  // Each "System" object overwrites what an earlier one gave, so the last one counts. One with a
  // single attribute replaces the name but keeps the address found before.
  for (const _TlObject* sys : ObjectsAt("System", 2)) {
    // Taken by position: "Name" first, then "IPAddress".
    if (!sys->attributes.empty()) n = sys->attributes[0].value;
    if (sys->attributes.size() > 1) a = sys->attributes[1].value;
  }
  // The limits include a terminator, so 260 admits 259 units and 16 admits 15, which is enough for
  // the longest dotted IPv4 address.
  if (n.empty() || a.empty() || !FitsUnits(n, 260) || !FitsUnits(a, 16)) return false;
  name = std::move(n);
  address = std::move(a);
  return true;
}

JobSchedule::TaskType StreamRepeaterParser::ConvertTaskType(std::string_view text) {
  for (const auto& [name, type] : kRepeaterTaskTypes)
    if (name == text) return type;
  return JobSchedule::UnknownTask;
}

// A state outside the table gives the first name, so -1 and 13 both return "IPCamID", just as 0
// does. The caller has to check the range if the difference matters.
std::string_view StreamRepeaterParser::GetAttStr(int state) {
  if (state < 0 || state >= static_cast<int>(kRepeaterAttNames.size())) return kRepeaterAttNames[0];
  return kRepeaterAttNames[static_cast<size_t>(state)];
}

// The object name must follow the id, because the getters look in "Discovery" or "Register"
// according to the parsed id. The port is written as given, without a range check.
bool StreamRepeaterParser::SetConsoleRequest(std::string_view consoleAddress, int port, uint16_t id) {
  if (consoleAddress.empty() || (id != kDiscovery && id != kRegister)) return false;
  TlBodyWriter a;
  a.String("Console IP", consoleAddress).Integer("Stream Repeater Port", port);
  return Build(id, kRepeaterManagement, id == kDiscovery ? "Discovery" : "Register", a);
}

bool StreamRepeaterParser::SetDiscoveryReponse(std::string_view clientAddress, std::string_view consoleAddress) {
  if (clientAddress.empty() || consoleAddress.empty()) return false;
  TlBodyWriter a;
  a.String("Client IP", clientAddress).String("Console IP", consoleAddress);
  return Build(kDiscovery, kRepeaterManagement, "Discovery", a);
}

// Three forms share the register id: the console's request, this client reply and the console
// reply below. The receiver tells them apart by which attributes are present.
bool StreamRepeaterParser::SetRegisterClientReponse(std::string_view clientHostname, std::string_view clientAddress) {
  if (clientHostname.empty() || clientAddress.empty()) return false;
  TlBodyWriter a;
  a.String("Client Hostname", clientHostname).String("Client IP", clientAddress);
  return Build(kRegister, kRepeaterManagement, "Register", a);
}

bool StreamRepeaterParser::SetRegisterConsoleReponse(std::string_view groupAddress, int groupPort, int logServerPort) {
  if (groupAddress.empty() || groupPort <= 0 || logServerPort <= 0) return false;
  TlBodyWriter a;
  // The log server port goes out as a string attribute while the group port is an integer one; a
  // peer that looks at the declared type will see the difference.
  a.String("Stream Repeater Group IP", groupAddress)
      .Integer("Stream Repeater Group Port", groupPort)
      .String("Log Server Port", std::to_string(logServerPort));
  return Build(kRegister, kRepeaterManagement, "Register", a);
}

// The system name and at least one camera are required, while the address may be empty.
bool StreamRepeaterParser::SetState(const std::vector<IPCAM_DEVICE>& cameras, std::string_view systemName,
                                    std::string_view systemAddress) {
  if (systemName.empty() || cameras.empty()) return false;
  TlBodyWriter w;
  // Written out here rather than through Build, because the group holds a "System" object and one
  // object per camera instead of a single message object.
  w.Declaration().OpenRoot(kRepeaterRoot).OpenObject(kRepeaterManagement).OpenObject("System");
  w.String("Name", systemName).String("IPAddress", systemAddress).CloseObject();
  for (const IPCAM_DEVICE& c : cameras) {
    // A 1920 by 1080 camera gives the resolution "1920 * 1080"; the device-information fragment
    // writes "1920 x 1080" instead, so one pattern does not read both. Quality and frame rate are
    // fixed at 1 and do not come from the device record.
    w.OpenObject("IPCam")
        .String("IPCamID", c.cameraId)
        .String("IPAddress", c.cameraAddress)
        .String("ModelName", c.modelName)
        .String("UserID", c.userId)
        .Integer("IPCamStreamPort", c.cameraStreamPort)
        .String("StreamResolution", std::to_string(c.width) + " * " + std::to_string(c.height))
        .Integer("StreamPort", c.streamPort)
        .Integer("StreamQuality", 1)
        .Integer("StreamFrame", 1);
    // A flag is written only when its field is nonzero; for the receiver, absence means off.
    if (c.connected) w.Flag("Connected");
    if (c.ptzControl) w.Flag("PTZControl");
    if (c.streaming) w.Flag("Streaming");
    if (c.recording) w.Flag("Recording");
    w.CloseObject();
  }
  w.CloseObject().CloseRoot(kRepeaterRoot);
  // A 16-bit body length cannot count more; refuse rather than wrap.
  return StoreBody(kState, w, cameras.size() > 1);
}

// The server state is text in both cases, "Running" or "Not Running", so unlike the camera flags
// it is present in each of these messages. The load figures are passed on without a range check.
bool StreamRepeaterParser::SetState2(std::string_view systemName, std::string_view systemAddress, int cpuLoad,
                                     int memoryLoad, int networkLoad, bool serverRunning) {
  if (systemName.empty() || systemAddress.empty()) return false;
  TlBodyWriter a;
  a.String("Name", systemName)
      .String("IPAddress", systemAddress)
      .Integer("CpuUsage", cpuLoad)
      .Integer("MemUsage", memoryLoad)
      .Integer("NetworkUsage", networkLoad)
      .String("StreamingServer", serverRunning ? "Running" : "Not Running");
  return Build(kState2, kRepeaterManagement, "State2", a);
}

// The fragment is inserted as it stands, with no escaping, so it must already be well-formed
// markup such as GetString returns. The terminator is requested whatever the number of cameras.
bool StreamRepeaterParser::SetDeviceInformation(std::string_view fragment) {
  if (fragment.empty()) return false;
  TlBodyWriter w;
  w.Declaration().OpenRoot(kRepeaterRoot).OpenObject("Device Information").Raw(fragment).CloseObject().CloseRoot(kRepeaterRoot);
  return StoreBody(kDeviceInformation, w, true);
}

// ---- StreamRepeaterInfo ----

bool StreamRepeaterInfo::SetSystemInfo(std::string_view systemName, std::string_view systemAddress) {
  // Both texts are checked before either is stored, so a refused call keeps the previous name and
  // address.
  if (systemName.empty() || systemAddress.empty() || !FitsUnits(systemName, 260) || !FitsUnits(systemAddress, 16)) return false;
  m_name = systemName;
  m_address = systemAddress;
  return true;
}

bool StreamRepeaterInfo::AddIPCameraInfo(std::string_view cameraId, std::string_view address,
                                         std::string_view modelName, std::string_view userId, int cameraStreamPort,
                                         uint16_t width, uint16_t height, int streamPort, int quality, int frameRate,
                                         int connected, int ptzControl, int streaming, int recording) {
  if (!FitsUnits(cameraId, 37) || !FitsUnits(address, 16) || !FitsUnits(modelName, 64) || !FitsUnits(userId, 16)) return false;
  // The values fill Camera by position, and its last eight fields are all int. Reordering them in
  // the struct without changing this list would still compile and would swap values silently.
  m_cameras.push_back({OrNull(cameraId), OrNull(address), OrNull(modelName), OrNull(userId),
                       std::to_string(width) + " x " + std::to_string(height), cameraStreamPort, streamPort, quality,
                       frameRate, connected, ptzControl, streaming, recording});
  return true;
}

// The source may be far longer than the other texts, up to 4095 units. As with cameras, a refused
// stream adds nothing to the list.
bool StreamRepeaterInfo::AddStreamInfo(std::string_view name, std::string_view serverType, std::string_view address,
                                       int port, std::string_view sourceType, std::string_view source, bool sending) {
  if (!FitsUnits(name, 260) || !FitsUnits(serverType, 260) || !FitsUnits(address, 16) || !FitsUnits(sourceType, 260) ||
      !FitsUnits(source, 4096))
    return false;
  m_streams.push_back({OrNull(name), OrNull(serverType), OrNull(address), OrNull(sourceType), OrNull(source), port,
                       sending});
  return true;
}

// Leaves out empty when it returns -1, so a partly written fragment never reaches the caller.
int StreamRepeaterInfo::GetString(std::string& out) const {
  out.clear();
  TlBodyWriter w(TlXmlParser::kNoLimit);
  // "Name" has to stay ahead of "IPAddress", because GetSystemInfo takes them by position. The
  // object is written even if SetSystemInfo was never called, and then both values are empty.
  w.OpenObject("System").String("Name", m_name).String("IPAddress", m_address).CloseObject();
  for (const Camera& c : m_cameras) {
    w.OpenObject("IP Camera")
        .String("IPCamID", c.id)
        .String("IPAddress", c.address)
        .String("ModelName", c.model)
        .String("UserID", c.user)
        .String("IPCamStreamPort", std::to_string(c.cameraStreamPort))
        .String("StreamResolution", c.resolution)
        .String("StreamPort", std::to_string(c.streamPort))
        .String("StreamQuality", std::to_string(c.quality))
        .String("StreamFrame", std::to_string(c.frameRate));
    if (c.connected) w.Flag("Connected");
    if (c.ptz) w.Flag("PTZControl");
    if (c.streaming) w.Flag("Streaming");
    if (c.recording) w.Flag("Recording");
    w.CloseObject();
  }
  for (const Stream& s : m_streams) {
    w.OpenObject("Stream Content")
        .String("Name", s.name)
        .String("ServerType", s.serverType)
        .String("IPAddress", s.address)
        .String("PortNo", std::to_string(s.port))
        .String("SourceType", s.sourceType)
        .String("Source", s.source);
    if (s.sending) w.Flag("Sending");
    w.CloseObject();
  }
  // One check at the end is enough, since the writer keeps its failure state through the chained
  // calls. The count returned is in UTF-16 units, so it can be smaller than out.size() when the
  // text is not plain ASCII.
  if (!w.ok()) return -1;
  out = w.text();
  return static_cast<int>(plat::Utf16Units(out));
}
