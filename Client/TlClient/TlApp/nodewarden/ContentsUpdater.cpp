/*
 * Runs content, schedule and text updates against a control server, one at a time. Update claims
 * the busy flag, and UpdateFiles then sends the request, reads and acknowledges the server's
 * offer, downloads the files, and starts playback or hands over the schedule. The outcome is
 * parked in m_report, which Update sends on a second connection after it has given up the busy
 * flag. Network steps work on a copy of the settings, so SetUpdateInfo must have succeeded before
 * an update can start, and SetSyncSender opens its socket from those same settings. Shutdown
 * raises a flag that cuts pauses short and ends an update after its download step without a
 * report.
 */
#include "ContentsUpdater.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Paths.h>
#include <settingstore/CConfigManager.h>
#include <sockhub/NetTcpCommClient.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "AgentSupport.h"
#include "DownloadStateChecker.h"
#include "PlayerControl.h"
#include "TlScheduler.h"

namespace {

constexpr const char* kUpdateFiles = "ContentsUpdater::UpdateFiles";
constexpr size_t kAddressChars = 15;

// Lines of the exchange carry "#<line>: " only, as the server-facing texts always did.
// A readable text for a system error code: socket and file codes through their errno.
std::string SystemErrorText(uint32_t code) {
  static const struct {
    uint32_t code;
    int err;
  } kMap[] = {{plat::kErrorFileNotFound, ENOENT},  {plat::kErrorPathNotFound, ENOENT},
              {plat::kErrorAccessDenied, EACCES},  {plat::kErrorNotEnoughMemory, ENOMEM},
              {plat::kErrorInvalidParameter, EINVAL}, {plat::kErrorDiskFull, ENOSPC},
              {plat::kWsaEhostunreach, EHOSTUNREACH}, {plat::kWsaEnetunreach, ENETUNREACH},
              {plat::kWsaEconnaborted, ECONNABORTED}, {plat::kWsaEnetdown, ENETDOWN}};
  // Codes outside the table fall through to the fixed text below. The strerror result is copied
  // into the returned string at once, since its buffer may be reused by a later call.
  for (const auto& m : kMap)
    if (m.code == code) return std::strerror(m.err);
  return "Unknown error";
}

// fmt must be a string literal, because it is joined to the "#%d: " prefix at compile time.
// __VA_OPT__ drops the comma when there are no further arguments, and __LINE__ gives the line of
// the call.
#define UF_DBG(fmt, ...) ::plat::DebugPrintf("#%d: " fmt, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// What differs on the wire per update kind. The request id is used for the request and again for
// its acknowledgement; resultClass is the name under which a result is both sent and looked up in
// the server's answers.
struct KindInfo {
  uint16_t requestId;
  const char* resultClass;
};

KindInfo InfoOf(UpdateKind kind) {
  switch (kind) {
    case UPDATE_SCHEDULE: return {TiloraParser::kScheduleUpdate, "Schedule Update"};
    case UPDATE_TEXT: return {TiloraParser::kTextUpdate, "Text Update"};
    default: return {TiloraParser::kContentsUpdate, "Contents Update"};
  }
}

// Builds one complete message. A null body gives a message with a header alone, and node supplies
// the six id bytes. Senders must use len, the length handed back here, as the number of bytes to
// send.
bool Build(const std::array<uint8_t, 6>& node, uint16_t id, TiloraParser* body, std::vector<uint8_t>& out,
           uint16_t& len) {
  MessageControl mc;
  return mc.SetMessageHeader(node.data(), 2, 2, id) && mc.GetContent(out, len, body);
}

// Reads one wall message from the connection; false when none came or it is not one.
bool ReceiveMessage(NetTcpCommClient& tcp, TiloraParser& parser, uint16_t& id) {
  std::vector<uint8_t> reply;
  if (tcp.Receive(reply) <= 0) return false;
  MessageControl mc;
  id = mc.SetMessageData(reply);
  // 0xFFFF is the id that stands for data that could not be taken as a message. id is already
  // overwritten at this point, so callers should use it only after a true return.
  if (id == 0xFFFF) return false;
  return mc.GetBodyLength() > 0 && mc.Parse(&parser);
}

// A partial send counts as a failure; the rest is not retried.
bool SendAll(NetTcpCommClient& tcp, const std::vector<uint8_t>& msg, uint16_t len) {
  return tcp.Send(reinterpret_cast<const char*>(msg.data()), len) == len;
}

}  // namespace

