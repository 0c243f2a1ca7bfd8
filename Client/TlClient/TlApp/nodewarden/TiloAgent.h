#pragma once
// The agent's hidden main window: creates, wires, starts, restarts and releases the
// agent's objects, and runs its window timers.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <platform/EventLoop.h>
#include <platform/WindowBus.h>
#include <WindowTitles.h>

class NodewardenConfig;
class AgentQueue;
class AgentReqListener;
class AgentExecuter;
class PlayerControl;
class ContentsUpdater;
class TlScheduler;
class CaptureStateChecker;
class DownloadStateChecker;
class PlayHandOver;

constexpr uint32_t kWatcherHeartbeatTimer = 193;
constexpr uint32_t kWatcherHeartbeatMs = 10000;
constexpr uint32_t kScreenSaverTimer = 195;
// A watcher that does not take the heartbeat within this long is given up on for this beat.
constexpr int kHeartbeatSendTimeoutMs = 5000;

class TiloAgent {
 public:
  explicit TiloAgent(plat::EventLoop* loop);
  ~TiloAgent();
  TiloAgent(const TiloAgent&) = delete;
  TiloAgent& operator=(const TiloAgent&) = delete;

  // The main window on the window bus; false when the title is taken.
  bool Create();
  bool Initialize();
  bool Run();
  bool LoadConfig(std::string_view valueName, std::string_view prefix);
  bool StopAndRestart();
  void ReleaseObjects();
  void OnTimer(uint32_t id);
  // Timer 193 with the heartbeat period (tests shorten it).
  void StartHeartbeat(uint32_t ms = kWatcherHeartbeatMs);

  NodewardenConfig* GetConfig() { return m_pAgentCfg.get(); }
  AgentQueue* GetQueue() { return m_pAgtQue.get(); }
  AgentReqListener* GetListener() { return m_pLsnr.get(); }
  AgentExecuter* GetExecuter() { return m_pExctr.get(); }
  PlayerControl* GetPlayerControl() { return m_pPlCtrl.get(); }
  ContentsUpdater* GetUpdater() { return m_pUpdater.get(); }
  TlScheduler* GetScheduler() { return m_pScheduler.get(); }
  CaptureStateChecker* GetCaptureChecker() { return m_pCaptureChecker.get(); }
  DownloadStateChecker* GetDownloadChecker() { return m_pDownloadChecker.get(); }
  plat::Hwnd GetHwnd() const { return m_window ? m_window->GetHwnd() : 0; }

 private:
  bool StartMulticast();
  bool StartCaptureSync();
  bool StartDownloadSync();
  bool SetUpdaterInfo();

  plat::EventLoop* m_loop;
  std::recursive_mutex m_lock;  // configuration loading and object release
  std::unique_ptr<plat::BusWindow> m_window;
  std::unique_ptr<NodewardenConfig> m_pAgentCfg;
  std::unique_ptr<AgentQueue> m_pAgtQue;
  std::unique_ptr<AgentReqListener> m_pLsnr;
  std::unique_ptr<AgentExecuter> m_pExctr;
  std::unique_ptr<PlayerControl> m_pPlCtrl;
  std::unique_ptr<ContentsUpdater> m_pUpdater;
  std::unique_ptr<TlScheduler> m_pScheduler;
  std::unique_ptr<CaptureStateChecker> m_pCaptureChecker;
  std::unique_ptr<DownloadStateChecker> m_pDownloadChecker;
  std::unique_ptr<PlayHandOver> m_pHandOver;
  bool m_screenSaverActive = false;
  int m_screenSaverTimeout = 0;
  uint32_t m_heartbeatMs = kWatcherHeartbeatMs;
};
