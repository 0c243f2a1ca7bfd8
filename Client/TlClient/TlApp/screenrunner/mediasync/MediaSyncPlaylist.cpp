// The media sync's playlist timing: where a group's playlist stands by the scene's time, and
// the sources a step plays.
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

// ---- Playlist timing ----

bool MediaSync::IsNotCorrectTimeToPlay(TlRtMediaContents* group, TlRtScene* scene) {
  if (group == nullptr || scene == nullptr || group->GetSize() <= 1) return false;
  uint64_t cycle = 0, startSum = 0, length = 0;
  short cur = group->GetCurrentSourcePosition();
  for (short i = 0; i < group->GetSize(); ++i) {
    TlRtMediaSource* s = group->GetMediaSource(i);
    uint32_t l = s ? SourceLength(s) : 0;
    if (i < cur) startSum += l;
    if (i == cur) length = l;
    cycle += l;
  }
  // Sources without length give no cycle to place the current one in.
  if (cycle == 0 || cur < 0 || cur >= group->GetSize()) return false;
  uint64_t t = static_cast<uint32_t>(Now() - scene->GetStartedTime()) % cycle;
  uint64_t from = startSum > 4000 ? startSum - 4000 : startSum;
  uint64_t to = startSum + length + 4000;
  if (t >= from && t <= to) return false;
  MS_DBG("%s()-#%d: MCID[%d] IDX[%d] T[%llu] outside [%llu, %llu]\n", "MediaSync::IsNotCorrectTimeToPlay", __LINE__,
         group->GetMediaContentsID(), cur, static_cast<unsigned long long>(t), static_cast<unsigned long long>(from),
         static_cast<unsigned long long>(to));
  return true;
}

uint32_t MediaSync::ReCalMedPos(TlRtMediaContents* group, TlRtScene* scene, short ended) {
  if (group == nullptr || scene == nullptr || group->GetSize() < 2) return 0;
  uint64_t cycle = 0;
  for (short i = 0; i < group->GetSize(); ++i) {
    TlRtMediaSource* s = group->GetMediaSource(i);
    cycle += s ? SourceLength(s) : 0;
  }
  if (cycle == 0) return 0;
  uint64_t t = static_cast<uint32_t>(Now() - scene->GetStartedTime()) % cycle;
  uint64_t sum = 0;
  for (short i = 0; i < group->GetSize(); ++i) {
    TlRtMediaSource* s = group->GetMediaSource(i);
    uint64_t l = s ? SourceLength(s) : 0;
    if (t >= sum && t < sum + l) {
      MS_DBG("%s()-#%d: MCID[%d] T[%llu] -> IDX[%d]\n", "MediaSync::ReCalMedPos", __LINE__,
             group->GetMediaContentsID(), static_cast<unsigned long long>(t), i);
      const uint64_t offset = t - sum;
      // A still picture that starts late joins the wall where its time is: it starts that
      // far in and ends with the others. Moving this player's scene time instead would keep
      // it a step behind the wall for as long as the playlist runs: its next source would
      // start late by as much again.
      // Not so when the source before played its whole length here and the wall showed it
      // too: the wall is where this player is, only later than the scene's time (its first
      // source started at the first step, not at the scene's start). Joining then would cut
      // the picture short on every player; it starts from its beginning and the scene time
      // follows.
      const bool onTime = ended != -1 && group->GetCurrentSourcePosition() == ended;
      const bool join = !onTime && s != nullptr && s->GetType() == MST_IMAGE && offset > 500;
      if (group->GetCurrentSourcePosition() == i) {
        if (i == ended) {
          // The source played its whole length before its span ended here: its position was
          // moved on to the wall's, and this scene's time lags the wall's. Playing it again
          // would leave this player a source behind for good: the next one follows, and the
          // scene time moves to the start of its span.
          short nextIndex = static_cast<short>((i + 1) % group->GetSize());
          uint32_t lag = static_cast<uint32_t>(sum + l - t);
          group->SetCurrentSourcePosition(nextIndex);
          scene->SetStartedTimeAndSkipNextSendSceneSync(scene->GetStartedTime() - lag);
          MS_DBG("%s()-#%d: MCID[%d] IDX[%d] ended %u ms before its span -> IDX[%d]\n", "MediaSync::ReCalMedPos",
                 __LINE__, group->GetMediaContentsID(), i, lag, nextIndex);
          return 0;
        }
        MS_DBG("%s()-#%d: already current\n", "MediaSync::ReCalMedPos", __LINE__);
        return join ? static_cast<uint32_t>(offset) : 0;
      }
      group->SetCurrentSourcePosition(i);
      if (join) {
        MS_DBG("%s()-#%d: MCID[%d] IDX[%d] joins %llu ms into its span\n", "MediaSync::ReCalMedPos", __LINE__,
               group->GetMediaContentsID(), i, static_cast<unsigned long long>(offset));
        return static_cast<uint32_t>(offset);
      }
      if (offset > 500)
        scene->SetStartedTimeAndSkipNextSendSceneSync(scene->GetStartedTime() + static_cast<uint32_t>(offset - 500));
      return 0;
    }
    sum += l;
  }
  return 0;
}

