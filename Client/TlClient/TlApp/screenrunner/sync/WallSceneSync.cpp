#include "sync/WallSceneSync.h"

#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Time.h>

#include "sync/ClockCaster.h"
#include "sync/SyncPacket.h"

namespace wallsync {

WallSceneSync::~WallSceneSync() { StopUnicast(); }

bool WallSceneSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) {
  // Only a scene datagram of this wall that came from the player it names: a host that
  // names another would otherwise hold a place in the order of the clock's successors. The
  // scene sync makes the same checks and logs what it drops.
  ClockCaster* caster = m_pPeerCaster.load();
  if (data != nullptr && len > 0 && caster != nullptr) {
    _SyncPacket p;
    if (CheckSyncPacket(data, static_cast<size_t>(len), GetWallID(), {TLC_SCENE_SYNC, TLC_EDIT_SYNC}, &p) ==
            SyncDrop::Accepted &&
        NamesItsSender(p, senderAddr)) {
      caster->NotePeer(p.sender);
      if (!Follows(p, caster)) return false;
    }
  }
  return SceneSync::ServiceHandler(data, len, senderAddr, senderPort);
}

bool WallSceneSync::Follows(const _SyncPacket& p, ClockCaster* caster) {
  // Scene ends (all ones), edit-mode reports and reports without a scene go on as they are.
  if (p.type != TLC_SCENE_SYNC || p.sceneIndex == -1 || p.valueA == ~0ULL) return true;
  const uint32_t own = caster->GetOwnAddress();
  const uint32_t master = caster->GetClockMaster();
  if (p.sender == own || master == 0 || p.sender == master) return true;
  // A player whose scene a command chose (scene control) reports a run of a scene the wall
  // did not start: followed, it would move the wall's scene ends.
  const bool isMaster = master == own;
  if (!isMaster && p.sceneIndex == caster->GetCurrentScenePosition()) return true;
  // Once a minute a sender in the log; every one in the debug output.
  const char* why = isMaster ? "the clock master keeps its own schedule" : "not the clock master's: not followed";
  if (m_warnNotFollowed.Due(p.sender, plat::TickCount()))
    plat::LdLogWriter::Printf("screenrunner", __LINE__, plat::kLdLogInfo,
                              "%s()-#%d: scene %d at %llu ms reported by %s: %s\n", "WallSceneSync::ServiceHandler",
                              __LINE__, p.sceneIndex, static_cast<unsigned long long>(p.valueA),
                              InetText(p.sender).c_str(), why);
  else
    plat::DebugPrintf("%s()-#%d: scene %d at %llu ms reported by %s: %s\n", "WallSceneSync::ServiceHandler", __LINE__,
                      p.sceneIndex, static_cast<unsigned long long>(p.valueA), InetText(p.sender).c_str(), why);
  return false;
}

}  // namespace wallsync
