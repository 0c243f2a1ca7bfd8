/*
 * Owns the agent's working objects and takes them through their life. Initialize makes them,
 * LoadConfig fills the configuration, and Run hands them pointers to one another and starts them
 * from the player control up to the request listener, so these are called in that order. After a
 * reload, StopAndRestart applies the settings to the living objects and restarts the listeners,
 * while ReleaseObjects stops the work and empties the pointers. The objects are linked by raw
 * pointers, which makes the release order matter. OnTimer runs apart from this and sends a
 * heartbeat to the watcher window.
 */
#include "TiloAgent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <ldutil/LdUtil.h>

#include "AgentExecuter.h"
#include "AgentLog.h"
#include "AgentQueue.h"
#include "AgentReqListener.h"
#include "AgentSupport.h"
#include "CaptureStateChecker.h"
#include "ContentsUpdater.h"
#include "DownloadStateChecker.h"
#include "IpcDataType.h"
#include "NodewardenConfig.h"
#include "PlayHandOver.h"
#include "PlayerControl.h"
#include "TlScheduler.h"

namespace {

constexpr const char* kAgentSource = ".\\TiloAgent";

#define TA_LOG(fn, fmt, ...) AGENT_LOG(LDLOG_LEVEL_TRACE, kAgentSource, fn, fmt __VA_OPT__(, ) __VA_ARGS__)

// Up interfaces with an IPv4 address, the loopback included; -1 when they can't be read.
int CountInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int n = 0;
  // getifaddrs gives an entry for each address, so an interface with two IPv4 addresses counts
  // twice; an entry without an address has a null ifa_addr.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next)
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) != 0) ++n;
  ::freeifaddrs(list);
  return n;
}

}  // namespace

TiloAgent::TiloAgent(plat::EventLoop* loop) : m_loop(loop) {}

TiloAgent::~TiloAgent() {
  ReleaseObjects();
  m_window.reset();
}

bool TiloAgent::Create() {
  if (m_window) return true;
  m_window = plat::BusWindow::Create(
      kAgentWindowTitle, [](const plat::WindowMessage&) -> int64_t { return 0; }, m_loop);
  return m_window != nullptr;
}

bool TiloAgent::Initialize() {
  const char* fn = "TiloAgent::Initialize";
  int nics = CountInterfaces();
  if (nics < 0) {
    TA_LOG(fn, "Failed to get NIC Information \n");
    return false;
  }
  // The loopback counts as one, so lo and one network interface make 2; a count of 1 normally
  // means that only the loopback is up.
  if (nics < 2) {
    TA_LOG(fn, "NIC is Down! \n");
    return false;
  }
  // No screen saver is run by this system: nothing to keep from starting.
  m_screenSaverActive = false;
  plat::DebugPrintf("%s()-#%d: Screen Saver not setted\n", fn, __LINE__);

  std::lock_guard<std::recursive_mutex> g(m_lock);
  // Made here but wired and started in Run, so that LoadConfig can fill the configuration in
  // between.
  m_pAgentCfg = std::make_unique<NodewardenConfig>();
  m_pAgtQue = std::make_unique<AgentQueue>();
  m_pLsnr = std::make_unique<AgentReqListener>();
  m_pExctr = std::make_unique<AgentExecuter>();
  m_pPlCtrl = std::make_unique<PlayerControl>();
  m_pUpdater = std::make_unique<ContentsUpdater>();
  m_pScheduler = std::make_unique<TlScheduler>();
  m_pCaptureChecker = std::make_unique<CaptureStateChecker>();
  m_pDownloadChecker = std::make_unique<DownloadStateChecker>();
  return true;
}

bool TiloAgent::LoadConfig(std::string_view valueName, std::string_view prefix) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pAgentCfg) return false;
  if (!m_pAgentCfg->LoadConfig(valueName, prefix)) return false;
  // The jobs write the file this load read.
  SetAgentConfigFile(m_pAgentCfg->m_regValueName, m_pAgentCfg->m_filePrefix);
  return true;
}

bool TiloAgent::StartCaptureSync() {
  NodewardenConfig& cfg = *m_pAgentCfg;
  m_pCaptureChecker->SetBindAddress(cfg.m_bindAddr);
  m_pCaptureChecker->SetWallID(static_cast<uint16_t>(cfg.m_wallId));
  // A running server is stopped first, so that a restart listens on the present address and port.
  if (m_pCaptureChecker->HasUnicastServer()) m_pCaptureChecker->StopUnicast();
  return m_pCaptureChecker->StartUnicast(cfg.m_bindAddr, cfg.m_captureSyncPort);
}

