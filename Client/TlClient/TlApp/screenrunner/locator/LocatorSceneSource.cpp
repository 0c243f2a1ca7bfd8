#include "LocatorSceneSource.h"

#include <algorithm>
#include <mutex>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtScene.h>

#include "LayoutLocator.h"

namespace {

// Scene positions of the layout model are 16-bit.
bool InRange(int v) { return v >= 0 && v <= 0x7FFF; }

}  // namespace

int LocatorSceneSource::GetSceneCount() {
  int n = m_locator->GetSceneCount();
  return n < 0 ? 0 : n;
}

int LocatorSceneSource::GetCurrentScenePosition() { return m_locator->GetCurrentScenePosition(); }

bool LocatorSceneSource::GetScene(int index, wallsync::SceneInfo* out) {
  if (out == nullptr || !InRange(index)) return false;
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  TlRtScene* s = c ? c->GetSceneAt(static_cast<short>(index)) : nullptr;
  if (s == nullptr) return false;
  out->index = index;
  out->number = s->GetNo();
  out->playTimeMs = s->GetPlayTime();
  out->startedTick = s->GetStartedTime();
  out->hidden = s->IsHide();
  out->continueFlag = s->IsContinue();
  return true;
}

void LocatorSceneSource::SetSceneStartedTime(int index, uint32_t tick) {
  if (!InRange(index)) return;
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  if (TlRtScene* s = c ? c->GetSceneAt(static_cast<short>(index)) : nullptr) s->SetStartedTime(tick);
}

bool LocatorSceneSource::IsServerPlaylist() {
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  return c != nullptr && c->GetContentType() == RT_CONTENT_PLAYLIST;
}

std::string LocatorSceneSource::GetContentID() {
  std::string id;
  m_locator->GetContentID(&id);
  return id;
}

bool LocatorSceneSource::IsSkipSendSceneSync(int index) {
  if (!InRange(index)) return false;
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  TlRtScene* s = c ? c->GetSceneAt(static_cast<short>(index)) : nullptr;
  return s != nullptr && s->IsSkipSendSceneSync();
}

bool LocatorSceneSource::GetSceneReport(int index, wallsync::SceneReport* out) {
  if (out == nullptr || !InRange(index)) return false;
  graphsmith::MediaBuilder* b = m_locator->GetBuilder();
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  TlRtScene* s = c ? c->GetSceneAt(static_cast<short>(index)) : nullptr;
  if (s == nullptr) return false;
  out->continueFlag = s->IsContinue();
  TlRtContent::ContentIdBytes id{};
  out->hasContentId = c->GetContentIDInHex(id);
  std::copy(id.begin(), id.end(), out->contentId.begin());
  out->screens.clear();
  for (short k = 0; k < s->GetScreenCount(); ++k) {
    TlRtScreen* screen = s->GetScreen(k);
    if (screen == nullptr) continue;
    wallsync::ScreenReport r;
    r.syncGroup = screen->GetSyncGroupID();
    r.mediaContentsId = screen->GetMediaContentsID();
    TlRtMediaContents* group = c->GetMediaContents(r.mediaContentsId);
    r.hasGroup = group != nullptr;
    if (group != nullptr) r.sourceIndex = group->GetCurrentSourcePosition();
    if (uint32_t id32 = screen->GetRenderingID(); id32 != 0 && b != nullptr) {
      graphsmith::_MediaState st = graphsmith::MEDST_Stopped;
      if (b->GetMediaState(id32, &st)) r.mediaState = static_cast<uint8_t>(st);
      graphsmith::LONGLONG pos = 0;
      r.positionKnown = b->GetCurrentPosition(id32, &pos) >= 0;
      r.position = static_cast<uint64_t>(pos);
    }
    out->screens.push_back(r);
  }
  return true;
}

bool LocatorSceneSource::ChangeScene(int from, int to, bool keepSwitcherInputs) {
  if (!InRange(to)) return false;
  return m_locator->ChangeSceneAt(static_cast<int16_t>(InRange(from) ? from : -1), static_cast<int16_t>(to),
                                  keepSwitcherInputs);
}
