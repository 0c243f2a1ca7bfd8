#pragma once
// The scene sync of a wall player that also tells its clock caster which players announce
// their scenes: those are the ones that may take over the clock when the master falls
// silent, in an order every player agrees on.
#include <atomic>
#include <string_view>

#include "sync/SceneSync.h"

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
  std::atomic<ClockCaster*> m_pPeerCaster{nullptr};
};

}  // namespace wallsync
