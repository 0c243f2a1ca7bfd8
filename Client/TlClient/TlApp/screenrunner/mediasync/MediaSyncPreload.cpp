// The media sync's loads ahead: the videos of the scene that follows, loaded near the end of
// the one that plays, so they start at the change's show instant on a PC that loads them
// slowly.
#include "mediasync/MediaSync.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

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
  // their first frames (the loads would take the processor from them). Not once its time is
  // over: the change is due and loads what it needs itself.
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
    // A source with effects sets them up as it loads, with the scene.
    if (source->GetInEffect() != nullptr || source->GetOutEffect() != nullptr) continue;
    auto loaded = [&](auto& list) {
      return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.scene == next && p.screen == k; });
    };
    if (loaded(m_preloads) || loaded(m_preloadWants)) continue;
    auto copy = std::make_unique<TlRtMediaSource>();
    if (!copy->CloneFrom(*source)) continue;
    m_preloadWants.push_back({next, k, source, std::move(copy), screen->GetZOrder(),
                              static_cast<int>(screen->GetContentRotationAngle()), m_nContentGen});
  }
}

void MediaSync::LoadAhead() {
  std::vector<PreloadWant> wants;
  std::string folder;
  {
    std::lock_guard<std::recursive_mutex> g(m_stepLock);
    wants.swap(m_preloadWants);
  }
  if (wants.empty()) return;
  {
    std::lock_guard<std::mutex> g(m_textLock);
    folder = m_contentsFolder;
  }
  graphsmith::MediaBuilder* b = m_pBuilder.load();
  std::recursive_mutex& contentLock = m_pContentLock ? *m_pContentLock : m_ownContentLock;
  for (PreloadWant& w : wants) {
    uint32_t id = 0;
    const uint32_t from = Now();
    // Held by a command meanwhile: it replaces or steers the content.
    bool ok = b != nullptr && !m_bHold.load();
    if (ok) {
      b->SetContentRotation(static_cast<graphsmith::DWORD>(w.rotation));
      ok = m_control.LoadFileMedia(&id, b, folder, w.copy.get(), w.zOrder);
    }
    if (ok)
      MS_LOG("%s()-#%d: the next scene's media loaded ahead in %u ms [Rendering ID: %u]\n", "MediaSync::LoadAhead",
             __LINE__, Now() - from, id);
    else
      MS_LOG("%s()-#%d: can't load the next scene's media ahead\n", "MediaSync::LoadAhead", __LINE__);
    std::lock_guard<std::recursive_mutex> c(contentLock);
    std::lock_guard<std::recursive_mutex> g(m_stepLock);
    if (w.content != m_nContentGen) {
      // The content went meanwhile.
      if (ok) b->DeleteSource(id, false);
      continue;
    }
    m_preloads.push_back({w.scene, w.screen, w.source, ok ? id : 0});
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
