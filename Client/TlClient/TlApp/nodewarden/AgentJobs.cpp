/*
 * Holds the jobs that pool workers run for queued requests, along with the mode notice the
 * dispatcher also sends. A job works on the values it was built with, talks to the control server
 * over TCP, and passes results on to the scheduler, the updater or another program's window.
 * Changes to the configuration file go through one helper that holds a shared lock, so writers
 * take turns. The mode switch and the cancel report twice, first to acknowledge the request and
 * then to give the outcome, and stop early if a report cannot be delivered.
 */
#include "AgentJobs.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include <hostkit/NetworkMgr.h>
#include <platform/LastError.h>
#include <settingstore/CConfigManager.h>
#include <sockhub/NetTcpCommClient.h>
#include <wireparse/CorvexMessageControl.h>
#include <wireparse/MessageControl.h>
#include <wireparse/WatcherParser.h>

#include "AgentLog.h"
#include "ContentsUpdater.h"
#include "IpcDataType.h"
#include "PlayerControl.h"
#include "TiloAgent.h"
#include "TlScheduler.h"

namespace {

constexpr const char* kJobsSource = ".\\AgentJobs";
// Atomic because SetRetryPause may change it while a worker is reading it.
std::atomic<int> g_relayPauseMs{1000};

#define JOB_DBG(fn, fmt, ...) ::plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// One open-write-save-close sequence on tilora.cfg; false when the file did not open.
template <class Fn>
bool WriteAgentConfig(Fn&& write) {
  // Held until the function returns. It is a plain std::mutex, so the callback must not call this
  // helper or anything else that takes the same lock.
  std::lock_guard<std::mutex> g(AgentConfigFileLock());
  CConfigManager cm;
  if (!OpenAgentConfigFile(cm)) return false;
  // The callback has to call Save itself, as nothing here does. It is not run at all when the file
  // fails to open.
  write(cm);
  cm.Close();
  return true;
}

// These texts are more than labels: they are stored as the mode in the configuration and sent in
// the server reports, so rewording them changes both.
const char* ModeText(bool sceneControl) { return sceneControl ? "Scene Control" : "Signage"; }

// A report of the mode switch and the cancel, with their logs; false when the job ends.
bool Report(const char* fn, const std::string& server, int port, uint16_t id, const char* cls, _TlResultStatus status,
            std::string_view resultId, bool* replied) {
  ReportOutcome r = SendServerReport(server, port, id, cls, status, resultId);
  // The return value cannot tell a reply from silence, since both let the job go on. Callers that
  // need the difference pass replied.
  if (replied != nullptr) *replied = r == ReportOutcome::kReplied;
  switch (r) {
    case ReportOutcome::kReplied: return true;
    case ReportOutcome::kNoReply:
      JOB_DBG(fn, "Failed to receive : [%d]\n", static_cast<int>(plat::GetLastError()));
      return true;
    case ReportOutcome::kConnectFailed:
      JOB_DBG(fn, "Can't connect to Control Server(%s:%d)\n", server.c_str(), port);
      return false;
    case ReportOutcome::kSendFailed:
      JOB_DBG(fn, "Failed to send : [%d]\n", static_cast<int>(plat::GetLastError()));
      return false;
    default: return false;
  }
}

}  // namespace

bool SendModeChangeNotice(uint16_t messageId) {
  const char* fn = "AgentExecuter::SendModeChangeMsg";
  NodeId node{};
  // A missing node ID is only logged; the notice is still built and sent.
  if (!GetAgentNodeId(node)) JOB_DBG(fn, "Failed to get NodeID \n");
  auto notice = BuildNotice(node, messageId);
  bool found = false;
  bool sent = SendToWindow(kPlayerRequestWindowTitle, DT_EVENT_MODE_CHANGE, notice.data(),
                           static_cast<int>(notice.size()), 1, 0, &found);
  if (!found) JOB_DBG(fn, "Failed to open ipc channel\n");
  if (!sent) JOB_DBG(fn, "Failed to send ipc msg \n");
  return sent;
}

// ---------------------------------------------------------------------------------------

TiloraState::TiloraState(Settings s, std::shared_ptr<DispatcherFlags> flags, TlScheduler* scheduler,
                         const AgentPlayState& play)
    : m_s(std::move(s)), m_flags(std::move(flags)), m_scheduler(scheduler), m_play(play) {}

