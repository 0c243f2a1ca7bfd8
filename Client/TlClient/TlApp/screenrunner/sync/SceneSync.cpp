/*
 * Takes the wall's scene datagrams and keeps this player on the scene, and near the time within
 * it, that the other players report. ServiceHandler filters a datagram and hands it to
 * PlayNextScene, which remembers the largest time other players report for the scene playing here.
 * This player's own datagram, heard back, is the moment that time is compared and the start stamp
 * corrected, or the matrix switcher's ties checked. A datagram naming another scene, or announcing
 * the scene's end, goes on to the content's ISceneChange. SetContent and a clock caster must be in
 * place first, otherwise datagrams are dropped. PlayNextScene releases m_lock before it calls into
 * the content.
 */
#include "sync/SceneSync.h"

#include <strings.h>

#include <cstring>

#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Time.h>
#include <routerhub/CMatSwitchMgr.h>

#include "sync/ClockCaster.h"

namespace wallsync {

namespace {

constexpr const char* kSceneSyncSource = "screenrunner";
// In valueA this marks the end of the scene and is no elapsed time, so it has to be tested before
// valueA is used as milliseconds.
constexpr uint64_t kSceneAllOnes = ~0ULL;
constexpr uint64_t kPosUnitsPerMs = 10000;  // 100-ns units

// Being a macro, it logs the __LINE__ of the place that uses it; __VA_OPT__ drops the comma when
// there is only a format.
#define SYNC_LOG(fmt, ...) plat::LdLogWriter::Printf(kSceneSyncSource, __LINE__, plat::kLdLogInfo, fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

SceneSync::SceneSync() : m_tick([] { return plat::TickCount(); }) {}

SceneSync::~SceneSync() { StopUnicast(); }

// The content is borrowed: PlayNextScene goes on using the pointer after releasing m_lock, so the
// content must outlive a datagram in work. A null content makes PlayNextScene ignore what arrives.
// A playlist passed without a digest leaves the previous digest in force.
bool SceneSync::SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest) {
  std::lock_guard<std::mutex> g(m_lock);
  m_pContent = content;
  m_nSceneStart = Now();
  m_nPeerElapsed = 0;
  m_bPlaylist = content != nullptr && content->IsServerPlaylist();
  if (m_bPlaylist && digest != nullptr) m_digest = *digest;
  return true;
}

// Zero stands for no peer time heard, so the next usable report sets the maximum whatever its
// size.
void SceneSync::ResetPeerElapsed() {
  std::lock_guard<std::mutex> g(m_lock);
  m_nPeerElapsed = 0;
}

// Records a scene change made outside PlayNextScene: it starts the same kRecentChangeMs window and
// drops peer times that belong to the scene before.
void SceneSync::NoteSceneChange() {
  std::lock_guard<std::mutex> g(m_lock);
  m_nPeerElapsed = 0;
  m_nLastChangeTick = Now();
  m_bLastChange = true;
}

uint64_t SceneSync::GetPeerElapsed() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nPeerElapsed;
}

// Returns true only when the datagram changed the scene; a time correction or a tie sent still
// returns false.
bool SceneSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int /*senderPort*/) {
  if (data == nullptr || len <= 0) return false;  // the listener's idle calls
  int16_t wallId = m_nWallID.load();
  _SyncPacket p;
  SyncDrop drop = CheckSyncPacket(data, static_cast<size_t>(len), wallId, {TLC_SCENE_SYNC, TLC_EDIT_SYNC}, &p);
  if (drop == SyncDrop::WallId) {
    if (m_warnForeign.Due(Now()))
      plat::LdLogWriter::Printf(kSceneSyncSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: scene datagram of wall %d from %.*s ignored (this wall: %d%s)\n",
                                "SceneSync::ServiceHandler", __LINE__, p.wallId, static_cast<int>(senderAddr.size()),
                                senderAddr.data(), wallId, wallId == kUnsetWallId ? ", not configured" : "");
    return false;
  }
  if (drop != SyncDrop::Accepted) {
    plat::DebugPrintf("%s()-#%d: drop scene datagram of %d bytes from %.*s: %s\n", "SceneSync::ServiceHandler",
                      __LINE__, len, static_cast<int>(senderAddr.size()), senderAddr.data(), SyncDropText(drop));
    return false;
  }
  // The scene datagram's sender is the address it came from, and the one it names.
  if (!NamesItsSender(p, senderAddr)) {
    if (m_warnSender.Due(InetAddr(senderAddr), Now()))
      plat::LdLogWriter::Printf(kSceneSyncSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: scene datagram from %.*s names %s as its sender: dropped\n",
                                "SceneSync::ServiceHandler", __LINE__, static_cast<int>(senderAddr.size()),
                                senderAddr.data(), InetText(p.sender).c_str());
    return false;
  }
  return PlayNextScene(p, InetAddr(senderAddr));
}

