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

void SceneChange::Hold(bool on, bool commandHolds) {
  if (m_caster != nullptr) m_caster->SetIgnoreClock(on);
  if (commandHolds) return;
  if (mediasync::MediaSync* media = m_media.load()) media->SetHold(on);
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
  return Change(order, started, false);
}

bool SceneChange::ChangeByCommand(int from, int to, bool keepSwitcherInputs) {
  wallsync::SceneChangeOrder order{from, to, keepSwitcherInputs, false};
  return Change(order, nullptr, true);
}

bool SceneChange::Change(const wallsync::SceneChangeOrder& order, uint32_t* started, bool commandHolds) {
  mediasync::MediaSync* media = m_media.load();
  Hold(true, commandHolds);
  const int64_t showAt = order.onTick ? HoldForChange() : 0;
  if (media != nullptr) media->SetSceneShowAt(showAt);
  bool restart = false;
  bool ok = false;
  {
    std::lock_guard<std::recursive_mutex> g(m_locator->ContentLock());
    ok = ChangeLocked(order, started, &restart, commandHolds);
  }
  if (!ok && showAt != 0) {
    if (graphsmith::MediaBuilder* builder = m_locator->GetBuilder()) builder->HoldOutput(0, 0);
    if (media != nullptr) media->SetSceneShowAt(0);
  }
  if (restart) SendLayoutRestartNotice(m_locator);
  return ok;
}

bool SceneChange::ChangeLocked(const wallsync::SceneChangeOrder& order, uint32_t* started, bool* restart,
                               bool commandHolds) {
  mediasync::MediaSync* media = m_media.load();
  TlRtContent* content = m_locator->GetContent();
  if (content == nullptr || order.to < 0 || order.to > 0x7FFF) {
    Hold(false, commandHolds);
    return false;
  }
  // A command that replaces or steers the content has it: the wall's next tick asks again.
  if (!m_locator->ClaimBusy()) {
    CHANGE_LOG("LayoutLocator is busy: no change from %d to %d\n", order.from, order.to);
    Hold(false, commandHolds);
    return false;
  }
  auto fail = [&] {
    Hold(false, commandHolds);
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
  if (old != nullptr && !LeaveScene(content, old, target, order, &bridges, &bridged, commandHolds)) return fail();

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
    if (media != nullptr && source != nullptr && b.screen != nullptr) media->QueuePopMessage(source, old, b.screen);
    if (m_locator->LocatorStartsScenes() && builder != nullptr) builder->DeleteSource(b.id, false);
  }
  if (m_locator->LocatorStartsScenes()) {
    m_locator->StartCurrentScene();
    if (old != nullptr && old != next) m_locator->DropPrevious(old);
  }

  // The scene starts at the tick it was changed on, the same instant on every PC.
  // A command's change starts the scene now.
  const uint32_t now = m_caster != nullptr && !commandHolds ? m_caster->TickOfLastTick(plat::TickCount())
                                                             : plat::TickCount();
  next->SetStartedTime(now);
  CHANGE_LOG("Scene started at %u\n", now);
  Hold(false, commandHolds);
  CHANGE_LOG("Scene changing from %d to %d\n", order.from, order.to);
  if (started != nullptr) *started = now;
  m_locator->ReleaseBusy();
  return true;
}

bool SceneChange::LeaveScene(TlRtContent* content, TlRtScene* old, TlRtScene* next,
                             const wallsync::SceneChangeOrder& order, Bridges* bridges, size_t* bridged,
                             bool commandHolds) {
  mediasync::MediaSync* media = m_media.load();
  const short screens = old->GetScreenCount();
  // A scene that carries on takes the running sources of the scene before it; one that
  // carried them on hands them to the next. Otherwise the old scene's media stops.
  if (!old->IsContinue() && !next->IsContinue()) {
    // Whatever the change cuts off played until now.
    if (!order.keepSwitcherInputs && media != nullptr)
      for (short k = 0; k < screens; ++k) {
        TlRtScreen* screen = old->GetScreen(k);
        if (screen == nullptr || screen->GetRenderingID() == 0) continue;
        if (TlRtMediaSource* source = CurrentSource(content, screen)) media->QueuePopMessage(source, old, screen);
      }
    if (m_locator->LocatorStartsScenes()) {
      m_locator->DeleteSceneMedia(old, !order.keepSwitcherInputs);
    } else if (!m_locator->StopSceneMedia(old, order.keepSwitcherInputs, order.keepSwitcherInputs)) {
      // The media step loads the new scene's sources and then deletes the stopped pictures
      // and videos; a picture stream's receiver goes with its source now.
      CHANGE_LOG("Can't STOP Scene Media.\n");
    }
    if (media != nullptr && !commandHolds) media->SetHold(false);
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
      // Screens without a sync group take the sources that had none, in order.
      if (b.taken || b.syncGroup != group) continue;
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
