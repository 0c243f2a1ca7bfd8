/*
 * Exchanges commands with a peer program over BridgeNet and passes what arrives on to the
 * configuration, the status stores and the signage windows. Going out, Send checks that this
 * variant may send the command, SendMessage wraps it as XML, and for some commands Send then
 * blocks until the answer is in. Coming in, RecvMain unpacks one message at a time under recvLock_
 * and Carry acts on it by command and type. The two directions meet in replies_: Carry stores an
 * answer and then sets the event that Send is waiting on.
 */
#include "BridgeManager.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "BridgeInfo.h"
#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>
#include "PopCopy.h"
#include "platform/DebugOut.h"
#include "platform/Text.h"
#include "platform/WindowBus.h"

namespace bridge {

// The third value is the module type that the configuration must report before SendMessage sends
// anything; the last one selects the relay's set of commands in Send and its logging.
const Variant kGuestBridge{"guestbridgeMgr", 27300, 3, false};
const Variant kGuestRelay{"guestrelayMgr", 27200, 1, true};

// Uses v_, so it works only inside BridgeManager's members and the lambdas that capture this.
#define MGR_LOG(level) LdLogWriter(v_.logSource, __LINE__, level)

namespace {

// The position is the command number that CommandText looks up, so an entry put in or moved must
// be matched in the CMD_ constants. Carry compares names itself and does not use this table.
constexpr const char* kCommandTexts[] = {
    "Version",        "ServerConnection", "Schedule",       "UrgentMessage",   "ProofOfPlay",
    "PlayStatus",     "TLDeviceInfo",     "LoadConfig",     "AllSerialNumber", "RequestGetSet",
    "RunningUVM",     "JobScheduleDep",   "JobScheduleUndep", "JobScheduleResult",
    "DownloadOneContentComplete", "PlayContents", "Terminate"};

bool Same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The info as a zero-padded UTF-16LE buffer of bytes bytes, cut at a whole character so the
// terminator always fits.
std::vector<uint8_t> TextBuffer(std::string_view info, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0);
  // One unit is held back for the terminator: 8 bytes take at most 3 units and end in two zero
  // bytes. The subtraction is unsigned, so bytes must be at least 2.
  std::u16string text = PostedText(info, bytes / 2 - 1);
  for (size_t i = 0; i < text.size(); ++i) {
    // Low byte first, whatever the byte order of the machine.
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

}  // namespace

const char* CommandText(int command) {
  if (command < 0 || command >= static_cast<int>(std::size(kCommandTexts))) return nullptr;
  return kCommandTexts[command];
}

// Looks the window up by title on each call, so a window that was restarted is found again; false
// when there is none. A size of 0 posts the two parameters alone, otherwise the block goes along
// with them.
bool PostToWindow(const char* title, uint32_t msg, uint64_t wParam, int64_t lParam, const void* block, size_t size) {
  plat::Hwnd w = plat::FindWindow(title);
  if (w == 0) return false;
  if (size > 0) return plat::PostMessageBlock(w, msg, wParam, lParam, block, size);
  return plat::PostMessage(w, msg, wParam, lParam);
}

BridgeManager::BridgeManager(const Variant& variant) : v_(variant) {
  // The callbacks capture this and use v_, recvLock_ and replies_, so the manager must stay at its
  // address for as long as net_ exists.
  net_ = std::make_unique<BridgeNet>(
      kListenPort, v_.peerPort, [this](Connection&, std::unique_ptr<CPacket> m) { RecvMain(std::move(m)); },
      BridgeNet::Clock(), [this](const std::string& line) { MGR_LOG(LDLOG_LEVEL_ERROR)("%s", line.c_str()); });
  // A taken port does not stop construction: the manager exists and only the log tells that it
  // receives nothing.
  if (!net_->Listening())
    MGR_LOG(LDLOG_LEVEL_ERROR)("%s: 127.0.0.1:%u is taken (is another bridge running?): nothing is received",
                               v_.logSource, kListenPort);
}

// The network goes first, while the members that its callbacks use are still there.
BridgeManager::~BridgeManager() { net_.reset(); }

bool BridgeManager::SendMessage(std::string_view type, std::string_view command, std::string_view info) {
  std::string body = BuildBody(type, command, info);
  // A module type other than this variant's gate makes every send fail without a log line from
  // here; callers see only false.
  if (LoCConfig::GetInstance(0)->GetModuleType() != v_.gate) return false;
  // Null when the body is over 65,535 bytes, the most that the header's 16-bit length can give.
  // Escaping counts, since the limit applies to the finished XML.
  std::unique_ptr<CPacket> m = NewMessage(body, kListenPort);
  if (!m) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("a message of %zu bytes is too long to send", body.size());
    return false;
  }
  return net_->SendToPeer(std::move(m));
}

// Returns 1 when the command was sent and, where an answer is expected, the answer came in time;
// otherwise 0. Must not be called for such a command from within Carry: RecvMain holds recvLock_
// there, so the answer could not be taken in and the wait would run out.
int BridgeManager::Send(int type, int command, std::string_view info) {
  const std::string infoText(info);
  if (!v_.relay) MGR_LOG(LDLOG_LEVEL_TRACE)("guestbridgeMgr::SendAppProtocol(%s)", infoText.c_str());
  const char* typeText = TypeText(type);
  const char* commandText = CommandText(command);
  // Each bridge sends the commands of its own peer only.
  const bool own = command == CMD_3RDPARTY_PLAY || command == CMD_3RDPARTY_TERMINATE ? !v_.relay
                   : command == CMD_URGENT_MESSAGE || command == CMD_TL_DEVICE_INFO  ? v_.relay
                                                                                     : true;
  if (commandText == nullptr || !own) return 0;
  if (!v_.relay && command == CMD_3RDPARTY_PLAY) MGR_LOG(LDLOG_LEVEL_TRACE)("case CMD_3RDPARTY_PLAY:");
  if (!v_.relay && command == CMD_3RDPARTY_TERMINATE) MGR_LOG(LDLOG_LEVEL_TRACE)("case CMD_3RDPARTY_TERMINATE:");
  MGR_LOG(LDLOG_LEVEL_TRACE)("Send AP Data - Type : %s, Cmd : %s, Info : %s", typeText, commandText, infoText.c_str());

  // Stays -1 for commands that expect no answer; for those the result of the send is the result.
  int reply = -1;
  if (command == CMD_VERSION) reply = kVersion;
  else if (command == CMD_TL_DEVICE_INFO) reply = kDeviceInfo;
  else if (command == CMD_ALL_SERIAL_NUMBER) reply = kSerialNumber;
  else if (command == CMD_REQUEST_GET_SET) reply = kGetSet;
  // Cleared before the send, so that an earlier answer cannot end this wait; clearing it after the
  // send could wipe out a quick answer.
  if (reply == kGetSet) replies_[kGetSet].Reset();

  const bool sent = SendMessage(typeText, commandText, infoText);
  if (reply < 0) return sent ? 1 : 0;
  if (!sent) {
    MGR_LOG(LDLOG_LEVEL_INFO)("Send Request to App Command - Type : %s, Cmd : %s, Info : %s", typeText, commandText,
                              infoText.c_str());
    return 0;
  }
  if (!replies_[reply].Wait(kReplyWaitMs)) return 0;
  // Device information leads on to the serial numbers, and those to the version, so one call on
  // the relay can wait three times kReplyWaitMs. A failure in a later step returns 0 although the
  // earlier answers are already stored.
  if (reply == kDeviceInfo && v_.relay) return Send(0, CMD_ALL_SERIAL_NUMBER, "");
  if (reply == kSerialNumber) return Send(0, CMD_VERSION, "");
  return 1;
}

void BridgeManager::RecvMain(std::unique_ptr<CPacket> message) {
  // Held until the message has been carried out, so the stores and windows see one message's
  // effects before the next one's.
  std::lock_guard<std::mutex> g(recvLock_);
  if (!message) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("AppProtocolRecvMain() pSock = %d, pPacket = %d", 1, 0);
    return;
  }
  uint8_t header[kAppHeader];
  if (!message->Read(header, sizeof header)) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("AppProtocolRecvMain() header Receive Error");
    return;
  }
  // Little-endian length in bytes 4 and 5: 2C 01 is 300. The header read has moved the message's
  // read position on, so the next Read starts at the body.
  const size_t length = static_cast<size_t>(header[4]) | (static_cast<size_t>(header[5]) << 8);
  if (length == 0) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("AppProtocolRecvMain() Header size Error");
    return;
  }
  std::string body(length, '\0');
  if (!message->Read(body.data(), length)) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("AppProtocolRecvMain() body Receive Error");
    return;
  }
  std::optional<Body> parsed = ParseBody(body.data(), body.size());
  if (!parsed) {
    MGR_LOG(LDLOG_LEVEL_ERROR)("AppProtocolRecvMain() XML Load Error");
    return;
  }
  Carry(parsed->type, parsed->command, parsed->info);
  const Body& b = *parsed;
  if (v_.relay)
    MGR_LOG(LDLOG_LEVEL_DETAIL)("AppProtocol RecvMain() %s, %s, %s, %d", b.type.c_str(), b.command.c_str(),
                                b.info.c_str(), static_cast<int>(plat::Utf16Units(b.info)));
  else
    MGR_LOG(LDLOG_LEVEL_INFO)("AppProtocol RecvMain() \n<Type>%s</Type>\n<Command>%s</Command>\n<Info>%s</Info>",
                              b.type.c_str(), b.command.c_str(), b.info.c_str());
}

