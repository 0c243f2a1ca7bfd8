/*
 * Polls for requests and carries them out: a tick refreshes the cached player record, copies the
 * updater's progress into shared flags, then pops at most one item and maps its 16-bit code to a
 * pool job, a flag change or a capture datagram. Settings, play state and the capture sender are
 * guarded by m_lock, while the flags are atomics that a job can share. Jobs get copies of the
 * settings, so a later setter call does not reach a job already built. The updater, scheduler,
 * agent and checkers are raw pointers that are not owned here and may be null, so code paths test
 * for that or leave it to the job.
 */
#include "AgentExecuter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <ITlQueue.h>
#include <platform/Paths.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <settingstore/CConfigManager.h>

#include "AgentLog.h"
#include "AgentObject.h"
#include "CaptureStateChecker.h"
#include "ContentsUpdater.h"
#include "DownloadStateChecker.h"
#include "IpcDataType.h"
#include "TiloAgent.h"
#include "TlScheduler.h"
#include "UpdateObject.h"

namespace {

constexpr const char* kExecuterSource = ".\\AgentExecuter";
constexpr size_t kBindChars = 15;
constexpr size_t kFolderChars = 259;

#define EX_DBG(fn, fmt, ...) ::plat::DebugPrintf("%s()-#%d: " fmt, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

AgentExecuter::AgentExecuter() : m_flags(std::make_shared<DispatcherFlags>()) { InitPlayStateRecord(m_playState); }

// Stop takes m_lock itself and std::mutex is not recursive, so the lock may be taken here only
// after Stop has returned.
AgentExecuter::~AgentExecuter() {
  Stop();
  std::lock_guard<std::mutex> g(m_lock);
  m_captureSender.Close();
}

bool AgentExecuter::SetDirs(std::string_view baseFolder, std::string_view contentsFolder) {
  if (baseFolder.size() < 7 || contentsFolder.size() < 7) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_settings.baseFolder = std::string(baseFolder.substr(0, kFolderChars));
  m_settings.contentsFolder = std::string(contentsFolder.substr(0, kFolderChars));
  return true;
}

bool AgentExecuter::SetBindingAddress(std::string_view bindAddress, const uint8_t* nodeId) {
  // Seven characters is the shortest dotted IPv4 text, such as 1.1.1.1. Only the length is tested,
  // so a malformed address is stored as it is.
  if (bindAddress.size() < 7 || nodeId == nullptr) return false;
  std::lock_guard<std::mutex> g(m_lock);
  std::string bind(bindAddress.substr(0, kBindChars));
  bool changed = bind != m_settings.bindAddress;
  m_settings.bindAddress = bind;
  // Reads as many bytes as NodeId holds, so the caller's buffer must be at least that long.
  std::memcpy(m_settings.nodeId.data(), nodeId, m_settings.nodeId.size());
  m_settings.hasNodeId = true;
  // The sender is reopened only while the agent runs and only for a new address. Before Start the
  // value is just stored, and Start opens the sender with it.
  if (changed && m_thread) OpenCaptureSender();
  return true;
}

bool AgentExecuter::SetConnectionInfo(std::string_view serverAddress, int downloadPort, int controlPort) {
  if (serverAddress.size() < 7 || downloadPort <= 0 || controlPort <= 0) return false;
  std::lock_guard<std::mutex> g(m_lock);
  m_settings.serverAddress = std::string(serverAddress.substr(0, kBindChars));
  m_settings.downloadPort = downloadPort;
  m_settings.controlPort = controlPort;
  return true;
}

void AgentExecuter::SetCaptureSyncPort(int port) {
  if (port <= 0 || port > 65535) return;
  std::lock_guard<std::mutex> g(m_lock);
  bool changed = port != m_captureSyncPort;
  m_captureSyncPort = port;
  if (changed && m_thread) OpenCaptureSender();
}

AgentExecuter::Settings AgentExecuter::GetSettings() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_settings;
}

AgentPlayState AgentExecuter::GetPlayState() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_playState;
}

