/*
 * Reads and builds the XML bodies of the live-casting program on top of TlCompanionParser, which
 * does the lookup and the storing. Getters name the message and object they expect, and some
 * choose them by the id of the message at hand. Setters first refuse unusable arguments, then
 * collect attributes in a TlBodyWriter and pass them to Build, so a refused call builds nothing.
 * The stream-control body is the exception: it is written out as literal text.
 */
#include "wireparse/QuorvelParser.h"

#include <array>
#include <utility>

#include <platform/Text.h>

namespace {

constexpr std::string_view kQuorvelRoot = "quorvel";
constexpr std::string_view kQuorvelManagement = "Quorvel Management";

// Constant for the life of the program and safe to read from any thread.
constexpr std::array<std::string_view, 12> kQuorvelAttNames = {"Name",       "STName",      "Type",      "StreamResolution",
                                                        "StreamPort", "StreamQuality", "StreamFrame", "Streaming",
                                                        "Recording",  "IPAddress",   "StreamType", "StreamIPAddress"};

// ConvertTaskType compares these names exactly, case included, so "sendstart" does not match
// "SendStart".
constexpr std::array<std::pair<std::string_view, JobSchedule::TaskType>, 7> kQuorvelTaskTypes = {{
    {"SendStart", JobSchedule::SendStart},
    {"SendStop", JobSchedule::SendStop},
    {"RecordStart", JobSchedule::RecordStart},
    {"RecordStop", JobSchedule::RecordStop},
    {"ChangePort", JobSchedule::ChangePort},
    {"ChangeStreamInfo", JobSchedule::ChangeStreamInfo},
    {"Capture", JobSchedule::Capture},
}};

}  // namespace

QuorvelParser::QuorvelParser() : TlCompanionParser({kQuorvelRoot, kQuorvelManagement, 0x7000, kJobProcess, kResult}) {}

// Discovery and Register both carry this address; any other id is treated as a State message.
bool QuorvelParser::GetClientAddress(std::string& out) const {
  if (m_messageId == kDiscovery) return Value(kDiscovery, "Discovery", "Client IP", out);
  if (m_messageId == kRegister) return Value(kRegister, "Register", "Client IP", out);
  return Value(kState, "State", "Client IP", out);
}

bool QuorvelParser::GetConsoleAddress(std::string& out) const {
  if (m_messageId == kDiscovery) return Value(kDiscovery, "Discovery", "Console IP", out);
  return Value(kRegister, "Register", "Console IP", out);
}

bool QuorvelParser::GetClientHostname(std::string& out) const { return Value(kRegister, "Register", "Client Hostname", out); }

int QuorvelParser::GetQuorvelPort() const {
  if (m_messageId == kDiscovery) return Number(kDiscovery, "Discovery", "Quorvel Port");
  return Number(kRegister, "Register", "Quorvel Port");
}

bool QuorvelParser::GetQVGroupAddress(std::string& out) const { return Value(kRegister, "Register", "Quorvel Group IP", out); }
int QuorvelParser::GetQVGroupPort() const { return Number(kRegister, "Register", "Quorvel Group Port"); }
int QuorvelParser::GetLogServerPort() const { return Number(kRegister, "Register", "Log Server Port"); }

// The attribute is called "Job ID" in a job message but plain "ID" in its result, so the two cases
// cannot share one lookup.
bool QuorvelParser::GetJobID(std::string& out) const {
  if (m_messageId == kJobProcess) return Value(kJobProcess, "JobProcess", "Job ID", out);
  return Value(kResult, "Result", "ID", out);
}

bool QuorvelParser::GetJobDesc(std::string& out) const { return Value(kResult, "Result", "Description", out); }

// TaskTypeOf passes the base class's task names through here. Text without a table entry gives
// UnknownTask, so a new task needs a row in the table.
JobSchedule::TaskType QuorvelParser::ConvertTaskType(std::string_view text) {
  for (const auto& [name, type] : kQuorvelTaskTypes)
    if (name == text) return type;
  return JobSchedule::UnknownTask;
}

// The table order must follow QuorvelMsg::QuorvelState, since the value is used directly as an
// index: 9 gives "IPAddress" and 11 "StreamIPAddress", while -1 and 12 fall back to "Name".
std::string_view QuorvelParser::GetAttStr(int state) {
  if (state < 0 || state >= static_cast<int>(kQuorvelAttNames.size())) return kQuorvelAttNames[0];
  return kQuorvelAttNames[static_cast<size_t>(state)];
}