// Answers under the command name just as the peer wrote it. A failed send is only logged; the
// caller is not told.
void BridgeManager::Reply(const std::string& command, const std::string& info, const char* failLog) {
  if (!SendMessage("Response", command, info)) MGR_LOG(LDLOG_LEVEL_INFO)("AppProcotol Send Fail : %s", failLog);
}

// Compares type and command without case. A command that matches no branch does nothing, and a
// type that is none of the three leaves all three flags false, which skips the steps that depend
// on them.
void BridgeManager::Carry(const std::string& type, const std::string& command, const std::string& info) {
  const bool request = Same(type, "Request");
  const bool response = Same(type, "Response");
  const bool notify = Same(type, "Notify");
  LoCConfig* config = LoCConfig::GetInstance(0);

  if (Same(command, "Version")) {
    if (request) {
      std::string version;
      config->GetTotalVersion(version);
      Reply(command, version, "Version");
    } else if (response || notify) {
      config->Set3rdDevVer(info);
      PostToWindow(kSignageAgentTitle, kMsgPeerVersion, 0, 0);
      MGR_LOG(LDLOG_LEVEL_INFO)("AppProtocol : Recv 3rd Device VER");
      // Set last, so that a Send woken by it finds the version already stored.
      replies_[kVersion].Set();
    }
  } else if (Same(command, "ServerConnection")) {
    if (request) PostToWindow(kSignageAgentTitle, kMsgServerConnection, 0, 0);
  } else if (Same(command, "Schedule")) {
    if (request) {
      std::string path = config->GetCurrScheFilePath();
      MGR_LOG(LDLOG_LEVEL_INFO)("AppProcotol Send Curr Schedule : %s", path.c_str());
      Reply(command, path, "Schedule");
    }
  } else if (Same(command, "UrgentMessage")) {
    if (request) {
      std::string id = LoPlayStatusData::GetInstance()->GetMessageId();
      std::string folder;
      // With no current message the answer is still sent, with an empty path. Otherwise directory
      // "/data/rep" and id "42" give "/data/rep/Messages/42".
      if (!id.empty()) {
        config->GetRepositoryDir(folder);
        if (folder.empty() || folder.back() != '/') folder += '/';
        folder += "Messages/" + id;
      }
      Reply(command, folder, "Urgent Msg");
    }
  } else if (Same(command, "ProofOfPlay")) {
    if (notify && !info.empty()) {
      std::string dest;
      config->GetPopPath(dest);
      // The destination is prepared before anything is copied into it; info names the source.
      LoCreateDirectory(dest);
      CopyPopFiles(info, dest);
      MGR_LOG(LDLOG_LEVEL_INFO)("LoAgentWnd::CopyPopFrom3rdDeviceToPlayer() copy pop files from 3rd device to player");
    }
  } else if (Same(command, "PlayStatus")) {
    MGR_LOG(LDLOG_LEVEL_DETAIL)("AppProtocol : Recv Play Status");
    // Stored before the post below, so the agent finds the new status when it handles the message.
    // A response is stored too, but posts nothing.
    if (response || notify) StorePlayStatus(info);
    if (notify) PostToWindow(kSignageAgentTitle, kMsgPlayStatus, 0, 0);
  } else if (Same(command, "TLDeviceInfo")) {
    if (response || notify) StoreDeviceInfo(info);
    MGR_LOG(LDLOG_LEVEL_INFO)("AppProtocol : Recv Device Info");
    replies_[kDeviceInfo].Set();
  } else if (Same(command, "LoadConfig")) {
    if (notify) PostToWindow(kSignageWatcherTitle, kMsgLoadConfig, 0, 0);
  } else if (Same(command, "AllSerialNumber")) {
    if (response || notify) config->SetTLAllSN(info);
    MGR_LOG(LDLOG_LEVEL_INFO)("AppProtocol : Recv Device ALL SN");
    replies_[kSerialNumber].Set();
  } else if (Same(command, "RequestGetSet")) {
    LoUpdateStatusData* status = LoUpdateStatusData::GetInstance();
    // Counts UTF-16 units, not the bytes of info: 1,500 units give 2 buffers, and 1,024 already
    // give 2.
    status->SetGetBuffer(GetSetBufferCount(plat::Utf16Units(info)));
    if (response || notify) status->SetTLResponse(info);
    MGR_LOG(LDLOG_LEVEL_DETAIL)("    -- AppProtocol : Recv REQ GET/SET");
    MGR_LOG(LDLOG_LEVEL_DETAIL)("    -- Result - %s", info.c_str());
    replies_[kGetSet].Set();
  } else if (Same(command, "RunningUVM")) {
    if (notify) {
      // The number travels in lParam itself, so no block is needed; text without digits posts 0.
      PostToWindow(kSignageAgentTitle, kMsgRunningUvm, 0, InfoNumber(info));
      MGR_LOG(LDLOG_LEVEL_DETAIL)("AppProtocol : Recv VM Running State : %s", info.c_str());
    }
  } else if (Same(command, "JobScheduleResult")) {
    if (notify) {
      // The record, then the text buffer: one copy carries both.
      std::vector<uint8_t> block(kJobResultRecord, 0);
      // The record must be longer than 520 bytes for this index to be valid.
      block[520] = 1;
      std::vector<uint8_t> text = TextBuffer(info, kPostedTextBytes);
      block.insert(block.end(), text.begin(), text.end());
      // wParam carries the record's length, which is also the offset of the text within the block.
      PostToWindow(kSignageAgentTitle, kMsgJobScheduleResult, kJobResultRecord, 0, block.data(), block.size());
      MGR_LOG(LDLOG_LEVEL_DETAIL)("AppProtocol : Recv JobSchedule Result : %s", info.c_str());
    }
  } else if (Same(command, "DownloadOneContentComplete")) {
    if (notify) {
      std::vector<uint8_t> text = TextBuffer(info, kPostedTextBytes);
      PostToWindow(kSignageAgentTitle, kMsgDownloadOneContent, 1, 0, text.data(), text.size());
      MGR_LOG(LDLOG_LEVEL_DETAIL)("AppProtocol : Recv Download One Content Complete : %s", info.c_str());
    }
  } else if (Same(command, "ScheduleDownLoadStatus")) {
    if (notify) {
      const size_t units = plat::Utf16Units(info);
      MGR_LOG(LDLOG_LEVEL_INFO)("[%s::AppProtocolRecvMain]  strInfo.GetLength() : %d", v_.logSource,
                                static_cast<int>(units));
      // Sized to the text instead of the fixed size used above, so a long status is not cut: 3
      // units give 8 bytes, terminator included.
      std::vector<uint8_t> text = TextBuffer(info, (units + 1) * 2);
      PostToWindow(kSignageAgentTitle, kMsgScheduleDownloadStatus, 1, 0, text.data(), text.size());
      MGR_LOG(LDLOG_LEVEL_INFO)("AppProtocol : Recv Download Status : %s", info.c_str());
    }
  }
}