bool TiloraState::DoProcess(void*) {
  const char* fn = "TiloraState::DoProcess";
  if (m_s.serverAddress.size() < 7 || m_s.controlPort < 1 || !m_flags) return false;
  // Read when the job runs, while the schedule IDs and the edit state were fixed when it was
  // queued. The flag may have changed in between.
  bool signage = m_flags->signage.load();
  int32_t scene = m_play.Scene();
  JOB_DBG(fn, "TiloraState [Signage? : %s][Edit Mode? : %s][Scene No? : %d]\n", signage ? "YES" : "NO",
          m_s.edit ? "YES" : "NO", scene);
  std::string sch = kIdleScheduleId, last = kIdleScheduleId;
  if (signage) {
    // An empty ID falls back to the idle one, so the report carries an ID in signage mode too.
    if (!m_s.scheduleId.empty()) sch = m_s.scheduleId;
    if (!m_s.lastScheduleId.empty()) last = m_s.lastScheduleId;
  }
  TiloraParser body;
  if (!body.SetState(sch, last, m_play.ContentId(), m_play.TextId(), scene, m_flags->contentsUpdating.load(),
                     m_flags->scheduleUpdating.load(), m_flags->textUpdating.load(), !signage, signage, m_s.edit)) {
    JOB_DBG(fn, "Failed to SetState\n");
    return false;
  }
  MessageControl mc;
  if (m_s.hasNodeId) mc.SetMessageHeader(m_s.nodeId.data(), 2, 2, TiloraParser::kState);
  std::vector<uint8_t> msg;
  uint16_t len = 0;
  if (!mc.GetContent(msg, len, &body)) {
    JOB_DBG(fn, "Failed to GetContents\n");
    return false;
  }
  NetTcpCommClient tcp;
  if (!tcp.Connect(m_s.serverAddress, m_s.controlPort, kServerConnectTimeoutMs)) {
    JOB_DBG(fn, "Failed to Connect : [%d]\n", static_cast<int>(tcp.GetLastError()));
    return false;
  }
  // A partial send counts as a failure, and the job ends without waiting for an answer.
  if (tcp.Send(reinterpret_cast<const char*>(msg.data()), len) != len) {
    tcp.Close();
    return false;
  }
  std::vector<uint8_t> reply;
  if (tcp.Receive(reply) <= 0) {
    JOB_DBG(fn, "Failed to Receive : [%d]\n", static_cast<int>(tcp.GetLastError()));
    tcp.Close();
    return false;
  }
  MessageControl rc;
  TiloraParser rp;
  int mode = -1;
  // The mode is acted on only if the reply is accepted, parses and carries one. Otherwise the
  // configuration, scheduler and flags stay untouched.
  if (rc.SetMessageData(reply) == 0xFFFF || !rc.Parse(&rp) || !rp.GetOperMode(mode)) {
    plat::DebugPrintf("%s()-#%d: server's answer to the state report carries no operation mode: ignored\n", fn,
                      __LINE__);
    tcp.Close();
    return false;
  }
  bool sceneControl = !signage;
  JOB_DBG(fn, "Console's OperMode : [%d : %s], Scheduler's OperMode : [%d : %s]\n", mode, ModeText(mode == 1),
          sceneControl ? 1 : 0, ModeText(sceneControl));
  // Mode 0 means signage and 1 scene control, so the sides agree when both tests give the same
  // result. Mode 1 with signage off compares false with false and agrees; mode 0 with signage off
  // differs and leads to the switch below.
  if ((mode == 0) == signage) {
    // The modes agree, but signage does not go with editing, so the stored edit mode is set back
    // to Play.
    if (mode == 0 && m_s.edit) {
      WriteAgentConfig([](CConfigManager& cm) {
        if (cm.Write("player", "editmode", "Play")) cm.Save();
      });
      SendConfigUpdateNotice2Setup();
    }
  } else {
    bool opened = WriteAgentConfig([&](CConfigManager& cm) {
      if (cm.Write("tilora", "mode", ModeText(mode == 1))) cm.Save();
      // Edit mode is rewritten only when the switch goes to signage while editing. A file that
      // fails to open is logged, and the switch carries on.
      if (mode == 0 && m_s.edit && cm.Write("player", "editmode", "Play")) cm.Save();
    });
    if (!opened) JOB_DBG(fn, "Failed to open tilora cfg\n");
    if (m_scheduler != nullptr) {
      JOB_DBG(fn, "Set scheduler's OperMode : [%s]\n", ModeText(mode == 1));
      m_scheduler->SetOperMode(mode == 1);
      // The flag changes only together with the scheduler. Without a scheduler both stay as they
      // are, although the configuration may already hold the new mode.
      m_flags->signage.store(mode == 0);
    } else {
      JOB_DBG(fn, "Bad pointer at m_pScheduler\n");
    }
    SendConfigUpdateNotice2Setup();
  }
  tcp.Close();
  return true;
}

