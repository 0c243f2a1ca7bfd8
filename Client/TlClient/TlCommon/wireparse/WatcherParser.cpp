/*
 * Builds and reads the two bodies this parser frames itself, a heartbeat response and a fail
 * report, and hands incoming text to the shared XML parser. Setters write a whole document into a
 * local writer and pass it to StoreBody with its message id. The reader looks at the id first, so
 * an answer never comes from a different kind of message.
 */
#include "wireparse/WatcherParser.h"

#include <array>
#include <utility>

#include <platform/Text.h>

namespace {

constexpr std::string_view kWatcherRoot = "programwatcher";

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPrograms = {{
    {"nodewarden.exe", "TlAgent"},
    {"taskwarden.exe", "TlJobAgent"},
    {"screenrunner.exe", "TlPlayer"},
    {"logcourier.exe", "TlLogSender"},
    {"setupwright.exe", "TlSetup"},
}};

}  // namespace

bool WatcherParser::Parse(uint16_t id, const uint8_t* body, int length) {
  // High nibble 0x0, 0x1, 0x4 or 0x5; the root name decides the rest.
  if ((id & 0x5000) != (id & 0xF000)) return false;
  return ParseXml(id, body, length, kWatcherRoot, {"Heartbeat"}, kWorkUnits);
}

bool WatcherParser::GetClientAppName(std::string& out) const {
  // Clearing comes before the id test, so a message of another kind also leaves no old name in
  // out.
  out.clear();
  return m_messageId == kHeartbeatResponse && Get1stObjectValue("ClientApp", "AppName", out);
}

bool WatcherParser::SetHeartbeatResponse(std::string_view appName) {
  TlBodyWriter w;
  // Each Open call is paired with a Close in reverse order; GetClientAppName finds the value again
  // under ClientApp and AppName.
  w.Declaration()
      .OpenRoot(kWatcherRoot)
      .OpenObject("Heartbeat")
      .OpenObject("ClientApp")
      .Attribute("string", "AppName", appName)
      .CloseObject()
      .CloseObject()
      .CloseRoot(kWatcherRoot);
  return StoreBody(kHeartbeatResponse, w);
}

std::string WatcherParser::ProgramName(std::string_view fileName) {
  for (const auto& [file, program] : kPrograms)
    if (plat::EqualsNoCase(fileName, file)) return std::string(program);
  return {};
}

bool WatcherParser::SetFailureReport(std::string_view programFileName) {
  if (programFileName.empty()) return false;
  std::string program = ProgramName(programFileName);
  TlBodyWriter w;
  w.Declaration()
      .OpenRoot(kWatcherRoot)
      .OpenObject("Program Watching")
      .OpenObject("Fail Report")
      .Attribute("string", "Program", program)
      .Attribute("string", "Severity", "ERROR")
      .Attribute("string", "Description", program + " is not respond.")
      .CloseObject()
      .CloseObject()
      .CloseRoot(kWatcherRoot);
  return StoreBody(kFailReport, w);
}
