/*
 * Builds and runs the player's commands. MakeCommand picks a command object by the request's type
 * and moves the matching part of the payload into it; DoProcess then does the work, mainly through
 * the LayoutLocator. Commands that load a layout pause, hold the media sync, pause again, load,
 * wait while the locator is busy and dispose, with the idle content as fallback when disposing
 * fails. Template commands back up, apply and restore a wall template file, and scene controls
 * wait their turn before touching the layout. Status changes and heartbeats leave through
 * peermail, other agent notices through SendAgentNotice.
 */
#include "PlayerCommands.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <hostkit/NetworkMgr.h>
#include <layoutcore/LmMsgScheduleObj.h>
#include <pipepost/IPCHandler.h>
#include <platform/DebugOut.h>
#include <platform/FileWrite.h>
#include <platform/LdLog.h>
#include <platform/Paths.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>
#include <wireparse/MessageControl.h>
#include <wireparse/WatcherParser.h>

#include "PeerMail.h"
#include "ScreenrunnerConfig.h"
#include "locator/LayoutLocator.h"
#include "mediasync/MediaSync.h"
#include "text/TextCommands.h"

namespace fs = std::filesystem;

namespace {

// __LINE__ expands where the macro is used, so the log names the command's own line. __VA_OPT__
// drops the comma when the format takes no further arguments.
#define CMD_LOG(src, fn, fmt, ...) \
  plat::LdLogWriter::Printf(src, __LINE__, 5, "%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The frame around a load and hand-over: the locator pauses the clock itself; the command
// holds the media sync. Each step waits this long, so that ticks and media steps already
// under way end before the content changes.
constexpr int kFramePauseMs = 300;
// How long a scene control waits for the ones before it: each takes its frame pause and a
// scene change, a second or so on a busy PC.
constexpr int kTurnWaitMs = 20000;
constexpr int kBusyTries = 10;
constexpr int kBusyWaitMs = 400;

// Polls up to 10 times with 400 ms between, so it gives up after about 4 seconds. The result tells
// whether the locator became free, but the play commands here go on to dispose either way; for
// them it is a bounded delay and not a gate.
bool WaitNotBusy(LayoutLocator* locator, const char* fn) {
  for (int i = kBusyTries; i > 0 && locator->IsBusy(); --i) {
    plat::DebugPrintf("%s()-#%d: Layout Locator is busy : Wait Count [%d]\n", fn, __LINE__, i);
    locator->Pause(kBusyWaitMs);
  }
  return !locator->IsBusy();
}

// Stores id and file name together with a single Save. An empty id is refused before the file is
// opened, so the last good entry stays.
bool WriteTiloraCfg(const char* section, const std::string& id, const std::string& name) {
  if (id.empty()) return false;
  CConfigManager cfg;
  if (!cfg.Open(kTiloraCfg)) return false;
  bool ok = cfg.Write(section, "id", id) && cfg.Write(section, "filename", name) && cfg.Save();
  cfg.Close();
  return ok;
}

// From the window's own sender: a hung signage player holds up no command.
void TellSignageAgent() { peermail::Send(kSignageAgentTitle, UM_PLAY_STATUS_CHANGED, 0, 0); }

// The name after the last separator of a Windows or Unix path.
std::string LastName(std::string_view path) {
  // A path without a separator is returned whole, and one that ends in a separator gives an empty
  // name.
  size_t p = path.find_last_of("\\/");
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

}  // namespace

// ---- shared pieces ----

std::vector<uint8_t> BuildAgentNotice(uint16_t messageId) {
  // Lays out a notice of 25 bytes: a 6-byte prefix, the 6-byte node id, the message id with its
  // low byte first, two zeros, 8 bytes of local time and a closing zero. Message 0x6001, for
  // example, is written as 01 60. Without a usable node id the notice is still built, with six
  // zeros in its place.
  std::vector<uint8_t> node;
  NetworkMgr net;
  if (net.GetNodeID(&node) != 1 || node.size() < 6) {
    plat::DebugPrintf("%s()-#%d: Failed to get NodeID \n", "BuildAgentNotice", __LINE__);
    node.assign(6, 0);
  }
  node.resize(6);
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 0};
  m.insert(m.end(), node.begin(), node.end());
  m.push_back(static_cast<uint8_t>(messageId & 0xFF));
  m.push_back(static_cast<uint8_t>(messageId >> 8));
  m.push_back(0);
  m.push_back(0);
  plat::FileTime ft = plat::LocalFileTimeNow();
  // The high half of the time goes first, yet within each half the lowest byte leads, so this is
  // not a plain 64-bit little-endian value. The receiver depends on this order.
  for (uint32_t v : {static_cast<uint32_t>(ft >> 32), static_cast<uint32_t>(ft)})
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(v >> (8 * i)));
  m.push_back(0);
  return m;
}

