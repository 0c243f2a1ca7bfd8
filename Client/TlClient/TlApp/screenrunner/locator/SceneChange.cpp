#include "locator/SceneChange.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <graphsmith/MediaBuilder.h>
#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtMediaContents.h>
#include <layoutcore/TlRtScene.h>
#include <platform/DebugOut.h>
#include <platform/LdLog.h>
#include <platform/Time.h>

#include "locator/LayoutLocator.h"
#include "mediasync/MediaPlayControl.h"
#include "mediasync/MediaSync.h"
#include "sync/ClockCaster.h"

namespace {

constexpr const char* kChangeSource = "SceneChange";
constexpr const char* kChangeFn = "SceneChange::ChangeScene";

// The log writes its lines to the debug output as well.
#define CHANGE_LOG(fmt, ...) \
  plat::LdLogWriter::Printf(kChangeSource, __LINE__, 5, "%s()-#%d: " fmt, kChangeFn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

TlRtMediaSource* CurrentSource(TlRtContent* content, TlRtScreen* screen) {
  TlRtMediaContents* group = content->GetMediaContents(screen->GetMediaContentsID());
  return group != nullptr ? group->GetCurrentMediaSource() : nullptr;
}

}  // namespace

void SceneChange::Hold(bool on) {
  if (m_caster != nullptr) m_caster->SetIgnoreClock(on);
  if (m_media != nullptr) m_media->SetHold(on);
}

int64_t SceneChange::HoldForChange() {
  graphsmith::MediaBuilder* builder = m_locator->GetBuilder();
  if (m_caster == nullptr || builder == nullptr) return 0;
  const int64_t tick = m_caster->CurrentTickWallNs();
  const int64_t now = plat::WallNs();
  const int64_t ms = 1000000;
  // The announcement came with the last tick; one that arrives later than that or too late
  // to load the new scene in time changes as it comes.
  if (tick == 0 || now - tick >= m_caster->GetTickPeriod() * ms || now >= tick + (kShowLeadMs - 100) * ms) {
    CHANGE_LOG("change %lld ms after the tick: not held\n", tick == 0 ? -1LL : static_cast<long long>((now - tick) / ms));
    return 0;
  }
  const int64_t freeze = tick + kFreezeLeadMs * ms, show = tick + kShowLeadMs * ms;
  if (FAILED(builder->HoldOutput(freeze, show))) return 0;
  CHANGE_LOG("held from %lld ms to %lld ms after the tick (change %lld ms after it)\n",
             static_cast<long long>(kFreezeLeadMs), static_cast<long long>(kShowLeadMs),
             static_cast<long long>((now - tick) / ms));
  // The old scene plays on until the freeze on every PC.
  while (plat::WallNs() < freeze) std::this_thread::sleep_for(std::chrono::nanoseconds(freeze - plat::WallNs()));
  return show;
}

bool SceneChange::ChangeScene(const wallsync::SceneChangeOrder& order, uint32_t* started) {
  Hold(true);
  const int64_t showAt = order.onTick ? HoldForChange() : 0;
  if (m_media != nullptr) m_media->SetSceneShowAt(showAt);
  bool restart = false;
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
    ok = ChangeLocked(order, started, &restart);
  }
  if (!ok && showAt != 0) {
    if (graphsmith::MediaBuilder* builder = m_locator->GetBuilder()) builder->HoldOutput(0, 0);
    if (m_media != nullptr) m_media->SetSceneShowAt(0);
  }
  if (restart) SendLayoutRestartNotice(m_locator);
  return ok;
}

