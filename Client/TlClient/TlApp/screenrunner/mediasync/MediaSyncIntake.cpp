// The media sync's intake: the wall's media datagrams taken in, and the queue of steps the
// worker runs from them (and from the end of a scene change's hold).
#include "mediasync/MediaSync.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <graphsmith/MediaBuilder.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Text.h>
#include <platform/Time.h>
#include <settingstore/CConfigManager.h>

#include "ScreenrunnerConfig.h"
#include "mediasync/MediaSyncInternal.h"

namespace mediasync {

using namespace graphsmith;
using namespace wallsync;
using namespace detail;

bool MediaSync::ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int /*senderPort*/) {
  if (data == nullptr || len != static_cast<int>(kSyncPacketSize)) return false;
  // Idle content and a template's media have no scene change to end a pause: the master's
  // position datagrams still reach them, and the media's next loop ends the hold.
  const bool loopEnds = m_bPaused.load() && data[kOffType] == TLC_POSITION_SYNC && HasSingleMedia();
  if (m_bHold.load() && !loopEnds) {
    plat::DebugPrintf("%s()-#%d: Media Sync Paused...!!!\n", "MediaSync::ServiceHandler", __LINE__);
    return false;
  }
  _SyncPacket p;
  if (CheckSyncPacket(data, static_cast<size_t>(len), m_nWallID.load(), {}, &p) != SyncDrop::Accepted) return false;
  // A report counts its sender as a player of the group: it must be the address it came
  // from, or one host could vote as many players as it names.
  if ((p.type == TLC_MEDIA_SYNC || p.type == TLC_SOURCE_SYNC) && !NamesItsSender(p, senderAddr)) {
    if (m_warnSender.Due(InetAddr(senderAddr), Now()))
      plat::LdLogWriter::Printf("MediaSync", __LINE__, plat::kLdLogWarning,
                                "%s()-#%d: media datagram from %.*s names %s as its sender: dropped\n",
                                "MediaSync::ServiceHandler", __LINE__, static_cast<int>(senderAddr.size()),
                                senderAddr.data(), InetText(p.sender).c_str());
    return false;
  }
  std::memcpy(m_last.data(), data, kSyncPacketSize);
  switch (p.type) {
    case TLC_PAUSE_SYNC:
      m_bPaused.store(true);
      m_bHold.store(true);
      return true;
    case TLC_MEDIA_SYNC:
    case TLC_SOURCE_SYNC:
    case TLC_POSITION_SYNC: {
      // A picture stream waits up to 2 s for its first picture: the reports of that time
      // would be acted on late, out of step with the wall's ticks.
      if (p.type == TLC_MEDIA_SYNC && m_control.IsLoadingStream()) return false;
      uint32_t now = Now();
      {
        std::lock_guard<std::mutex> g(m_queueLock);
        if (m_queue.size() < kQueueMax) {
          m_queue.push_back({p, now});
          m_queueCv.notify_one();
          return true;
        }
      }
      m_nDropped.fetch_add(1);
      if (m_warnFull.Due(now))
        plat::DebugPrintf("%s()-#%d: media queue full (%zu), datagrams dropped\n", "MediaSync::ServiceHandler",
                          __LINE__, kQueueMax);
      return false;
    }
    default:
      return false;
  }
}

void MediaSync::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(m_queueLock);
      m_bBusy = false;
      m_idleCv.notify_all();
      m_queueCv.wait(g, [&] { return m_bStop || !m_queue.empty(); });
      if (m_bStop) return;
      job = m_queue.front();
      m_queue.pop_front();
      m_bBusy = true;
    }
    RunJob(job);
  }
}

bool MediaSync::WaitIdle(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_queueLock);
  return m_idleCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_queue.empty() && !m_bBusy; });
}

