#pragma once
// The wall's scene change on a player, in one place: the clock caster skips its ticks and
// the media sync holds its reports off while it runs; the screens it cuts off leave their
// proof-of-play records; the old scene's media is stopped, unless a scene carries on: a
// scene with the continue flag has no media of its own (its screens name no group) and
// shows the running sources of the scene before, taken over through the bridge by sync
// group, and hands them on in turn. The new scene becomes current and its start is
// stamped; then ticks and reports go on. The scene sync decides when and to which scene,
// or scene control does; this does the change.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "sync/SceneSource.h"

class LayoutLocator;
class TlRtContent;
class TlRtScene;
class TlRtScreen;
namespace mediasync {
class MediaSync;
}
namespace wallsync {
class ClockCaster;
}

class SceneChange : public wallsync::ISceneChange {
 public:
  // The bridge table of one change; its last entry is never filled, so at most 31 sources
  // carry on into the next scene.
  static constexpr size_t kBridges = 32;
  // The wall changes scene at instants fixed by the tick the change was decided on: every
  // PC holds its output from the tick plus kFreezeLeadMs (every PC has the announcement by
  // then) and shows the new scene from the tick plus kShowLeadMs (its sources loaded and
  // started by then).
  static constexpr int64_t kFreezeLeadMs = 100;
  static constexpr int64_t kShowLeadMs = 600;

  // media, caster: null when the player runs without them (then nothing is held off, and
  // the locator starts the new scene's sources itself when there is no media sync).
  SceneChange(LayoutLocator* locator, mediasync::MediaSync* media, wallsync::ClockCaster* caster)
      : m_locator(locator), m_media(media), m_caster(caster) {}

  // The wall's change, decided by the scene sync.
  bool ChangeScene(const wallsync::SceneChangeOrder& order, uint32_t* started) override;
  // Scene control's change to another scene: the command holds the media sync itself until
  // it has moved its screens too, so the hold stays when the new scene starts.
  bool ChangeByCommand(int from, int to, bool keepSwitcherInputs);
  // The media sync that started listening after the player did (null: none).
  void SetMediaSync(mediasync::MediaSync* media) { m_media.store(media); }

 private:
  struct Bridge {
    int16_t mcId = -1;
    int16_t syncGroup = -1;
    uint32_t id = 0;
    TlRtScreen* screen = nullptr;  // of the old scene
    bool taken = false;
  };
  using Bridges = std::array<Bridge, kBridges>;

  // Raises or clears the ignore-clock flag and, unless a command holds it, the media hold.
  void Hold(bool on, bool commandHolds);
  bool Change(const wallsync::SceneChangeOrder& order, uint32_t* started, bool commandHolds);
  // Holds the output from the agreed freeze instant to the agreed show instant and waits
  // for the freeze; the show instant, or 0 when the change comes too late for one.
  int64_t HoldForChange();
  // The change with the content lock held; *restart: the layout starts over at its first
  // scene, and its notice is due once the lock is left.
  bool ChangeLocked(const wallsync::SceneChangeOrder& order, uint32_t* started, bool* restart, bool commandHolds);
  // Leaves the old scene: proof of play and stop or, when either scene carries on, its
  // running sources into the bridge.
  bool LeaveScene(TlRtContent* content, TlRtScene* old, TlRtScene* next, const wallsync::SceneChangeOrder& order,
                  Bridges* bridges, size_t* bridged, bool commandHolds);
  // The new carrying-on scene's screens take the bridged sources of their sync group.
  void PlaceBridged(TlRtContent* content, TlRtScene* next, Bridges* bridges, size_t bridged);

  LayoutLocator* m_locator;
  std::atomic<mediasync::MediaSync*> m_media;
  wallsync::ClockCaster* m_caster;
};

// A layout that starts over at its first scene: the proof-of-play notice for the run that
// ended goes to the signage player's agent (without the content lock held: the agent may
// take its time), and the next run is timed from now.
void SendLayoutRestartNotice(LayoutLocator* locator);