// Order matters here: peer times are collected first, then implausible or outdated reports are
// dropped, then reports of the current scene are dealt with, and only what is left can change the
// scene.
bool SceneSync::PlayNextScene(const _SyncPacket& p, uint32_t sender) {
  const char* fn = "SceneSync::PlayNextScene";
  ClockCaster* caster = m_pClockCaster.load();
  ISceneSource* src = nullptr;
  bool digestOk = true;
  {
    std::lock_guard<std::mutex> g(m_lock);
    src = m_pContent;
    // Only a playlist is compared; a layout file passes. The result decides whether the sender's
    // time may count towards the largest peer time.
    if (m_bPlaylist) digestOk = std::memcmp(p.contentId.data(), m_digest.data(), m_digest.size()) == 0;
  }
  if (src == nullptr || caster == nullptr) return false;
  int cur = src->GetCurrentScenePosition();
  SceneInfo scene;
  if (cur < 0 || !src->GetScene(cur, &scene)) return false;
  int next = p.sceneIndex;
  uint64_t a = p.valueA;
  uint64_t b = p.valueB;
  // Address 0 never counts as own, because the caster also holds 0 until its address is set.
  bool own = sender != 0 && sender == caster->GetOwnAddress();

  // Only another player's time within the scene that plays here says how far on the wall
  // is: any host can send this datagram, and an elapsed time past the scene's end would
  // move every player's start by as much.
  const bool sameScene = next == cur;
  // The end is exclusive: a scene of 10000 ms accepts 0 to 9999. All ones fails this test too,
  // which is why the conditions below check for it separately.
  const bool inScene = a < static_cast<uint64_t>(scene.playTimeMs);
  if (digestOk && !own && a != kSceneAllOnes && sameScene && inScene) {
    std::lock_guard<std::mutex> g(m_lock);
    if (a > m_nPeerElapsed || m_nPeerElapsed == 0) {
      uint64_t old = m_nPeerElapsed;
      m_nPeerElapsed = a;
      if (a != 0)
        plat::DebugPrintf("%s()-#%d: largest peer elapsed %llu -> %llu from %s\n", fn, __LINE__,
                          static_cast<unsigned long long>(old), static_cast<unsigned long long>(a),
                          InetText(sender).c_str());
    }
  }
  if (sameScene && a != kSceneAllOnes && !inScene) {
    // No player sends this: a scene's end is announced with all ones. Taken as a change to
    // the scene that plays, it would start the scene again on every player.
    if (m_warnElapsed.Due(Now()))
      plat::LdLogWriter::Printf(kSceneSyncSource, __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: elapsed %llu ms from %s is past scene %d's %u ms: dropped\n", fn,
                                __LINE__, static_cast<unsigned long long>(a), InetText(sender).c_str(), cur,
                                scene.playTimeMs);
    return false;
  }
  // Leaves before the peer time is cleared further down, so a datagram that names no scene
  // disturbs nothing.
  if (next == -1) return false;
  if (next != cur && a != kSceneAllOnes) {
    // A player's report of the scene it still plays, sent on the tick this player already
    // changed on, would take the wall back a scene. Only the master's announcement changes
    // scenes this soon after a change; a player that joins late follows such reports later.
    std::lock_guard<std::mutex> g(m_lock);
    // The unsigned difference holds across the wrap of the tick count: a change at 0xFFFFFF00 seen
    // from 0x100 is 512 ms ago.
    if (m_bLastChange && Now() - m_nLastChangeTick < kRecentChangeMs) {
      plat::DebugPrintf("%s()-#%d: scene %d still reported by %s %u ms after the change to %d: not followed\n", fn,
                        __LINE__, next, InetText(sender).c_str(), Now() - m_nLastChangeTick, cur);
      return false;
    }
  }
  plat::DebugPrintf("\n\t\t SceneSync::PlayNextScene()#-%d CurrPos=%llu, SceneIndex=%d, EndTime=%llu, PlayTime=%d \n\n",
                    __LINE__, static_cast<unsigned long long>(a), next, static_cast<unsigned long long>(b),
                    static_cast<int>(scene.playTimeMs));

  uint32_t now = Now();
  // Reports of the scene playing here end inside this block. Past it, the datagram either names
  // another scene or announces the end of this one.
  if (next == cur && a != kSceneAllOnes && static_cast<uint32_t>(a) < scene.playTimeMs) {
    // Another player's report has done its work by feeding the peer time; the comparison waits for
    // this player's own datagram.
    if (!own) return false;
    int64_t margin = m_nMargin.load();
    std::unique_lock<std::mutex> g(m_lock);
    uint64_t peer = m_nPeerElapsed;
    // Example with a margin of 100: own time 2000 against a peer at 2500 is behind, since 2100 <
    // 2500; against 2050 it is not, and the stamp stays.
    bool behind = peer != 0 && a + static_cast<uint64_t>(margin) < peer;
    // Unsigned difference: right across the 32-bit wrap of the tick count.
    if (behind && m_bLastChange && now - m_nLastChangeTick < kRecentChangeMs) {
      // This soon after a change the lag is not made up. The peer time is dropped, so the
      // comparison starts afresh from later reports.
      m_nPeerElapsed = 0;
      return false;
    }
    if (behind) {
      // 32-bit: the started time moves earlier by the gap to the player furthest ahead.
      uint32_t gap = static_cast<uint32_t>(a) - static_cast<uint32_t>(peer);
      // With own time 2000 and peer 2500 the gap wraps to 2^32 - 500, and adding it sets the start
      // 500 ms earlier, so the scene's elapsed time grows by 500.
      uint32_t started = scene.startedTick + gap;
      m_nPeerElapsed = 0;
      // Clearing the mark also ends the recent-change window for the checks above.
      m_bLastChange = false;
      m_nLastChangeTick = 0;
      g.unlock();
      src->SetSceneStartedTime(cur, started);
      SYNC_LOG("\n\t\tSCENE INFO [BIGEST 2: %u]\n\n", static_cast<uint32_t>(peer));
      SYNC_LOG("\n\t\tSCENE INFO [STARTED : %u, GAP : %u ]\n\n", started, gap);
      SYNC_LOG("\n\t\tSCENE INFO [CURPOS : %llu, BIGTIME : %llu ]\n\n", static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(peer));
      return false;
    }
    g.unlock();
    CheckTiesInScene(src, p, cur, scene.playTimeMs);
    return false;
  }

  {
    std::lock_guard<std::mutex> g(m_lock);
    // The collected time belongs to the scene now being left or ended; kept, it would be compared
    // with times of the next one.
    m_nPeerElapsed = 0;
  }
  // Edit-mode datagrams never change scenes.
  if (p.type == TLC_EDIT_SYNC) return false;
  int count = src->GetSceneCount();
  if (next < 0 || next >= count) {
    SYNC_LOG("SceneSync::PlayNextScene()-#%d: Invalid Scene Position [CUR: %d, NEX: %d, SIZE: %d]\n", __LINE__, cur,
             next, count);
    return false;
  }

  bool keep = false;
  // A scene whose sources carry on into the next is not examined, and its order goes out with
  // keepSwitcherInputs false.
  if (!scene.continueFlag) keep = CheckNextMatrixSwitcherContents(src, cur, next);
  // All ones is the announced end, so the change falls on the tick. Another scene reported at,
  // say, 3000 ms means this player is catching up, and onTick is false.
  const SceneChangeOrder order{cur, next, keep, a == kSceneAllOnes};
  uint32_t started = 0;
  ISceneChange* change = src->GetSceneChange();
  // The player hands every content over with its scene change; a content without one
  // plays its scene on.
  if (change == nullptr && m_warnNoChange.Due(Now()))
    plat::LdLogWriter::Printf(kSceneSyncSource, __LINE__, plat::kLdLogError,
                              "%s()-#%d: the content has no scene change: no change from %d to %d\n", fn, __LINE__,
                              cur, next);
  const bool changed = change != nullptr && change->ChangeScene(order, &started);
  // Read again because the change itself may take time; the recent-change window then counts from
  // its end.
  now = Now();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_nSceneStart = changed ? started : now;
  }
  if (!changed) return false;

  // Only the player whose own datagram changed the scene sends the ties, so each goes once.
  if (own && m_pMatSwitchMgr.load() != nullptr) {
    std::vector<SwitcherScreen> screens = src->GetSwitcherScreens(next);
    m_arrSourceInfo.clear();
    SYNC_LOG("\n\t\t SceneChange!! Check Cmd. nScreenSize=%d \n", static_cast<int>(screens.size()));
    bool added = false;
    // Only ties due at the scene's start go out here; later ones are found by CheckTiesInScene as
    // the position advances.
    for (const SwitcherScreen& s : screens)
      if (s.startTimeMs == 0 && SetMatrixSwitcherMsg(src, s)) added = true;
    if (added) {
      plat::DebugOut("SceneSync::PlayNextScene SetTie !!! \n");
      SendTies();
    }
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_nLastChangeTick = now;
  m_bLastChange = true;
  return true;
}

