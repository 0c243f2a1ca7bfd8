#pragma once
// The wall sync of one player: the sending flag, the sync clock, the clock caster, the
// scene sync and the play-state log, started in one order and stopped in another.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sync/ClockCaster.h"
#include "sync/ClockState.h"
#include "sync/MasterTime.h"
#include "sync/SceneSource.h"
#include "sync/SceneSync.h"
#include "sync/StateLogger.h"
#include "sync/SyncClock.h"
#include "sync/WallSceneSync.h"

class ScreenrunnerConfig;

namespace wallsync {

struct WallSyncSettings {
  std::string bindAddr;
  int clockPort = kDefaultSyncClockPort;
  int scenePort = kDefaultSceneSyncPort;
  int mediaPort = kDefaultMediaSyncPort;
  int textPort = kDefaultTextSyncPort;
  int clockTickMs = 1000;
  int reportGapMs = 300;
  int64_t sceneSyncMargin = SceneSync::kDefaultMargin;
  int16_t wallId = kUnsetWallId;
  bool editMode = false;
  std::string baseDir;  // configuration base folder ("D:\Lumetra"); empty: no play-state log

  static WallSyncSettings FromConfig(const ScreenrunnerConfig& config);
};

class WallSync {
 public:
  WallSync();
  ~WallSync();
  WallSync(const WallSync&) = delete;
  WallSync& operator=(const WallSync&) = delete;

  // False when a listener or a sender cannot be started; what did start is stopped again.
  bool Start(const WallSyncSettings& settings);
  // A configuration change: the listeners, the senders and the clock start again on the
  // settings' address and ports, whether or not they changed; the content in play and the
  // play-state record stay, the record's file moves when baseChanged. Not running: Start.
  bool Restart(const WallSyncSettings& settings, bool baseChanged);
  void Stop();
  bool IsRunning() const { return m_running; }

  // New content from the layout locator (null: nothing plays); the clock goes on with it.
  void SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest);
  void SetWallID(int16_t wallId);

  ClockState& State() { return m_state; }
  SyncClock& Clock() { return m_clock; }
  ClockCaster& Caster() { return m_caster; }
  SceneSync& Scenes() { return m_scenes; }
  StateLogger& Logger() { return m_logger; }

 private:
  // The listeners, senders and clock; false after stopping everything on a failure.
  bool StartParts(const WallSyncSettings& settings);
  void StopParts();

  ClockState m_state;
  MasterTime m_wallTime;  // before the caster, which steers it
  StateLogger m_logger;
  ClockCaster m_caster;
  WallSceneSync m_scenes;
  SyncClock m_clock;
  bool m_running = false;
};

}  // namespace wallsync