// Of the six fields only the content id goes into the store, at position 0, 0 of a single screen;
// the others are just logged.
void BridgeManager::StorePlayStatus(const std::string& info) {
  PlayStatus s = ReadPlayStatus(info);
  LoPlayStatusData* store = LoPlayStatusData::GetInstance();
  store->SetProgramScreenCnt(1);
  store->SetProgramFrameCnt("0", "1");
  store->SetProgramFrameCID(s.contentId, 0, 0);
  MGR_LOG(LDLOG_LEVEL_DETAIL)(" Play Status Data From 3rd Dev - SchID : %s, Ver : %s", s.scheduleId.c_str(),
                              s.version.c_str());
  MGR_LOG(LDLOG_LEVEL_DETAIL)(" Play Status Data From 3rd Dev - CurrCID : %s", s.contentId.c_str());
  MGR_LOG(LDLOG_LEVEL_DETAIL)(" Play Status Data From 3rd Dev - MsgID : %s, MsgVer : %s, JobLastTime : %s",
                              s.messageId.c_str(), s.messageVersion.c_str(), s.lastJobTime.c_str());
}

void BridgeManager::StoreDeviceInfo(const std::string& info) {
  // Split here only for the log, which shows the fields as they came. ReadDeviceInfo splits again
  // and may place them differently: for "2@grid@b@P@" the log gives P as the array, while the
  // configuration gets it as the player.
  std::vector<std::string> f = SplitFields(info, 5);
  MGR_LOG(LDLOG_LEVEL_INFO)("TL Device Count : %s, Type : %s, Boundary : %s, Array : %s", f[0].c_str(), f[1].c_str(),
                            f[2].c_str(), f[3].c_str());
  DeviceInfo d = ReadDeviceInfo(info);
  LoCConfig* config = LoCConfig::GetInstance(0);
  config->SetTLCount(static_cast<unsigned long>(d.count));
  config->SetTLType(d.type);
  config->SetTLBoundary(d.boundary);
  config->SetTLArray(d.array);
  config->SetTLiSPlayer(d.player);
}

}  // namespace bridge