// Opens the agent's window, sends one notice and closes again on the calling thread, without the
// queue of peermail. fn is the caller's name for the log.
bool SendAgentNotice(uint16_t messageId, int dataType, const char* fn) {
  std::vector<uint8_t> m = BuildAgentNotice(messageId);
  IPCHandler ipc;
  if (!ipc.Open(0, kAgentRequestWindowTitle, dataType)) {
    plat::DebugPrintf("%s()-#%d: Failed to Open IPC : [%s] \n", fn, __LINE__, kAgentRequestWindowTitle);
    return false;
  }
  bool sent = ipc.Send(m.data(), static_cast<int>(m.size()));
  plat::DebugPrintf(sent ? "%s()-#%d: IPC Send Succeed : [%s] \n" : "%s()-#%d: Failed to Send IPC : [%s] \n", fn,
                    __LINE__, kAgentRequestWindowTitle);
  ipc.Close();
  return sent;
}

// A missing status file is not logged, because the player never creates it; only a failed write
// is. An empty id leaves the recorded content as it is.
void RecordPlayStatus(const std::string& statusFolder, const std::string& id, const char* command) {
  if (id.empty()) return;
  if (playstatus::WriteKey(statusFolder, "PlayStatus", "0:Frame_0_Content_Id", id) == playstatus::WriteResult::kFailed)
    plat::LdLogWriter::Printf(command, __LINE__, 5,
                              "%s::DoProcess()-#%d:\t Failed to write content id to currentplaystatus.dat\n", command,
                              __LINE__);
}

// Holds the media sync for the lifetime of the object, so every early return of a command releases
// it. Without a sync object it does nothing.
MediaHold::MediaHold(mediasync::MediaSync* sync) : m_sync(sync) {
  if (m_sync != nullptr) m_sync->Lock();
}

MediaHold::~MediaHold() {
  if (m_sync != nullptr) m_sync->Unlock();
}

// ---- heartbeat and configuration update ----

bool PlayerHeartbeatReq::DoProcess(void*) {
  NetworkMgr net;
  std::vector<uint8_t> node;
  if (net.GetNodeID(&node) != 1 || node.empty()) {
    TL_DBG("no node id: no heartbeat response\n");
    return false;
  }
  // The header takes the node id as a bare pointer, so a shorter id is filled up with zeros to six
  // bytes first.
  node.resize(6, 0);
  WatcherParser parser;
  if (!parser.SetHeartbeatResponse(kHeartbeatAppName)) return false;
  MessageControl mc;
  if (!mc.SetMessageHeader(node.data(), 2, 2, WatcherParser::kHeartbeatResponse)) return false;
  std::vector<uint8_t> message;
  uint16_t length = 0;
  if (!mc.GetContent(message, length, &parser)) return false;
  // Any adapter's address will do: it is only checked, not used.
  bool hasAddress = false;
  for (const NetAdapter& a : NetworkMgr::ListAdapters())
    for (const std::string& ip : a.ipv4)
      if (ip.rfind("127.", 0) != 0) hasAddress = true;
  if (!hasAddress) {
    TL_DBG("no local address: no heartbeat response\n");
    return false;
  }
  // From the agent window's own sender, so that an agent that stops reading holds up no
  // worker; its answers go out in order once it reads again.
  message.resize(length);
  // True means that the response was queued, not that the agent received it. A missing window
  // shows up only later in the callback, which runs on the sender's thread and for that reason
  // captures nothing of this command. When the queue is full, the callback runs here and the
  // result is false.
  return peermail::CopyData(kAgentRequestWindowTitle, DT_HEARTBEAT_PLAYER, std::move(message), [](bool sent) {
    if (!sent) TL_DBG("no window [%s]: no heartbeat response\n", kAgentRequestWindowTitle);
  });
}

