#pragma once
// Every player's side of the wall clock: hears the master's ticks, elects a master when
// the ticks stop, and on every tick announces what it plays (the scene datagram) so that
// the scene sync of every player can follow the master.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include <datagramear/ReqListener.h>
#include <launchpad/PollService.h>
#include <launchpad/PollThread.h>

#include "sync/ClockState.h"
#include "sync/SceneSource.h"
#include "sync/SyncPacket.h"
#include "sync/SyncSender.h"
#include "sync/SyncWarn.h"
#include "sync/TextReport.h"

namespace graphsmith {
class MediaBuilder;
}

namespace wallsync {

class MasterTime;
class StateLogger;

class ClockCaster : public ReqListener, public PollService {
 public:
  static constexpr int kMaxSenders = 250;
  // A master silent this long is replaced by any player, also one the wall has not heard
  // announcing its scene (the wall's successor takes over sooner, see ClaimAfterMs).
  static constexpr uint32_t kClockValidMs = 5000;
  // The election looks this often, so a successor claims soon after its time has come.
  static constexpr int kPollMs = 100;
  static constexpr int kMaxPeers = 250;
  static constexpr uint32_t kTickCounterWrap = 50000;
  static constexpr uint32_t kTickCounterRestart = 5;
  static constexpr uint32_t kSilentTicks = 4;  // ticks after new content without a scene decision

  ClockCaster();
  ~ClockCaster() override;

  void SetOwnAddress(std::string_view address);
  bool OpenSenders(int scenePort, int mediaPort, int textPort);
  void CloseSenders();
  bool StartPoll();
  void StopPoll();
  bool SetContent(ISceneSource* content, const std::array<uint8_t, 16>* digest);
  bool Resume();

  // Takes a tick on the listener's thread: the election, the builder's stream clocks and
  // the ticker's report happen here at once; the content's part of the tick (ProcClock)
  // runs on a thread of its own, so a content held for seconds (a media loading) never
  // keeps this player from hearing the other masters. A tick that comes while the last
  // one's content work still runs replaces any tick waiting for it: only the newest counts.
  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  uint32_t PollHandler() override;
  // Ends the content work of ticks (after the listener stopped): waits for the tick in work.
  void StopTickWork();
  // True once no tick waits for its content work or is in it (false after timeoutMs).
  bool WaitTickWork(uint32_t timeoutMs);
  // The wall's clock master as this player hears it: the lowest address among the senders
  // of ticks within the last period and a half, the one the election leaves ticking. 0
  // before any tick.
  uint32_t GetClockMaster();

  bool IsClockValid();
  // False when the sender is new but the list is full (it is then not kept).
  bool AddSender(uint32_t addr);
  // A player of this wall announced its scene (a scene datagram that names its sender):
  // the players heard so within the last ticks are the ones that may take over the clock.
  void NotePeer(uint32_t addr);
  // How long this player lets the clock be silent before it claims it: a period and a half
  // for the wall's successor (the lowest address among the players heard announcing their
  // scenes, the silent master left out), a period more for each player before it in that
  // order, and kClockValidMs for a player the wall has not heard announcing its scene.
  uint32_t ClaimAfterMs();
  // The content's part of a tick: scene datagram, media reports, play-state log.
  bool ProcClock(uint32_t clockSender);
  // The position of the scene this player plays (-1: no content or no scene).
  int GetCurrentScenePosition();

  void SetWallID(int16_t wallId) { m_nWallID.store(wallId); }
  int16_t GetWallID() const { return m_nWallID.load(); }
  void SetClockState(ClockState* state) {
    m_pClockState.store(state);
    UpdatePlayable();
  }
  // The media builder that takes every tick (its streams restart on the wall's ticks).
  void SetBuilder(graphsmith::MediaBuilder* builder) { m_pBuilder.store(builder); }
  void SetStateLogger(StateLogger* logger) { m_pStateLogger.store(logger); }
  // The ticker whose datagram goes out on every tick of the master (null: none).
  // The wall time this player follows the master's ticks with (null: its own stays).
  void SetMasterTime(MasterTime* wallTime) { m_pMasterTime.store(wallTime); }
  void SetTextReport(ITextReport* text) { m_pText.store(text); }
  ITextReport* GetTextReport() const { return m_pText.load(); }
  void SetIgnoreClock(bool on) { m_bIgnoreClock.store(on); }
  bool IsIgnoreClock() const { return m_bIgnoreClock.load(); }
  void SetEditMode(bool on) { m_bEditMode.store(on); }
  bool IsEditMode() const { return m_bEditMode.load(); }
  void SetSingleMediaMode(bool on, uint32_t mediaId = 0) {
    m_nSingleMediaId.store(mediaId);
    m_bSingleMedia.store(on);
    UpdatePlayable();
  }
  void SetReportGap(int ms) { m_nReportGap.store(ms); }
  // The wall's tick period ("clockticktime"), to tell the wall instant of each tick.
  void SetTickPeriod(int ms) { m_nTickPeriod.store(ms > 0 ? ms : 1000); }
  int GetTickPeriod() const { return m_nTickPeriod.load(); }
  // The wall instant of the tick the wall is at now (the last whole period of wall time):
  // a scene datagram may come in before this player's clock listener has taken the tick
  // it was sent on, so the instant is not taken from that. 0 before any tick was heard.
  int64_t CurrentTickWallNs() const;
  // The tick count (on this caster's tick source, read as `now`) at the current tick's wall
  // instant: scenes the wall changes on a tick start there on every PC. A tick that came half
  // a period or more after its instant stood in for a master that fell silent: scenes then
  // start when it came, so the one that follows the gap runs its whole time. `now` before
  // any tick was heard.
  uint32_t TickOfLastTick(uint32_t now) const;
  // The play position (100-ns units) of the single media with this builder id; set once
  // before the caster starts. Without it the position datagram carries 0.
  void SetSinglePositionSource(std::function<uint64_t(uint32_t)> fn) { m_singlePosition = std::move(fn); }
  int GetSenderCount();
  // The clock port bound (0 before the listener starts).
  int GetLocalPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }
  uint32_t GetOwnAddress() const { return m_nOwnAddr.load(); }