// Under m_lock.
void AgentExecuter::OpenCaptureSender() {
  const char* fn = "AgentExecuter::Start";
  // Closing first lets the same routine serve the first open and a reopen after the address or
  // port changed.
  m_captureSender.Close();
  m_captureSenderOpen =
      m_captureSender.Open(m_settings.bindAddress, m_captureSyncPort, false, {}, false, 1, true);
  if (m_captureSenderOpen)
    AGENT_LOG(LDLOG_LEVEL_TRACE, kExecuterSource, fn, "Open m_CaptureSyncSender [%s][%d]\n", m_settings.bindAddress.c_str(),
              m_captureSyncPort);
  else
    AGENT_LOG(LDLOG_LEVEL_ERROR, kExecuterSource, fn, "Failed to open m_CaptureSyncSender\n");
}

bool AgentExecuter::Start(ITlQueue* queue) {
  // A second Start is refused while a poll thread is held; Stop empties m_thread, so starting
  // again after it is possible.
  if (m_thread) return false;
  m_queue.store(queue);
  // The pool has to exist before the poll thread runs, because a dispatched request goes straight
  // to it. If the thread then fails to start, the pool is dropped again and nothing is left half
  // started.
  m_pool = std::make_unique<ThreadInvoker>();
  if (m_pool->Create(kWorkers) < 1) {
    m_pool.reset();
    return false;
  }
  auto thread = std::make_unique<PollThread>();
  if (!thread->Start(this)) {
    m_pool.reset();
    return false;
  }
  {
    // The setters test m_thread under this lock to decide whether to reopen the sender, so
    // publishing the thread and opening the sender happen as one step.
    std::lock_guard<std::mutex> g(m_lock);
    m_thread = std::move(thread);
    OpenCaptureSender();
  }
  m_thread->SetPollingTime(kPollMs);
  return true;
}

bool AgentExecuter::Stop() {
  std::unique_ptr<PollThread> thread;
  {
    // The thread is only moved out under the lock and is stopped after it is released. PollHandler
    // takes m_lock too, so waiting for it with the lock held could deadlock.
    std::lock_guard<std::mutex> g(m_lock);
    thread = std::move(m_thread);
  }
  if (thread) thread->Stop();
  thread.reset();
  bool all = true;
  // The pool goes second, when the poll thread can no longer hand it jobs.
  if (m_pool) all = m_pool->StopThreads();
  m_pool.reset();
  // This sticks: once a job has outlived one Stop, each later Stop returns false as well, even
  // after a restart.
  m_stragglers = m_stragglers || !all;
  return !m_stragglers;
}

void AgentExecuter::LdTraceDebugDataTypeMsg(uint32_t code) {
  AGENT_LOG(LDLOG_LEVEL_TRACE, kExecuterSource, "AgentExecuter::LdTraceDebugDataTypeMsg", "%d = %s\n", static_cast<int>(code),
            IpcDataTypeName(code));
}

void AgentExecuter::ReadPlayState() {
  // A copy of the folder is taken so that the file access and the lock retries below, up to 20 x 5
  // ms = 100 ms of sleep, run without m_lock.
  std::string base = GetSettings().baseFolder;
  bool ok = false;
  bool busy = false;
  AgentPlayState local;
  InitPlayStateRecord(local);
  if (!base.empty()) {
    std::filesystem::path file = plat::MapWindowsPath(base + "\\log\\playstate.log");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // The player writes the record under an exclusive lock: read it under a shared one,
      // so a record half written is never taken. A lock held past a few tries means the
      // player is writing; the state then stays as it was until the next read.
      bool locked = false;
      for (int i = 0; i < kPlayStateLockTries && !locked; ++i) {
        locked = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        // Other errors would not clear by waiting, so the loop ends early. The lock then counts as
        // not obtained, which is handled like running out of tries.
        if (!locked && errno != EWOULDBLOCK && errno != EINTR) break;
        if (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(kPlayStateLockRetryMs));
      }
      if (locked) {
        ssize_t n = ::pread(fd, local.bytes.data(), local.bytes.size(), 0);
        ::flock(fd, LOCK_UN);
        // A short read is accepted: bytes the file did not supply keep the values
        // InitPlayStateRecord gave them.
        ok = n >= 0;
      } else {
        busy = true;
      }
      ::close(fd);
    }
  }
  // Leaves before the miss counter is touched, so a busy file neither counts as a miss nor clears
  // an earlier one.
  if (busy) return;
  std::lock_guard<std::mutex> g(m_lock);
  if (ok) {
    m_playState = local;
    m_playStateMisses = 0;
  } else if (++m_playStateMisses >= 2) {
    SetIdlePlayState(m_playState);
    m_playStateMisses = 0;
  }
}