bool ConfigUpdate::DoProcess(void*) {
  if (m_window == nullptr) return false;
  // Reload comes first and apply second: after a failed reload nothing is applied, so the
  // components never get half-read settings.
  if (!m_window->ReloadConfig()) {
    TL_DBG("configuration reload failed; the running components keep their settings\n");
    return false;
  }
  return m_window->ApplyChangedConfig();
}

// ---- play commands ----

bool PlayContents::DoProcess(void*) {
  const char* fn = "PlayContents::DoProcess";
  if (m_locator == nullptr) return false;
  if (!m_parser) {
    plat::DebugPrintf("PlayContents::DoProcess (): TL Parser is NULL.\n");
    return false;
  }
  plat::DebugPrintf("%s()-#%d: Updating Contents...\n", fn, __LINE__);
  std::string vmid, fileId, fileName;
  if (!m_parser->GetVMID(vmid)) {
    plat::DebugPrintf("%s()-#%d: Invalid VMID[ 0x%04X ]\n", fn, __LINE__, 0x1010);
    return false;
  }
  // VM999 skips SetVMID, so the locator keeps the VMID it has. Any other id must be accepted by
  // the locator, or the command ends before the content is touched.
  if (strcasecmp(vmid.c_str(), "VM999") != 0 && !m_locator->SetVMID(vmid)) {
    plat::DebugPrintf("PlayContents::DoProcess (): Can't set VMID to LOCATOR.\n");
    return false;
  }
  if (!m_parser->GetFileID(fileId)) {
    plat::DebugPrintf("%s()-#%d: Invalid File ID.\n", fn, __LINE__);
    return false;
  }
  if (!m_parser->GetFilename(fileName)) {
    plat::DebugPrintf("%s()-#%d: Invalid Filename.\n", fn, __LINE__);
    return false;
  }
  // The type is decided by what follows the last dot, without regard to case: "news.v2.TLX" is a
  // text message, "wall.tll" a layout. A name without a dot is refused.
  size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) {
    plat::DebugPrintf("%s()-#%d: Invalid Contents File.\n", fn, __LINE__);
    return false;
  }
  bool text = strcasecmp(fileName.substr(dot).c_str(), ".tlx") == 0;
  // The first pause runs before the media sync is taken and the second while it is held, 600 ms in
  // all. The hold then lasts until DoProcess returns, so it also covers the disposing below.
  m_locator->Pause(kFramePauseMs);
  MediaHold hold(m_media);
  m_locator->Pause(kFramePauseMs);
  bool ok = m_locator->LoadContents(fileId, fileName);
  if (!ok) {
    plat::DebugPrintf("%s()-#%d: Can't Load Contents[%s, %s].\n", fn, __LINE__, fileId.c_str(), fileName.c_str());
    return false;
  }
  if (text) {
    plat::DebugPrintf("%s()-#%d: Disposing Text Message...\n", fn, __LINE__);
    ok = m_locator->DisposeText();
    // The message is recorded as the latest one only after it was disposed. A failed save does not
    // change the result, which is that of DisposeText alone.
    if (ok && WriteTiloraCfg("latestmessage", fileId, fileName))
      plat::DebugPrintf("%s()-#%d: Saving Latest Text Message...\n", fn, __LINE__);
    if (!ok) plat::DebugPrintf("%s()-#%d:\t Can't Dispose Text Message.\n", fn, __LINE__);
    return ok;
  }
  int16_t scene = 0;
  // A request without a scene number still plays, starting with scene 0.
  if (!m_parser->GetSceneNumber(scene)) {
    plat::DebugPrintf("%s()-#%d: Failed to get scene index from parser\n", fn, __LINE__);
    scene = 0;
  }
  WaitNotBusy(m_locator, fn);
  ok = m_locator->Dispose(scene);
  if (!ok) {
    CMD_LOG("PlayContents", fn, "\t Can't Dispose Contents.\n");
    // The load has already replaced the locator's content, so the idle content is put up in its
    // place. The command still reports failure and the latest content entry keeps its former
    // value.
    m_locator->DisposeIdleContent(m_idlePath);
    return false;
  }
  if (WriteTiloraCfg("latestcontent", fileId, fileName))
    plat::DebugPrintf("%s()-#%d: Saving Latest Contents...\n", fn, __LINE__);
  return true;
}

