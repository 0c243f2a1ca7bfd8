#include "mediasync/MediaSync.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>

#include <graphsmith/MediaBuilder.h>
#include <hostkit/NetworkMgr.h>
#include <hostkit/SystemMgr.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <picstream/StreamReceiver.h>
#include <settingstore/CConfigManager.h>

#include "ScreenrunnerConfig.h"
#include "mediasync/MediaEffecter.h"
#include "mediasync/MediaSyncInternal.h"

namespace mediasync {

using namespace graphsmith;

using namespace wallsync;

using namespace detail;

MediaSync::MediaSync(std::unique_ptr<PopExcuter> pop) : m_pPop(std::move(pop)) {
  m_tick = [] { return plat::TickCount(); };
  m_time = [] { return static_cast<int64_t>(::time(nullptr)); };
  if (!m_pPop) m_pPop = std::make_unique<PopExcuter>();
  std::string host, mac, ip;
  int len = 0;
  SystemMgr().GetHostname(&host, &len, true);
  if (GetFirstAdapterMac(&mac, &len) == 1) {
    std::string t;
    for (size_t i = 0; i < mac.size(); ++i) {
      if (i > 0 && i % 2 == 0) t += '-';
      t += static_cast<char>(std::tolower(static_cast<unsigned char>(mac[i])));
    }
    mac = t;
  } else {
    mac.clear();
  }
  NetworkMgr().GetLocalIpAddress(&ip);
  SetIdentity(host, mac, ip);
  m_pending.reserve(kPendingMax);
  m_worker = std::thread([this] { WorkerLoop(); });
}

MediaSync::~MediaSync() {
  StopUnicast();
  StopMulticast();
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    m_bStop = true;
  }
  m_queueCv.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

bool MediaSync::SetContent(TlRtContent* content) {
  {
    std::lock_guard<std::recursive_mutex> g(m_stepLock);
    m_pSeenScene = nullptr;
    m_joiningIds.clear();
    // The builder's sources of the content before are deleted with it.
    m_preloads.clear();
    m_preloadWants.clear();
    m_nPreloadNotBeforeNs = 0;
    ++m_nContentGen;
  }
  m_pContent.store(content);
  m_nShowAtNs.store(0);
  m_bSceneChanged.store(false);
  m_states.ResetStates();
  DropLostReceivers();
  return true;
}

void MediaSync::SweepReceivers() {
  std::unique_lock<std::recursive_mutex> g(m_stepLock, std::try_to_lock);
  if (g.owns_lock()) DropLostReceivers();
}

void MediaSync::DropLostReceivers() {
  std::lock_guard<std::recursive_mutex> g(m_stepLock);
  picstream::StreamReceiverManager* receivers = m_pReceivers.load();
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (receivers == nullptr || b == nullptr) return;
  for (auto it = m_streamIds.begin(); it != m_streamIds.end();) {
    if (b->GetMediaState(*it, nullptr)) {
      ++it;
      continue;
    }
    MS_DBG("%s()-#%d: ======>>>>> Delete Receiver <<<<<===== [%u]\n", "MediaSync::DropLostReceivers", __LINE__, *it);
    receivers->DeleteReceiver(*it);
    it = m_streamIds.erase(it);
  }
}

void MediaSync::Lock() {
  m_mediaLock.lock();
  // The command's hold now: no single media's loop may end it.
  m_bPaused.store(false);
  m_bHold.store(true);
}

void MediaSync::Unlock() {
  m_bPaused.store(false);
  m_bHold.store(false);
  m_mediaLock.unlock();
}

void MediaSync::SetHold(bool on) {
  m_bPaused.store(false);
  const bool was = m_bHold.exchange(on);
  const int64_t showAt = m_nShowAtNs.load();
  if (on || !was || showAt == 0 || plat::WallNs() >= showAt) return;
  // The change still holds the content lock when it lets go of the hold: the step waits for
  // it and so sees the new scene.
  Job job;
  job.tick = Now();
  job.changed = true;
  std::lock_guard<std::mutex> g(m_queueLock);
  if (m_queue.size() >= kQueueMax) return;
  m_queue.push_back(job);
  m_queueCv.notify_one();
}

bool MediaSync::SetContentsFolder(std::string_view folder) {
  if (folder.empty()) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_contentsFolder = folder;
  return true;
}

bool MediaSync::SetOwnAddress(std::string_view address) {
  if (address.empty()) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_ownAddress = plat::TruncateUtf16Units(address, 15);
  return true;
}

bool MediaSync::SetVMID(std::string_view vmid) {
  if (vmid.empty()) return false;
  std::lock_guard<std::mutex> g(m_textLock);
  m_vmid = plat::TruncateUtf16Units(vmid, 7);
  return true;
}

void MediaSync::SetSingleMedia(uint32_t id, bool armed, int64_t startTime) {
  std::lock_guard<std::mutex> g(m_singleLock);
  m_nSingleId = id;
  m_bSingleArmed = armed;
  m_nSingleStart = startTime;
}

void MediaSync::SetIdentity(std::string_view host, std::string_view mac, std::string_view address) {
  std::lock_guard<std::mutex> g(m_textLock);
  m_host = host;
  m_mac = mac;
  m_ip = address;
}

bool MediaSync::HasSingleMedia() {
  std::lock_guard<std::mutex> g(m_singleLock);
  return m_nSingleId != 0;
}

bool MediaSync::ProcPosition(const _SyncPacket& p) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (b == nullptr) return false;
  uint32_t id;
  bool armed;
  {
    std::lock_guard<std::mutex> g(m_singleLock);
    id = m_nSingleId;
    armed = m_bSingleArmed;
  }
  if (id == 0) return false;
  // Held by a command or a scene change (it may have come after the datagram was queued).
  const bool paused = m_bPaused.load();
  if (m_bHold.load() && !paused) return false;
  if (b->IsComplete(id)) {
    if (armed) {
      QueuePopMessage(nullptr, nullptr, nullptr);
      std::lock_guard<std::mutex> g(m_singleLock);
      m_nSingleStart = TimeNow();
    }
    LONGLONG stop = 0;
    b->GetStopPosition(id, &stop);
    b->SetPositions(id, 0, stop);
    b->Play(id);
    if (paused && m_bPaused.exchange(false)) {
      m_bHold.store(false);
      MS_LOG("%s()-#%d: the single media starts again: media sync resumes\n", "MediaSync::ProcPosition", __LINE__);
    }
    return true;
  }
  if (paused) return false;  // held in place until its loop ends
  LONGLONG pos = static_cast<LONGLONG>(p.valueA);
  LONGLONG stop = 0;
  if (b->GetStopPosition(id, &stop) >= 0 && pos > kPositionMargin && stop - pos > kPositionMargin)
    b->SyncPosition(id, pos);
  return true;
}