uint32_t AgentExecuter::PollHandler() {
  // m_elapsedMs starts at the full interval, so the first poll reads at once; after that it is
  // every 3000 / 100 = 30 polls. Polls are counted, not clock time, so a slow handler stretches
  // the interval.
  if (m_elapsedMs >= kPlayStateEveryMs) {
    ReadPlayState();
    m_elapsedMs = 0;
  }
  m_elapsedMs += kPollMs;

  // With no updater set, the three flags keep their last values.
  if (ContentsUpdater* u = m_updater.load()) {
    m_flags->scheduleUpdating.store(u->IsUpdating(UPDATE_SCHEDULE));
    m_flags->contentsUpdating.store(u->IsUpdating(UPDATE_CONTENTS));
    m_flags->textUpdating.store(u->IsUpdating(UPDATE_TEXT));
  }
  ITlQueue* queue = m_queue.load();
  if (queue == nullptr) return 0;
  // One item per poll means a backlog of 10 requests needs at least 10 polls, about a second.
  std::unique_ptr<ITlObject> item = queue->Pop();
  if (!item) return 0;
  // An item of another type is discarded. The request dies with item when this returns, so
  // Dispatch must take out whatever a job needs later.
  auto* req = dynamic_cast<AgentObject*>(item.get());
  if (req != nullptr) Dispatch(req->GetCode(), *req);
  return 0;
}

void AgentExecuter::Run(std::unique_ptr<ServiceObject> job, uint16_t code) {
  // A job the pool refuses is destroyed on return; it is neither queued again nor retried.
  if (!job) return;
  if (m_pool && m_pool->RunThread(job)) return;
  // Every worker busy: the job goes unrun, and the log says so.
  AGENT_LOG(LDLOG_LEVEL_ERROR, kExecuterSource, "AgentExecuter::PollHandler",
            "No idle worker: request 0x%04X (%d) dropped unrun\n", code, code);
}