bool StopContents::DoProcess(void*) {
  const char* fn = "StopContents::DoProcess";
  if (m_locator == nullptr) return false;
  if (!m_parser) {
    plat::DebugPrintf("StopContents::DoProcess (): TL Parser is NULL.\n");
    return false;
  }
  plat::DebugPrintf("%s()-#%d: Stopping Contents...\n", fn, __LINE__);
  std::string type, id;
  if (!m_parser->GetStopObjectType(type)) {
    plat::DebugPrintf("%s()-#%d: Invalid Type.\n", fn, __LINE__);
    return false;
  }
  if (!m_parser->GetStopObjectID(id)) {
    plat::DebugPrintf("%s()-#%d: Invalid ID.\n", fn, __LINE__);
    return false;
  }
  // TLL and SCH both stop by switching to the idle content, not by blanking the wall. The id from
  // the request is used only in the log.
  if (strcasecmp(type.c_str(), "TLL") == 0) {
    bool ok = m_locator->DisposeIdleContent(m_idlePath);
    if (ok) plat::DebugPrintf("%s()-#%d: Contents Stopped : [%s : %s]\n", fn, __LINE__, type.c_str(), id.c_str());
    return ok;
  }
  if (strcasecmp(type.c_str(), "TLX") == 0) {
    // Tries up to five times, 100 ms apart, because the text can be stopped only while the locator
    // is not busy. The command returns true even if no try succeeds.
    for (int i = 0; i < 5; ++i) {
      if (!m_locator->IsBusy() && m_locator->StopText()) break;
      m_locator->Pause(100);
    }
    return true;
  }
  if (strcasecmp(type.c_str(), "SCH") == 0) {
    bool ok = m_locator->DisposeIdleContent(m_idlePath);
    plat::DebugPrintf(ok ? "%s()-#%d: DisposeIdleContent Succeed : [%s : %s]\n"
                         : "%s()-#%d: DisposeIdleContent Failed : [%s : %s]\n",
                      fn, __LINE__, type.c_str(), id.c_str());
    return ok;
  }
  if (strcasecmp(type.c_str(), "STP") == 0) {
    bool ok = m_locator->StopPlayingContents();
    plat::DebugPrintf(ok ? "%s()-#%d: Contents Stopped : [%s : %s]\n" : "%s()-#%d: Failed to stop contents : [%s : %s]\n",
                      fn, __LINE__, type.c_str(), id.c_str());
    return ok;
  }
  return true;
}

bool PlayIdleContents::DoProcess(void*) {
  const char* fn = "PlayIdleContents::DoProcess";
  if (m_locator == nullptr) return false;
  // Three characters hold no more than a drive root such as "C:\", which names no file, so a
  // usable path must be longer.
  if (m_idlePath.size() <= 3) {
    CMD_LOG("PlayIdleContents", fn, "Invalid Idle content path [%s]\n", m_idlePath.c_str());
    return false;
  }
  WaitNotBusy(m_locator, fn);
  if (m_locator->DisposeIdleContent(m_idlePath)) {
    CMD_LOG("PlayIdleContents", fn, "Playing Idle Contents[%s]...\n", m_idlePath.c_str());
    return true;
  }
  CMD_LOG("PlayIdleContents", fn, "Failed to play Idle Contents[%s]...\n", m_idlePath.c_str());
  return false;
}