short MediaSync::SourceAtSceneTime(TlRtMediaContents* group, TlRtScene* scene) {
  if (group == nullptr || scene == nullptr || group->GetSize() < 2) return -1;
  uint64_t cycle = 0;
  for (short i = 0; i < group->GetSize(); ++i) {
    TlRtMediaSource* s = group->GetMediaSource(i);
    cycle += s ? SourceLength(s) : 0;
  }
  if (cycle == 0) return -1;
  const uint64_t t = static_cast<uint32_t>(Now() - scene->GetStartedTime()) % cycle;
  uint64_t sum = 0;
  for (short i = 0; i < group->GetSize(); ++i) {
    TlRtMediaSource* s = group->GetMediaSource(i);
    const uint64_t l = s ? SourceLength(s) : 0;
    if (t >= sum && t < sum + l) return i;
    sum += l;
  }
  return -1;
}

// The wall's scene reports move a player's scene start earlier when it lags the wall (a
// player that loaded the content late learns the wall's time only then). Its playlist then
// shows a picture the wall left behind: within the time window of IsNotCorrectTimeToPlay it
// would stay up to its end, a picture behind the wall. It changes at this step instead, to
// the picture the wall's time gives, joining it part-way. Only pictures join part-way: a
// video would start from its beginning and move the scene's time back behind the wall.
bool MediaSync::LeftBehindByTheWall(TlRtMediaContents* group, TlRtScene* scene, bool wallMoved, int16_t reported) {
  if (!wallMoved || m_bEditMode.load() || group == nullptr || group->GetSize() < 2) return false;
  const short at = SourceAtSceneTime(group, scene);
  const short cur = group->GetCurrentSourcePosition();
  if (at < 0 || at == cur) return false;
  // Only a player seen on the picture the scene's time gives has moved on. The players may
  // show this one still: theirs started after the scene's start (a busy PC's first load),
  // and the media sync holds this one to their position; changing now would put it a
  // picture ahead of the wall.
  if (reported != -1 && reported != at) return false;
  TlRtMediaSource* s = group->GetMediaSource(at);
  if (s == nullptr || s->GetType() != MST_IMAGE) return false;
  MS_DBG("%s()-#%d: MCID[%d] IDX[%d] the wall moved the scene's time on: IDX[%d]\n", "MediaSync::LeftBehindByTheWall",
         __LINE__, group->GetMediaContentsID(), cur, at);
  return true;
}

bool MediaSync::IsScreenActive(TlRtScreen* screen, TlRtScene* scene) {
  uint32_t now = Now();
  uint32_t started = scene->GetStartedTime();
  uint32_t e = started != 0 ? now - started : now;
  if (screen->GetStartTime() >= e) return false;
  if (!m_bEditMode.load() && started != 0 && e - screen->GetStartTime() > screen->GetDuration()) return false;
  return true;
}

LONGLONG MediaSync::GetRemainingTime(uint32_t id, MediaSourceType kind) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (b == nullptr || id == 0) return 0;
  LONGLONG end = 0, pos = 0;
  if (kind == MST_VIDEO) {
    if (b->GetStopPosition(id, &end) < 0) return 0;
  } else if (b->GetDuration(id, &end) < 0) {
    return 0;
  }
  if (b->GetCurrentPosition(id, &pos) < 0) return 0;
  return end - pos;
}