// ---- The step ----

bool MediaSync::KeepSwitcherInput(TlRtContent* content, TlRtScene* scene, TlRtScreen* screen, TlRtMediaSource* source,
                                  int16_t M, bool exclusive) {
  if (screen->GetStartTime() == 0 && (exclusive || IsScreenActive(screen, scene))) return true;
  int16_t Mk = screen->GetMediaContentsID();
  if (m_nLastMSLoadId != Mk) {
    uint32_t dur = source ? source->GetDuration() : 0;
    return dur > 2000 && Now() - m_nLastMSLoadTick < dur - 2000;
  }
  TlRtMediaContents* gm = content->GetMediaContents(M);
  TlRtMediaSource* cm = gm ? gm->GetCurrentMediaSource() : nullptr;
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  return cm != nullptr && cm->GetType() == MST_MATRIXSWITCHER && b != nullptr && M >= 0 &&
         b->IsRunning(static_cast<DWORD>(M));
}

bool MediaSync::LoadSource(TlRtContent* content, TlRtScene* scene, TlRtScreen* screen, TlRtMediaSource* source,
                           int16_t mcId, uint32_t* id) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  MediaSourceType kind = source->GetType();
  std::string vmid, folder, addr;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    vmid = m_vmid;
    folder = m_contentsFolder;
    addr = m_ownAddress;
  }
  if (b != nullptr && (IsFileKind(kind) || IsPicStream(kind) || kind == MST_CONTENTSTREAM)) {
    b->SetContentRotation(static_cast<DWORD>(screen->GetContentRotationAngle()));
    auto give = [&](TlRtMediaEffect* fx, const char* dir, bool in) {
      std::string name, option, delayDir;
      if (fx == nullptr || fx->GetName(name) <= 0 || fx->GetOption(option) <= 0 || fx->GetDelayDirection(delayDir) <= 0)
        return;
      int delay = 0;
      if (!source->GetEffectDependency(vmid, dir, delay)) {
        delay = 0;
        MS_LOG("MediaSync::PlayNextMedia()-#%d: No EffectDependency for VMID : [%s]\n", __LINE__, vmid.c_str());
      }
      if (in)
        b->SetInEffect(name, option, delayDir, fx->GetDuration(), fx->GetDiv(), delay);
      else
        b->SetOutEffect(name, option, delayDir, fx->GetDuration(), fx->GetDiv(), delay);
    };
    give(source->GetInEffect(), "In", true);
    give(source->GetOutEffect(), "Out", false);
  }
  switch (kind) {
    case MST_IMAGE:
    case MST_VIDEO:
      if (!m_control.LoadFileMedia(id, b, folder, source, screen->GetZOrder())) return false;
      source->SetMediaStartTime(TimeNow());
      return true;
    case MST_QUORVEL:
    case MST_STREAMREPEATER: {
      int ctrlPort = 51010;
      CConfigManager cfg;
      if (cfg.Open(kTiloraCfg)) {
        std::string v;
        if (cfg.Read("player", "streamctrlport", v)) {
          int p = std::atoi(v.c_str());
          if (p > 0 && p <= 65535) ctrlPort = p;
        }
        cfg.Close();
      }
      if (!m_control.LoadIPStreamMedia(id, vmid, b, m_pReceivers.load(), source, screen->GetZOrder(), addr, ctrlPort))
        return false;
      m_streamIds.push_back(*id);
      return true;
    }
    case MST_CONTENTSTREAM:
      return m_control.LoadRtpStreaming(b, id, source, screen->GetZOrder());
    case MST_MATRIXSWITCHER: {
      bool ok = m_control.LoadMatrixSwitcherSource(b, source, m_pMatSwitchMgr.load(), addr, screen, content,
                                                   static_cast<uint32_t>(mcId));
      m_nLastMSLoadTick = Now();
      m_nLastMSLoadId = mcId;
      if (ok) *id = static_cast<uint32_t>(mcId);
      return ok;
    }
    default:
      return m_control.LoadInputSource(b, id, addr, source, screen, content);
  }
}