bool TiloAgent::StartDownloadSync() {
  NodewardenConfig& cfg = *m_pAgentCfg;
  m_pDownloadChecker->SetWallID(static_cast<uint16_t>(cfg.m_wallId));
  if (m_pDownloadChecker->HasUnicastServer()) m_pDownloadChecker->StopUnicast();
  bool ok = m_pDownloadChecker->StartUnicast(cfg.m_bindAddr, cfg.m_downSyncPort);
  m_pUpdater->SetDownloadStateChecker(m_pDownloadChecker.get());
  if (m_pExctr) m_pExctr->SetDownloadChecker(m_pDownloadChecker.get());
  return ok;
}

bool TiloAgent::SetUpdaterInfo() {
  NodewardenConfig& cfg = *m_pAgentCfg;
  return m_pUpdater->SetUpdateInfo(cfg.m_repositoryDir, cfg.m_contentsDir, cfg.m_nodeId.data(), cfg.m_bindAddr,
                                   cfg.m_serverAddr, cfg.m_controlPort, cfg.m_downloadPort, cfg.m_downSyncPort,
                                   cfg.m_wallId, cfg.m_startWithSync, cfg.m_downSyncTimeout,
                                   static_cast<unsigned>(cfg.m_waitDownThreadTimeout));
}

bool TiloAgent::StartMulticast() {
  const char* fn = "TiloAgent::StartMulticast";
  NodewardenConfig& cfg = *m_pAgentCfg;
  // The default configuration names no group: the agent runs on unicast alone.
  if (cfg.m_groupAddr == "0.0.0.0" || cfg.m_groupAddr.empty()) {
    TA_LOG(fn, "No multicast group configured [%s]: multicast requests are not received\n", cfg.m_groupAddr.c_str());
    // True, because the callers take false for a failure: Run would release its objects.
    return true;
  }
  return m_pLsnr->StartMulticast(cfg.m_bindAddr, cfg.m_groupPort, cfg.m_groupAddr);
}

bool TiloAgent::Run() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pAgentCfg || !m_pAgtQue || !m_pLsnr || !m_pExctr || !m_pPlCtrl || !m_pUpdater || !m_pScheduler ||
      !m_pCaptureChecker || !m_pDownloadChecker)
    return false;
  NodewardenConfig& cfg = *m_pAgentCfg;
  LdLoggerNew::GetInstance().SetLogPath(cfg.m_logDir);
  LdLoggerNew::GetInstance().SetLogLevel(2, 0);
  m_pScheduler->SetPlayerControl(m_pPlCtrl.get());
  m_pScheduler->SetVmID(cfg.m_vmid);
  m_pScheduler->SetRepositDir(cfg.m_repositoryDir);
  m_pUpdater->SetPlayerControl(m_pPlCtrl.get());
  m_pUpdater->SetScheduler(m_pScheduler.get());
  m_pUpdater->SetDownloadStateChecker(m_pDownloadChecker.get());
  // A refusal is logged but does not stop the start, unlike the steps below that feed ok.
  if (!SetUpdaterInfo()) TA_LOG("TiloAgent::Run", "Failed to SetUpdateInfo\n");
  m_pUpdater->SetSyncSender();
  // The addresses are set before the thread starts, and a failure here skips the executer, both
  // sync listeners and the request listener.
  bool ok = m_pPlCtrl->SetAddresses(cfg.m_bindAddr, cfg.m_nodeId.data()) && m_pPlCtrl->Start();
  if (ok) {
    m_pExctr->SetDirs(cfg.m_baseDir, cfg.m_contentsDir);
    m_pExctr->SetBindingAddress(cfg.m_bindAddr, cfg.m_nodeId.data());
    m_pExctr->SetConnectionInfo(cfg.m_serverAddr, cfg.m_downloadPort, cfg.m_controlPort);
    m_pExctr->SetCaptureSyncPort(cfg.m_captureSyncPort);
    m_pExctr->SetUpdater(m_pUpdater.get());
    m_pExctr->SetScheduler(m_pScheduler.get());
    m_pExctr->SetSignage(cfg.m_signage);
    m_pExctr->SetEditMode(cfg.m_editMode);
    ok = m_pExctr->Start(m_pAgtQue.get());
    m_pExctr->SetAgent(this);
    m_pExctr->SetCaptureChecker(m_pCaptureChecker.get());
  }
  if (ok) ok = StartCaptureSync();
  if (ok) ok = StartDownloadSync();
  // The queue and the server are set before StartUnicast, since requests may arrive as soon as it
  // listens. The chain stops at the first step that fails.
  ok = ok && m_pLsnr->CreateRequestWindow(m_loop) && m_pLsnr->SetDataQueue(m_pAgtQue.get()) &&
            m_pLsnr->SetControlServerInfo(cfg.m_serverAddr, cfg.m_controlPort) &&
            m_pLsnr->StartUnicast(cfg.m_bindAddr, cfg.m_controlPort);
  if (ok) ok = StartMulticast();
  if (!ok) {
    // This gives up the configuration too, so Initialize and LoadConfig must run again before
    // another Run. m_lock is recursive, which lets ReleaseObjects lock it again on this thread.
    ReleaseObjects();
    return false;
  }
  // The wall goes on showing what it showed before the agent and the player ended.
  m_pHandOver = std::make_unique<PlayHandOver>(m_pPlCtrl.get(),
                                               [ex = m_pExctr.get()] { return ex->GetPlayState(); });
  // Comes last, as it sends through the player control and asks the executer for the play state,
  // and both have been started by now.
  m_pHandOver->Start(cfg.m_vmid);
  return true;
}