bool SceneChange::ChangeLocked(const wallsync::SceneChangeOrder& order, uint32_t* started, bool* restart) {
  TlRtContent* content = m_locator->GetContent();
  if (content == nullptr || order.to < 0 || order.to > 0x7FFF) {
    Hold(false);
    return false;
  }
  // A command that replaces or steers the content has it: the wall's next tick asks again.
  if (!m_locator->ClaimBusy()) {
    CHANGE_LOG("LayoutLocator is busy: no change from %d to %d\n", order.from, order.to);
    Hold(false);
    return false;
  }
  auto fail = [&] {
    Hold(false);
    m_locator->ReleaseBusy();
    return false;
  };
  TlRtScene* old = order.from >= 0 && order.from <= 0x7FFF ? content->GetSceneAt(static_cast<short>(order.from))
                                                           : nullptr;
  const short count = content->GetSceneCount();
  if (content->GetCurrentScenePosition() != order.from) {
    // A command moved the scene or replaced the content since the wall's datagram was
    // weighed: the decision was made for a scene that no longer plays.
    CHANGE_LOG("Scene %d no longer plays (now %d): no change to %d\n", order.from,
               content->GetCurrentScenePosition(), order.to);
    return fail();
  }
  if (content->GetSceneAt(static_cast<short>(order.to)) == nullptr) {
    // The old scene plays on.
    CHANGE_LOG("Invalid Scene Position [CUR: %d, NEX: %d, SIZE: %d]\n", order.from, order.to, count);
    return fail();
  }
  TlRtScene* target = content->GetSceneAt(static_cast<short>(order.to));
  Bridges bridges{};
  size_t bridged = 0;
  if (old != nullptr && !LeaveScene(content, old, target, order, &bridges, &bridged)) return fail();

  if (content->SetCurrentScenePosition(static_cast<short>(order.to)) < 0)
    CHANGE_LOG("Invalid Scene Position [CUR: %d, NEX: %d, SIZE: %d]\n", order.from, order.to, count);
  *restart = order.to == 0 && content->GetContentType() == RT_CONTENT_LAYOUT;

  TlRtScene* next = content->GetCurrentScene();
  if (next == nullptr) {
    CHANGE_LOG("Scene changing failed from %d to %d\n", order.from, order.to);
    return fail();
  }
  if (next->IsContinue()) {
    CHANGE_LOG("Media Precedence\n");
    PlaceBridged(content, next, &bridges, bridged);
  }
  // What the new scene did not take up is cut off here: it goes with the new scene's first
  // media step (so the screen is never empty in between), or now when no media step follows.
  graphsmith::MediaBuilder* builder = m_locator->GetBuilder();
  for (size_t i = 0; i < bridged; ++i) {
    const Bridge& b = bridges[i];
    if (b.taken) continue;
    TlRtMediaContents* group = content->GetMediaContents(b.mcId);
    TlRtMediaSource* source = group != nullptr ? group->GetCurrentMediaSource() : nullptr;
    if (m_media != nullptr && source != nullptr && b.screen != nullptr) m_media->QueuePopMessage(source, old, b.screen);
    if (m_locator->LocatorStartsScenes() && builder != nullptr) builder->DeleteSource(b.id, false);
  }
  if (m_locator->LocatorStartsScenes()) {
    m_locator->StartCurrentScene();
    if (old != nullptr && old != next) m_locator->DropPrevious(old);
  }

  // The scene starts at the tick it was changed on, the same instant on every PC.
  const uint32_t now = m_caster != nullptr ? m_caster->TickOfLastTick(plat::TickCount()) : plat::TickCount();
  next->SetStartedTime(now);
  CHANGE_LOG("Scene started at %u\n", now);
  Hold(false);
  CHANGE_LOG("Scene changing from %d to %d\n", order.from, order.to);
  if (started != nullptr) *started = now;
  m_locator->ReleaseBusy();
  return true;
}

