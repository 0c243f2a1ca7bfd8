#pragma once
// The download protocol of one file: request ("MID"), size reply, acknowledgement with the
// resume offset ("ACK"), the raw bytes, end notice ("FIN"). Internal to the library.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fetchclient/FileReceiver.h"
#include "sockhub/NetHandler.h"

class FileCopyClient {
 public:
  static constexpr const char* kMagic = "QRTA";
  static constexpr size_t kRequestHeader = 28;
  static constexpr size_t kReplySize = 13;
  static constexpr size_t kAckSize = 17;
  static constexpr size_t kFinSize = 9;
  static constexpr size_t kNodeIdLen = 12;
  static constexpr size_t kNameMaxUnits = 259;      // request name and paths
  static constexpr int kDefaultPort = 50005;
  static constexpr uint32_t kConnectLimitMs = 20000;  // from the download's start
  static constexpr int64_t kScheduleSpare = 512;      // type 1 keeps this much disk spare
  // One receive of the data stream; not visible on the wire, sized for throughput.
  static constexpr size_t kReceiveSize = 256 * 1024;
  static constexpr int kCancelPollMs = 100;           // how often a waiting receive looks at cancel

  FileCopyClient(std::string_view nodeId, std::string_view serverAddr, int serverPort, int receiveTimeoutMs);

  int Download(std::string_view remoteFolder, std::string_view fileName, std::string_view localFolder,
               std::string_view fileName2, FileType type, const std::atomic<bool>* cancel);

  // Wire records, field by field.
  static std::string RequestName(FileType type, std::string_view remoteFolder, std::string_view fileName);
  static std::vector<uint8_t> BuildRequest(std::string_view nodeId, std::string_view requestName);
  static std::vector<uint8_t> BuildAck(int64_t offset);
  static std::vector<uint8_t> BuildFin();
  // False when the reply does not begin with the magic.
  static bool ParseReply(const uint8_t* data, size_t len, int64_t& remoteSize);
  static bool Resumes(FileType type);
  // A name from outside that may become one path component.
  static bool IsPlainName(std::string_view name);

 private:
  enum class Outcome { Complete, Short, Cancelled, DiskSpace, EarlyFailure };
  Outcome Transfer(const std::filesystem::path& localPath, const std::string& requestName,
                   const std::atomic<bool>* cancel);
  bool Connect();
  bool ReceiveExactly(uint8_t* out, size_t n, const std::atomic<bool>* cancel, bool& cancelled);
  // Waits until the socket is readable; false on time-out or cancel.
  bool WaitReadable(const std::atomic<bool>* cancel, bool& cancelled);
  void SendFin();

  int64_t localSize_ = 0;
  int64_t remoteSize_ = 0;
  int64_t received_ = 0;
  int64_t spaceReserve_ = 0;
  std::string nodeId_;
  std::string serverAddr_ = "localhost";
  int serverPort_ = kDefaultPort;
  int receiveTimeoutMs_;
  FileType type_ = FileTypeContent;
  uint32_t startTick_ = 0;
  NetHandler net_;
};