bool MediaSync::PlayNextMedia(const _SyncPacket& p) {
  if (m_control.IsLoadingStream()) return false;
  TlRtContent* content = m_pContent.load();
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (content == nullptr) return false;
  std::lock_guard<std::recursive_mutex> stepLock(m_stepLock);
  const int16_t S = p.sceneIndex, G = p.syncGroup, M = p.mediaContentsId, I = p.sourceIndex;
  const uint32_t A = p.sender;
  const LONGLONG P = static_cast<LONGLONG>(p.valueA);
  if (S == -1) {
    MS_DBG("MediaSync::PlayNextMedia()-#%d: Invalid Scene Index.\n", __LINE__);
    return false;
  }
  TlRtScene* scene = content->GetCurrentScene();
  if (scene == nullptr) return false;
  TlRtMediaContents* mGroup = content->GetMediaContents(M);
  const bool exclusive = p.sceneFlag == 1 && (mGroup == nullptr || mGroup->GetSize() <= 1);
  m_pending.clear();
  // A step begun within the window after a scene change's show instant loads that change's
  // sources: they start at the instant however long their loads take (a busy PC's take
  // seconds), while a source loaded later starts when it is loaded.
  const int64_t showAt = m_nShowAtNs.load();
  const int64_t stepWallNs = plat::WallNs();
  const int64_t startAt = showAt != 0 && stepWallNs < showAt + kShowAtWindowNs ? showAt : 0;
  bool result = false;
  std::vector<short> held;  // screens whose ended source stays up until the next scene
  // Read before any screen is handled: the moves of this step are its own, not the wall's.
  const uint32_t movedBack = m_nSeenStart - scene->GetStartedTime();
  const bool wallMoved = scene == m_pSeenScene && movedBack != 0 && movedBack < 0x80000000u;

  for (short k = 0; k < scene->GetScreenCount() && content->GetCurrentScenePosition() == S; ++k) {
    TlRtScreen* screen = scene->GetScreen(k);
    if (screen == nullptr) continue;
    const int16_t Mk = screen->GetMediaContentsID();
    const int16_t Gk = screen->GetSyncGroupID();
    uint32_t R = screen->GetRenderingID();
    const bool groupMatch = Gk != -1 && Gk == G;
    TlRtMediaContents* group = content->GetMediaContents(Mk);
    if (group == nullptr) {
      MS_DBG("MediaSync::PlayNextMedia()-#%d: [%d/%d] MCID [%d]\n", __LINE__, k, scene->GetScreenCount(), Mk);
      continue;
    }
    if (group->GetSize() == 0) {
      MS_DBG("MediaSync::PlayNextMedia()-#%d: [%d/%d] debug 3\n", __LINE__, k, scene->GetScreenCount());
      continue;
    }
    TlRtMediaSource* playing = group->GetCurrentMediaSource();
    if (playing == nullptr) {
      MS_DBG("MediaSync::PlayNextMedia()-#%d: [%d/%d] debug 4\n", __LINE__, k, scene->GetScreenCount());
      continue;
    }
    const MediaSourceType kind = playing->GetType();
    const int16_t cur = group->GetCurrentSourcePosition();
    // This player's own step after a change (no sender) has nothing to vote.
    const int16_t voted = A == 0 ? int16_t{-1} : m_states.VoteSourceIndex(I, G, A, M, exclusive);
    const LONGLONG remaining = GetRemainingTime(R, kind);
    bool loaded = false;
    bool reload = false;
    bool ended = false;    // the source played to its end
    uint32_t joinMs = 0;   // where in its time the picture loaded here starts
    int64_t playAt = startAt;  // the wall instant a source loaded here starts at (0: now)
    enum class Next { Load, Change, Done } next = Next::Load;

    picstream::StreamReceiverManager* receivers = m_pReceivers.load();
    picstream::StreamReceiver* receiver = nullptr;
    if (R != 0 && IsPicStream(kind) && receivers != nullptr) receiver = receivers->FindReceiver(R);
    if (R != 0 && b != nullptr) {
      if (!b->IsRunning(R)) {
        next = Next::Load;
      } else if (b->IsComplete(R) && !NoLoadNow(scene) && HoldsItsEndedVideo(scene, group, playing)) {
        // Its last frame stays up; in the scene's last second it is put by as below.
        next = Next::Done;
      } else if (b->IsComplete(R) || EndsBeforeNextStep(playing, kind, remaining, scene)) {
        next = Next::Change;
        ended = true;
      } else if (IsNotCorrectTimeToPlay(group, scene) || LeftBehindByTheWall(group, scene, wallMoved, groupMatch || Mk == M ? I : int16_t{-1})) {
        next = Next::Change;
      } else {
        LONGLONG L = CheckOutEffect(R, kind);
        uint32_t now = Now();
        if (voted != -1 && (groupMatch || Mk == M)) {
          if (now - m_states.GetMediaSyncTime(Mk) > m_timings.termForMediaSync &&
              now - m_states.GetMediaChangedTime(Mk) > m_timings.termForMediaChanging && voted != cur) {
            LONGLONG D = 0;
            if (b->GetDuration(R, &D) >= 0) {
              if (L > 0)
                b->SetCurrentPosition(R, D - L);
              else if (kind != MST_INPUTSOURCE)
                b->SetCurrentPosition(R, D - 10000000);
            }
            m_states.SetMediaChangedTime(Mk, now);
            m_states.SetMediaChanged(Mk, true);
            MS_DBG("MediaSync::PlayNextMedia()-#%d: RNDID[%u] SOURCE[%u] MCID[%d/%d] IDX[%d/%d/%d]\n\t "
                   "DURATION[%lld/%lld]\n",
                   __LINE__, R, A, Mk, M, cur, voted, I, static_cast<long long>(D), static_cast<long long>(remaining));
          }
          if (Mk == M) m_states.SetCurrentSourceIndex(M, voted);
        }
        bool fresh = now - m_states.GetMediaSyncTime(Mk) > m_timings.termForMediaSync;
        // A video moves only forward and by whole frames: it follows the wall as soon as it
        // has shown its first frames, so a player that joins late is in step within a tick.
        const bool videoFresh = now - m_states.GetMediaSyncTime(Mk) > std::min(m_timings.termForMediaSync, kVideoSyncHoldMs);
        if (kind == MST_VIDEO) KeepSceneToItsVideo(scene, playing, R);
        if (kind == MST_VIDEO || kind == MST_CONTENTSTREAM) {
          if ((groupMatch || Mk == M) && cur == I && P > 0 && (kind == MST_VIDEO ? videoFresh : fresh)) {
            // The report's position was read when it was sent: it has moved on since it came.
            LONGLONG aged = P + static_cast<LONGLONG>(Now() - m_nJobTick) * 10000;
            // A peer whose video has ended reports its end. A video moved to its end or past
            // it shows the frame it had, not the last one: it goes to just before its end and
            // plays the last frames, which then stay up with the others'.
            LONGLONG stop = 0;
            if (kind == MST_VIDEO && b->GetStopPosition(R, &stop) >= 0 && aged > stop - kLastFramesLead)
              aged = std::max<LONGLONG>(stop - kLastFramesLead, 0);
            HRESULT hr = b->SyncPosition(R, aged);
            if (hr < 0)
              MS_DBG("MediaSync::PlayNextMedia()-#%d: REND ID[%u]> Can't sync media source, POS[%lld], HR = 0x%x", __LINE__,
                     R, static_cast<long long>(P), static_cast<unsigned>(hr));
          }
          next = Next::Done;
        } else {
          // Only the position of the same source is followed (the reporting player's index
          // equals ours), and not against the group's vote. Until every player of the burst
          // has reported there is no vote; the position is followed all the same, so it does
          // not wait on the order in which the reports arrive (it only ever moves forward).
          bool same = cur == I && (voted == -1 || voted == cur);
          // A picture that may have started after the wall's (see the load below) started
          // when this player got to it, not when the wall did: it follows the wall at once,
          // not only after the hold-off, which is longer than many a picture.
          const bool joining =
              kind == MST_IMAGE && std::find(m_joiningIds.begin(), m_joiningIds.end(), R) != m_joiningIds.end();
          if ((groupMatch || Mk == M) && same && P > 0 && (fresh || joining)) b->SyncPosition(R, P);
          next = Next::Done;
          // A picture stream whose receiver is gone or saw its stream change is built again.
          if (IsPicStream(kind) && receivers != nullptr && (receiver == nullptr || receiver->IsChanged())) {
            next = Next::Change;
            reload = true;
          }
        }
      }
    }
    if (next == Next::Done) continue;
    const bool changing = next == Next::Change;
    bool forced = false;  // the change is the one the group's vote forced

    if (next == Next::Change) {
      // The index the group's majority showed, when it is another than the one that ends: an
      // index recorded while every player showed this source is no target.
      int16_t vi = m_states.GetCurrentSourceIndex(Mk);
      if (vi != -1 && vi != cur) {
        MS_DBG("1 -- MediaSync::PlayNextMedia()-#%d: RNDID[%u] SOURCE[%u] MCID[%d/%d] IDX[%d/%d/%d]\n", __LINE__, R, A,
               Mk, M, cur, vi, I);
        short ret = group->SetCurrentSourcePosition(vi);
        MS_DBG("MediaSync::PlayNextMedia()-#%d: RNDID[%u] SOURCE[%u] MCID[%d/%d] IDX[%d/%d/%d] RET[%d]\n", __LINE__, R,
               A, Mk, M, cur, vi, I, ret);
      }
      group = content->GetMediaContents(Mk);
      if (group == nullptr) continue;
      if (scene->IsContinue() && group->GetSize() <= 1) {
        MS_LOG("============== RESET MEDIA POSITION ==============\n");
        if (b->ResetMediaPosition(R) < 0)
          MS_DBG("MediaSync::PlayNextMedia()-#%d: [WARNING] CAN'T reset Media Position\n", __LINE__);
        else
          loaded = true;
      } else {
        if (EffecterManager* mgr = m_pEffecters.load()) mgr->Remove(R);
        bool keep = kind == MST_MATRIXSWITCHER && KeepSwitcherInput(content, scene, screen, playing, M, exclusive);
        if (keep) {
          MS_DBG("%s()-#%d: keep input MCID[%d] IDX[%d]\n", kStep, __LINE__, Mk, cur);
          if (!IsFileKind(kind)) b->DeleteSource(R, true);
        } else {
          MS_DBG("%s()-#%d: remove MCID[%d] IDX[%d] KIND[%d]\n", kStep, __LINE__, Mk, cur, static_cast<int>(kind));
          if (content->GetContentType() != RT_CONTENT_LAYOUT) SendPopNotice(playing);
          if (!IsFileKind(kind)) b->DeleteSource(R, false);
          playing->SetFlagMedLoaded(false);
          if (playing->IsAltImgLoaded()) playing->SetFlagAltImgLoaded(false);
        }
        if (IsPicStream(kind) && receivers != nullptr) {
          // The picture source went first; its receiver follows.
          receivers->DeleteReceiver(R);
          m_streamIds.erase(std::remove(m_streamIds.begin(), m_streamIds.end(), R), m_streamIds.end());
          receiver = nullptr;
        }
        if (IsFileKind(kind)) {
          MS_DBG("BLACK_SCREEN, dwID = %d is reserved for DeleteSource(), Left Duration = %d msec \n",
                 static_cast<int>(R), static_cast<int>(remaining / 10000));
          // Deleted once the next sources run: no black frame between two pictures.
          screen->SetRenderingPrevID(R);
          QueuePopMessage(playing, scene, screen);
        }
        screen->SetRenderingID(0);
        m_joiningIds.erase(std::remove(m_joiningIds.begin(), m_joiningIds.end(), R), m_joiningIds.end());
        R = 0;
      }
      if (!loaded) {
        if (m_states.GetMediaChanged(Mk)) {
          forced = true;
          m_states.SetMediaChanged(Mk, false);
          MS_DBG("MediaSync::PlayNextMedia()-#%d: MCID[%d] set Media Changed to FALSE\n", __LINE__, Mk);
        } else {
          joinMs = ReCalMedPos(group, scene, ended ? cur : short{-1});
        }
      }
    }

    // Load part.
    if (!exclusive && !IsScreenActive(screen, scene)) {
      // A screen whose time ran out with its scene's keeps the picture it ended until the
      // next scene's sources run, as in the scene's last second below.
      if (R == 0 && screen->GetRenderingPrevID() != 0 && NoLoadNow(scene)) held.push_back(k);
      continue;
    }
    if (m_bHold.load() || screen->GetZOrder() == -1) continue;
    if (R == 0) {
      uint32_t now = Now();
      if (NoLoadNow(scene)) {
        if (screen->GetRenderingPrevID() != 0) held.push_back(k);
        continue;
      }
      TlRtMediaSource* source = group->GetCurrentMediaSource();
      if (source == nullptr) continue;
      if (reload)
        MS_LOG("MediaSync::PlayNextMedia()-#%d: Reloading Media Source[ID: %d, IDX: %d]...\n", __LINE__, Mk,
               group->GetCurrentSourcePosition());
      else
        MS_LOG("MediaSync::PlayNextMedia()-#%d: Time=%d, Changing Media Source[ID: %d, IDX: %d]...\n", __LINE__,
               static_cast<int>(now - scene->GetStartedTime()), Mk, group->GetCurrentSourcePosition());
      // Loaded ahead near the end of the scene before: it waits on its first frame.
      uint32_t id = TakePreload(scene, k, source);
      bool ok = id != 0;
      if (ok) source->SetMediaStartTime(TimeNow());
      else ok = LoadSource(content, scene, screen, source, Mk, &id);
      MS_DBG("BLACK_SCREEN, Trying to Load Content, Delay = %d msec \n", static_cast<int>(Now() - now));
      if (!ok) {
        MS_LOG("MediaSync::PlayNextMedia()-#%d: Can't load media[%d, %u]\n", __LINE__, Mk, id);
        result = false;
        continue;
      }
      R = id;
      source->SetFlagMedLoaded(true);
      screen->SetRenderingID(R);
      // The layout's first showing (or a player that came late) has no agreed start: each
      // player gets to its first picture at its own first step after its load, a tick or
      // more apart. Nor has the next picture of one that ended a tick late here (a hold
      // dropped the step it was due at). The picture takes the position of a player further
      // on (the wall's, as the scene's time is the furthest player's), so it ends, and the
      // playlist changes, with that player's; the first player to show it shows it its
      // whole time.
      if ((!changing || (ended && !forced)) && startAt == 0 && source->GetType() == MST_IMAGE &&
          group->GetSize() >= 2) {
        std::erase_if(m_joiningIds, [&](uint32_t j) {
          for (short si = 0; si < scene->GetScreenCount(); ++si)
            if (TlRtScreen* sc = scene->GetScreen(si); sc != nullptr && sc->GetRenderingID() == j) return false;
          return true;
        });
        m_joiningIds.push_back(R);
        if ((groupMatch || Mk == M) && I == group->GetCurrentSourcePosition() && P > 0 &&
            P / 10000 < SourceLength(source))
          joinMs = std::max(joinMs, static_cast<uint32_t>(P / 10000));
      }
      // Nor has the layout's first showing of a video (the wall changed no scene yet):
      // started as each PC's load ends, the PCs would stand a load's length apart (a tenth
      // of a second and more on a busy PC) until the reports of a later tick bring them
      // together, later still when a command holds the media sync meanwhile. It starts on
      // the wall's tick after the one whose reports this step acts on: the PCs that load it
      // on one tick start it together, and one whose load ends later joins that timeline.
      if (playAt == 0 && !m_bSceneChanged.load() && !changing && A != 0 && source->GetType() == MST_VIDEO) {
        const int64_t period = static_cast<int64_t>(std::max<uint32_t>(m_timings.tickPeriod, 1)) * 1000000;
        playAt = stepWallNs - stepWallNs % period + period;
        MS_DBG("%s()-#%d: the layout's first showing of the video starts on the next tick, in %lld ms\n", kStep,
               __LINE__, static_cast<long long>((playAt - plat::WallNs()) / 1000000));
        // A load that outlasted a whole tick past that instant (a very busy PC, every PC as
        // likely) would join a timeline seconds old and pass over the video's first seconds,
        // or all of a short one: it starts now, as the reports will bring it to the others.
        if (plat::WallNs() > playAt + period) {
          MS_LOG("%s()-#%d: loaded more than a tick after the instant the video was to start on: it starts now\n",
                 kStep, __LINE__);
          playAt = 0;
        }
      }
      if (source->GetType() == MST_VIDEO && source->GetClipEnd() >= source->GetClipStart()) {
        uint32_t clip = source->GetClipEnd() - source->GetClipStart();
        uint32_t play = scene->GetPlayTime();
        // A scene the wall changed to at an agreed instant keeps that start on every PC.
        if (startAt == 0 && clip + 1000 >= play && clip <= play + 1000) {
          MS_DBG("MediaSync::PlayNextMedia()-#%d: MEDSRC DUR [%u], SCENE DUR [%u]\n", __LINE__, clip, play);
          MS_DBG("MediaSync::PlayNextMedia()-#%d: LOAD DELAY [%u]\n", __LINE__, Now() - scene->GetStartedTime());
          scene->SetStartedTime(Now());
        }
      }
      MS_DBG("MediaSync::PlayNextMedia()-#%d: LOAD SUCCESS: %d, SRC[%d] Rendering ID [%u] MCID [%d] at [%u]\n",
             __LINE__, 1, group->GetCurrentSourcePosition(), R, Mk, Now());
      MS_DBG("BLACK_SCREEN, SetRenderingID(dwID = %d) \n", static_cast<int>(R));
      loaded = true;
      result = true;
    }
    if (loaded) {
      TlRtMediaSource* source = group->GetCurrentMediaSource();
      EffecterManager* mgr = m_pEffecters.load();
      if (mgr != nullptr && source != nullptr && b != nullptr &&
          (source->GetInEffect() != nullptr || source->GetOutEffect() != nullptr)) {
        auto e = std::make_unique<MediaEffecter>();
        if (e->Setup(source->GetInEffect(), source->GetOutEffect(), b)) {
          e->SetRenderingID(R);
          MediaEffecter* raw = e.get();
          if (mgr->Add(std::move(e)) > 0) {
            MS_LOG("MediaSync::PlayNextMedia()-#%d: Run In Effect[%u]\n", __LINE__, R);
            raw->RunEffect(1);
          }
        }
      }
      const MediaSourceType loadedKind = source ? source->GetType() : kind;
      AddPendingPlay(R, screen, Mk, loadedKind, playAt, loadedKind == MST_IMAGE ? joinMs : 0);
    }
  }

  PlayPending();
  PreloadNextScene(content, scene);
  if (TlRtScene* now = content->GetCurrentScene()) {
    m_pSeenScene = now;
    m_nSeenStart = now->GetStartedTime();
  }
  // A scene just changed to shows the pictures of the scene before until one of its own
  // sources runs.
  bool running = false;
  for (short k = 0; k < scene->GetScreenCount() && !running; ++k)
    if (TlRtScreen* s = scene->GetScreen(k); s != nullptr && s->GetRenderingID() != 0) running = true;
  if (running) DeleteRetired(content, scene, S, held);
  return result;
}