void AgentExecuter::Dispatch(uint16_t code, AgentObject& req) {
  const char* fn = "AgentExecuter::PollHandler";
  // Pointers and settings are read once on entry, so the whole request is handled against the same
  // set even if a setter runs meanwhile.
  ContentsUpdater* updater = m_updater.load();
  TlScheduler* scheduler = m_scheduler.load();
  Settings s = GetSettings();
  DispatcherFlags& f = *m_flags;
  auto switcher = [&](bool sceneControl, bool idle) {
    return std::make_unique<ControlModeSwitcher>(scheduler, sceneControl, idle, f.edit.load(), s.serverAddress,
                                                 s.bindAddress, s.controlPort);
  };
  switch (code) {
    case 0x1001: {
      std::string cur = scheduler ? scheduler->GetScheduleID() : std::string();
      std::string last = scheduler ? scheduler->GetLastScheduleID() : std::string();
      const char* sig = f.signage.load() ? "TRUE" : "FALSE";
      EX_DBG(fn, "Current Schedule ID : [%s][%s]\n", cur.c_str(), sig);
      EX_DBG(fn, "Last Schedule ID : [%s][%s]\n", last.c_str(), sig);
      TiloraState::Settings ts;
      ts.bindAddress = s.bindAddress;
      ts.serverAddress = s.serverAddress;
      ts.baseFolder = s.baseFolder;
      ts.controlPort = s.controlPort;
      ts.edit = f.edit.load();
      ts.nodeId = s.nodeId;
      ts.hasNodeId = s.hasNodeId;
      if (f.signage.load()) {
        ts.scheduleId = cur;
        ts.lastScheduleId = last;
      } else {
        // Outside signage mode both IDs are replaced by the idle one; the scheduler's own IDs then
        // appear only in the debug output.
        ts.scheduleId = ts.lastScheduleId = kIdleScheduleId;
      }
      Run(std::make_unique<TiloraState>(std::move(ts), m_flags, scheduler, GetPlayState()), code);
      return;
    }
    case 0x1002:
    case 0x1014:
    case 0x1004: {
      if (updater == nullptr) {
        EX_DBG(fn, "Invalid Updater.\n");
        return;
      }
      if (!updater->IsUpdating(UPDATE_ANY)) {
        if (code == 0x1004)
          Run(std::make_unique<UpdateObject>(updater, UPDATE_SCHEDULE, req.TakeParser()), code);
        else
          Run(std::make_unique<UpdateObject>(updater, UPDATE_CONTENTS, nullptr), code);
      }
      // This runs even when a running update kept the job above from starting. 0x1002 turns edit
      // mode on, 0x1004 and 0x1014 turn it off, and the notice goes out only when the flag really
      // changes.
      if (code == 0x1002) {
        if (!f.edit.load()) {
          f.edit.store(true);
          SendModeChangeMsg(0x3001);
        }
      } else if (f.edit.load()) {
        f.edit.store(false);
        SendModeChangeMsg(0x3002);
      }
      return;
    }
    case 0x1006:
      if (updater == nullptr || updater->IsUpdating(UPDATE_ANY)) return;
      Run(std::make_unique<UpdateObject>(updater, UPDATE_TEXT, req.TakeParser()), code);
      return;
    case 0x1003:
      Run(std::make_unique<CancelUpdate>(updater, UPDATE_CONTENTS, nullptr, s.serverAddress, s.controlPort), code);
      return;
    case 0x1005:
      Run(std::make_unique<CancelUpdate>(updater, UPDATE_SCHEDULE, req.TakeParser(), s.serverAddress, s.controlPort),
          code);
      return;
    case 0x1007:
      Run(std::make_unique<CancelUpdate>(updater, UPDATE_TEXT, nullptr, s.serverAddress, s.controlPort), code);
      return;
    case 0x1008:
      f.signage.store(true);
      Run(switcher(false, false), code);
      return;
    case 0x1009:
      // Idle playback is requested only when signage mode is being left. A repeated 0x1009 finds
      // the flag already false and passes idle as false.
      if (f.signage.load()) {
        f.signage.store(false);
        Run(switcher(true, true), code);
      } else {
        Run(switcher(true, false), code);
      }
      return;
    case 0x1011:
      if (updater == nullptr) {
        EX_DBG(fn, "Invalid Updater.\n");
        return;
      }
      if (updater->IsUpdating(UPDATE_ANY)) return;
      Run(std::make_unique<StopObject>(updater, req.TakeParser(), scheduler), code);
      return;
    // These two codes only set the flag; unlike the update requests they send no notice on.
    case 0x3001: f.edit.store(true); return;
    case 0x3002: f.edit.store(false); return;
    case 0x5001: Run(std::make_unique<AgentHeartbeatReq>(), code); return;
    case 0x6001: Run(std::make_unique<AgentConfigUpdate>(m_agent.load()), code); return;
    case 0x6002: {
      std::string v;
      {
        // Runs on the poll thread itself, under the lock that the jobs' config writes also take.
        std::lock_guard<std::mutex> g(AgentConfigFileLock());
        CConfigManager cm;
        if (OpenAgentConfigFile(cm)) {
          cm.Read("player", "wallid", v);
          cm.Close();
        }
      }
      // A file that does not open, or a missing or empty entry, leaves the checkers' wall IDs as
      // they were.
      if (v.empty()) return;
      auto wallId = static_cast<uint16_t>(std::strtol(v.c_str(), nullptr, 10));
      if (CaptureStateChecker* c = m_capture.load()) c->SetWallID(wallId);
      if (DownloadStateChecker* d = m_download.load()) d->SetWallID(wallId);
      return;
    }
    case DT_KSGN2KTLR_CAPTURE_SCREEN:
    case DT_KSGN2KTLR_PAUSE_SCREEN:
      if (m_capture.load() == nullptr) return;
      LdTraceDebugDataTypeMsg(code);
      CaptureStep(code == DT_KSGN2KTLR_CAPTURE_SCREEN);
      return;
    case DT_KSGN2KTLR_INVOKE_KTLR: EX_DBG(fn, "DT_KSGN2KTLR_INVOKE_KTLR is ignored\n"); return;
    case DT_KSGN2KTLR_TERMINATE_KTLR: EX_DBG(fn, "DT_KSGN2KTLR_TERMINATE_KTLR is ignored\n"); return;
    default: break;
  }
  // The cases above all return, so only a code without its own case gets here. Both ranges include
  // their ends: 3934 is relayed, 3935 is ignored.
  if ((code >= 3924 && code <= 3934) || (code >= 3944 && code <= 3949)) {
    LdTraceDebugDataTypeMsg(code);
    if (!req.HasRaw()) return;
    Run(std::make_unique<TransferCommand2Player>(code, req.TakeRaw()), code);
  }
}