bool MediaSync::NoLoadNow(TlRtScene* scene) const {
  // Nothing loads in the scene's last second, nor once its time is over and the wall has
  // not yet changed the scene (the unsigned remainder wraps then). The source it ended stays
  // on screen until the next scene's sources run.
  const uint32_t now = Now();
  const uint32_t started = scene->GetStartedTime();
  const uint32_t left = started + scene->GetPlayTime() - now;
  const bool over = !m_bEditMode.load() && started != 0 && scene->GetPlayTime() > 0 &&
                    now - started >= scene->GetPlayTime();
  return (left != 0 && left <= 1000) || over;
}

// A scene as long as its video ends on the first tick after its time; counted from the load
// (or from the tick it was changed on) it may end before the video has shown its last
// frames, since the first frame shows only once the video runs (on an agreed change, the
// lead after the tick). Its last frame then never shows. So the scene's time moves later,
// to the first tick of the wall clock at or after the video's first frame: it ends on a
// tick, a change every PC of the wall holds for alike, after the video's last frame. Never
// earlier: the wall's catch-up moves it earlier when a peer is further on.
void MediaSync::KeepSceneToItsVideo(TlRtScene* scene, TlRtMediaSource* video, uint32_t id) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (b == nullptr || scene == nullptr || video == nullptr || id == 0 || m_bEditMode.load()) return;
  if (video->GetClipEnd() < video->GetClipStart()) return;
  const uint32_t clip = video->GetClipEnd() - video->GetClipStart();
  const uint32_t play = scene->GetPlayTime();
  if (clip + 1000 < play || clip > play + 1000) return;
  LONGLONG pos = 0;
  if (b->GetCurrentPosition(id, &pos) < 0) return;
  const int64_t intoNs = (pos - static_cast<LONGLONG>(video->GetClipStart()) * 10000) * 100;
  if (intoNs <= 0 || intoNs >= static_cast<int64_t>(clip) * 1000000) return;
  const int64_t nowNs = plat::WallNs();
  const int64_t period = static_cast<int64_t>(std::max<uint32_t>(m_timings.tickPeriod, 1)) * 1000000;
  const int64_t firstFrameNs = nowNs - intoNs;
  const int64_t tickNs = (firstFrameNs + period - 1) / period * period;
  // A start not yet come would read as a scene long over: the move waits for a later step.
  if (tickNs > nowNs) return;
  const uint32_t started = scene->GetStartedTime();
  const uint32_t moved = plat::TickAtWallNs(tickNs);
  // Unsigned: how much later the tick is than the scene's start (a wrap means earlier).
  const uint32_t later = moved - started;
  if (started == 0 || later <= kSceneToVideoSlackMs || later > kSceneToVideoMostMs) return;
  scene->SetStartedTimeAndSkipNextSendSceneSync(moved);
  MS_DBG("%s()-#%d: the video's first frame came after its scene's start: the scene starts %u ms later\n",
         "MediaSync::KeepSceneToItsVideo", __LINE__, later);
}

// A scene as long as its one video shows it once: the scene's time was counted from the
// video's load. But the layout's first scene has no agreed start, and a PC that loaded the
// video seconds after the others follows the wall's position: it reaches the video's end
// with its own count of the scene seconds short of the end (the wall's reports do not move
// a count that young). It keeps the ended video's last frame up, as the others do in the
// scene's last second, rather than loading the video again behind them. A continue scene
// rewinds its video instead; a scene longer than its video plays it again.
bool MediaSync::HoldsItsEndedVideo(TlRtScene* scene, TlRtMediaContents* group, TlRtMediaSource* video) const {
  if (scene == nullptr || group == nullptr || video == nullptr || m_bEditMode.load() || scene->IsContinue()) return false;
  if (group->GetSize() > 1 || video->GetType() != MST_VIDEO || video->GetClipEnd() < video->GetClipStart()) return false;
  const uint32_t clip = video->GetClipEnd() - video->GetClipStart();
  const uint32_t play = scene->GetPlayTime();
  return clip + 1000 >= play && clip <= play + 1000;
}