// Requests and replies use the same id and object name and differ only in their attributes: a
// request carries the console address and port. The guard admits two ids, which is why a simple
// either-or can pick the object name below.
bool QuorvelParser::SetConsoleRequest(std::string_view consoleAddress, int port, uint16_t id) {
  if (consoleAddress.empty() || (id != kDiscovery && id != kRegister)) return false;
  TlBodyWriter a;
  a.String("Console IP", consoleAddress).Integer("Quorvel Port", port);
  return Build(id, kQuorvelManagement, id == kDiscovery ? "Discovery" : "Register", a);
}

bool QuorvelParser::SetDiscoveryReponse(std::string_view clientAddress, std::string_view consoleAddress) {
  if (clientAddress.empty() || consoleAddress.empty()) return false;
  TlBodyWriter a;
  a.String("Client IP", clientAddress).String("Console IP", consoleAddress);
  return Build(kDiscovery, kQuorvelManagement, "Discovery", a);
}

bool QuorvelParser::SetRegisterClientReponse(std::string_view clientHostname, std::string_view clientAddress) {
  if (clientHostname.empty() || clientAddress.empty()) return false;
  TlBodyWriter a;
  a.String("Client Hostname", clientHostname).String("Client IP", clientAddress);
  return Build(kRegister, kQuorvelManagement, "Register", a);
}

// Unlike SetConsoleRequest, this checks its ports: zero or a negative number refuses the whole
// reply.
bool QuorvelParser::SetRegisterConsoleReponse(std::string_view groupAddress, int groupPort, int logServerPort) {
  if (groupAddress.empty() || groupPort <= 0 || logServerPort <= 0) return false;
  TlBodyWriter a;
  a.String("Quorvel Group IP", groupAddress).Integer("Quorvel Group Port", groupPort).Integer("Log Server Port", logServerPort);
  return Build(kRegister, kQuorvelManagement, "Register", a);
}

bool QuorvelParser::SetState(const QUORVEL_DATA& state, std::string name, std::string_view address) {
  if (state.streamName.empty()) return false;
  if (plat::Utf16Units(name) >= 260) return false;  // the name's piece holds 259 characters
  // StreamQuality is held as text but declared as an integer on the wire, so it goes through
  // Attribute with an explicit type instead of Integer.
  TlBodyWriter a;
  a.String("Name", name)
      .String("STName", state.streamName)
      .String("StreamType", state.streamType)
      .String("Type", state.type)
      .String("IPAddress", address)
      .String("StreamIPAddress", state.streamAddress)
      .Integer("StreamPort", state.streamPort)
      .String("StreamResolution", state.streamResolution)
      .Attribute("integer", "StreamQuality", state.streamQuality)
      .Integer("StreamFrame", state.streamFrame);
  // A flag is written only when set, so a reader must take its absence as off. Any nonzero value
  // counts as set.
  if (state.streaming != 0) a.Flag("Streaming");
  if (state.recording != 0) a.Flag("Recording");
  return Build(kState, kQuorvelManagement, "State", a, true);
}

// The size check counts two bytes per UTF-16 unit plus a two-byte terminator against 4096 - 24 =
// 4072 bytes. A body of 2035 units needs exactly 4072 and passes; 2036 units need 4074 and are
// refused.
bool QuorvelParser::SetStreamControl(std::string_view vmid, int streamPort, int delayFactor) {
  std::string v;
  // Only the vmid can contain markup characters, as the other two values are integers. An empty
  // vmid is sent as VMID_NULL, so the attribute is not left blank.
  if (!XmlEscape(vmid.empty() ? std::string_view("VMID_NULL") : vmid, v)) return false;
  TlBodyWriter w;
  w.Declaration()
      .Raw("<quorvel>  <object name=\"Stream Control\">    <attribute type=\"string\" name=\"vmid\">" + v +
           "</attribute>    <attribute type=\"integer\" name=\"streamport\">" + std::to_string(streamPort) +
           "</attribute>    <attribute type=\"integer\" name=\"delayfactor\">" + std::to_string(delayFactor) +
           "</attribute>  </object></quorvel>\n");
  // The receiver builds the whole datagram in 4096 bytes.
  if (2 * (plat::Utf16Units(w.text()) + 1) > 4096 - 24) return false;
  return StoreBody(kStreamControl, w, true);
}