  // Test seams: the tick source and a tap that takes the broadcasts.
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }
  void SetTap(const SyncTap& tap);

 private:
  void SendSceneSync(uint8_t type, int index, uint64_t valueA, uint64_t valueB);
  void SendPosition();
  void SendTextSync(uint32_t clockSender);
  // The ticker's report of a tick of `master`, unless a content is being replaced.
  void ReportText(uint32_t master);
  uint32_t NoteMaster(uint32_t sender, uint32_t now);
  void QueueTick(uint32_t sender, uint32_t now);
  void TickWork();
  // The participation and media reports of every screen of scene `index`.
  void SendMediaSync(ISceneSource* src, int index);
  void WarnOtherMaster(uint32_t sender, uint32_t now);
  // Tells the sending flag's owner whether this player has anything to play.
  void UpdatePlayable();
  uint32_t Now() const { return m_tick(); }
  // A player heard announcing its scene this recently is on the wall: three periods, as a
  // player passes over a report now and then (a skipped one, a tick whose work ran long).
  uint32_t PeerFreshMs() const { return static_cast<uint32_t>(3 * m_nTickPeriod.load()); }

  std::function<uint32_t()> m_tick;
  std::function<uint64_t(uint32_t)> m_singlePosition;
  std::atomic<ClockState*> m_pClockState{nullptr};
  std::atomic<StateLogger*> m_pStateLogger{nullptr};
  std::atomic<graphsmith::MediaBuilder*> m_pBuilder{nullptr};
  std::atomic<ITextReport*> m_pText{nullptr};
  std::atomic<MasterTime*> m_pMasterTime{nullptr};
  std::atomic<uint32_t> m_nOwnAddr{0};
  std::atomic<int16_t> m_nWallID{kUnsetWallId};
  std::atomic<bool> m_bIgnoreClock{false};
  std::atomic<bool> m_bEditMode{false};
  std::atomic<bool> m_bSingleMedia{false};
  std::atomic<uint32_t> m_nSingleMediaId{0};
  std::atomic<int> m_nReportGap{300};

  std::mutex m_senderLock;
  std::array<uint32_t, kMaxSenders> m_arrSenders{};
  int16_t m_nSenderCount = 0;
  bool m_bSenderListFull = false;

  // Last tick heard; a separate flag, because a tick count of 0 is a real time at the wrap.
  std::atomic<uint32_t> m_nLastClockTick{0};
  std::atomic<int> m_nTickPeriod{1000};
  std::atomic<int64_t> m_nLastTickWallNs{0};
  std::atomic<int64_t> m_nLastTickArrivedNs{0};  // when that tick came (wall time)
  std::atomic<bool> m_bClockHeard{false};

  std::mutex m_contentLock;
  ISceneSource* m_pContent = nullptr;
  std::array<uint8_t, 16> m_digest{};
  bool m_bPlaylist = false;
  uint32_t m_nTickCount = 0;

  SyncSender m_sceneSender;
  SyncSender m_mediaSender;
  SyncSender m_textSender;
  SyncBytes m_sceneBuf{};
  SyncBytes m_mediaBuf{};

  std::mutex m_pollLock;
  std::unique_ptr<PollThread> m_pPollThread;

  // The wall's players heard announcing their scenes, and when.
  struct Peer {
    uint32_t addr = 0;
    uint32_t heard = 0;
  };
  std::mutex m_peerLock;
  std::array<Peer, kMaxPeers> m_arrPeers{};
  int m_nPeerCount = 0;
  SyncWarn m_warnPeers;

  // Master watch: the last clock sender and when it was heard (receive thread).
  uint32_t m_nLastMaster = 0;
  uint32_t m_nLastMasterTick = 0;
  bool m_bMasterSeen = false;
  // The clock master as the ticks tell it, and when it last ticked.
  std::mutex m_masterLock;
  uint32_t m_nMaster = 0;
  uint32_t m_nMasterTick = 0;

  // The content work of ticks: the newest tick waiting for it, and the thread doing it.
  std::mutex m_workLock;
  std::condition_variable m_workCv;
  std::thread m_workThread;
  bool m_bTickWaiting = false;
  bool m_bTickInWork = false;
  bool m_bWorkStop = false;
  uint32_t m_nWaitingSender = 0;
  SyncWarn m_warnPassed;
  SyncWarn m_warnMasters;
  SyncWarn m_warnForeign;
  SyncWarn m_warnFull;
  SyncWarn m_warnKind;
  SyncWarnPerSource m_warnSender;
};

}  // namespace wallsync
