#pragma once
// The bridge manager: turns the agent's calls into messages to the peer program, waits for
// the replies some of them ask for, and carries out the peer's commands against the
// signage player's settings and windows. guestbridge (to an outside player) and guestrelay
// (to the wall side) are the same manager with a few settings of their own.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "BridgeNet.h"
#include "platform/Event.h"
#include <WindowTitles.h>

namespace bridge {

struct Variant {
  const char* logSource;   // "guestbridgeMgr" or "guestrelayMgr"
  uint16_t peerPort;       // the peer program's listening port
  unsigned long gate;      // the module type that may send
  bool relay;              // guestrelay: sends UrgentMessage and TLDeviceInfo, chains device info
};
extern const Variant kGuestBridge;
extern const Variant kGuestRelay;

// Command numbers the agent passes.
enum Command : int {
  CMD_VERSION = 0,
  CMD_SERVER_CONNECTION,
  CMD_SCHEDULE,
  CMD_URGENT_MESSAGE,
  CMD_PROOF_OF_PLAY,
  CMD_PLAY_STATUS,
  CMD_TL_DEVICE_INFO,
  CMD_LOAD_CONFIG,
  CMD_ALL_SERIAL_NUMBER,
  CMD_REQUEST_GET_SET,
  CMD_RUNNING_UVM,
  CMD_JOB_SCHEDULE_DEP,
  CMD_JOB_SCHEDULE_UNDEP,
  CMD_JOB_SCHEDULE_RESULT,
  CMD_DOWNLOAD_ONE_CONTENT_COMPLETE,
  CMD_3RDPARTY_PLAY,
  CMD_3RDPARTY_TERMINATE,
};

// The command text of a number, null when the number is unknown.
const char* CommandText(int command);

// Window messages posted to the signage player's agent and watcher.
constexpr uint32_t kMsgPeerVersion = 0xC59;
constexpr uint32_t kMsgServerConnection = 0xC5B;
constexpr uint32_t kMsgPlayStatus = 0x7FC;
constexpr uint32_t kMsgRunningUvm = 0xC56;
constexpr uint32_t kMsgJobScheduleResult = 0x3007;
constexpr uint32_t kMsgDownloadOneContent = 0x2005;
constexpr uint32_t kMsgScheduleDownloadStatus = 0x300A;
constexpr uint32_t kMsgLoadConfig = 0xC50;
// The job-result record posted with 0x3007: zeros but a u32 1 at byte 520.
constexpr size_t kJobResultRecord = 528;
// A posted text buffer: 259 UTF-16 units and the terminator.
constexpr size_t kPostedTextBytes = 520;
constexpr long kReplyWaitMs = 10000;

class BridgeManager {
 public:
  explicit BridgeManager(const Variant& variant);
  ~BridgeManager();
  BridgeManager(const BridgeManager&) = delete;
  BridgeManager& operator=(const BridgeManager&) = delete;

  // 1 sent (and answered, where a reply is awaited), 0 not.
  int Send(int type, int command, std::string_view info);
  bool Listening() const { return net_ && net_->Listening(); }

 private:
  enum Reply { kDeviceInfo, kSerialNumber, kVersion, kGetSet, kSpare, kReplies };

  bool SendMessage(std::string_view type, std::string_view command, std::string_view info);
  void RecvMain(std::unique_ptr<CPacket> message);
  void Carry(const std::string& type, const std::string& command, const std::string& info);
  void Reply(const std::string& command, const std::string& info, const char* failLog);
  void StorePlayStatus(const std::string& info);
  void StoreDeviceInfo(const std::string& info);

  const Variant& v_;
  plat::Event replies_[kReplies] = {plat::Event(false), plat::Event(false), plat::Event(false),
                                    plat::Event(false), plat::Event(false)};
  std::mutex recvLock_;
  std::unique_ptr<BridgeNet> net_;
};

// Posts a message to the window of that title; a copy of the block travels with it. False
// when no such window listens.
bool PostToWindow(const char* title, uint32_t msg, uint64_t wParam, int64_t lParam, const void* block = nullptr,
                  size_t size = 0);

}  // namespace bridge