bool MediaSync::EndsBeforeNextStep(TlRtMediaSource* source, MediaSourceType kind, LONGLONG remaining,
                                   TlRtScene* scene) const {
  // A source changes only in a step, and steps come once per tick of the wall clock. A
  // picture whose time ends within half a tick changes now: at the next step it would be
  // nearer a tick late than it is early now. Without this, a picture of whole seconds ends
  // within milliseconds of a step, and whether the players take it there or a tick later
  // depends on how long each took to load it: the wall splits a tick apart.
  // A picture with an out effect keeps its time: the effect runs to its end. So does one
  // that nothing could follow now (the scene's last second): it stays up as it is.
  if (kind != MST_IMAGE || source == nullptr || source->GetOutEffect() != nullptr || NoLoadNow(scene)) return false;
  const LONGLONG half = static_cast<LONGLONG>(m_nStepPeriod.load() / 2) * 10000;
  return remaining > 0 && remaining < half;
}

LONGLONG MediaSync::CheckOutEffect(uint32_t id, MediaSourceType kind) {
  EffecterManager* mgr = m_pEffecters.load();
  MediaEffecter* e = mgr ? mgr->Find(id) : nullptr;
  if (e == nullptr || !e->HasOutEffect() || e->IsRunning()) return 0;
  LONGLONG remaining = GetRemainingTime(id, kind);
  uint32_t outMs = e->GetOutDuration();
  LONGLONG L = (static_cast<LONGLONG>(outMs) + 50) * 10000;
  if (remaining > 0 && remaining <= L) {
    if (remaining < L && remaining / 10000 < outMs) e->ShortenOutEffect(static_cast<uint32_t>(remaining / 10000));
    e->RunEffect(2);
    MS_DBG("%s()-#%d: [%d/%d] PLAY TIMES: %lld - %lld = %lld, %lld\n", kStep, __LINE__, static_cast<int>(id),
           static_cast<int>(kind), static_cast<long long>(L), static_cast<long long>(remaining),
           static_cast<long long>(L - remaining), static_cast<long long>(outMs));
  }
  return L;
}

void MediaSync::AddPendingPlay(uint32_t id, TlRtScreen* screen, int16_t mcId, MediaSourceType kind,
                               int64_t showAtNs, uint32_t startMs) {
  if (m_pending.size() >= kPendingMax) return;
  for (const Pending& p : m_pending)
    if (p.id == id) return;
  auto copy = std::make_unique<TlRtScreen>();
  copy->CloneFrom(*screen);
  m_pending.push_back({id, std::move(copy), mcId, kind, startMs, showAtNs});
}

void MediaSync::PlayPending() {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  TlRtContent* content = m_pContent.load();
  for (Pending& p : m_pending) {
    if (b == nullptr) {
      plat::DebugOut("MediaPlayControl::PlayMedia pBuilder is NULL. Return!! \n");
      return;
    }
    // Placed before it runs: its first frame shows as soon as it runs, and one shown before
    // the placement fills the whole screen with the whole picture.
    const bool drawn =
        p.kind != MST_NONE && p.kind != MST_UNKNOWN && p.kind != MST_INPUTSOURCE && p.kind != MST_MATRIXSWITCHER;
    const bool placed = drawn && m_control.SetVideoPosition(b, p.id, content, p.screen.get());
    // Sources of a scene the wall changed to start at its agreed instant, so every PC shows
    // their first frame together; a source loaded well after it starts now.
    if ((p.showAtNs != 0 ? b->PlayAt(p.id, p.showAtNs) : b->Play(p.id)) < 0) {
      plat::DebugOut("MediaPlayControl::PlayMedia False. \n");
      continue;
    }
    m_nPreloadNotBeforeNs = std::max(m_nPreloadNotBeforeNs, std::max(p.showAtNs, plat::WallNs()) + kPreloadSettleNs);
    if (p.startMs > 0) b->SetCurrentPosition(p.id, static_cast<LONGLONG>(p.startMs) * 10000);
    if (placed) {
      b->Show(p.id, true);
      m_states.SetMediaSyncTime(p.mcId, Now());
    }
  }
}

}  // namespace mediasync
