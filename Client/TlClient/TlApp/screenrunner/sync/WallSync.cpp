/*
 * Starts, restarts and stops the parts of one player's wall sync and hands them content and wall
 * id. Start brings up the play-state log and then StartParts, which opens the senders before the
 * listeners that react to traffic. Restart renews those parts but leaves the log running, while
 * Stop ends both. The parts share the clock state, the wall time and the log through pointers to
 * this object's members.
 */
#include "sync/WallSync.h"

#include <platform/LdLog.h>

#include "ScreenrunnerConfig.h"

namespace wallsync {

namespace {
constexpr const char* kWallSyncSource = "screenrunner";
}

WallSyncSettings WallSyncSettings::FromConfig(const ScreenrunnerConfig& c) {
  WallSyncSettings s;
  s.bindAddr = c.m_bindAddr;
  s.clockPort = c.m_syncClockPort;
  s.scenePort = c.m_sceneSyncPort;
  s.mediaPort = c.m_mediaSyncPort;
  s.textPort = c.m_textSyncPort;
  s.clockTickMs = c.m_clockTickTime;
  s.reportGapMs = c.m_watingSrcCheck;
  s.sceneSyncMargin = c.m_sceneSyncMargin;
  // Datagrams carry the wall id in 16 bits, so a larger configured number would lose its high
  // bits: 65543 would become 7.
  s.wallId = static_cast<int16_t>(c.m_wallId);
  s.editMode = c.m_editMode;
  s.baseDir = c.m_baseDir;
  return s;
}

WallSync::WallSync() = default;

WallSync::~WallSync() { Stop(); }

bool WallSync::Start(const WallSyncSettings& s) {
  Stop();
  if (!s.baseDir.empty()) {
    // A log that cannot start is reported but does not keep the wall from syncing.
    if (!m_logger.SetPath(s.baseDir) || !m_logger.Start())
      plat::LdLogWriter::Printf(kWallSyncSource, __LINE__, plat::kLdLogError,
                                "%s()-#%d: play-state log not started (base folder [%s])\n", "WallSync::Start",
                                __LINE__, s.baseDir.c_str());
  }
  return StartParts(s);
}

bool WallSync::Restart(const WallSyncSettings& s, bool baseChanged) {
  if (!m_running) return Start(s);
  if (baseChanged && !s.baseDir.empty()) {
    // The writer takes the new path at its next period; the record in play goes with it.
    if (!m_logger.SetPath(s.baseDir) || !m_logger.Start())
      plat::LdLogWriter::Printf(kWallSyncSource, __LINE__, plat::kLdLogError,
                                "%s()-#%d: play-state log not moved (base folder [%s])\n", "WallSync::Restart",
                                __LINE__, s.baseDir.c_str());
  }
  StopParts();
  return StartParts(s);
}

bool WallSync::StartParts(const WallSyncSettings& s) {
  auto fail = [&](const char* what) {
    plat::LdLogWriter::Printf(kWallSyncSource, __LINE__, plat::kLdLogError, "%s()-#%d: wall sync: %s failed [%s]\n",
                              "WallSync::Start", __LINE__, what, s.bindAddr.c_str());
    // Stop returns at once unless m_running is set, so it is raised here to have the parts already
    // started taken down. The log stops too, even when the failure comes from Restart.
    m_running = true;
    Stop();
    return false;
  };
  m_caster.SetWallID(s.wallId);
  m_caster.SetOwnAddress(s.bindAddr);
  // The log, clock state and wall time are declared before m_caster, so they are destroyed after
  // it and these pointers stay valid for its lifetime.
  m_caster.SetStateLogger(&m_logger);
  m_caster.SetClockState(&m_state);
  m_caster.SetMasterTime(&m_wallTime);
  if (!m_caster.OpenSenders(s.scenePort, s.mediaPort, s.textPort)) return fail("sync senders");
  // The listeners bind any address on the binding adapter: subnet broadcasts reach only those.
  if (!m_caster.StartUnicast(s.bindAddr, s.clockPort)) return fail("clock listener");
  if (!m_caster.StartPoll()) return fail("clock poll");
  m_caster.SetReportGap(s.reportGapMs);
  m_caster.SetTickPeriod(s.clockTickMs);
  m_clock.SetWallID(s.wallId);
  if (!m_clock.Start(s.bindAddr, s.clockPort, s.clockTickMs, &m_state)) return fail("sync clock");
  m_caster.SetEditMode(s.editMode);
  m_scenes.SetWallID(s.wallId);
  m_scenes.SetClockCaster(&m_caster);
  m_scenes.SetPeerCaster(&m_caster);
  m_scenes.SetSceneSyncMargin(s.sceneSyncMargin);
  if (!m_scenes.StartUnicast(s.bindAddr, s.scenePort)) return fail("scene listener");
  m_running = true;
  return true;
}

void WallSync::Stop() {
  if (!m_running) return;
  StopParts();
  m_logger.Stop();
}

void WallSync::StopParts() {
  m_running = false;
  // The scene listener goes first, since its thread calls into m_caster; the senders close last,
  // after the listeners, poll and tick work have been stopped.
  m_scenes.StopUnicast();
  m_caster.StopPoll();
  m_caster.StopUnicast();
  m_caster.StopTickWork();
  m_clock.Stop();
  m_caster.CloseSenders();
}

void WallSync::SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest) {
  // Ticks are ignored while the content is swapped, so none is reported from a half-made change;
  // both parts have the new content before Resume.
  if (content != nullptr) m_caster.SetIgnoreClock(true);
  m_scenes.SetContent(content, digest);
  m_caster.SetContent(content, digest);
  m_caster.Resume();
}

// The id goes to all three parts together: a scene sync left on the old one would drop the new
// wall's datagrams as another wall's.
void WallSync::SetWallID(int16_t wallId) {
  m_caster.SetWallID(wallId);
  m_scenes.SetWallID(wallId);
  m_clock.SetWallID(wallId);
}

}  // namespace wallsync