// Works out the position in the scene and sends the ties that have come due since the last
// datagram. m_nLastSyncPos, m_nLastTiePos and m_arrSourceInfo are used without m_lock, so these
// calls must not overlap.
void SceneSync::CheckTiesInScene(ISceneSource* src, const _SyncPacket& p, int cur, uint32_t playTimeMs) {
  if (m_pMatSwitchMgr.load() == nullptr) return;
  uint64_t a = p.valueA;
  uint64_t pos = 0;
  if (a != 0) {
    pos = a * kPosUnitsPerMs;
    plat::DebugPrintf("\t\t #-%d +++++++++ Play Mode!!  POS=%llu ========= \n", __LINE__,
                      static_cast<unsigned long long>(pos));
  } else {
    uint64_t span = static_cast<uint64_t>(playTimeMs) * kPosUnitsPerMs;
    uint64_t raw = p.valueB * kPosUnitsPerMs;
    // An elapsed time of 0 takes the position from valueB, folded into the scene: 23000 ms in a
    // scene of 10000 ms becomes 3000 ms.
    pos = span == 0 ? 0 : raw % span;
    plat::DebugPrintf("\t\t #-%d ========== Edit Mode!!  POS=%llu, dwPlayTime=%d, llTempPos=%llu ========= \n",
                      __LINE__, static_cast<unsigned long long>(pos), static_cast<int>(playTimeMs),
                      static_cast<unsigned long long>(raw));
  }
  // -1 means no scene noted yet; adopting the current one lets the first datagram go straight to
  // the tie check.
  if (m_nLastSyncPos == -1) m_nLastSyncPos = cur;
  if (a != 0 && m_nLastSyncPos != cur) {
    // The first timed datagram of a new scene only notes scene and position. The last position
    // still belongs to the old scene, and comparing with it could make ties due again that went
    // out with the change.
    m_nLastSyncPos = cur;
  } else if (CheckMatrixSwitcherContent(src, pos, p.sceneIndex)) {
    plat::DebugOut("SceneSync::PlayNextScene SetTie !!! \n");
    SendTies();
  }
  // Stored even when nothing was sent, as the next call looks for starts between this position and
  // its own.
  m_nLastTiePos = pos;
}