void ContentsUpdater::SetPacing(const Pacing& p) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  m_pacing = p;
}

// Waits on the condition variable instead of sleeping, so Shutdown can end the wait early. The
// predicate also covers a shutdown that came before the call, which returns at once, and spurious
// wake-ups, which go on waiting.
void ContentsUpdater::Pause(int ms) const {
  if (ms <= 0) return;
  std::unique_lock<std::mutex> g(m_pauseLock);
  m_pauseCv.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_shutdown.load(); });
}

void ContentsUpdater::Shutdown() {
  {
    // The flag is set under the lock Pause waits with. Otherwise it could change between a
    // waiter's check and its sleep, and the notification would be missed for the whole pause.
    std::lock_guard<std::mutex> g(m_pauseLock);
    m_shutdown.store(true);
  }
  m_pauseCv.notify_all();
}

bool ContentsUpdater::SetUpdateInfo(std::string_view repositoryFolder, std::string_view contentsFolder,
                                    const uint8_t* nodeId, std::string_view bindAddress,
                                    std::string_view serverAddress, int controlPort, int downloadPort,
                                    int downloadSyncPort, int wallId, bool startWithSync, int downloadSyncTimeout,
                                    unsigned downloadThreadWait) {
  // Folders here are local paths already (the configuration maps them below the data root).
  if (repositoryFolder.size() < 3 || nodeId == nullptr || serverAddress.size() <= 6 || controlPort <= 0 ||
      downloadPort <= 0)
    return false;
  std::lock_guard<std::mutex> g(m_settingsLock);
  Settings& s = m_settings;
  s.repositoryDir = std::string(repositoryFolder);
  s.scheduleDir = (plat::MapWindowsPath(repositoryFolder) / "schedule").string();
  s.contentsDir = std::string(contentsFolder);
  std::memcpy(s.nodeId.data(), nodeId, 6);
  // A bind address too short to be dotted IPv4 is stored as empty; SendSyncPacket then puts
  // address 0 in its datagrams.
  s.bindAddress = bindAddress.size() <= 6 ? std::string() : std::string(bindAddress.substr(0, kAddressChars));
  s.serverAddress = std::string(serverAddress.substr(0, kAddressChars));
  s.controlPort = controlPort;
  s.downloadPort = downloadPort;
  s.downSyncPort = downloadSyncPort;
  // Narrowed to 16 bits, so 65537 would be stored as 1.
  s.wallId = static_cast<uint16_t>(wallId);
  s.startWithSync = startWithSync;
  s.downSyncTimeout = downloadSyncTimeout;
  s.waitDownThread = downloadThreadWait;
  // UpdateFiles refuses to run until this is set.
  s.valid = true;
  return true;
}

ContentsUpdater::Settings ContentsUpdater::GetSettings() const {
  // Returns a copy made under the lock, so callers can do slow work without holding it and see one
  // consistent set of values.
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_settings;
}

ContentsUpdater::Pacing ContentsUpdater::GetPacing() const {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_pacing;
}

std::string ContentsUpdater::RootFolder(UpdateKind root) const {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return root == 1 ? m_settings.scheduleDir : m_settings.contentsDir;
}

// Builds folder/id/name, where id and name must each be a single path component. An id such as
// "a/b" gives an empty string, as does anything ConfineName refuses, so callers must treat an
// empty result as a refusal.
std::string ContentsUpdater::ContentPath(const std::string& folder, std::string_view id, std::string_view name) {
  auto dir = plat::ConfineName(folder, id);
  if (!dir || id.find_first_of("/\\") != std::string_view::npos) return {};
  auto file = plat::ConfineName(*dir, name);
  if (!file || name.find_first_of("/\\") != std::string_view::npos) return {};
  return file->string();
}

void ContentsUpdater::SetVmID(std::string_view vmid) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  // Keeps the first seven characters: "ABCDEFGHI" is stored as "ABCDEFG". Code that needs the
  // stored form has to read it back with GetVmID.
  m_vmid = std::string(vmid.substr(0, 7));
}

std::string ContentsUpdater::GetVmID() const {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_vmid;
}

std::string ContentsUpdater::GetMonitorId() const {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return m_monitorId;
}