bool PlayTLLWithTLT::DoProcess(void*) {
  const char* fn = "PlayTLLWithTLT::DoProcess";
  if (m_locator == nullptr) return false;
  CMD_LOG("PlayTLLWithTLT", fn, "Updating Contents...\n");
  std::string body;
  int len = 0;
  if (!m_message || !m_message->GetBody(body, len) || body.empty()) return false;
  CMD_LOG("PlayTLLWithTLT", fn, "PUBLISH TLL PATH : [%s]\n", body.c_str());
  // Only the last folder and the file name count: the file is read below the contents
  // folder, wherever the publisher kept it.
  std::string fileName = LastName(body);
  // For "D:\pub\77\a.tll" the file name is "a.tll", the folder is cut to "D:\pub\77" and the file
  // id becomes "77". The trailing separators must go first, or LastName would return an empty id.
  // A body without a folder gives an empty id.
  std::string folder = body.substr(0, body.size() - fileName.size());
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  std::string fileId = LastName(folder);
  m_locator->Pause(kFramePauseMs);
  MediaHold hold(m_media);
  m_locator->Pause(kFramePauseMs);
  // From here on the result is true even when loading or disposing fails: it says that the message
  // was taken, and failures appear only in the log.
  if (!m_locator->LoadContents(fileId, fileName)) {
    CMD_LOG("PlayTLLWithTLT", fn, "Can't Load Contents[%s, %s].\n", fileId.c_str(), fileName.c_str());
    return true;
  }
  WaitNotBusy(m_locator, fn);
  if (!m_locator->Dispose(0)) {
    CMD_LOG("PlayTLLWithTLT", fn, "\t Can't Dispose Contents.\n");
    m_locator->DisposeIdleContent(m_idlePath);
    return true;
  }
  std::string id;
  // The id comes from the loaded content and not from the published path. The status file is
  // written before the signage player is told, so that it finds the new id when it reads the file.
  // The notice goes out even if there was no id to record.
  if (!m_locator->GetContentID(&id)) {
    CMD_LOG("PlayTLLWithTLT", fn, "\t Failed to get content id\n");
  } else {
    CMD_LOG("PlayTLLWithTLT", fn, "\t Dispose Succeed [%s]\n", id.c_str());
    RecordPlayStatus(m_locator->GetStatusFolder(), id, "PlayTLLWithTLT");
  }
  TellSignageAgent();
  return true;
}

bool PlayMediaWithTLT::DoProcess(void*) {
  const char* fn = "PlayMediaWithTLT::DoProcess";
  if (!m_message || m_locator == nullptr) return false;
  std::string body;
  int len = 0;
  if (!m_message->GetBody(body, len) || body.empty()) return false;
  CMD_LOG("PlayMediaWithTLT", fn, "MEDIA PATH : [%s]\n", body.c_str());
  std::string guid;
  if (!m_message->GetID(guid)) CMD_LOG("PlayMediaWithTLT", fn, "\t Failed to get content id\n");
  // Unlike the layout commands, this one takes no media hold and makes no pauses of its own. The
  // status is recorded and announced only when the media was displayed.
  if (m_locator->DisposeMediaWithTLT(body)) {
    if (!m_message->GetID(guid) || guid.empty()) {
      CMD_LOG("PlayMediaWithTLT", fn, "\t Failed to get content id\n");
    } else {
      CMD_LOG("PlayMediaWithTLT", fn, "\t Dispose Succeed [%s]\n", guid.c_str());
      RecordPlayStatus(m_locator->GetStatusFolder(), guid, "PlayMediaWithTLT");
    }
    TellSignageAgent();
  } else {
    CMD_LOG("PlayMediaWithTLT", fn, "Failed to display media [%s]\n", body.c_str());
  }
  // The message is given up after its single use; a second DoProcess on this object would return
  // false at the first check.
  m_message.reset();
  return true;
}

bool PlayPlaylist::DoProcess(void*) {
  const char* fn = "PlayPlaylist::DoProcess";
  if (m_data.empty()) return false;
  if (m_locator == nullptr) return false;
  // The record is read before any pause or hold, so an unreadable playlist leaves the running
  // content undisturbed.
  std::optional<_LmMsgScheduleObj> record = _LmMsgScheduleObj::Read(m_data.data(), m_data.size());
  if (!record) {
    CMD_LOG("PlayPlaylist", fn, "drop playlist: its record cannot be read\n");
    return false;
  }
  m_locator->Pause(kFramePauseMs);
  MediaHold hold(m_media);
  m_locator->Pause(kFramePauseMs);
  if (!m_locator->LoadPlaylistFromServer(&*record)) {
    CMD_LOG("PlayPlaylist", fn, "Failed to play playlist!\n");
    return false;
  }
  WaitNotBusy(m_locator, fn);
  if (!m_locator->Dispose(0)) {
    CMD_LOG("PlayPlaylist", fn, "\t Can't Dispose Contents.\n");
    // A playlist that loads but cannot be disposed gives way to the idle content, and the command
    // still returns true. Only a failed load counts as failure.
    m_locator->DisposeIdleContent(m_idlePath);
  }
  return true;
}