bool SceneSync::CheckMatrixSwitcherContent(ISceneSource* src, uint64_t pos, int sceneIndex) {
  if (sceneIndex < 0 || sceneIndex >= src->GetSceneCount()) return false;
  std::vector<SwitcherScreen> screens = src->GetSwitcherScreens(sceneIndex);
  m_arrSourceInfo.clear();
  uint64_t curMs = pos / kPosUnitsPerMs;
  uint64_t lastMs = m_nLastTiePos / kPosUnitsPerMs;
  bool added = false;
  for (const SwitcherScreen& s : screens) {
    uint64_t start = s.startTimeMs;
    // A start passed between two datagrams is due: last 4000, now 6000, start 5000. No unsigned
    // position lies below 0, so a start of 0 needs a case of its own: a position that went back,
    // such as 9000 to 1000.
    bool due = (curMs > start && lastMs < start) || (curMs < lastMs && start == 0) || (lastMs == 0 && curMs > 0);
    if (!due) continue;
    SYNC_LOG("\t\t #-%d, Add Matrix CMD nSyncPos=%d, m_nLastSyncPos=%d, dwCurPos=%d \n", __LINE__, sceneIndex,
             m_nLastSyncPos, static_cast<int>(curMs));
    m_nLastSyncPos = sceneIndex;
    if (SetMatrixSwitcherMsg(src, s)) added = true;
  }
  return added;
}