bool ContentsUpdater::SetSyncSender() {
  // The settings are copied before m_syncLock is taken, so the two locks are not held together.
  // The socket is opened with the bind address and port of this moment; later settings need
  // another call to take effect here.
  Settings s = GetSettings();
  std::lock_guard<std::mutex> g(m_syncLock);
  m_syncSenderOpen = m_syncSender.Open(s.bindAddress, s.downSyncPort, false, {}, false, 1, true);
  if (!m_syncSenderOpen) plat::DebugPrintf("\n\n%s()-#%d: Failed to open syncsender\n\n\n", "ContentsUpdater::SetSyncSender", __LINE__);
  return m_syncSenderOpen;
}

void ContentsUpdater::SendSyncPacket(uint8_t type) {
  Settings s = GetSettings();
  in_addr a{};
  // An empty or unreadable bind address becomes 0 instead of stopping the packet. inet_pton leaves
  // the address in network byte order, and it is passed on that way.
  if (::inet_pton(AF_INET, s.bindAddress.c_str(), &a) != 1) a.s_addr = 0;
  // The wall id the listeners match: the player's "wall id changed" updates the listener's
  // after a layout loads, and a sender left on the start-up value would never be counted.
  uint16_t wallId = s.wallId;
  if (DownloadStateChecker* checker = m_syncChecker.load()) wallId = checker->GetWallID();
  auto packet = BuildDownloadSyncPacket(type, wallId, a.s_addr);
  std::lock_guard<std::mutex> g(m_syncLock);
  // Nothing is repeated or acknowledged; a failed send only delays the others.
  if (!m_syncSenderOpen || m_syncSender.Send(packet.data(), static_cast<int>(packet.size())) !=
                               static_cast<int>(packet.size()))
    plat::DebugPrintf("%s()-#%d: Failed to send download sync [0x%02X]\n", kUpdateFiles, __LINE__, type);
}

// Polls until the checker reports the wall finished, the time is used up or the agent ends.
// Nothing tells the caller which it was, so playback goes ahead after a time-out too. Without a
// checker there is no wait.
void ContentsUpdater::WaitForWallDownloads(int timeoutMs) {
  DownloadStateChecker* checker = m_syncChecker.load();
  if (checker == nullptr) return;
  int left = timeoutMs;
  bool done = checker->IsDownloadFinished();
  while (!done && left > 0 && !m_shutdown.load()) {
    Pause(kSyncWaitStepMs);
    // Time is counted in steps, not read from a clock, so a timeout is rounded up to whole steps.
    // With a timeout of zero or less the checker is asked once and the loop is skipped.
    left -= kSyncWaitStepMs;
    done = checker->IsDownloadFinished();
  }
}

// Returns true when the download completed; the outcome of sending the report does not change
// that. A call made while another update runs, or after Shutdown, returns false at once and is not
// queued.
bool ContentsUpdater::Update(UpdateKind kind, const std::string& id) {
  // This range check also protects the kind - 1 index into m_updating below.
  if (kind < UPDATE_CONTENTS || kind > UPDATE_TEXT) return false;
  // Test and set in one step: two update jobs never both get in.
  bool expected = false;
  if (m_shutdown.load() || !m_busy.compare_exchange_strong(expected, true)) return false;
  // Schedule and text updates share one lock; contents updates have their own.
  std::mutex& lock = kind == UPDATE_CONTENTS ? m_contentsLock : m_scheduleTextLock;
  bool result = false;
  std::optional<Report> report;
  {
    std::lock_guard<std::mutex> g(lock);
    m_updating[kind - 1].store(true);
    result = UpdateFiles(kind, id);
    // Takes the report and empties the member in one go. An update that ends early sets no report,
    // and must not find one left by an earlier run.
    report = std::exchange(m_report, std::nullopt);
    m_updating[kind - 1].store(false);
  }
  m_busy.store(false);
  // The report ends the update for the server, which may send its next request the moment
  // it has it: by then this agent takes requests again.
  if (report) SendReport(report->settings, report->kind, report->result, report->fileId);
  return result;
}