// ---- template commands ----

bool TemplateFile::Paths(std::string* file, std::string* backup) const {
  // Builds folder\id\name and the same path with .BAK added. For id "T1" and name "wall.tlt" the
  // backup is T1\wall.tlt.BAK. Both parts must be single names, as they come from the request: a
  // separator in either is refused. The outputs are written only on success.
  if (name.empty()) return false;
  std::optional<fs::path> dir = plat::ConfineName(plat::MapWindowsPath(folder), id);
  if (!dir || id.find_first_of("/\\") != std::string::npos || name.find_first_of("/\\") != std::string::npos)
    return false;
  std::optional<fs::path> f = plat::ConfineName(*dir, name);
  std::optional<fs::path> b = plat::ConfineName(*dir, name + ".BAK");
  if (!f || !b) return false;
  *file = f->string();
  *backup = b->string();
  return true;
}

bool MakeTLTBackup::DoProcess(void*) {
  std::string file, backup;
  if (!m_file.Paths(&file, &backup)) {
    plat::DebugPrintf("%s()-#%d: refused template name [%s\\%s]\n", "MakeTLTBackup::DoProcess", __LINE__,
                      m_file.id.c_str(), m_file.name.c_str());
    return false;
  }
  std::error_code ec;
  // The copy goes to a temporary name first and is renamed when complete. If copying fails
  // halfway, an earlier backup is still whole.
  bool ok = fs::copy_file(file, backup + ".tmp", fs::copy_options::overwrite_existing, ec) && !ec;
  if (ok) fs::rename(backup + ".tmp", backup, ec);
  ok = ok && !ec;
  if (!ok) {
    fs::remove(backup + ".tmp", ec);
    plat::DebugPrintf("%s()-#%d: Failed to back up the wall template [%s]\n", "MakeTLTBackup::DoProcess", __LINE__,
                      file.c_str());
  }
  return ok;
}

bool ApplyTLT::SendConfigUpdateNotice2TlAgent() {
  return SendAgentNotice(0x6001, DT_CONFIG_RELOAD, "ApplyTLT::SendConfigUpdateNotice2TlAgent");
}

bool RestoreTLT::SendConfigUpdateNotice2TlAgent() {
  return SendAgentNotice(0x6001, DT_CONFIG_RELOAD, "RestoreTLT::SendConfigUpdateNotice2TlAgent");
}

bool ApplyTLT::DoProcess(void*) {
  const char* fn = "ApplyTLT::DoProcess";
  std::string path;
  int len = 0;
  if (!m_message || !m_message->GetBody(path, len) || path.empty()) return false;
  CMD_LOG("ApplyTLT", fn, "TLT PATH : [%s]\n", path.c_str());
  // A template that could not be applied is only logged. The pattern refresh and the notice to the
  // agent follow regardless, and the command returns true.
  if (!m_apply || !m_apply(path)) CMD_LOG("ApplyTLT", fn, "Failed to apply chagend TLT!\n");
  // When a pattern is on display, the last image is disposed again so that it is drawn with the
  // new template.
  if (m_pattern && m_locator != nullptr) {
    std::string last;
    if (!m_locator->GetLastPatternImage(&last))
      CMD_LOG("ApplyTLT", fn, "Failed to get last pattern image!\n");
    else if (!m_locator->DisposePatternImage(last))
      CMD_LOG("ApplyTLT", fn, "Failed to refresh pattern image!\n");
  }
  SendConfigUpdateNotice2TlAgent();
  return true;
}

