#include "sync/WallSceneSync.h"

#include "sync/ClockCaster.h"
#include "sync/SyncPacket.h"

namespace wallsync {

WallSceneSync::~WallSceneSync() { StopUnicast(); }

bool WallSceneSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) {
  // Only a scene datagram of this wall that came from the player it names: a host that
  // names another would otherwise hold a place in the order of the clock's successors. The
  // scene sync makes the same checks and logs what it drops.
  if (data != nullptr && len > 0) {
    _SyncPacket p;
    if (CheckSyncPacket(data, static_cast<size_t>(len), GetWallID(), {TLC_SCENE_SYNC, TLC_EDIT_SYNC}, &p) ==
            SyncDrop::Accepted &&
        NamesItsSender(p, senderAddr)) {
      if (ClockCaster* caster = m_pPeerCaster.load()) caster->NotePeer(p.sender);
    }
  }
  return SceneSync::ServiceHandler(data, len, senderAddr, senderPort);
}

}  // namespace wallsync
