#include "TiloAgent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <ldutil/LdUtil.h>

#include "AgentLog.h"
#include "AgentQueue.h"
#include "AgentReqListener.h"
#include "IpcDataType.h"
#include "NodewardenConfig.h"

namespace {

constexpr const char* kSource = ".\\TiloAgent";

#define TA_LOG(fn, fmt, ...) AGENT_LOG(LDLOG_LEVEL_TRACE, kSource, fn, fmt __VA_OPT__(, ) __VA_ARGS__)

// Up interfaces with an IPv4 address, the loopback included; -1 when they can't be read.
int CountInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return -1;
  int n = 0;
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
  if (nics < 2) {
    TA_LOG(fn, "NIC is Down! \n");
    return false;
  }
  // No screen saver is run by this system: nothing to keep from starting.
  m_screenSaverActive = false;
  plat::DebugPrintf("%s()-#%d: Screen Saver not setted\n", fn, __LINE__);

  std::lock_guard<std::recursive_mutex> g(m_lock);
  m_pAgentCfg = std::make_unique<NodewardenConfig>();
  m_pAgtQue = std::make_unique<AgentQueue>();
  m_pLsnr = std::make_unique<AgentReqListener>();
  return true;
}

bool TiloAgent::LoadConfig(std::string_view valueName, std::string_view prefix) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pAgentCfg) return false;
  return m_pAgentCfg->LoadConfig(valueName, prefix);
}

bool TiloAgent::StartMulticast() {
  const char* fn = "TiloAgent::StartMulticast";
  NodewardenConfig& cfg = *m_pAgentCfg;
  // The default configuration names no group: the agent runs on unicast alone.
  if (cfg.m_groupAddr == "0.0.0.0" || cfg.m_groupAddr.empty()) {
    TA_LOG(fn, "No multicast group configured [%s]: multicast requests are not received\n", cfg.m_groupAddr.c_str());
    return true;
  }
  return m_pLsnr->StartMulticast(cfg.m_bindAddr, cfg.m_groupPort, cfg.m_groupAddr);
}

bool TiloAgent::Run() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (!m_pAgentCfg || !m_pAgtQue || !m_pLsnr) return false;
  NodewardenConfig& cfg = *m_pAgentCfg;
  LdLoggerNew::GetInstance().SetLogPath(cfg.m_logDir);
  LdLoggerNew::GetInstance().SetLogLevel(2, 0);
  bool ok = m_pLsnr->CreateRequestWindow(m_loop) && m_pLsnr->SetDataQueue(m_pAgtQue.get()) &&
            m_pLsnr->SetControlServerInfo(cfg.m_serverAddr, cfg.m_controlPort) &&
            m_pLsnr->StartUnicast(cfg.m_bindAddr, cfg.m_controlPort);
  if (ok) ok = StartMulticast();
  if (!ok) ReleaseObjects();
  return ok;
}

bool TiloAgent::StopAndRestart() {
  const char* fn = "TiloAgent::StopAndRestart";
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
  NodewardenConfig& cfg = *m_pAgentCfg;
  if ((cfg.m_changed & kCfgChangedServerAddr) != 0 &&
      !m_pLsnr->SetControlServerInfo(cfg.m_serverAddr, cfg.m_controlPort)) {
    TA_LOG(fn, "Failed to SetControlServerInfo\n");
    return false;
  }
  if (!m_pLsnr->StopUnicast()) TA_LOG(fn, "Failed to stop unicast-server \n");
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

void TiloAgent::ReleaseObjects() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_pLsnr) {
    if (m_pLsnr->HasUnicastServer()) m_pLsnr->StopUnicast();
    if (m_pLsnr->HasMulticastServer()) m_pLsnr->StopMulticast();
    m_pLsnr.reset();
  }
  m_pAgtQue.reset();
  m_pAgentCfg.reset();
}

void TiloAgent::StartHeartbeat(uint32_t ms) {
  m_heartbeatMs = ms;
  if (m_loop) m_loop->SetTimer(kWatcherHeartbeatTimer, ms);
}

void TiloAgent::OnTimer(uint32_t id) {
  if (m_loop) m_loop->KillTimer(id);
  if (id == kWatcherHeartbeatTimer) {
    if (plat::Hwnd w = plat::FindWindow(kSignageWatcherTitle); w != 0) {
      plat::SendMessage(w, DT_KTLR2KSGN_HEARTBEAT, 0, 0, kHeartbeatSendTimeoutMs);
      plat::DebugPrintf("TlAgent, Sent Heartbeat to Watcher: [%s]\n", kSignageWatcherTitle);
    }
    if (m_loop) m_loop->SetTimer(kWatcherHeartbeatTimer, m_heartbeatMs);
  }
}