bool TiloraState::SendConfigUpdateNotice2Setup() {
  const char* fn = "TiloraState::SendConfigUpdateNotice2Setup";
  NodeId node{};
  if (!GetAgentNodeId(node, m_s.bindAddress)) JOB_DBG(fn, "Failed to get NodeID \n");
  auto notice = BuildNotice(node, 0x6001);
  // The window is found by title, which starts with this node's bind address.
  std::string title = m_s.bindAddress + kSetupWindowSuffix;
  bool found = false;
  bool sent = SendToWindow(title, DT_CONFIG_RELOAD, notice.data(), static_cast<int>(notice.size()), 1, 0, &found);
  if (!found) {
    JOB_DBG(fn, "Failed to Open IPC : [%s] \n", title.c_str());
    return false;
  }
  if (!sent) JOB_DBG(fn, "Failed to Send IPC : [%s] \n", title.c_str());
  JOB_DBG(fn, "IPC Send Succeed : [%s] \n", title.c_str());
  return sent;
}

// ---------------------------------------------------------------------------------------

bool AgentHeartbeatReq::DoProcess(void*) {
  NodeId node{};
  // Unlike the mode notice, a heartbeat is not sent without a node ID.
  if (!GetAgentNodeId(node)) return false;
  WatcherParser body;
  MessageControl mc;
  std::vector<uint8_t> msg;
  uint16_t len = 0;
  if (!body.SetHeartbeatResponse(kAgentProgramName) || !mc.SetMessageHeader(node.data(), 2, 2, 0x5002) ||
      !mc.GetContent(msg, len, &body))
    return false;
  std::string ip;
  NetworkMgr net;
  if (!net.GetLocalIpAddress(&ip)) return false;
  // One byte more than the content is sent: a 40-byte message goes out as 41. When msg holds
  // exactly len bytes, the extra one is zero.
  msg.resize(static_cast<size_t>(len) + 1, 0);
  return SendToWindow(ip + kWatcherWindowSuffix, DT_HEARTBEAT_AGENT, msg.data(), len + 1);
}