bool TiloAgent::StopAndRestart() {
  const char* fn = "TiloAgent::StopAndRestart";
  // Six objects are checked before the first change, so a missing one leaves the agent as it was.
  // The scheduler and the two checkers may be absent and are tested where they are used.
  if (!m_pAgentCfg) {
    TA_LOG(fn, "Bad pointer at m_pAgentCfg\n");
    return false;
  }
  if (!m_pLsnr) {
    TA_LOG(fn, "Bad pointer at m_pLsnr\n");
    return false;
  }
  if (!m_pAgtQue) {
    TA_LOG(fn, "Bad pointer at m_pAgtQue\n");
    return false;
  }
  if (!m_pExctr) {
    TA_LOG(fn, "Bad pointer at m_pExctr\n");
    return false;
  }
  if (!m_pPlCtrl) {
    TA_LOG(fn, "Bad pointer at m_pPlCtrl\n");
    return false;
  }
  if (!m_pUpdater) {
    TA_LOG(fn, "Bad pointer at m_pUpdater\n");
    return false;
  }
  NodewardenConfig& cfg = *m_pAgentCfg;
  // m_changed is a set of bits tested one by one, so one reload can run several of these blocks. A
  // false return from here on keeps the steps already done; nothing is rolled back.
  if ((cfg.m_changed & kCfgChangedBindAddr) != 0) {
    if (!m_pPlCtrl->SetAddresses(cfg.m_bindAddr, cfg.m_nodeId.data())) {
      TA_LOG(fn, "Failed to SetAddresses\n");
      return false;
    }
    if (!SetUpdaterInfo()) {
      TA_LOG(fn, "Failed to SetUpdateInfo\n");
      return false;
    }
    m_pUpdater->SetSyncSender();
    if (!m_pExctr->SetBindingAddress(cfg.m_bindAddr, cfg.m_nodeId.data())) {
      TA_LOG(fn, "Failed to SetBindingAddress\n");
      return false;
    }
  }
  if ((cfg.m_changed & kCfgChangedBaseDir) != 0) {
    if (!m_pExctr->SetDirs(cfg.m_baseDir, cfg.m_contentsDir)) {
      TA_LOG(fn, "Failed to SetDirs\n");
      return false;
    }
    if (m_pScheduler) m_pScheduler->SetRepositDir(cfg.m_repositoryDir);
  }
  if ((cfg.m_changed & kCfgChangedServerAddr) != 0) {
    if (!m_pExctr->SetConnectionInfo(cfg.m_serverAddr, cfg.m_downloadPort, cfg.m_controlPort)) {
      TA_LOG(fn, "Failed to SetConnectionInfo\n");
      return false;
    }
    if (!m_pLsnr->SetControlServerInfo(cfg.m_serverAddr, cfg.m_controlPort)) {
      TA_LOG(fn, "Failed to SetControlServerInfo\n");
      return false;
    }
  }
  m_pExctr->SetSignage(cfg.m_signage);
  m_pExctr->SetEditMode(cfg.m_editMode);
  m_pExctr->SetCaptureSyncPort(cfg.m_captureSyncPort);
  // Ports, folders and the server may have changed without the bind address.
  SetUpdaterInfo();
  // A sync listener that does not start is logged and the restart goes on; a failed control
  // listener below ends it with false.
  if (m_pDownloadChecker && !StartDownloadSync()) TA_LOG(fn, "Failed to start download-sync listener \n");
  if (m_pCaptureChecker) {
    if (!StartCaptureSync()) TA_LOG(fn, "Failed to start capture-sync listener \n");
    m_pExctr->SetCaptureChecker(m_pCaptureChecker.get());
  }
  if (!m_pLsnr->StopUnicast()) TA_LOG(fn, "Failed to stop unicast-server \n");
  // The new configuration may name no group, and StartMulticast then starts nothing, so the old
  // group has to be left here.
  if (m_pLsnr->HasMulticastServer()) m_pLsnr->StopMulticast();
  if (!m_pLsnr->StartUnicast(cfg.m_bindAddr, cfg.m_controlPort)) {
    TA_LOG(fn, "Failed to start unicast-server \n");
    return false;
  }
  if (!StartMulticast()) {
    TA_LOG(fn, "Failed to StartMulticast\n");
    return false;
  }
  return true;
}