bool ContentsUpdater::UpdateFiles(UpdateKind kind, const std::string& id) {
  Settings s = GetSettings();
  if (!s.valid) {
    plat::DebugPrintf("%s()-#%d: No update settings\n", kUpdateFiles, __LINE__);
    return false;
  }
  // 1. The request; 2-7. what the server offers, acknowledged, or the update refused.
  std::vector<uint8_t> request;
  uint16_t len = 0;
  if (!BuildUpdateRequest(s, kind, id, request, len)) return false;
  Offer offer;
  if (!ExchangeOffer(s, kind, request, len, offer)) {
    UF_DBG("[ERROR] Can't Update Contents. Check TLL format.\n");
    return false;
  }
  // 8-9. Downloads, framed by the download-sync datagrams.
  if (s.startWithSync) SendSyncPacket(TLC_DOWNLOAD_START_SYNC);
  // The download goes by the names in the server's offer, not by the id the caller asked for.
  DownloadResult result = DownloadContentsFiles(offer.fileName, offer.fileId, kind);
  if (m_shutdown.load()) {
    // The agent is ending: nothing more is sent for this update.
    UF_DBG("UpdateFiles] Agent is ending; update [%s] left\n", offer.fileId.c_str());
    return false;
  }
  // 10. Done: wait for the wall, then play or hand the schedule over.
  if (result == DOWNLOAD_DONE) PlayOrHandOver(s, kind, id, offer);
  // 11. The result report on a connection of its own, sent by Update once the update ended.
  m_report = Report{s, kind, result, offer.fileId};
  return result == DOWNLOAD_DONE;
}

// Schedule and text requests carry the id in a body. A contents request is a header alone, so id
// is ignored for it, and the server's reply says which file to fetch.
bool ContentsUpdater::BuildUpdateRequest(const Settings& s, UpdateKind kind, const std::string& id,
                                         std::vector<uint8_t>& msg, uint16_t& len) {
  KindInfo info = InfoOf(kind);
  TiloraParser request;
  bool withBody = false;
  bool built = true;
  if (kind == UPDATE_SCHEDULE) {
    built = request.SetReqSchUpdate(id);
    withBody = true;
  } else if (kind == UPDATE_TEXT) {
    plat::DebugPrintf("%s()-#%d: TEXT ID(%s)\n", kUpdateFiles, __LINE__, id.c_str());
    built = request.SetTextProcessing(id);
    withBody = true;
  }
  if (!built || !Build(s.nodeId, info.requestId, withBody ? &request : nullptr, msg, len)) {
    plat::DebugPrintf("%s()-#%d: Message(0x%04X)\n", kUpdateFiles, __LINE__, info.requestId);
    return false;
  }
  return true;
}

// Connect, send, one reply, the acknowledgement and the server's answer to it. Every step
// has a time-out so a silent server never holds the update. True: the update goes on.
bool ContentsUpdater::ExchangeOffer(const Settings& s, UpdateKind kind, const std::vector<uint8_t>& msg,
                                    uint16_t len, Offer& offer) {
  NetTcpCommClient tcp;
  // Set before connecting, so it covers both replies read on this connection: the offer and the
  // answer to the acknowledgement.
  tcp.SetReceiveTimeOut(kControlReplyTimeoutMs);
  if (!tcp.Connect(s.serverAddress, s.controlPort, kControlTimeoutMs)) {
    UF_DBG("UpdateFiles] Can't connect to Control Server(%s:%d)\n", s.serverAddress.c_str(), s.controlPort);
    return false;
  }
  if (!SendAll(tcp, msg, len)) {
    tcp.Close();
    UF_DBG("UpdateFiles] Can't send to Control Server(%s:%d)\n", s.serverAddress.c_str(), s.controlPort);
    return false;
  }
  std::vector<uint8_t> raw;
  if (tcp.Receive(raw) <= 0) {
    tcp.Close();
    UF_DBG("[ERROR] Can't receive from Control Server(%s:%d)\n", s.serverAddress.c_str(), s.controlPort);
    return false;
  }
  // ReadOffer returns nothing on purpose of flow: an unusable reply is still acknowledged, as an
  // error, before the connection closes.
  ReadOffer(kind, raw, offer);
  bool goOn = Acknowledge(tcp, s, kind, offer);
  tcp.Close();
  return goOn;
}