// True when the current scene has a switcher screen and the next has one due at its start. Which
// inputs they show plays no part.
bool SceneSync::CheckNextMatrixSwitcherContents(ISceneSource* src, int cur, int next) {
  std::vector<SwitcherScreen> now = src->GetSwitcherScreens(cur);
  SYNC_LOG("%s()-#%d: nCurScene=%d, nNextScene=%d, nScreenSize=%d \n", "SceneSync::CheckNextMatrixSwitcherContents",
           __LINE__, cur, next, static_cast<int>(now.size()));
  if (now.empty()) {
    SYNC_LOG("%s()-#%d: No MatrixSwitcher Return!! \n", "SceneSync::CheckNextMatrixSwitcherContents", __LINE__);
    return false;
  }
  for (const SwitcherScreen& s : src->GetSwitcherScreens(next)) {
    if (s.startTimeMs == 0) {
      SYNC_LOG("\n %s()-#%d: ==== nMcId=%d, NextScene MatrixSwitcher Return!!!!\n",
               "SceneSync::CheckNextMatrixSwitcherContents", __LINE__, s.mediaContentsId);
      return true;
    }
  }
  SYNC_LOG("%s()-#%d: ===== No MatrixSwitcher End \n", "SceneSync::CheckNextMatrixSwitcherContents", __LINE__);
  return false;
}

// Sets up the switcher and appends the screen's ties to m_arrSourceInfo, which the caller clears
// first. True means the screen has ties, so the list is then not empty, even if they were all
// duplicates.
bool SceneSync::SetMatrixSwitcherMsg(ISceneSource* src, const SwitcherScreen& screen) {
  CMatSwitchMgr* mgr = m_pMatSwitchMgr.load();
  SwitcherInfo info;
  if (mgr == nullptr || !src->GetSwitcher(&info)) return false;
  // The password stays out of the log.
  SYNC_LOG("\t=== SceneSync::SetMatrixSwitcherMsg - sDeviceName : %s, sIpAddress : %s, nPort : %d, sUseAuthority : %s, "
           "sModelName : %s \n",
           info.model.c_str(), info.address.c_str(), info.port, info.useAuthority.c_str(), info.model.c_str());
  mgr->SetPlugIn(info.model);
  mgr->SetMatSwitchInfo(info.address, info.port);
  mgr->SetAuthorityInfo(info.useAuthority, info.level, info.password);
  bool result = false;
  for (const SwitcherTie& t : screen.ties) {
    result = true;
    bool dup = false;
    for (const _SOURCEINFO& e : m_arrSourceInfo)
      if (::strcasecmp(e.output.c_str(), t.output.c_str()) == 0) dup = true;
    // The first tie of an output wins, ignoring case: after input 3 to "Out1", input 5 to "OUT1"
    // is left out.
    if (dup) continue;
    if (!m_arrSourceInfo.empty()) plat::DebugPrintf("ADD to m_arrSourceInfo!!! sOutput : %s\n", t.output.c_str());
    _SOURCEINFO e;
    e.input = t.input;
    e.output = t.output;
    e.signalType = t.signalType;
    m_arrSourceInfo.push_back(e);
  }
  return result;
}

// Sends the whole list in one command and leaves it filled; the next collection clears it.
void SceneSync::SendTies() {
  if (CMatSwitchMgr* mgr = m_pMatSwitchMgr.load()) mgr->SendTie(CMD_MULTI_TIE, m_arrSourceInfo);
}

}  // namespace wallsync