bool RestoreTLT::DoProcess(void*) {
  const char* fn = "RestoreTLT::DoProcess";
  std::string file, backup;
  std::error_code ec;
  // Only the backup this configuration made is put back.
  if (!m_file.Paths(&file, &backup) || !fs::is_regular_file(backup, ec)) {
    CMD_LOG("RestoreTLT", fn, "Failed to find TLT backup file from : [%s\\%s\\%s.BAK]\n", m_file.folder.c_str(),
            m_file.id.c_str(), m_file.name.c_str());
    return false;
  }
  // Copied back in the same way as the backup was made, so the live template is either the old
  // file or the restored one. The backup itself stays and can be restored again.
  bool ok = fs::copy_file(backup, file + ".tmp", fs::copy_options::overwrite_existing, ec) && !ec;
  if (ok) fs::rename(file + ".tmp", file, ec);
  if (!ok || ec) {
    fs::remove(file + ".tmp", ec);
    CMD_LOG("RestoreTLT", fn, "Failed to restore TLT : [%s]\n", file.c_str());
    return false;
  }
  CMD_LOG("RestoreTLT", fn, "RESTORE TLT : [%s]\n", file.c_str());
  // Sent once the file is back in place, so an agent that reloads on the notice reads the restored
  // template. The player applies it to itself afterwards.
  SendConfigUpdateNotice2TlAgent();
  if (m_apply) m_apply(file);
  return true;
}

// ---- scene control ----

bool SceneControl::SendModeChangeMsg(uint16_t messageId) {
  return SendAgentNotice(messageId, DT_EVENT_MODE_CHANGE, "SceneControl::SendModeChangeMsg");
}

void SceneControl::ApplyMoves() {
  // Needs a parser that carries a content move; without one nothing changes. Each position moves
  // one item to its DST rectangle, with its own source area, z-order and alpha, and the z-order is
  // sorted after each move and not once at the end.
  ContentMove* move = m_parser ? m_parser->GetContentMove() : nullptr;
  if (move == nullptr) return;
  for (int16_t i = 0; i < move->GetSize(); ++i) {
    const _ScreenPosition* p = move->GetScreenPosition(i);
    if (p == nullptr) continue;
    int dst[4] = {p->DST[0], p->DST[1], p->DST[2], p->DST[3]};
    m_locator->ChangeVideoPositions(dst, move->GetSceneID(), p->MCID, p->ZORD, p->ALPHA, p->SRC[0], p->SRC[1],
                                    p->SRC[2], p->SRC[3]);
    m_locator->SortZOrder();
  }
}

bool SceneControl::DoProcess(void*) {
  // The wait ends after 20 seconds at most, so one stuck scene control cannot block the later ones
  // for good. The age check comes after the wait because the wait itself can use up the time the
  // request had left.
  if (m_turns && !m_turns->Wait(m_turn, std::chrono::milliseconds(kTurnWaitMs)))
    plat::DebugOut("SceneControl: the scene controls before this one did not end; it runs now\n");
  if (m_locator == nullptr) return false;
  // Its turn came too late: the request no longer says what the wall should show.
  if (std::chrono::steady_clock::now() > m_staleAfter) {
    plat::LdLogWriter::Printf("screenrunner", __LINE__, 5,
                              "SceneControl::DoProcess()-#%d: scene control 0x%04x dropped: its turn came too late\n",
                              __LINE__, m_messageId);
    return false;
  }
  // Media steps stay out while the scene or its screens change.
  MediaHold hold(m_media);
  m_locator->Pause(kFramePauseMs);
  switch (m_messageId) {
    // 0x3001 turns edit mode on and 0x3002 turns it off. The agent is told first, then the locator
    // switches, and last the mode is saved as "Edit" or "Play". A configuration that cannot be
    // opened does not undo the switch.
    case 0x3001:
    case 0x3002: {
      bool on = m_messageId == 0x3001;
      SendModeChangeMsg(m_messageId);
      m_locator->SwitchEditMode(on);
      CConfigManager cfg;
      if (cfg.Open(kTiloraCfg)) {
        cfg.Write("player", "editmode", on ? "Edit" : "Play");
        cfg.Save();
        cfg.Close();
      }
      break;
    }
    case 0x3003:
      plat::DebugOut("Content Move..\n");
      ApplyMoves();
      break;
    case 0x3004: {
      plat::DebugOut("Scene Change..\n");
      if (!m_parser) {
        plat::DebugOut("SceneControl Parser is NULL\n");
        break;
      }
      // A request without target information leaves the current scene as it is.
      if (_ControlTarget* t = m_parser->GetTargetInfo()) m_locator->ChangeScene(t->sceneNo);
      break;
    }
    case 0x3005: {
      plat::DebugOut("Scene Change & Content Move..\n");
      ContentMove* move = m_parser ? m_parser->GetContentMove() : nullptr;
      if (move == nullptr) break;
      // The moves refer to the same scene id, so they are applied only if the change to that scene
      // succeeded, and 800 ms after it. With a failed change the positions stay untouched.
      if (!m_locator->ChangeScene(move->GetSceneID())) break;
      m_locator->Pause(800);
      ApplyMoves();
      break;
    }
    default:
      break;
  }
  return true;
}