bool AgentConfigUpdate::DoProcess(void*) {
  const char* fn = "AgentConfigUpdate::DoProcess";
  if (m_agent == nullptr) {
    JOB_DBG(fn, "Bad pointer of Agent \n");
    return false;
  }
  // Loading comes first, so a configuration that fails to load ends the job before the restart is
  // asked for.
  if (!m_agent->LoadConfig({}, {})) {
    JOB_DBG(fn, "Failed to reload a configuration \n");
    return false;
  }
  if (!m_agent->StopAndRestart()) {
    JOB_DBG(fn, "Failed to Restart \n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

bool ControlModeSwitcher::DoProcess(void*) {
  const char* fn = "ControlModeSwitcher::DoProcess";
  if (m_scheduler == nullptr) return false;
  // Saved before the server is contacted, so the new mode stays in the file even if the report
  // fails and the scheduler is never switched.
  WriteAgentConfig([&](CConfigManager& cm) {
    if (cm.Write("tilora", "mode", ModeText(m_sceneControl))) cm.Save();
  });
  NodeId node{};
  // The ID itself is not used further; failing to get one ends the job.
  if (!GetAgentNodeId(node)) return false;
  uint16_t id = m_sceneControl ? 0x1009 : 0x1008;
  const char* cls = ModeText(m_sceneControl);
  // Acknowledges the request under its own code. A missing reply is tolerated, but a failed
  // connection or send stops the job before the scheduler changes mode.
  if (!Report(fn, m_server, m_controlPort, id, cls, TL_RESULT_OK, {}, nullptr)) return false;
  m_scheduler->SetOperMode(m_sceneControl);
  // Signage goes with Play and scene control with Edit. The file and the player are updated only
  // if the edit state captured in the job disagrees; for example, scene control while already
  // editing changes nothing here.
  if (!m_sceneControl && m_edit) {
    WriteAgentConfig([](CConfigManager& cm) {
      if (cm.Write("player", "editmode", "Play")) cm.Save();
    });
    SendModeChangeMsg(0x3002);
  } else if (m_sceneControl && !m_edit) {
    WriteAgentConfig([](CConfigManager& cm) {
      if (cm.Write("player", "editmode", "Edit")) cm.Save();
    });
    SendModeChangeMsg(0x3001);
  }
  if (m_idlePlay) {
    PlayerControl* pc = m_scheduler->GetPlayerControl();
    // A failure to go idle is only logged, and the result below is still reported as OK.
    if (pc == nullptr || !pc->PlayIdle()) JOB_DBG(fn, "Failed to play Idle content\n");
  }
  bool replied = false;
  if (!Report(fn, m_server, m_controlPort, TiloraParser::kResult, cls, TL_RESULT_OK, {}, &replied)) return false;
  // The job succeeds only if the server answered this second report.
  return replied;
}

bool StopObject::DoProcess(void*) {
  if (m_updater == nullptr || !m_parser) return false;
  std::string type, id;
  if (m_parser->GetMessageW() != TiloraParser::kStopPlay || !m_parser->GetStopObjectType(type) ||
      !m_parser->GetStopObjectID(id))
    return false;
  // Forgets the stored latest item of the given type, ignoring case, before playback is stopped.
  // An unknown type clears nothing, yet the stop request below is still made.
  WriteAgentConfig([&](CConfigManager& cm) {
    if (strcasecmp(type.c_str(), "TLX") == 0) {
      cm.Write("latestmessage", "id", "");
      cm.Write("latestmessage", "filename", "");
    } else if (strcasecmp(type.c_str(), "TLL") == 0) {
      cm.Write("latestcontent", "id", "");
      cm.Write("latestcontent", "filename", "");
    } else if (strcasecmp(type.c_str(), "SCH") == 0) {
      // Runs with the configuration lock held, so ClearSchedule must not take that lock.
      if (m_scheduler != nullptr) m_scheduler->ClearSchedule();
      cm.Write("latestschedule", "id", "");
    }
    cm.Save();
  });
  bool ok = m_updater->StopPlayingObject(type, id);
  if (!ok) plat::DebugPrintf("[StopObject] Failed to STOP........ \n");
  return ok;
}

bool CancelUpdate::DoProcess(void*) {
  const char* fn = "CancelUpdate::DoProcess";
  if (m_updater == nullptr) return false;
  std::string scheduleId;
  // Only a schedule cancel needs an ID from the message; for the other kinds scheduleId stays
  // empty.
  if (m_kind == UPDATE_SCHEDULE && (!m_parser || !m_parser->GetCancelObjectID(scheduleId))) {
    JOB_DBG(fn, "[ERR] Invalid Schedule ID for cancel\n");
    return false;
  }
  uint16_t id = 0;
  const char* cls = nullptr;
  switch (m_kind) {
    case UPDATE_CONTENTS: id = 0x1003, cls = "Contents Cancel"; break;
    case UPDATE_SCHEDULE: id = 0x1005, cls = "Schedule Cancel"; break;
    case UPDATE_TEXT: id = 0x1007, cls = "Text Cancel"; break;
    // A kind outside these three ends the job with nothing reported or cancelled.
    default: return false;
  }
  // The server hears that the request arrived before the updater is asked, so if it cannot be
  // reached nothing is cancelled.
  if (!Report(fn, m_server, m_controlPort, id, cls, TL_RESULT_OK, {}, nullptr)) return false;
  bool taken = m_updater->RequestCancel(static_cast<UpdateKind>(m_kind), scheduleId);
  bool replied = false;
  // Uses the same code as the first report; the status now says whether the updater took the
  // cancel, and the schedule ID is added.
  if (!Report(fn, m_server, m_controlPort, id, cls, taken ? TL_RESULT_OK : TL_RESULT_ERROR, scheduleId, &replied))
    return false;
  return replied;
}

// Shared by all relay jobs: it affects those that read it afterwards, while one already sending
// keeps its value.
void TransferCommand2Player::SetRetryPause(int ms) { g_relayPauseMs.store(ms); }

bool TransferCommand2Player::DoProcess(void*) {
  const char* fn = "TransferCommand2Player::DoProcess";
  size_t length = 0;
  if (m_code == DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST) {
    // The block is relayed as the signage player laid it out, record and header alike.
    length = kPlaylistBlockSize;
  } else {
    CorvexMessageControl corvex;
    int body = corvex.SetCorvexMessageData(m_message);
    if (body < 0) return false;
    JOB_DBG(fn, "MSG BODY LENGTH : %d\n", body);
    // The length comes from the message's own header plus its stated body size, so bytes beyond
    // that are not relayed.
    length = kCorvexHeaderSize + static_cast<size_t>(body);
  }
  // The stated length may exceed what was received. Without this check the send below would read
  // past the end of the buffer.
  if (length > m_message.size()) {
    plat::DebugPrintf("%s()-#%d: relayed block of %zu bytes is shorter than its %zu: dropped\n", fn, __LINE__,
                      m_message.size(), length);
    return false;
  }
  bool found = false;
  SendToWindow(kPlayerRequestWindowTitle, m_code, m_message.data(), static_cast<int>(length), kWindowTries,
               g_relayPauseMs.load(), &found);
  // A window not found after the tries is logged, but the job still returns true; false is kept
  // for messages that are malformed or too short.
  if (!found)
    LdLogWriter(kJobsSource, __LINE__, LDLOG_LEVEL_ERROR)("%s()-#%d: Can't Find SCREENRUNNER Window: [%s]\n", fn, __LINE__,
                                                      kPlayerRequestWindowTitle);
  return true;
}
