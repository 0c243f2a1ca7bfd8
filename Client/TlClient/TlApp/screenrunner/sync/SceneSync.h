#pragma once
// Keeps the local scene in step with the wall: follows the scene the clock master
// announces, pulls a player that lags behind the others forward, and ties the matrix
// switcher's inputs when a scene starts or a tie's start time is reached. The change
// itself is the content's (ISceneChange): this class decides when and to which scene.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include <datagramear/ReqListener.h>
#include <routerhub/IConnectMatrix.h>

#include "sync/SceneSource.h"
#include "sync/SyncPacket.h"
#include "sync/SyncWarn.h"

class CMatSwitchMgr;

namespace wallsync {

class ClockCaster;

class SceneSync : public ReqListener {
 public:
  static constexpr uint32_t kRecentChangeMs = 2000;  // a scene this young is not moved
  static constexpr int64_t kDefaultMargin = 500;

  SceneSync();
  ~SceneSync() override;

  bool SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest);
  void SetWallID(int16_t wallId) { m_nWallID.store(wallId); }
  int16_t GetWallID() const { return m_nWallID.load(); }
  void SetClockCaster(ClockCaster* caster) { m_pClockCaster.store(caster); }
  void SetMatSwitchMgr(CMatSwitchMgr* mgr) { m_pMatSwitchMgr.store(mgr); }
  void SetSceneSyncMargin(int64_t ms) { m_nMargin.store(ms); }
  // The largest elapsed time heard from the other players starts again.
  void ResetPeerElapsed();
  // A command changed the scene here: for kRecentChangeMs only the master's announcement
  // changes it again, as after a change this class made.
  void NoteSceneChange();

  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  bool PlayNextScene(const _SyncPacket& p, uint32_t sender);

  uint64_t GetPeerElapsed();
  // The bound port of the scene listener (0 when none): tests bind port 0.
  int GetUnicastPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }
  // Ties are built into this list before they are sent.
  const SourceInfoList& GetSourceInfo() const { return m_arrSourceInfo; }

 private:
  void CheckTiesInScene(ISceneSource* src, const _SyncPacket& p, int cur, uint32_t playTimeMs);
  bool CheckMatrixSwitcherContent(ISceneSource* src, uint64_t pos, int sceneIndex);
  bool CheckNextMatrixSwitcherContents(ISceneSource* src, int cur, int next);
  bool SetMatrixSwitcherMsg(ISceneSource* src, const SwitcherScreen& screen);
  void SendTies();
  uint32_t Now() const { return m_tick(); }

  std::function<uint32_t()> m_tick;
  std::atomic<int16_t> m_nWallID{kUnsetWallId};
  std::atomic<ClockCaster*> m_pClockCaster{nullptr};
  std::atomic<CMatSwitchMgr*> m_pMatSwitchMgr{nullptr};
  std::atomic<int64_t> m_nMargin{kDefaultMargin};

  std::mutex m_lock;  // content, digest and the peer state; never held across a callback
  ISceneSource* m_pContent = nullptr;
  std::array<uint8_t, 16> m_digest{};
  bool m_bPlaylist = false;
  uint32_t m_nSceneStart = 0;
  uint64_t m_nPeerElapsed = 0;  // largest elapsed heard from another player, 0 = none
  uint32_t m_nLastChangeTick = 0;
  bool m_bLastChange = false;   // m_nLastChangeTick holds a scene change

  // Receive thread only.
  SourceInfoList m_arrSourceInfo;
  uint64_t m_nLastTiePos = 0;
  int m_nLastSyncPos = -1;
  SyncWarn m_warnForeign;
  SyncWarnPerSource m_warnSender;
  SyncWarn m_warnElapsed;
  SyncWarn m_warnNoChange;
};

}  // namespace wallsync