// May run again, as it does in the destructor after a failed Run: the pointers are then null and
// their steps do nothing. The order is to stop what gives out work, wait for the jobs, and only
// then take the lock and drop the objects.
void TiloAgent::ReleaseObjects() {
  // It gives commands to the player control and reads the dispatcher's play state.
  if (m_pHandOver) m_pHandOver->Stop();
  m_pHandOver.reset();
  // A running update is told to stop before its worker is waited for, so the wait is
  // short. The dispatcher's jobs may be waiting for this lock (a reload): they finish first.
  if (m_pUpdater) m_pUpdater->Shutdown();
  bool jobsEnded = true;
  if (AgentExecuter* ex = m_pExctr.get()) jobsEnded = ex->Stop();
  std::lock_guard<std::recursive_mutex> g(m_lock);
  // A job that still runs after the pool's wait may use any of these objects: they are
  // then left to the ending process rather than freed under it.
  if (!jobsEnded) TA_LOG("TiloAgent::ReleaseObjects", "A job still runs; objects are left to the process\n");
  // Empties the member either way: reset destroys the object, while release gives up the pointer
  // and leaves the object in memory for the job that may use it.
  auto drop = [jobsEnded](auto& p) {
    if (jobsEnded)
      p.reset();
    else
      (void)p.release();
  };
  // The listener is the first of these to go, so it brings in no new requests while the rest is
  // taken down.
  if (m_pLsnr) {
    if (m_pLsnr->HasUnicastServer()) m_pLsnr->StopUnicast();
    if (m_pLsnr->HasMulticastServer()) m_pLsnr->StopMulticast();
    drop(m_pLsnr);
  }
  if (m_pDownloadChecker) {
    // The updater was given a plain pointer to the checker, which is cleared before the checker is
    // dropped.
    if (m_pUpdater) m_pUpdater->SetDownloadStateChecker(nullptr);
    if (m_pDownloadChecker->HasUnicastServer()) m_pDownloadChecker->StopUnicast();
    if (m_pDownloadChecker->HasMulticastServer()) m_pDownloadChecker->StopMulticast();
    drop(m_pDownloadChecker);
  }
  if (m_pCaptureChecker) {
    if (m_pCaptureChecker->HasUnicastServer()) m_pCaptureChecker->StopUnicast();
    drop(m_pCaptureChecker);
  }
  drop(m_pExctr);
  drop(m_pAgtQue);
  drop(m_pPlCtrl);
  drop(m_pUpdater);
  drop(m_pAgentCfg);
  drop(m_pScheduler);
}

void TiloAgent::StartHeartbeat(uint32_t ms) {
  // Kept because OnTimer sets the timer anew after each beat with this period.
  m_heartbeatMs = ms;
  if (m_loop) m_loop->SetTimer(kWatcherHeartbeatTimer, ms);
}

void TiloAgent::OnTimer(uint32_t id) {
  // Stopped at once, so a slow send can't let beats pile up; the period counts from the end of a
  // beat. With 10000 ms and a send that uses its full 5000 ms, beats start about 15 s apart.
  if (m_loop) m_loop->KillTimer(id);
  if (id == kWatcherHeartbeatTimer) {
    // Looked up at each beat, so a watcher that starts late or restarts is found; without one the
    // beat is skipped and the timer is still set.
    if (plat::Hwnd w = plat::FindWindow(kSignageWatcherTitle); w != 0) {
      plat::SendMessage(w, DT_KTLR2KSGN_HEARTBEAT, 0, 0, kHeartbeatSendTimeoutMs);
      plat::DebugPrintf("TlAgent, Sent Heartbeat to Watcher: [%s]\n", kSignageWatcherTitle);
    }
    if (m_loop) m_loop->SetTimer(kWatcherHeartbeatTimer, m_heartbeatMs);
  }
}
