#pragma once
// The media side of the wall sync: hears every player's media reports on the media port,
// keeps the table of who shows which sync group, advances each group's playlist together
// with the wall, keeps the positions on the reporting player's, loads and starts the next
// sources, and keeps the single media (idle content, pattern, template media) at the
// master's position. Datagrams from the subnet are acted on by one worker in arrival
// order, through a bounded queue, so a flood can neither spawn threads nor grow memory.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <datagramear/ReqListener.h>
#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtScene.h>

#include "mediasync/MediaPlayControl.h"
#include "mediasync/MediaStateChecker.h"
#include "mediasync/PopExcuter.h"
#include "sync/SyncPacket.h"
#include "sync/SyncWarn.h"
#include <ProofOfPlayNotice.h>
#include <WindowTitles.h>

namespace graphsmith {
class MediaBuilder;
}
namespace picstream {
class StreamReceiverManager;
}
class CMatSwitchMgr;

namespace mediasync {

class EffecterManager;

// Timings of the "player" section, ms.
struct MediaSyncTimings {
  uint32_t termForMediaSync = 2500;     // "termformediasync"
  uint32_t termForMediaChanging = 1500; // "termformediachanging"
  uint32_t watingSrcCheck = 300;        // "watingsrccheck"
  uint32_t watingStateCheck = 700;      // "watingstatecheck"
  uint32_t tickPeriod = 1000;           // "clockticktime": the wall clock's tick
};

// A proof-of-play notice to the signage player's agent waits this long for the agent, never the window bus's full half minute: the
// sender is the media worker.
constexpr int kNoticeTimeoutMs = 2000;
// Hands the notice to the agent when both of its windows exist; true when it took it.
bool SendProofOfPlayNotice(const ProofOfPlayRecord& record);

class MediaSync : public ReqListener {
 public:
  static constexpr size_t kQueueMax = 256;  // datagrams waiting for the worker
  static constexpr size_t kPendingMax = 200;
  static constexpr int64_t kPositionMargin = 25000000;  // 2.5 s, 100-ns units
  static constexpr uint32_t kDefaultStepPeriod = 1000;  // the wall clock's default tick

  // pop: the proof-of-play writer (null: one on the signage player's folder).
  explicit MediaSync(std::unique_ptr<PopExcuter> pop = nullptr);
  ~MediaSync() override;
  MediaSync(const MediaSync&) = delete;
  MediaSync& operator=(const MediaSync&) = delete;

  // With the content lock held by the caller; empties the per-group tables.
  bool SetContent(TlRtContent* content);
  // The application's content lock: every step runs under it.
  void SetContentLock(std::recursive_mutex* lock) { m_pContentLock = lock; }
  void Lock();
  void Unlock();
  bool IsHeld() const { return m_bHold.load(); }
  // The hold without the media lock: a scene change raises it while it runs and clears it
  // when done, which also ends the hold of a pause datagram. The end of the hold of a change
  // with a show instant still to come steps the new scene at once: its sources load from
  // the change on, not from the tick's media reports a report gap later, so that a file
  // slow to load on a busy PC is ready at the show instant.
  void SetHold(bool on);
  // The wall instant (plat::WallNs()) at which the scene the wall just changed to shows on
  // every PC: its sources loaded soon after the change start there. 0: none.
  void SetSceneShowAt(int64_t wallNs) {
    m_nShowAtNs.store(wallNs);
    m_bSceneChanged.store(true);
  }

  bool SetContentsFolder(std::string_view folder);
  bool SetOwnAddress(std::string_view address);
  bool SetVMID(std::string_view vmid);
  void SetWallID(int16_t id) { m_nWallID.store(id); }
  void SetEditMode(bool on) { m_bEditMode.store(on); }
  // Before the listener starts.
  void SetTimings(const MediaSyncTimings& t) { m_timings = t; }
  void SetBuilder(graphsmith::MediaBuilder* b) { m_pBuilder.store(b); }
  void SetEffecterManager(EffecterManager* m) { m_pEffecters.store(m); }
  void SetMatSwitchMgr(CMatSwitchMgr* m) { m_pMatSwitchMgr.store(m); }
  // The player's running picture-stream receivers (null: picture streams do not load).
  void SetReceiverManager(picstream::StreamReceiverManager* m) { m_pReceivers.store(m); }
  // Stops the receivers of picture streams whose source is gone, unless a step runs (it
  // does so itself): for a player whose content was stopped and that hears no reports.
  void SweepReceivers();
  // The single media (0: none); armed: a template media whose loops leave proof of play.
  void SetSingleMedia(uint32_t id, bool armed, int64_t startTime);
  // Host name, MAC text (00-1a-...) and address that go into every record.
  void SetIdentity(std::string_view host, std::string_view mac, std::string_view address);

  // Builds the sources the last step asked to load ahead for the next scene, outside the
  // content lock (a file's build may take a busy PC over a second, and the wall's clock and
  // scene change need the lock meanwhile). The worker calls it after each step.
  void LoadAhead();

