#pragma once
// The player's main window: owner of every component, their start in one order and
// their release in another, the heartbeat to the signage player's agent and the
// re-wiring after a configuration change.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

#include "PlayerPorts.h"
#include <WindowTitles.h>

class ScreenrunnerConfig;
class PlayerReqListener;
class PlayerExecuter;
class PlayerQueue;
namespace wallsync {
class WallSync;
}
class LayoutLocator;
class LocatorSyncParts;
class PlayerCommandFactory;
class TextSync;
class TextLocator;
class IdentifyThread;
class IdentifyNumberThread;
namespace mediasync {
class MediaSync;
class RTPSync;
class BuilderRtpSync;
class EffecterManager;
}  // namespace mediasync
namespace graphsmith {
class MediaBuilder;
}
namespace picstream {
class StreamReceiverManager;
}
class CMatSwitchMgr;

constexpr uint32_t kHeartbeatTimer = 225;
constexpr uint32_t kHeartbeatMs = 10000;
constexpr uint32_t kWatchdogTimer = 177;
constexpr uint32_t kWatchdogMs = 60000;
// Setting: "1" runs without a window (the compositor draws into memory).
constexpr const char* kHeadlessEnv = "TILORA_HEADLESS";

class TiloPlayer : public IPlayerWindow {
 public:
  // quit is called with the exit code when the player must end (watchdog, keys).
  TiloPlayer(plat::EventLoop* loop, std::function<void(int)> quit);
  ~TiloPlayer() override;
  TiloPlayer(const TiloPlayer&) = delete;
  TiloPlayer& operator=(const TiloPlayer&) = delete;

  // The main window on the window bus; false when the title is taken.
  bool Create();
  bool Initialize(std::string_view valueName, std::string_view address);
  bool LoadConfig(std::string_view valueName, std::string_view address);
  bool Run();
  void Play();
  void SendHeatbeatToLoAgent();
  void OnTimer(uint32_t id);
  // Keys in the screen window: Esc, and F9 or X with the left Alt key, end the player.
  void OnChar(int ch);
  void OnSysKeyDown(int key, bool leftAlt);
  void Release();

  // IPlayerWindow
  bool TogglePause() override;
  bool CaptureScreen() override;
  bool GetBindingAddress(std::string* address) override;
  bool ReloadConfig() override;
  bool ApplyChangedConfig() override;
  // Records the wall template at path as the player's own and applies it.
  bool ApplyChangedTLT(const std::string& path);

  // Commands of later steps (play, template, identify ...) come from here.
  void SetCommands(IPlayerCommands* commands) { m_commands = commands; }
  void SetLayoutLocator(ILayoutLocator* locator) { m_locator = locator; }
  ScreenrunnerConfig* GetConfig() { return m_config.get(); }
  // The wall sync: the layout locator hands it the content in play.
  wallsync::WallSync* GetWallSync() { return m_wallSync.get(); }
  PlayerQueue* GetQueue() { return m_queue.get(); }
  static bool IsHeadless();
  LayoutLocator* GetLayoutLocator() { return m_layoutLocator.get(); }
  graphsmith::MediaBuilder* GetBuilder() { return m_builder.get(); }
  TextSync* GetTextSync() { return m_textSync.get(); }
  mediasync::MediaSync* GetMediaSync() { return m_mediaSync.get(); }

 private:
  bool CreateScreen();
  // A simulation instance: its cell of the screen grid.
  void MoveScreen();
  // Hands the configuration's values to the layout locator.
  void ConfigureLocator();
  // Starts the ticker player and the identify overlays and ties them to the locator.
  void StartTextParts();
  // Starts the media sync and the stream re-sync; false when the media sync cannot listen.
  bool StartMediaParts();
  // Ties the locator to the wall sync parts once they run (else it plays scenes alone).
  void AttachSyncParts(bool wallSyncRunning, bool mediaSyncRunning);

  plat::EventLoop* m_loop;
  std::function<void(int)> m_quit;
  std::recursive_mutex m_lock;
  std::unique_ptr<plat::BusWindow> m_window;
  std::unique_ptr<ScreenrunnerConfig> m_config;
  std::unique_ptr<PlayerReqListener> m_listener;
  std::unique_ptr<PlayerExecuter> m_executer;
  std::unique_ptr<PlayerQueue> m_queue;
  std::unique_ptr<graphsmith::MediaBuilder> m_builder;
  std::unique_ptr<wallsync::WallSync> m_wallSync;
  std::unique_ptr<LayoutLocator> m_layoutLocator;
  std::unique_ptr<PlayerCommandFactory> m_commandFactory;
  std::unique_ptr<TextSync> m_textSync;
  std::unique_ptr<TextLocator> m_textLocator;
  std::unique_ptr<IdentifyThread> m_identify;
  std::unique_ptr<IdentifyNumberThread> m_identifyNumber;
  std::unique_ptr<LocatorSyncParts> m_syncParts;
  std::unique_ptr<mediasync::EffecterManager> m_effects;
  std::unique_ptr<mediasync::MediaSync> m_mediaSync;
  std::unique_ptr<mediasync::BuilderRtpSync> m_rtpBuilder;
  std::unique_ptr<mediasync::RTPSync> m_rtpSync;
  // Outlive the builder: its picture sources read the receivers' buffers, and a switcher
  // input's source holds the manager.
  std::unique_ptr<picstream::StreamReceiverManager> m_receivers;
  std::unique_ptr<CMatSwitchMgr> m_matSwitchMgr;
  IPlayerCommands* m_commands = nullptr;
  ILayoutLocator* m_locator = nullptr;
  bool m_paused = false;
  int m_screenWidth = 1920;
  int m_screenHeight = 1080;
  int m_screenX = 0;
  int m_screenY = 0;
};