// The reply: the VMID and scene number it carries, and the file id and name it names.
void ContentsUpdater::ReadOffer(UpdateKind kind, const std::vector<uint8_t>& raw, Offer& offer) {
  TiloraParser reply;
  bool parsed = false;
  {
    MessageControl mc;
    offer.replyId = mc.SetMessageData(raw);
    parsed = offer.replyId != 0xFFFF && mc.GetBodyLength() > 0 && mc.Parse(&reply);
  }
  if (!parsed) return;
  std::string vmid;
  // The VMID is handled before the file id and name are checked, so it is kept and written to the
  // configuration even when the offer then proves invalid. The scene number is looked at only when
  // a VMID came with it.
  if (reply.GetVMID(vmid) && !vmid.empty()) {
    SetVmID(vmid);
    // Starts from the current scene, and the member is written back only if the reply has a scene
    // number; otherwise the earlier scene stays in force for the next Play.
    int16_t scene = m_scene.load();
    if (reply.GetSceneNumber(scene)) {
      m_scene.store(scene);
      UF_DBG("############## Specified Scene Number : [%d]\n", scene);
    }
    // Must follow SetVmID, because TakeVmID writes the shortened value it gets from GetVmID, not
    // the text passed in.
    TakeVmID(kind, vmid);
  } else {
    UF_DBG("UpdateFiles] Invalid VMID(MSG: 0x%04X)\n", offer.replyId);
  }
  char text[96];
  // The first problem found becomes the failure text for the acknowledgement; the filename is not
  // looked at when the file id is bad.
  if (!reply.GetFileID(offer.fileId) || offer.fileId.empty()) {
    offer.fileId.clear();
    std::snprintf(text, sizeof text, "Contents Update] Invalid file ID(MSG: 0x%04X)\n", offer.replyId);
    offer.failure = text;
    plat::DebugOut(offer.failure);
  } else if (!reply.GetFilename(offer.fileName) || offer.fileName.empty()) {
    offer.fileName.clear();
    std::snprintf(text, sizeof text, "#%d: UpdateFiles] Invalid filename(MSG: 0x%04X)\n", __LINE__, offer.replyId);
    offer.failure = text;
    plat::DebugOut(offer.failure);
  }
  offer.valid = !offer.fileId.empty() && !offer.fileName.empty();
}

// The VMID of a reply, and the operation mode of the update's kind, into tilora.cfg.
void ContentsUpdater::TakeVmID(UpdateKind kind, const std::string& vmid) {
  // Held from opening to saving, so another user of this lock cannot change the file between the
  // read and the write and lose one of the changes.
  std::lock_guard<std::mutex> g(AgentConfigFileLock());
  CConfigManager cm;
  if (!OpenAgentConfigFile(cm)) return;
  std::string old;
  if (cm.Read("player", "vmid", old)) {
    UF_DBG("UpdateFiles] VMID [OLD: %s, NEW: %s]\n", old.c_str(), vmid.c_str());
    // Compares with the stored, shortened VMID, since that is what gets written. Comparing with a
    // longer raw value would differ each time and rewrite the entry on every update. A difference
    // in letter case alone is not written.
    if (::strcasecmp(old.c_str(), GetVmID().c_str()) != 0) cm.Write("player", "vmid", GetVmID());
  }
  bool wrote = true;
  // A text update matches neither kind, so it leaves the operation mode as it was.
  if (kind == UPDATE_SCHEDULE) wrote = cm.Write("tilora", "mode", "Signage") != 0;
  if (kind == UPDATE_CONTENTS) wrote = cm.Write("tilora", "mode", "Scene Control") != 0;
  if (!wrote) UF_DBG("UpdateFiles] Failed to write operation mode to config.\n");
  cm.Save();
  cm.Close();
}

// Ok for a valid reply, Error with why otherwise; the server's answer decides, and without
// a readable answer the reply does.
bool ContentsUpdater::Acknowledge(NetTcpCommClient& tcp, const Settings& s, UpdateKind kind, const Offer& offer) {
  KindInfo info = InfoOf(kind);
  TiloraParser ack;
  std::vector<uint8_t> ackMsg;
  uint16_t ackLen = 0;
  if (!ack.SetResultStatus(info.requestId, info.resultClass, offer.valid ? TL_RESULT_OK : TL_RESULT_ERROR,
                           offer.valid ? std::string_view() : std::string_view(offer.failure), {}, {}) ||
      !Build(s.nodeId, info.requestId, &ack, ackMsg, ackLen))
    return offer.valid;
  if (!SendAll(tcp, ackMsg, ackLen)) {
    UF_DBG("UpdateFiles] Can't send to Control Server(%s:%d)\n", s.serverAddress.c_str(), s.controlPort);
    return offer.valid;
  }
  std::vector<uint8_t> answerRaw;
  if (tcp.Receive(answerRaw) <= 0) {
    UF_DBG("UpdateFiles] Can't receive from Control Server(%s:%d)\n", s.serverAddress.c_str(), s.controlPort);
    return offer.valid;
  }
  TiloraParser answer;
  MessageControl mc;
  uint16_t answerId = mc.SetMessageData(answerRaw);
  if (answerId == 0xFFFF || mc.GetBodyLength() == 0 || !mc.Parse(&answer)) return offer.valid;
  // Looked up under this kind's class name. Any readable answer without an OK there ends the
  // update, even when the offer was valid.
  if (answer.GetResultStatus(info.resultClass) == TL_RESULT_OK) {
    UF_DBG("UpdateFiles] Control Result Success..\n");
    return true;
  }
  UF_DBG("UpdateFiles] Control Result Fail..\n");
  return false;
}