void MediaSync::DeleteRetired(TlRtContent* content, TlRtScene* scene, int16_t S, const std::vector<short>& held) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (b == nullptr) return;
  auto isHeld = [&](TlRtScene* sc, short k) {
    return sc == scene && std::find(held.begin(), held.end(), k) != held.end();
  };
  for (short k = 0; k < scene->GetScreenCount() && content->GetCurrentScenePosition() == S; ++k) {
    TlRtScreen* s = scene->GetScreen(k);
    if (s == nullptr || s->GetRenderingPrevID() == 0 || isHeld(scene, k)) continue;
    MS_DBG("BLACK_SCREEN, Media, DeleteSource() pScene = %X, pScreen = %X, dwPrevID = %d \n", 0u, 0u,
           static_cast<int>(s->GetRenderingPrevID()));
    b->DeleteSource(s->GetRenderingPrevID(), true);
    s->SetRenderingPrevID(0);
  }
  std::vector<uint32_t> ids;
  for (short k = 0; k < scene->GetScreenCount(); ++k) {
    TlRtScreen* s = scene->GetScreen(k);
    if (s != nullptr && s->GetRenderingID() != 0) ids.push_back(s->GetRenderingID());
  }
  for (short si = 0; si < content->GetSceneCount(); ++si) {
    TlRtScene* sc = content->GetSceneAt(si);
    if (sc == nullptr) continue;
    for (short k = 0; k < sc->GetScreenCount(); ++k) {
      TlRtScreen* s = sc->GetScreen(k);
      if (s == nullptr || s->GetRenderingPrevID() == 0 || isHeld(sc, k)) continue;
      uint32_t prev = s->GetRenderingPrevID();
      if (std::find(ids.begin(), ids.end(), prev) == ids.end()) {
        MS_DBG("BLACK_SCREEN, DELETED, SceneDeleteCheck, Scene %d = %X, Screen %d = %X, dwPrevID = %d, (dwID = %d) \n",
               si, 0u, k, 0u, static_cast<int>(prev), static_cast<int>(s->GetRenderingID()));
        b->DeleteSource(prev, true);
      }
      s->SetRenderingPrevID(0);
    }
  }
  // A held source is in use until the next scene's sources run.
  for (short k : held)
    if (TlRtScreen* s = scene->GetScreen(k); s != nullptr && s->GetRenderingPrevID() != 0)
      ids.push_back(s->GetRenderingPrevID());
  // So is a source loaded ahead for the next scene.
  for (const Preload& p : m_preloads)
    if (p.id != 0) ids.push_back(p.id);
  if (ids.size() > graphsmith::MediaBuilder::kUnmanagedIds) {
    // The builder's sweep names at most 100 sources; with more it would delete sources in use.
    MS_DBG("%s()-#%d: %zu rendering screens, unmanaged sources left\n", kStep, __LINE__, ids.size());
    DropLostReceivers();
    return;
  }
  DWORD list[graphsmith::MediaBuilder::kUnmanagedIds] = {};
  for (size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
  b->DeleteUnmanagedSource(list);
  DropLostReceivers();
}

}  // namespace mediasync
