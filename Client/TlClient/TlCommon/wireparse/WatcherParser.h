#pragma once
// Bodies of the wall family's watcher: the heartbeat response a wall program sends,
// and the fail report naming a program that does not answer.
#include <cstdint>
#include <string>
#include <string_view>

#include <wireparse/TlXmlParser.h>

class WatcherParser : public TlXmlParser {
 public:
  static constexpr uint16_t kHeartbeatRequest = 0x5001;
  static constexpr uint16_t kHeartbeatResponse = 0x5002;
  static constexpr uint16_t kFailReport = 0x5003;
  static constexpr size_t kWorkUnits = 260;

  bool Parse(uint16_t id, const uint8_t* body, int length) override;
  // The watcher lookup at a depth: the first match wins.
  bool Get1stObjectValue(std::string_view object, std::string_view attribute, std::string& out, int depth = 1) const {
    return Lookup(object, attribute, out, depth, LookupKind::Watcher);
  }
  bool GetClientAppName(std::string& out) const;
  bool SetHeartbeatResponse(std::string_view appName);
  bool SetFailureReport(std::string_view programFileName);

  // "screenrunner.exe" -> "TlPlayer" (without regard to case); empty when unknown.
  static std::string ProgramName(std::string_view fileName);
};