// A complete download: the wall's other PCs are waited for, then the player is told or
// the schedule handed over.
void ContentsUpdater::PlayOrHandOver(const Settings& s, UpdateKind kind, const std::string& id, const Offer& offer) {
  if (s.startWithSync) {
    // This PC announces its own completion before it starts waiting for the others; PCs that
    // waited first would hold each other up until their time-outs.
    SendSyncPacket(TLC_DOWNLOAD_COMPLETE_SYNC);
    WaitForWallDownloads(s.downSyncTimeout);
  }
  if (kind == UPDATE_CONTENTS || kind == UPDATE_TEXT) {
    PlayerControl* player = m_playerControl.load();
    // Play gets the file id and name from the offer, with the VMID and scene as they stand after
    // ReadOffer. Without a player the step is skipped, and the update still counts as done.
    if (player != nullptr && player->Play(GetVmID(), offer.fileId, offer.fileName, m_scene.load()))
      UF_DBG("UpdateFiles] Sent Play Message : [%s]\n", offer.fileName.c_str());
  } else if (TlScheduler* scheduler = m_scheduler.load()) {
    // The scheduler gets the id the update was requested with, while the player branch uses the
    // offer's file id.
    scheduler->SetScheduleFile(id);
    scheduler->SetVmID(GetVmID());
    // Runs while m_busy is still set, so no other update can begin during the hand-over. Shutdown
    // cuts it short.
    Pause(GetPacing().scheduleHandOff);
    UF_DBG("UpdateFiles] Schedule Update Succeed : [%s]\n", offer.fileName.c_str());
  }
}

// Opens a new connection, since ExchangeOffer closed the first one. Returns true once the report
// has been sent; the server's answer is logged and does not affect the result.
bool ContentsUpdater::SendReport(const Settings& s, UpdateKind kind, int result, const std::string& fileId) {
  KindInfo info = InfoOf(kind);
  // Error is the starting value, so the no-space and default cases below set just a description.
  _TlResultStatus status = TL_RESULT_ERROR;
  std::string description;
  switch (result) {
    case DOWNLOAD_DONE:
      status = TL_RESULT_OK;
      description = "Update Success";
      break;
    case DOWNLOAD_CANCELLED:
      status = TL_RESULT_OK_FALSE;
      description = "Update Canceled";
      break;
    case DOWNLOAD_NO_SPACE: description = "Error Code : [112|Not Enough Disk Space]"; break;
    default:
      // Text for the last download error, or "Update Fail" when no code was recorded.
      if (GetErrorDescription(description))
        plat::DebugOut(description);
      else
        description = "Update Fail";
      break;
  }
  TiloraParser body;
  std::vector<uint8_t> msg;
  uint16_t len = 0;
  if (!body.SetResultStatus(TiloraParser::kResult, info.resultClass, status,
                            status == TL_RESULT_ERROR ? std::string_view(description) : std::string_view(), fileId,
                            {}) ||
      !Build(s.nodeId, TiloraParser::kResult, &body, msg, len))
    return false;
  NetTcpCommClient tcp;
  tcp.SetReceiveTimeOut(kControlReplyTimeoutMs);
  if (!tcp.Connect(s.serverAddress, s.controlPort, kControlTimeoutMs)) {
    UF_DBG("UpdateFiles] Can't connect to Control Server(%s:%d) : [%u]\n", s.serverAddress.c_str(), s.controlPort,
           plat::GetLastError());
    return false;
  }
  if (!SendAll(tcp, msg, len)) {
    UF_DBG("UpdateFiles] Can't send to Control Server(%s:%d) : [%u]\n", s.serverAddress.c_str(), s.controlPort,
           plat::GetLastError());
    tcp.Close();
    return false;
  }
  TiloraParser answer;
  uint16_t answerId = 0;
  if (!ReceiveMessage(tcp, answer, answerId)) {
    UF_DBG("UpdateFiles] Can't receive from Control Server(%s:%d) : [%u]\n", s.serverAddress.c_str(), s.controlPort,
           plat::GetLastError());
  } else if (answer.GetResultStatus(info.resultClass) == TL_RESULT_OK) {
    UF_DBG("UpdateFiles] Control Result Success..\n");
  } else {
    UF_DBG("UpdateFiles] Control Result Fail..\n");
  }
  tcp.Close();
  return true;
}