void AgentExecuter::CaptureStep(bool capture) {
  const char* fn = "AgentExecuter::PollHandler";
  CaptureStateChecker* checker = m_capture.load();
  if (checker == nullptr) return;
  if (capture) {
    uint32_t last = checker->GetLastCommandTick();
    // A tick of 0 lifts the limit; otherwise a capture less than 60000 ms after the last command
    // is refused and the window is told so. Pause requests skip this check.
    if (last != 0 && plat::TickCount() - last < kCaptureIntervalMs) {
      AGENT_LOG(LDLOG_LEVEL_TRACE, kExecuterSource, fn, "NOT ALLOWED TO CAPTURE THUMNAIL \n");
      if (plat::Hwnd w = plat::FindWindow(kSignageAgentTitle); w != 0)
        plat::SendMessage(w, DT_KTLR2KSGN_CAPTURE_SCREEN_RESULT, 0, 1);
      return;
    }
  }
  std::array<uint8_t, kSyncPacketSize> packet{};
  packet[0] = capture ? TLC_SCREEN_CAPTURE_SYNC : TLC_SCREEN_PAUSE_SYNC;
  uint16_t wallId = checker->GetWallID();
  // The wall ID is stored low byte first: 0x1234 puts 0x34 in byte 17 and 0x12 in byte 18.
  packet[17] = static_cast<uint8_t>(wallId & 0xFF);
  packet[18] = static_cast<uint8_t>(wallId >> 8);
  // Held through the send, so a setter cannot close and reopen the sender halfway.
  std::lock_guard<std::mutex> g(m_lock);
  in_addr a{};
  if (::inet_pton(AF_INET, m_settings.bindAddress.c_str(), &a) == 1) std::memcpy(packet.data() + 29, &a, 4);
  bool sent = m_captureSenderOpen &&
              m_captureSender.Send(packet.data(), static_cast<int>(packet.size())) == static_cast<int>(packet.size());
  if (capture) {
    if (sent)
      AGENT_LOG(LDLOG_LEVEL_TRACE, kExecuterSource, fn, "SEND CAPTURE CMD TO CAPTURE THUMNAIL [%s][wallid : %d] \n",
                m_settings.bindAddress.c_str(), wallId);
    else
      AGENT_LOG(LDLOG_LEVEL_ERROR, kExecuterSource, fn, "Failed to send TLC_SCREEN_CAPTURE_SYNC\n");
  } else if (!sent) {
    AGENT_LOG(LDLOG_LEVEL_ERROR, kExecuterSource, fn, "Failed to send TLC_SCREEN_PAUSE_SYNC\n");
  }
}