  // Test seams.
  void SetTickSource(std::function<uint32_t()> fn) { m_tick = std::move(fn); }
  void SetTimeSource(std::function<int64_t()> fn) { m_time = std::move(fn); }
  // True once the queue is empty and no datagram is being acted on.
  bool WaitIdle(int timeoutMs);
  int GetUnicastPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }

  bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) override;
  // The worker's steps; public for the tests, which call them with the content lock.
  bool CountSourceNumber(const wallsync::_SyncPacket& p);
  bool ProcPosition(const wallsync::_SyncPacket& p);
  bool HasSingleMedia();
  bool PlayNextMedia(const wallsync::_SyncPacket& p);
  void QueuePopMessage(TlRtMediaSource* source, TlRtScene* scene, TlRtScreen* screen);
  // The playlist item's notice to the signage agent; true when it was delivered.
  bool SendPopNotice(TlRtMediaSource* source);

  MediaStateChecker& States() { return m_states; }
  PopExcuter& Pop() { return *m_pPop; }
  MediaPlayControl& PlayControl() { return m_control; }
  size_t Dropped() const { return m_nDropped.load(); }

  // Playlist timing of a group (exposed for the tests).
  bool IsNotCorrectTimeToPlay(TlRtMediaContents* group, TlRtScene* scene);
  // ended: the index of the source that just played to its end (-1: none). Returns how far
  // (ms) into its span a still picture made current here is to start, so that it ends with
  // the wall's; 0 to start it from its beginning.
  uint32_t ReCalMedPos(TlRtMediaContents* group, TlRtScene* scene, short ended = -1);
  // The source the scene's time gives a group of several sources (-1: none).
  short SourceAtSceneTime(TlRtMediaContents* group, TlRtScene* scene);
  // The time between two bursts of media reports as this player hears them (ms).
  uint32_t StepPeriod() const { return m_nStepPeriod.load(); }
  bool IsScreenActive(TlRtScreen* screen, TlRtScene* scene);

 private:
  // Whether the group shows another picture than the one the scene's time gives, after the
  // wall moved that time on (wallMoved: the scene's start is earlier than the last step left it).
  // reported: the source the step's report (a player of this group) shows, -1 for another group's.
  bool LeftBehindByTheWall(TlRtMediaContents* group, TlRtScene* scene, bool wallMoved, int16_t reported);
  struct Job {
    wallsync::_SyncPacket packet;
    uint32_t tick;
    bool changed = false;  // this player's own step of the scene just changed to, no report
  };
  struct Pending {
    uint32_t id;
    std::unique_ptr<TlRtScreen> screen;
    int16_t mcId;
    MediaSourceType kind;
    uint32_t startMs;  // a still picture joining the wall part-way through its time
    int64_t showAtNs;  // the scene change's show instant it starts at; 0: it starts now
  };
  void WorkerLoop();
  void RunJob(const Job& job);
  // The step of the scene just changed to: it loads the scene's sources and weighs no report.
  // heldUntil: when the change's hold ended (Now()).
  void StepChangedScene(uint32_t heldUntil);
  int64_t GetRemainingTime(uint32_t id, MediaSourceType kind);
  int64_t CheckOutEffect(uint32_t id, MediaSourceType kind);
  // remaining: the source's time left (100-ns units).
  bool EndsBeforeNextStep(TlRtMediaSource* source, MediaSourceType kind, int64_t remaining, TlRtScene* scene) const;
  // Whether the scene is too near its end (or past it) for a source to load.
  bool NoLoadNow(TlRtScene* scene) const;
  // A scene as long as its video starts when the video's first frame shows, not before.
  void KeepSceneToItsVideo(TlRtScene* scene, TlRtMediaSource* video, uint32_t id);
  // Whether a group's one video, played to its end, stays on screen until its scene ends.
  bool HoldsItsEndedVideo(TlRtScene* scene, TlRtMediaContents* group, TlRtMediaSource* video) const;
  void AddPendingPlay(uint32_t id, TlRtScreen* screen, int16_t mcId, MediaSourceType kind, int64_t showAtNs,
                      uint32_t startMs = 0);
  // Near the end of a scene, the videos of the scene that follows are loaded and wait on
  // their first frame (MediaSyncPreload.cpp): a file that takes a busy PC longer to load than
  // a change's lead is ready at the change's show instant all the same.
  void PreloadNextScene(TlRtContent* content, TlRtScene* scene);
  // The source loaded ahead for the screen (0: none); it leaves the list.
  uint32_t TakePreload(TlRtScene* scene, short screen, TlRtMediaSource* source);
  // Deletes the sources loaded ahead for a scene that neither plays nor comes next, or for a
  // screen that loaded another source.
  void DropPreloads(TlRtContent* content, TlRtScene* current, TlRtScene* next);
  void NoteBurst(uint32_t gap);
  void PlayPending();
  // held: screens of the current scene whose ended source stays until the scene changes.
  void DeleteRetired(TlRtContent* content, TlRtScene* scene, int16_t sceneIndex, const std::vector<short>& held);
  bool LoadSource(TlRtContent* content, TlRtScene* scene, TlRtScreen* screen, TlRtMediaSource* source,
                  int16_t mcId, uint32_t* id);
  // Stops the receivers of picture streams whose source the builder no longer holds
  // (deleted here, by a scene change or with the content). Content lock held.
  void DropLostReceivers();
  bool KeepSwitcherInput(TlRtContent* content, TlRtScene* scene, TlRtScreen* screen, TlRtMediaSource* source,
                         int16_t M, bool exclusive);
  uint32_t Now() const { return m_tick(); }
  int64_t TimeNow() const { return m_time(); }

  std::function<uint32_t()> m_tick;
  std::function<int64_t()> m_time;
  std::recursive_mutex* m_pContentLock = nullptr;
  std::recursive_mutex m_ownContentLock;  // when no content lock was given
  std::recursive_mutex m_mediaLock;
  std::recursive_mutex m_stepLock;
  std::atomic<bool> m_bHold{false};
  // The hold came from a pause datagram (not from a command or a scene change): with a
  // single media on screen the media's own loop ends it, as a scene change would.
  std::atomic<bool> m_bPaused{false};
  std::atomic<int64_t> m_nShowAtNs{0};
  // The wall changed the scene since the content came: its first showing is over.
  std::atomic<bool> m_bSceneChanged{false};
  uint32_t m_nJobTick = 0;  // worker only: when the report being stepped arrived
  std::atomic<TlRtContent*> m_pContent{nullptr};
  std::atomic<graphsmith::MediaBuilder*> m_pBuilder{nullptr};
  std::atomic<EffecterManager*> m_pEffecters{nullptr};
  std::atomic<CMatSwitchMgr*> m_pMatSwitchMgr{nullptr};
  std::atomic<picstream::StreamReceiverManager*> m_pReceivers{nullptr};
  std::vector<uint32_t> m_streamIds;  // picture streams loaded here; step lock
  std::atomic<int16_t> m_nWallID{wallsync::kUnsetWallId};
  std::atomic<bool> m_bEditMode{false};
  MediaSyncTimings m_timings;

  MediaStateChecker m_states;
  MediaPlayControl m_control;
  std::unique_ptr<PopExcuter> m_pPop;
  std::vector<Pending> m_pending;  // step lock
  // Pictures of a playlist with no agreed start (the layout's first showing, a player that
  // came late, the next picture of one that ended late): they follow the wall's position
  // from their first frame. Step lock.
  std::vector<uint32_t> m_joiningIds;
  // Sources loaded ahead for the next scene's screens (id 0: the load failed, not tried
  // again). Step lock.
  struct Preload {
    TlRtScene* scene;
    short screen;
    TlRtMediaSource* source;
    uint32_t id;
  };
  std::vector<Preload> m_preloads;
  // Loads ahead that a step asked for: a copy of the source, built by LoadAhead. Step lock.
  struct PreloadWant {
    TlRtScene* scene;
    short screen;
    TlRtMediaSource* source;
    std::unique_ptr<TlRtMediaSource> copy;
    short zOrder;
    int rotation;
    uint64_t content;  // m_nContentGen when asked
  };
  std::vector<PreloadWant> m_preloadWants;
  uint64_t m_nContentGen = 0;  // counts SetContent calls; step lock
  // No load ahead before this wall instant: the sources a step started have their first
  // frames to decode first. Step lock.
  int64_t m_nPreloadNotBeforeNs = 0;
  // The current scene and its started time as the last step left them. Step lock.
  TlRtScene* m_pSeenScene = nullptr;
  uint32_t m_nSeenStart = 0;

  std::mutex m_textLock;
  std::string m_contentsFolder;
  std::string m_ownAddress;
  std::string m_vmid;
  std::string m_host, m_mac, m_ip;

  std::mutex m_singleLock;
  uint32_t m_nSingleId = 0;
  bool m_bSingleArmed = false;
  int64_t m_nSingleStart = 0;

  // Worker only.
  uint32_t m_nLastStateReset = 0;
  // The shortest of the last gaps between bursts: a tick the player missed (a scene change,
  // a held intake) makes one gap longer, never shorter.
  std::array<uint32_t, 8> m_burstGaps{};
  size_t m_nBurstGap = 0;
  std::atomic<uint32_t> m_nStepPeriod{kDefaultStepPeriod};
  uint32_t m_nLastSourceReset = 0;
  uint32_t m_nLastMSLoadTick = 0;
  int16_t m_nLastMSLoadId = -1;

  // Receive thread only.
  wallsync::SyncBytes m_last{};
  wallsync::SyncWarn m_warnFull;
  wallsync::SyncWarnPerSource m_warnSender;

  std::mutex m_queueLock;
  std::condition_variable m_queueCv;
  std::condition_variable m_idleCv;
  std::deque<Job> m_queue;
  bool m_bBusy = false;
  bool m_bStop = false;
  std::atomic<size_t> m_nDropped{0};
  std::thread m_worker;
};

}  // namespace mediasync