// Turns the last download error into the text for the report. Returns false and leaves text
// untouched when the code is 0. Common connection errors have their own wording; other codes go
// through SystemErrorText.
bool ContentsUpdater::GetErrorDescription(std::string& text) const {
  uint32_t code = m_lastDownloadError.load();
  char buf[1024];
  switch (code) {
    case 0:
      plat::DebugPrintf("\n\n%s()-#%d: Failed get description of the error\n", "ContentsUpdater::GetErrorDescription",
                        __LINE__);
      return false;
    case plat::kWsaEconnreset: std::snprintf(buf, sizeof buf, "Error Code [%u|File not found.]\n", code); break;
    case plat::kWsaEtimedout:
      std::snprintf(buf, sizeof buf, "Error Code [%u|No response from file-server.]\n", code);
      break;
    case plat::kWsaEconnaborted:
      std::snprintf(buf, sizeof buf,
                    "Error Code [%u|Download cut off: the connection ended before the whole file came.]\n", code);
      break;
    case plat::kWsaEconnrefused:
      std::snprintf(buf, sizeof buf, "Error Code [%u|Connection refused. Check network environment.]\n", code);
      break;
    default: std::snprintf(buf, sizeof buf, "Error Code [%u|%s]\n", code, SystemErrorText(code).c_str()); break;
  }
  text = buf;
  return true;
}

bool ContentsUpdater::IsUpdating(int kind) const {
  switch (kind) {
    case UPDATE_CONTENTS:
    case UPDATE_SCHEDULE:
    case UPDATE_TEXT: return m_updating[kind - 1].load();
    // m_busy is raised before the flag of a single kind and lowered after it, so this can be true
    // for a moment while the three kinds all read false.
    case UPDATE_ANY: return m_busy.load();
    default:
      plat::DebugPrintf("%s()-#%d: Unknown Type of Updating\n", "ContentsUpdater::IsUpdating", __LINE__);
      return false;
  }
}

std::string ContentsUpdater::GetCancelId() const {
  std::lock_guard<std::mutex> g(m_cancelIdLock);
  return m_cancelId;
}

// Asks the running update to stop and blocks until the request is taken or the polls run out. True
// means m_cancel was cleared by another thread during the wait; false means nothing was running or
// nobody responded in time.
bool ContentsUpdater::RequestCancel(UpdateKind kind, std::string_view scheduleId) {
  // Kind and id are stored before m_cancel is raised, so a thread that sees the flag finds them
  // already in place.
  m_cancelKind.store(kind);
  {
    std::lock_guard<std::mutex> g(m_cancelIdLock);
    m_cancelId = std::string(scheduleId);
  }
  if (!m_busy.load()) {
    m_cancel.store(false);
    return false;
  }
  m_cancel.store(true);
  for (int i = 0; i < kCancelPolls; ++i) {
    // A plain sleep, so Shutdown does not shorten this wait; it lasts at least kCancelPolls times
    // kCancelPollMs when nothing responds.
    std::this_thread::sleep_for(std::chrono::milliseconds(kCancelPollMs));
    if (!m_cancel.load()) return true;
  }
  // Withdraws the unanswered request, so it does not linger and cancel a later update.
  m_cancel.store(false);
  return false;
}

bool ContentsUpdater::StopPlayingObject(std::string_view type, std::string_view id) {
  PlayerControl* player = m_playerControl.load();
  if (player == nullptr || type.empty()) return false;
  // Stop takes the id first and the type second, the reverse of this method's own parameters.
  if (!player->Stop(id, type)) {
    // The lengths are passed with %.*s because a string_view need not end in a null character.
    plat::DebugPrintf("%s()-#%d: Failed to stop : [%.*s , %.*s] \n", "ContentsUpdater::StopPlayingObject", __LINE__,
                      static_cast<int>(type.size()), type.data(), static_cast<int>(id.size()), id.data());
    return false;
  }
  return true;
}
