/*
 * Answers the wall sync's questions about the scenes in play by copying plain values out of the
 * layout model. Scene, screen and media pointers are used only while the locator's content lock is
 * held and are not handed out, so a caller never holds one across a change of content. Scene
 * indexes are checked before they are narrowed to 16 bits. A missing content or scene gives false
 * or an empty list, and the caller's output is then left as it was. The switcher data comes from
 * the all-screens content, the rest from the content in play.
 */
#include "LocatorSceneSource.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>

#include "LayoutLocator.h"

namespace {

// Scene positions of the layout model are 16-bit.
bool InRange(int v) { return v >= 0 && v <= 0x7FFF; }

}  // namespace

int LocatorSceneSource::GetSceneCount() {
  int n = m_locator->GetSceneCount();
  // The locator reports -1 when it has no content; callers of this interface see that as no
  // scenes.
  return n < 0 ? 0 : n;
}

// Unlike the count, -1 for "no content" is passed through, so callers must expect a negative
// position.
int LocatorSceneSource::GetCurrentScenePosition() { return m_locator->GetCurrentScenePosition(); }

bool LocatorSceneSource::GetScene(int index, wallsync::SceneInfo* out) {
  // Without the range check the cast below could wrap: 65536 would become 0 and name the first
  // scene.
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

// Sets the start time only if the current position is still the one the caller saw. Test and write
// share one hold of the content lock, so no scene change can slip between them; on false nothing
// was written.
bool LocatorSceneSource::SetSceneStartedTimeIfCurrent(int current, int index, uint32_t tick) {
  if (!InRange(index)) return false;
  // Scene changes set the current position under the content lock.
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* c = m_locator->GetContent();
  TlRtScene* s = c ? c->GetSceneAt(static_cast<short>(index)) : nullptr;
  // A scene was found only if the content exists, so c needs no test of its own here.
  if (s == nullptr || c->GetCurrentScenePosition() != current) return false;
  s->SetStartedTime(tick);
  return true;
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
  // An index out of range or without a scene answers false, meaning that the scene sync is not
  // skipped.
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
  // The bytes are copied whether or not the ID could be read; hasContentId tells the reader if
  // they mean anything.
  std::copy(id.begin(), id.end(), out->contentId.begin());
  out->screens.clear();
  for (short k = 0; k < s->GetScreenCount(); ++k) {
    TlRtScreen* screen = s->GetScreen(k);
    // Missing screens leave no gap, so an entry's place in the report can be lower than the
    // screen's index in the scene.
    if (screen == nullptr) continue;
    wallsync::ScreenReport r;
    r.syncGroup = screen->GetSyncGroupID();
    r.mediaContentsId = screen->GetMediaContentsID();
    TlRtMediaContents* group = c->GetMediaContents(r.mediaContentsId);
    r.hasGroup = group != nullptr;
    if (group != nullptr) r.sourceIndex = group->GetCurrentSourcePosition();
    // A screen with nothing loaded, or a locator without a builder, still gets an entry, with the
    // media state and position at their defaults.
    if (uint32_t id32 = screen->GetRenderingID(); id32 != 0 && b != nullptr) {
      graphsmith::_MediaState st = graphsmith::MEDST_Stopped;
      if (b->GetMediaState(id32, &st)) r.mediaState = static_cast<uint8_t>(st);
      graphsmith::LONGLONG pos = 0;
      // positionKnown separates a real position of 0 from a query that failed.
      r.positionKnown = b->GetCurrentPosition(id32, &pos) >= 0;
      r.position = static_cast<uint64_t>(pos);
    }
    out->screens.push_back(r);
  }
  return true;
}

bool LocatorSceneSource::GetSwitcher(wallsync::SwitcherInfo* out) {
  if (out == nullptr) return false;
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* all = m_locator->GetAllScreensContent();
  TlRtMatrixSwitcher* sw = all ? all->GetMatrixSwitcher() : nullptr;
  // Tested before *out is reset, so a content without a switcher leaves the caller's values alone.
  if (sw == nullptr) return false;
  *out = wallsync::SwitcherInfo{};
  sw->GetModel(out->model);
  sw->GetIpAddress(out->address);
  out->port = sw->GetPort();
  sw->GetUseAuthority(out->useAuthority);
  sw->GetAuthorityLevel(out->level);
  sw->GetPassword(out->password);
  return true;
}

std::vector<wallsync::SwitcherScreen> LocatorSceneSource::GetSwitcherScreens(int index) {
  std::vector<wallsync::SwitcherScreen> out;
  if (!InRange(index)) return out;
  std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
  TlRtContent* all = m_locator->GetAllScreensContent();
  TlRtScene* scene = all ? all->GetSceneAt(static_cast<short>(index)) : nullptr;
  if (scene == nullptr) return out;
  // Stays null when the content has no switcher. The screens are then still listed, only without
  // ties.
  MsOutputList* outputs = nullptr;
  if (TlRtMatrixSwitcher* sw = all->GetMatrixSwitcher()) sw->GetOutputList(outputs);
  for (short k = 0; k < scene->GetScreenCount(); ++k) {
    TlRtScreen* screen = scene->GetScreen(k);
    TlRtMediaContents* group = screen ? all->GetMediaContents(screen->GetMediaContentsID()) : nullptr;
    if (group == nullptr) continue;
    int input = 0;
    // The group's own lock covers just the read of kind and input number. The source pointer is
    // not used after the lock is left, so the group may move on to its next source.
    group->EnterMedSrcsCS();
    TlRtMediaSource* source = group->GetCurrentMediaSource();
    const bool switched = source != nullptr && source->GetType() == MST_MATRIXSWITCHER;
    if (switched) input = source->GetMSInputNumber();
    group->LeaveMedSrcsCS();
    if (!switched) continue;
    wallsync::SwitcherScreen s;
    s.mediaContentsId = screen->GetMediaContentsID();
    s.startTimeMs = screen->GetStartTime();
    // Each of the screen's outputs that the switcher names: the source's input to it.
    RtOutputIdList* ids = nullptr;
    // IDs are matched without regard to case, and each match adds a tie. With source input 3 and a
    // screen output whose ID belongs to the switcher's output 5, the tie starts with "3" and "5".
    if (outputs != nullptr && screen->GetOutputList(ids) > 0 && ids != nullptr)
      for (const std::string& id : *ids)
        for (const _MSOUTPUT& o : *outputs)
          if (::strcasecmp(id.c_str(), o.id.c_str()) == 0)
            s.ties.push_back({std::to_string(input), std::to_string(o.number), 2});
    // A switcher screen is added even if none of its outputs matched, so its start time is still
    // reported.
    out.push_back(std::move(s));
  }
  return out;
}
