#pragma once
// Bodies of the stream repeater (ids 0x8000-0x8FFF, root "streamrepeater") and the
// device-information fragment it sends about its cameras and streams.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wireparse/TlCompanionParser.h>

// One camera of the stream repeater's state message.
struct IPCAM_DEVICE {
  int reserved1 = 0;
  std::string reservedText1;
  std::string modelName;  // "ModelName"
  std::string reservedText2;
  std::string cameraId;       // "IPCamID"
  std::string cameraAddress;  // "IPAddress"
  int cameraStreamPort = 0;   // "IPCamStreamPort"
  int streamPort = 0;         // "StreamPort"
  std::string userId;         // "UserID"
  std::string reservedText3;
  int reserved2 = 0, reserved3 = 0;
  int connected = 0;  // flag "Connected"
  int streaming = 0;  // flag "Streaming"
  int reserved4 = 0;
  int recording = 0;    // flag "Recording"
  int ptzControl = 0;   // flag "PTZControl"
  uint16_t width = 0;   // "StreamResolution"
  uint16_t height = 0;  // "StreamResolution"
  int reserved5 = 0, reserved6 = 0, reserved7 = 0, reserved8 = 0;
};

namespace StreamRepeaterMsg {
enum StreamRepeaterState : int {
  IPCamID = 0,
  IPAddress = 1,
  ModelName = 2,
  UserID = 3,
  IPCamStreamPort = 4,
  StreamResolution = 5,
  StreamPort = 6,
  StreamQuality = 7,
  StreamFrame = 8,
  Connected = 9,
  PTZControl = 10,
  Streaming = 11,
  Recording = 12,
};
}  // namespace StreamRepeaterMsg

class StreamRepeaterParser : public TlCompanionParser {
 public:
  static constexpr uint16_t kDiscovery = 0x8001;
  static constexpr uint16_t kRegister = 0x8002;
  static constexpr uint16_t kState = 0x8003;
  static constexpr uint16_t kJobProcess = 0x8004;
  static constexpr uint16_t kResult = 0x8005;
  static constexpr uint16_t kState2 = 0x8006;
  static constexpr uint16_t kDeviceInformation = 0x8007;

  StreamRepeaterParser();

  bool Parse(uint16_t id, const uint8_t* body, int length) override { return ParseFamily(id, body, length); }
  // Hands the built body over: a second call returns false until the next build.
  bool GetMessageBody(std::vector<uint8_t>& out, uint16_t& length) override;

  bool GetClientAddress(std::string& out) const;
  bool GetConsoleAddress(std::string& out) const;
  bool GetClientHostname(std::string& out) const;
  int GetStreamRepeaterPort() const;
  bool GetSRGroupAddress(std::string& out) const;
  int GetSRGroupPort() const;
  int GetLogServerPort() const;
  bool GetJobID(std::string& out) const;
  bool GetJobDesc(std::string& out) const;

  std::vector<const _TlObject*> GetObjectW(std::string_view name, int depth) const { return ObjectsAt(name, depth); }
  // Device information (0x8007 only; empty otherwise).
  std::vector<const _TlObject*> GetIPCameraInfo() const;
  std::vector<const _TlObject*> GetStreamContentInfo() const;
  // The "System" name and address, by position; false when either is empty or longer
  // than its field (259 and 15 characters).
  bool GetSystemInfo(std::string& name, std::string& address) const;

  static JobSchedule::TaskType ConvertTaskType(std::string_view text);
  static std::string_view GetAttStr(int state);

  bool SetConsoleRequest(std::string_view consoleAddress, int port, uint16_t id);
  bool SetDiscoveryReponse(std::string_view clientAddress, std::string_view consoleAddress);
  bool SetRegisterClientReponse(std::string_view clientHostname, std::string_view clientAddress);
  bool SetRegisterConsoleReponse(std::string_view groupAddress, int groupPort, int logServerPort);
  // One "System" object and one "IPCam" object per camera; a terminator follows when
  // there is more than one camera. Refused above 65,535 bytes.
  bool SetState(const std::vector<IPCAM_DEVICE>& cameras, std::string_view systemName,
                std::string_view systemAddress);
  bool SetState2(std::string_view systemName, std::string_view systemAddress, int cpuLoad, int memoryLoad,
                 int networkLoad, bool serverRunning);
  bool SetDeviceInformation(std::string_view fragment);

 protected:
  JobSchedule::TaskType TaskTypeOf(std::string_view text) const override { return ConvertTaskType(text); }
};

// The stream repeater's device-information fragment: its system, cameras and streams.
class StreamRepeaterInfo {
 public:
  StreamRepeaterInfo() = default;
  virtual ~StreamRepeaterInfo() = default;

  // False when either is empty or longer than its field (259 / 15 characters).
  bool SetSystemInfo(std::string_view systemName, std::string_view systemAddress);
  // Empty texts are stored as "NULL"; a text longer than its field is refused.
  bool AddIPCameraInfo(std::string_view cameraId, std::string_view address, std::string_view modelName,
                       std::string_view userId, int cameraStreamPort, uint16_t width, uint16_t height,
                       int streamPort, int quality, int frameRate, int connected, int ptzControl, int streaming,
                       int recording);
  bool AddStreamInfo(std::string_view name, std::string_view serverType, std::string_view address, int port,
                     std::string_view sourceType, std::string_view source, bool sending);
  // The fragment; its length in UTF-16 units, -1 when a value cannot travel in XML.
  int GetString(std::string& out) const;

 private:
  struct Camera {
    std::string id, address, model, user, resolution;
    int cameraStreamPort, streamPort, quality, frameRate, connected, ptz, streaming, recording;
  };
  struct Stream {
    std::string name, serverType, address, sourceType, source;
    int port;
    bool sending;
  };
  std::string m_name;
  std::string m_address;
  std::vector<Camera> m_cameras;
  std::vector<Stream> m_streams;
};
