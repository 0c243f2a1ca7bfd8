// The media sync's loads ahead: the videos of the scene that follows, loaded near the end of
// the one that plays, so they start at the change's show instant on a PC that loads them
// slowly.
#include "mediasync/MediaSync.h"

#include <algorithm>

#include <graphsmith/MediaBuilder.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Time.h>

#include "mediasync/MediaSyncInternal.h"

namespace mediasync {

using namespace detail;

namespace {

// The scene the wall changes to after the current one: the first visible one after it, else
// the first from the start; null when that is the current one itself.
TlRtScene* NextScene(TlRtContent* content) {
  const short cur = content->GetCurrentScenePosition();
  const short count = content->GetSceneCount();
  for (short n = 1; n < count; ++n) {
    TlRtScene* s = content->GetSceneAt(static_cast<short>((cur + n) % count));
    if (s != nullptr && !s->IsHide()) return s;
  }
  return nullptr;
}

}  // namespace

void MediaSync::PreloadNextScene(TlRtContent* content, TlRtScene* scene) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (b == nullptr || content == nullptr || scene == nullptr || content->GetCurrentScene() != scene) return;
  TlRtScene* next = NextScene(content);
  DropPreloads(content, scene, next);
  if (next == nullptr || next == scene || m_bHold.load() || m_bEditMode.load() || scene->IsContinue() ||
      next->IsContinue())
    return;
  // Within two ticks and a half of the scene's end, once the scene's own sources have shown
  // their first frames. Not once its time is over: the change is due, and it waits for the
  // content lock that the loads hold.
  const uint32_t started = scene->GetStartedTime(), play = scene->GetPlayTime();
  const uint32_t elapsed = Now() - started;
  const uint32_t period = std::max<uint32_t>(m_timings.tickPeriod, 1);
  if (started == 0 || play == 0 || elapsed >= play || play - elapsed > period * 5 / 2 ||
      plat::WallNs() < m_nPreloadNotBeforeNs)
    return;
  for (short k = 0; k < next->GetScreenCount(); ++k) {
    TlRtScreen* screen = next->GetScreen(k);
    if (screen == nullptr || screen->GetZOrder() == -1 || screen->GetStartTime() != 0) continue;
    const int16_t mcId = screen->GetMediaContentsID();
    TlRtMediaContents* group = content->GetMediaContents(mcId);
    // A playlist may start the scene on another source than its current one.
    if (group == nullptr || group->GetSize() != 1) continue;
    TlRtMediaSource* source = group->GetCurrentMediaSource();
    if (source == nullptr || source->GetType() != MST_VIDEO) continue;
    if (std::any_of(m_preloads.begin(), m_preloads.end(),
                    [&](const Preload& p) { return p.scene == next && p.screen == k; }))
      continue;
    uint32_t id = 0;
    const uint32_t from = Now();
    if (!LoadSource(content, next, screen, source, mcId, &id)) {
      MS_LOG("%s()-#%d: can't load the next scene's media ahead [%d]\n", "MediaSync::PreloadNextScene", __LINE__, mcId);
      id = 0;
    } else {
      MS_LOG("%s()-#%d: the next scene's media loaded ahead in %u ms [ID: %d, Rendering ID: %u]\n",
             "MediaSync::PreloadNextScene", __LINE__, Now() - from, mcId, id);
    }
    m_preloads.push_back({next, k, source, id});
  }
}

uint32_t MediaSync::TakePreload(TlRtScene* scene, short screen, TlRtMediaSource* source) {
  auto it = std::find_if(m_preloads.begin(), m_preloads.end(),
                         [&](const Preload& p) { return p.scene == scene && p.screen == screen; });
  if (it == m_preloads.end()) return 0;
  const Preload p = *it;
  m_preloads.erase(it);
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  if (p.id == 0 || b == nullptr) return 0;
  // Deleted meanwhile (a command's stop), or another source by now: loaded again as usual.
  if (p.source != source || !b->IsLoaded(p.id)) {
    b->DeleteSource(p.id, false);
    return 0;
  }
  return p.id;
}

void MediaSync::DropPreloads(TlRtContent* content, TlRtScene* current, TlRtScene* next) {
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  std::erase_if(m_preloads, [&](const Preload& p) {
    bool keep = p.scene == next;
    if (p.scene == current && content != nullptr) {
      // The scene plays: its screen may not have loaded yet (a hold, a screen not yet active).
      TlRtScreen* screen = current->GetScreen(p.screen);
      keep = screen != nullptr && screen->GetRenderingID() == 0;
    }
    if (!keep && p.id != 0 && b != nullptr) b->DeleteSource(p.id, false);
    return !keep;
  });
}

}  // namespace mediasync
