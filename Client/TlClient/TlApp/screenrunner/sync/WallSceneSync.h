#pragma once
// The scene sync of a wall player, with what it needs of the clock: it tells the clock
// caster which players announce their scenes (those may take over the clock when the
// master falls silent, in an order every player agrees on), and the wall's schedule is the
// clock master's: the master follows no other player's report of a running scene, and the
// others follow a report of another scene than their own only from the master.
#include <atomic>
#include <string_view>

#include "sync/SceneSync.h"
#include "sync/SyncWarn.h"

namespace wallsync {

class ClockCaster;

class WallSceneSync : public SceneSync {
 public:
  WallSceneSync() = default;
  // The listener stops before this class's part goes: its thread calls ServiceHandler.
  ~WallSceneSync() override;

  void SetPeerCaster(ClockCaster* caster) { m_pPeerCaster.store(caster); }
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;

 private:
  // Whether another player's report of its running scene may steer this player's.
  bool Follows(const _SyncPacket& p, ClockCaster* caster);

  std::atomic<ClockCaster*> m_pPeerCaster{nullptr};
  SyncWarnPerSource m_warnNotFollowed;  // receive thread only
};

}  // namespace wallsync
