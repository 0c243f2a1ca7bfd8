#pragma once
// Bodies of the live-casting program (ids 0x7000-0x7FFF, root "quorvel"), among them
// the stream-control message 0x7007 that every picture-stream receiver broadcasts.
#include <cstdint>
#include <string>
#include <string_view>

#include <wireparse/TlCompanionParser.h>

// Stream state of a live-casting program for its state message.
struct QUORVEL_DATA {
  std::string streamName;  // "STName"; a state without it is refused
  std::string streamType;  // "StreamType"
  std::string type;        // "Type"
  int reserved1 = 0;
  std::string streamAddress;  // "StreamIPAddress"
  int reserved2 = 0;
  int streamPort = 0;            // "StreamPort"
  std::string streamResolution;  // "StreamResolution"
  std::string streamQuality;     // "StreamQuality"
  int streamFrame = 0;           // "StreamFrame"
  int streaming = 0;             // flag "Streaming"
  int recording = 0;             // flag "Recording"
  int reserved3 = 0;
};

namespace QuorvelMsg {
enum QuorvelState : int {
  Name = 0,
  STName = 1,
  Type = 2,
  StreamResolution = 3,
  StreamPort = 4,
  StreamQuality = 5,
  StreamFrame = 6,
  Streaming = 7,
  Recording = 8,
  IPAddress = 9,
  StreamType = 10,
  StreamIPAddress = 11,
};
}  // namespace QuorvelMsg

class QuorvelParser : public TlCompanionParser {
 public:
  static constexpr uint16_t kDiscovery = 0x7001;
  static constexpr uint16_t kRegister = 0x7002;
  static constexpr uint16_t kState = 0x7003;
  static constexpr uint16_t kJobProcess = 0x7005;
  static constexpr uint16_t kResult = 0x7006;
  static constexpr uint16_t kStreamControl = 0x7007;

  QuorvelParser();

  bool Parse(uint16_t id, const uint8_t* body, int length) override { return ParseFamily(id, body, length); }

  bool GetClientAddress(std::string& out) const;
  bool GetConsoleAddress(std::string& out) const;
  bool GetClientHostname(std::string& out) const;
  int GetQuorvelPort() const;
  bool GetQVGroupAddress(std::string& out) const;
  int GetQVGroupPort() const;
  int GetLogServerPort() const;
  bool GetJobID(std::string& out) const;
  bool GetJobDesc(std::string& out) const;

  static JobSchedule::TaskType ConvertTaskType(std::string_view text);
  // A constant name; "Name" for any value outside the table.
  static std::string_view GetAttStr(int state);

  bool SetConsoleRequest(std::string_view consoleAddress, int port, uint16_t id);
  bool SetDiscoveryReponse(std::string_view clientAddress, std::string_view consoleAddress);
  bool SetRegisterClientReponse(std::string_view clientHostname, std::string_view clientAddress);
  bool SetRegisterConsoleReponse(std::string_view groupAddress, int groupPort, int logServerPort);
  // The name is taken by value: the caller keeps its own copy whatever the result.
  bool SetState(const QUORVEL_DATA& state, std::string name, std::string_view address);
  // The stream-control body of a picture-stream receiver, with its terminator.
  bool SetStreamControl(std::string_view vmid, int streamPort, int delayFactor);

 protected:
  JobSchedule::TaskType TaskTypeOf(std::string_view text) const override { return ConvertTaskType(text); }
};