bool SceneChange::LeaveScene(TlRtContent* content, TlRtScene* old, TlRtScene* next,
                             const wallsync::SceneChangeOrder& order, Bridges* bridges, size_t* bridged) {
  const short screens = old->GetScreenCount();
  // A scene that carries on takes the running sources of the scene before it; one that
  // carried them on hands them to the next. Otherwise the old scene's media stops.
  if (!old->IsContinue() && !next->IsContinue()) {
    // Whatever the change cuts off played until now.
    if (!order.keepSwitcherInputs && m_media != nullptr)
      for (short k = 0; k < screens; ++k) {
        TlRtScreen* screen = old->GetScreen(k);
        if (screen == nullptr || screen->GetRenderingID() == 0) continue;
        if (TlRtMediaSource* source = CurrentSource(content, screen)) m_media->QueuePopMessage(source, old, screen);
      }
    if (m_locator->LocatorStartsScenes()) {
      m_locator->DeleteSceneMedia(old, !order.keepSwitcherInputs);
    } else if (!mediasync::MediaPlayControl::StopSceneMedia(m_locator->GetEffecterManager(), m_locator->GetBuilder(),
                                                            old, content, order.keepSwitcherInputs,
                                                            order.keepSwitcherInputs)) {
      // The media step loads the new scene's sources and then deletes the stopped pictures
      // and videos.
      CHANGE_LOG("Can't STOP Scene Media.\n");
    }
    if (m_media != nullptr) m_media->SetHold(false);
    return true;
  }
  CHANGE_LOG("Media Precedence\n");
  if (screens <= 0) {
    CHANGE_LOG("[ERROR] Invalid Screen Size[SCENE: %d, SCREEN SIZE: %d], Scene changing failed from %d to %d\n",
               old->GetNo(), screens, order.from, order.to);
    return false;
  }
  size_t n = 0;
  for (short k = 0; k < screens; ++k) {
    TlRtScreen* screen = old->GetScreen(k);
    if (screen == nullptr || screen->GetRenderingID() == 0) continue;
    if (n + 1 >= kBridges) {
      CHANGE_LOG("[ERROR] Bridge Buffer Overflow, Scene changing failed from %d to %d\n", order.from, order.to);
      return false;
    }
    Bridge& b = (*bridges)[n++];
    b.mcId = screen->GetMediaContentsID();
    b.syncGroup = screen->GetSyncGroupID();
    b.id = screen->GetRenderingID();
    b.screen = screen;
    CHANGE_LOG("BRIDGES[%d] GroupID[%d] RNDID[%u]\n", static_cast<int>(n - 1), b.syncGroup, b.id);
  }
  // The sources belong to the bridge now. A screen of the old scene that kept its id would
  // name a source long gone when the scene comes round again, and nothing would load there.
  for (short k = 0; k < screens; ++k)
    if (TlRtScreen* screen = old->GetScreen(k)) screen->SetRenderingID(0);
  *bridged = n;
  return true;
}

void SceneChange::PlaceBridged(TlRtContent* content, TlRtScene* next, Bridges* bridges, size_t bridged) {
  graphsmith::MediaBuilder* builder = m_locator->GetBuilder();
  const short screens = next->GetScreenCount();
  for (short k = 0; k < screens; ++k) {
    TlRtScreen* screen = next->GetScreen(k);
    if (screen == nullptr) continue;
    // A carrying-on screen shows no media of its own, only what it takes over; without a
    // source taken it stays empty (an id with no source behind it would never load one).
    screen->SetRenderingID(0);
    screen->SetMediaContentsID(0);
    const int16_t group = screen->GetSyncGroupID();
    for (size_t i = 0; i < bridged && builder != nullptr; ++i) {
      Bridge& b = (*bridges)[i];
      plat::DebugPrintf("%s()-#%d: [%d/%d] GroupID[%d/%d] RNDID[%u]\n", kChangeFn, __LINE__, k, screens, group,
                        b.syncGroup, b.id);
      // Each source goes to one screen of its sync group.
      if (b.taken || group == -1 || b.syncGroup != group) continue;
      if (!mediasync::MediaPlayControl::SetVideoPosition(builder, b.id, content, screen)) continue;
      b.taken = true;
      // The screen shows the group the source came from: the media step keeps it in step
      // with the wall and moves its playlist on as in the scene before.
      screen->SetRenderingID(b.id);
      screen->SetMediaContentsID(b.mcId);
      break;
    }
  }
}

void SendLayoutRestartNotice(LayoutLocator* locator) {
  std::string id, name;
  plat::SystemTime started{};
  TlRtContent* c = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(locator->ContentLock());
    c = locator->GetContent();
    if (c == nullptr) return;
    c->GetContentID(id);
    c->GetName(name);
    started = c->GetTLLStartedTime();
  }
  if (id.empty() || name.empty()) return;
  mediasync::SendProofOfPlayNotice(MakeProofOfPlayRecord(id, name, started, plat::GetLocalTime()));
  std::lock_guard<std::recursive_mutex> g(locator->ContentLock());
  if (locator->GetContent() == c) c->SetTLLStartedTime();
}