// ---- the builder of the commands ----

std::unique_ptr<ServiceObject> PlayerCommandFactory::MakeCommand(CommandRequest& req) {
  // The payload is taken out of the request, and the two helpers below move one part of it into
  // the command. Without a payload they give null, which the commands check for when they run. A
  // branch that passes the request on must put the payload back first.
  std::unique_ptr<PlayerPayload> payload = std::move(req.payload);
  auto tilora = [&] { return payload ? std::move(payload->tilora) : nullptr; };
  auto corvex = [&] { return payload ? std::move(payload->corvex) : nullptr; };
  switch (req.type) {
    case 0x1010:
      return std::make_unique<PlayContents>(m_locator, tilora(), req.idlePath, m_media);
    case 0x1011:
      return std::make_unique<StopContents>(m_locator, tilora(), req.idlePath);
    case 0x1013:
    case DT_KSGN2KTLR_PUBLISH_IDLE_CONTENT:
      return std::make_unique<PlayIdleContents>(m_locator, req.idlePath);
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL:
      return std::make_unique<PlayTLLWithTLT>(m_locator, corvex(), req.idlePath, m_media);
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MEDIA:
      return std::make_unique<PlayMediaWithTLT>(corvex(), m_locator);
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST:
      return std::make_unique<PlayPlaylist>(payload ? std::move(payload->raw) : std::vector<uint8_t>(), m_locator,
                                            req.idlePath, m_media);
    case DT_KSGN2KTLR_LAYOUT_CONF_START: {
      TemplateFile file{req.layoutFolder, req.templateId, req.templateName};
      // m_backup remembers which template this configuration started with, for the restore at its
      // end. Start and end arrive as separate requests, so the lock guards the value between
      // threads that build commands.
      std::lock_guard<std::mutex> g(m_lock);
      m_backup = file;
      return std::make_unique<MakeTLTBackup>(file);
    }
    case DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT:
    case DT_KSGN2KTLR_LAYOUT_CONF_SET_TLL:
    case DT_KSGN2KTLR_LAYOUT_CONF_FINISH_LAYOUT:
      return std::make_unique<ApplyTLT>(corvex(), m_apply, m_locator, req.on);
    // Finishing a TLL configuration and cancelling both put the template back; finishing a layout
    // configuration, handled above, applies the template it names.
    case DT_KSGN2KTLR_LAYOUT_CONF_FINISH_TLL:
    case DT_KSGN2KTLR_LAYOUT_CONF_CANCEL: {
      // The template of this configuration's start, not whatever was applied since.
      std::lock_guard<std::mutex> g(m_lock);
      return std::make_unique<RestoreTLT>(m_apply, m_backup);
    }
    case 0x3001:
    case 0x3002:
    case 0x3003:
    case 0x3004:
    case 0x3005:
      // The cast loses nothing, since the five cases lie between 0x3001 and 0x3005. The same
      // number later selects the branch in SceneControl::DoProcess.
      return std::make_unique<SceneControl>(m_locator, static_cast<uint16_t>(req.type),
                                            payload ? std::move(payload->sceneCtrl) : nullptr, req.bindAddr, m_media,
                                            m_sceneTurns, req.staleAfter);
    case 0x3101:
    case 0x3102:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_START:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_ID_STOP:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE:
    case DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP:
    case DT_KSGN2KTLR_SCHEDULE_PUBLISH_MSG:
      // The text builder reads its data from the request, so the payload goes back in before the
      // call.
      req.payload = std::move(payload);
      return MakeTextCommand(req, m_locator, m_text);
    default:
      break;
  }
  // Types not known here go to the next builder with the payload restored. Null means that no
  // builder took the request, so the caller must check for it.
  if (m_next != nullptr) {
    req.payload = std::move(payload);
    return m_next->MakeCommand(req);
  }
  return nullptr;
}