void MediaSync::RunJob(const Job& job) {
  if (job.changed) {
    StepChangedScene(job.tick);
    return;
  }
  const _SyncPacket& p = job.packet;
  std::recursive_mutex& contentLock = m_pContentLock ? *m_pContentLock : m_ownContentLock;
  if (p.type == TLC_POSITION_SYNC) {
    // On the worker too: a completed template media's record reads the content.
    std::lock_guard<std::recursive_mutex> c(contentLock);
    ProcPosition(p);
    return;
  }
  if (p.type == TLC_SOURCE_SYNC) {
    // Resets run here, in arrival order, so no step ever sees a table emptied under it.
    if (job.tick - m_nLastSourceReset > m_timings.watingSrcCheck) {
      m_states.ResetSources();
      m_nLastSourceReset = job.tick;
    }
    std::lock_guard<std::recursive_mutex> c(contentLock);
    CountSourceNumber(p);
    return;
  }
  if (job.tick - m_nLastStateReset > m_timings.watingStateCheck) {
    // The votes describe the last burst only. The per-group state stays until the content
    // changes: emptied with each burst, the hold-offs after a start or a forced change and
    // the index a forced change is heading for would be lost before they are used.
    m_states.ResetVotes();
    if (m_nLastStateReset != 0) NoteBurst(job.tick - m_nLastStateReset);
    m_nLastStateReset = job.tick;
  }
  // A content is being replaced: reports queued before the hold are stale.
  if (m_bHold.load()) return;
  {
    std::lock_guard<std::recursive_mutex> c(contentLock);
    TlRtContent* content = m_pContent.load();
    if (content != nullptr) {
      TlRtContent::ContentIdBytes id{};
      if (content->GetContentIDInHex(id) && std::memcmp(id.data(), p.contentId.data(), id.size()) != 0) return;
    }
    m_nJobTick = job.tick;
    PlayNextMedia(p);
  }
  LoadAhead();
}

void MediaSync::StepChangedScene(uint32_t heldUntil) {
  // Not a burst of reports: the step period and the votes are left as they are.
  if (m_bHold.load()) return;
  std::recursive_mutex& contentLock = m_pContentLock ? *m_pContentLock : m_ownContentLock;
  {
    std::lock_guard<std::recursive_mutex> c(contentLock);
    TlRtContent* content = m_pContent.load();
    if (content == nullptr || content->GetCurrentScene() == nullptr) return;
    MS_DBG("%s()-#%d: the scene changed to steps %u ms after the change's hold ended\n", "MediaSync::StepChangedScene",
           __LINE__, Now() - heldUntil);
    // No group, no source index, no position: the step loads what the scene's screens show
    // and follows no one.
    _SyncPacket p;
    p.type = TLC_MEDIA_SYNC;
    p.sceneIndex = content->GetCurrentScenePosition();
    p.syncGroup = -1;
    p.mediaContentsId = -1;
    p.sourceIndex = -1;
    m_nJobTick = Now();
    PlayNextMedia(p);
  }
  LoadAhead();
}

void MediaSync::NoteBurst(uint32_t gap) {
  // A gap of seconds is a pause of the wall (a content or scene being replaced), not its tick.
  if (gap == 0 || gap > 10000) return;
  m_burstGaps[m_nBurstGap++ % m_burstGaps.size()] = gap;
  uint32_t shortest = gap;
  for (uint32_t g : m_burstGaps)
    if (g != 0) shortest = std::min(shortest, g);
  m_nStepPeriod.store(shortest);
}

bool MediaSync::CountSourceNumber(const _SyncPacket& p) {
  TlRtContent* content = m_pContent.load();
  if (content == nullptr) return false;
  std::lock_guard<std::recursive_mutex> g(m_stepLock);
  TlRtScene* scene = content->GetSceneAt(p.sceneIndex);
  if (scene == nullptr) {
    MS_LOG("MediaSync::CountSourceNumber()-#%d: No Current Scene.\n", __LINE__);
    return false;
  }
  TlRtMediaContents* group = content->GetMediaContents(p.mediaContentsId);
  bool exclusive = p.sceneFlag == 1 && (group == nullptr || group->GetSize() <= 1);
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* s = scene->GetScreen(i);
    if (s == nullptr) continue;
    bool bySync = s->GetSyncGroupID() != -1 && s->GetSyncGroupID() == p.syncGroup;
    bool byId = !exclusive && s->GetMediaContentsID() != -1 && s->GetMediaContentsID() == p.mediaContentsId;
    if (!bySync && !byId) continue;
    m_states.AddSource(p.sender, p.syncGroup, bySync ? int16_t{-1} : s->GetMediaContentsID(), exclusive);
    return true;
  }
  return false;
}

}  // namespace mediasync
