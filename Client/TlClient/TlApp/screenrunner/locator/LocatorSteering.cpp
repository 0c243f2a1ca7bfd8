// Live steering of the playing layout: scene control's jumps and content moves, the
// z-order, the identify overlays, and what the scene sync reads of the scenes.
#include "LayoutLocator.h"

#include <graphsmith/MediaBuilder.h>
#include <platform/Time.h>

#include "LocatorLog.h"
#include "SceneChange.h"
#include "mediasync/MediaPlayControl.h"

// ---- live steering ----

int16_t LayoutLocator::GetSceneCount() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  // -1 marks "no content" and differs from a content with 0 scenes; LocatorSceneSource turns it
  // into 0 for the wall sync.
  return m_content ? m_content->GetSceneCount() : -1;
}

uint32_t LayoutLocator::GetScenePlayTime(int16_t position) {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  TlRtScene* s = m_content ? m_content->GetSceneAt(position) : nullptr;
  // 0 is also the answer when there is no content or no scene at that position.
  return s ? s->GetPlayTime() : 0;
}

int16_t LayoutLocator::GetCurrentScenePosition() {
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  return m_content ? m_content->GetCurrentScenePosition() : -1;
}

bool LayoutLocator::ChangeScene(int16_t no) {
  // Scene control names a scene by its number, while the change itself works on positions. If
  // scene number 7 sits at index 2 and position 0 is playing, ChangeByCommand gets 0 and 2.
  // Everything is looked up under the content lock, and the change runs after the lock is let go.
  const char* fn = "LayoutLocator::ChangeScene";
  int from = -1, to = -1;
  bool switcher = false;
  SceneChange* change = nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(m_contentLock);
    if (!m_content) {
      LOC_LOG(fn, "TLL Content is NULL.\n");
      return false;
    }
    // This only looks at the busy state and does not claim it, so this method holds no claim while
    // the change runs.
    if (IsBusy()) {
      LOC_LOG(fn, "LayoutLocator is busy.\n");
      return false;
    }
    TlRtScene* current = m_content->GetCurrentScene();
    // Asking for the scene that is already playing counts as no change and returns false, without
    // a log line.
    if (current == nullptr || current->GetNo() == no) return false;
    TlRtScene* next = m_content->GetScene(no);
    if (next == nullptr) {
      LOC_LOG(fn, "Invalid Scene ID[%d].\n", no);
      return false;
    }
    from = m_content->GetCurrentScenePosition();
    to = next->GetIndex();
    // A scene with a switcher input of its own takes the displays from the start; the
    // pictures and videos of the old one stay on screen until the next scene's run.
    switcher = !current->IsContinue() && CheckMatrixSwitcherContents(no);
    // Before the scene moves: whoever reads the new scene finds the change marked.
    if (m_sync) {
      m_sync->SceneChanging();
      // May be null even with a wall sync, when its scene source was given no scene change; the
      // local one below is then used.
      change = m_sync->GetSceneChange();
    }
  }
  // The wall's own scene change, with its proof of play and bridge; without the wall sync
  // parts the locator's sources alone. Not under the content lock: a layout that starts
  // over tells the signage player's agent, which may take its time.
  SceneChange own(this, nullptr, nullptr);
  // The scene pointers found above are not used here. Outside the lock the content may be
  // replaced, so only plain positions are carried over.
  if (!(change != nullptr ? change : &own)->ChangeByCommand(from, to, switcher)) {
    LOC_LOG(fn, "Scene %d was not changed to by scene control\n", no);
    return false;
  }
  LOC_LOG(fn, "Scene changed to %d by scene control\n", no);
  return true;
}

bool LayoutLocator::CheckMatrixSwitcherContents(int16_t no) {
  const char* fn = "LayoutLocator::CheckMatrixSwitcherContents";
  plat::DebugPrintf("\n\n ========== %s()-#%d:  SceneID=%d \n\n", fn, __LINE__, no);
  // ChangeScene calls this with the content lock already held, which works because the lock is
  // recursive.
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  TlRtScene* scene = m_content ? m_content->GetScene(no) : nullptr;
  if (scene == nullptr) return false;
  plat::DebugPrintf("dwTime=%d\n", static_cast<int>(scene->GetPlayTime()));
  plat::DebugPrintf("nScreenSize=%d\n", scene->GetScreenCount());
  for (short i = 0; i < scene->GetScreenCount(); ++i) {
    TlRtScreen* screen = scene->GetScreen(i);
    TlRtMediaContents* group = screen ? m_content->GetMediaContents(screen->GetMediaContentsID()) : nullptr;
    TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;
    if (source == nullptr) continue;
    plat::DebugPrintf("%s()-#%d: ==== CheckScene nMcId=%d, srcType=%d \n", fn, __LINE__, screen->GetMediaContentsID(),
                      source->GetType());
    // Only a switcher input that starts with the scene counts. One with a later start time leaves
    // the old pictures on screen, so it does not make the answer true.
    if (source->GetType() == MST_MATRIXSWITCHER && screen->GetStartTime() == 0) {
      plat::DebugPrintf("\n %s()-#%d: ==== nMcId=%d, CheckScene MatrixSwitcher Return!!!!\n", fn, __LINE__,
                        screen->GetMediaContentsID());
      return true;
    }
  }
  return false;
}

void LayoutLocator::ChangeVideoPositions(const int dst[4], int16_t sceneNo, int16_t mcId, int16_t zOrder, int alpha,
                                         float srcX, float srcY, float srcW, float srcH) {
  // One call does three jobs. A media with a screen in the scene is moved, or taken off when
  // zOrder is -1; a media without one is added. dst holds x, y, width and height, except for
  // display inputs, where MoveInput reads it differently. It returns nothing, so a failure shows
  // only in the log.
  const char* fn = "LayoutLocator::ChangeVideoPositions";
  std::lock_guard<std::recursive_mutex> g(m_contentLock);
  if (!m_content || m_builder == nullptr) return;
  if (!ClaimBusy()) return;
  // Gives the busy claim back on every return below. It is declared after the content lock, so it
  // is destroyed first and the claim ends while the lock is still held.
  struct Release {
    LayoutLocator* l;
    ~Release() { l->ReleaseBusy(); }
  } release{this};
  TlRtScene* scene = m_content->GetScene(sceneNo);
  if (scene == nullptr) return;
  // The search stops at the first match, so if a scene shows the same media on two screens only
  // the first is steered.
  TlRtScreen* screen = nullptr;
  for (short i = 0; i < scene->GetScreenCount() && screen == nullptr; ++i)
    if (TlRtScreen* s = scene->GetScreen(i); s != nullptr && s->GetMediaContentsID() == mcId) screen = s;
  const int givenAlpha = alpha;  // display inputs take it as it came
  // Brings positive values into 1 to 100 and leaves 0 alone: 150 becomes 50, while 100 and 200
  // both become 100, because a plain remainder would make them fully transparent.
  if (alpha != 0) alpha = alpha % 100 == 0 ? 100 : alpha % 100;
  TlRtMediaContents* group = m_content->GetMediaContents(mcId);
  TlRtMediaSource* source = group ? group->GetCurrentMediaSource() : nullptr;

  if (screen != nullptr) {
    if (group == nullptr) {
      LOC_LOG(fn, "[ERROR] Failed to GetMediaContents\n");
      return;
    }
    if (source == nullptr) {
      LOC_LOG(fn, "[ERROR] Failed to GetCurrentMediaSource\n");
      return;
    }
    // Display inputs branch off before any source rectangle is used, and they get the alpha as it
    // was given, not the reduced one.
    if (source->GetType() == MST_INPUTSOURCE || source->GetType() == MST_MATRIXSWITCHER) {
      MoveInput(screen, source, dst, mcId, zOrder, givenAlpha);
      return;
    }
    uint32_t id = screen->GetRenderingID();
    LOC_LOG(fn,
            "MCID[%d] ZORD[%d/%d] ALPHA[%d] SRC[%f/%f, %f/%f, %f/%f, %f/%f] DST[%d/%d, %d/%d, %d/%d, %d/%d] "
            "CUR_REND_ID[%u]\n",
            mcId, screen->GetZOrder(), zOrder, alpha, screen->GetSourcePositionX(), srcX, screen->GetSourcePositionY(),
            srcY, screen->GetSourceWidth(), srcW, screen->GetSourceHeight(), srcH, screen->GetDestinationPositionX(),
            dst[0], screen->GetDestinationPositionY(), dst[1], screen->GetDestinationWidth(), dst[2],
            screen->GetDestinationHeight(), dst[3], id);
    if (zOrder != -1) {
      // The old placement is saved before the first write, since the same screen object takes the
      // new values and has to get these back if the move fails.
      short oldZ = screen->GetZOrder();
      float os[4] = {screen->GetSourcePositionX(), screen->GetSourcePositionY(), screen->GetSourceWidth(),
                     screen->GetSourceHeight()};
      int od[4] = {screen->GetDestinationPositionX(), screen->GetDestinationPositionY(), screen->GetDestinationWidth(),
                   screen->GetDestinationHeight()};
      // Writes a complete placement into the screen. It is used twice, for the new values and to
      // restore the old ones, so a field added here must also be saved above.
      auto put = [&](short z, const float s[4], const int d[4]) {
        screen->SetZOrder(z);
        screen->SetSourcePositionX(s[0]);
        screen->SetSourcePositionY(s[1]);
        screen->SetSourceWidth(s[2]);
        screen->SetSourceHeight(s[3]);
        screen->SetDestinationPositionX(d[0]);
        screen->SetDestinationPositionY(d[1]);
        screen->SetDestinationWidth(d[2]);
        screen->SetDestinationHeight(d[3]);
      };
      int oldAlpha = id != 0 ? m_builder->GetAlpha(id) : 100;
      const float ns[4] = {srcX, srcY, srcW, srcH};
      // The screen is changed before the builder is asked, because SetVideoPosition reads the
      // placement from the screen it is given.
      put(zOrder, ns, dst);
      // What is on display may be the media itself or the alternative image that stands in for it;
      // the loaded media comes first.
      uint32_t target = 0;
      if (source->IsMedLoaded())
        target = id;
      else if (source->IsAltImgLoaded())
        target = source->GetAltImgRenderingID();
      // With neither loaded there is nothing to move. The new placement stays in the screen and
      // applies when its media is loaded later.
      if (target == 0) return;
      if (m_builder->SetZOrder(target, zOrder) < 0)
        LOC_DBG(fn, "[ERROR] SetZORder: CONTENT[%d] HR = 0x%x\n", mcId, 0u);
      m_builder->SetAlpha(target, alpha);
      if (SetVideoPosition(target, m_content.get(), screen)) {
        LOC_LOG(fn, "CONTENT[%d] MOVED..!!!\n", mcId);
        return;
      }
      // The builder refused the placement, so the screen's values, the z-order and the alpha all
      // go back. Otherwise the model would describe a position the picture never took.
      put(oldZ, os, od);
      m_builder->SetZOrder(target, oldZ);
      m_builder->SetAlpha(target, oldAlpha);
      LOC_LOG(fn, "CONTENT[%d] NOT MOVED..!!!\n", mcId);
      return;
    }
    // The alternative image is not deleted here. It goes to z-order -1, and its id and loaded flag
    // stay valid, so DeleteSceneMedia can still remove it.
    if (!source->IsMedLoaded() && source->IsAltImgLoaded()) {
      m_builder->SetZOrder(source->GetAltImgRenderingID(), -1);
      m_builder->SetAlpha(source->GetAltImgRenderingID(), alpha);
      return;
    }
    if (id != 0) m_builder->DeleteSource(id, false);
    // The effects and any stream receiver go with the source. An id of 0 is accepted and does
    // nothing.
    ForgetSource(id, source->GetType());
    screen->SetRenderingID(0);
    // With its id at 0 the screen would look ready to start; the z-order of -1 is what makes
    // StartCurrentScene pass it over.
    screen->SetZOrder(-1);
    source->SetFlagMedLoaded(false);
    return;
  }
  // Taking off a media that has no screen in this scene needs no work.
  if (zOrder == -1) return;
  if (group == nullptr || source == nullptr) {
    LOC_LOG(fn, "CONTENT[%d] NOT ADDED..!!!\n", mcId);
    return;
  }
  // The new screen belongs to this method until AddScreen takes it. Any return before that
  // destroys it, and the scene stays unchanged.
  auto added = std::make_unique<TlRtScreen>();
  added->SetSourcePositionX(srcX);
  added->SetSourcePositionY(srcY);
  added->SetSourceWidth(srcW);
  added->SetSourceHeight(srcH);
  added->SetMediaContentsID(mcId);
  added->SetDuration(static_cast<uint32_t>(alpha));
  added->SetZOrder(zOrder);
  added->SetDestinationPositionX(dst[0]);
  added->SetDestinationPositionY(dst[1]);
  added->SetDestinationWidth(dst[2]);
  added->SetDestinationHeight(dst[3]);
  int angle = m_content->GetMonitor() ? m_content->GetMonitor()->GetAngle() : 0;
  // Turns the content against the monitor's own rotation: a monitor at 90 gives 270. At 0 the
  // angle is left unset, as 360 is never needed.
  if (angle > 0) added->SetContentRotationAngle(360 - angle);
  std::string vmid = GetVMID();
  // First pass the "in" effect, second pass the "out" effect. Both are set on the builder without
  // a source id, so they must come before LoadAnySource adds the source.
  for (bool in : {true, false}) {
    TlRtMediaEffect* e = in ? source->GetInEffect() : source->GetOutEffect();
    if (e == nullptr) continue;
    std::string name, option, direction;
    e->GetName(name);
    e->GetOption(option);
    e->GetDelayDirection(direction);
    // An effect needs its name, option and direction; if one is empty the effect is skipped and
    // the media is added without it.
    if (name.empty() || option.empty() || direction.empty()) continue;
    int delay = 0;
    if (!source->GetEffectDependency(vmid, in ? "In" : "Out", delay)) {
      // A missing dependency is not an error. The delay is set to 0 again in case the failed call
      // wrote to it.
      delay = 0;
      LOC_DBG(fn, "no effect dependency for %s\n", vmid.c_str());
    }
    if (in)
      m_builder->SetInEffect(name, option, direction, e->GetDuration(), e->GetDiv(), delay);
    else
      m_builder->SetOutEffect(name, option, direction, e->GetDuration(), e->GetDiv(), delay);
  }
  LOC_LOG(fn, "SCENE[%d] MCID[%d] ZORD[%d] ALPHA[%d] SRC[%f, %f, %f, %f] DST[%d, %d, %d, %d]\n", sceneNo, mcId, zOrder,
          alpha, srcX, srcY, srcW, srcH, dst[0], dst[1], dst[2], dst[3]);
  uint32_t id = 0;
  bool ok = LoadAnySource(added.get(), source, mcId, zOrder, &id);
  // Display inputs are played like the rest but are not placed, shown or marked as loaded in the
  // steps below.
  const bool input = source->GetType() == MST_INPUTSOURCE || source->GetType() == MST_MATRIXSWITCHER;
  if (!ok) {
    source->SetFlagMedLoaded(false);
  } else {
    LOC_LOG(fn, "MCID [%d] Rendering ID [%u]\n", mcId, id);
    // Stored on the screen before it joins the scene, so that stopping the scene later can find
    // the source by this id.
    added->SetRenderingID(id);
    m_builder->Play(id);
    if (!input && SetVideoPosition(id, m_content.get(), added.get())) {
      m_builder->Show(id, true);
      m_builder->SetAlpha(id, alpha);
      source->SetFlagMedLoaded(true);
    }
  }
  if (!ok) {
    LOC_LOG(fn, "CONTENT[%d] NOT ADDED..!!!\n", mcId);
    return;
  }
  // True means the scene updated a screen it already had. The new object then stays with this
  // method and is destroyed on return, so the scene does not gain a second entry.
  if (scene->ModifyScreen(added.get())) {
    LOC_LOG(fn, "CONTENT[%d] MODIFIED..!!!\n", mcId);
    return;
  }
  // The scene takes ownership and added is null from here on. The screen size is a value of its
  // own and has to be raised by hand along with the list.
  scene->AddScreen(std::move(added));
  scene->SetScreenSize(static_cast<short>(scene->GetScreenSize() + 1));
  LOC_LOG(fn, "CONTENT[%d] ADDED..!!!\n", mcId);
}

void LayoutLocator::MoveInput(TlRtScreen* screen, TlRtMediaSource* source, const int dst[4], int16_t mcId,
                              int16_t zOrder, int alpha) {
  // Works for the switcher and the plain display input alike. It takes neither the content lock
  // nor the busy claim, because ChangeVideoPositions holds both, and it relies on that caller's
  // null checks of screen and source.
  const char* fn = "LayoutLocator::ChangeVideoPositions";
  const bool switcher = source->GetType() == MST_MATRIXSWITCHER;
  const uint32_t id = screen->GetRenderingID();
  std::string addr;
  {
    // Copied so that the text lock is not held during the calls to the play control.
    std::lock_guard<std::mutex> g(m_textLock);
    addr = m_ipAddress;
  }
  // For these inputs the destination names the display's wall: hardware-wall flag, its
  // layout (two numbers) and this display's place in it.
  LOC_LOG(fn, "MCID[%d] ZORD[%d/%d] ALPHA[%d] HWTLON[%d] TLLAYOUT[%dx%d] WHEREAMI[%d]\n", mcId, screen->GetZOrder(),
          zOrder, alpha, dst[0], dst[1], dst[2], dst[3]);
  // The two calls take the wall values in a different order: the switcher gets dst[0] to dst[3] in
  // sequence, while the plain input gets dst[1] as its first argument and the other three after
  // the address. Keep this in mind when either call is changed.
  auto outputRect = [&](short z) {
    return switcher ? m_playControl.SetMatrixSwitcherSrcOutputRect(m_builder, m_content.get(), id, source, addr,
                                                                   dst[0], dst[1], dst[2], dst[3], z)
                    : m_playControl.SetInputSrcOutputRect(dst[1], m_builder, id, m_content.get(), source, addr,
                                                          dst[0], dst[2], dst[3], z);
  };
  // Three cases follow: a real z-order moves the input, the first -1 takes it off, and a further
  // -1 changes nothing and returns without touching the display.
  if (zOrder != -1) {
    screen->SetZOrder(zOrder);
    if (HRESULT hr = m_builder->SetZOrder(id, zOrder); hr < 0)
      LOC_DBG(fn, "[ERROR] SetZOrder: CONTENT[%d] HR = 0x%x\n", mcId, static_cast<unsigned>(hr));
    m_builder->SetAlpha(id, alpha);
    if (outputRect(zOrder)) {
      if (switcher)
        LOC_DBG(fn, "MatrixSwitcher, CONTENT[%d] MOVED..!!!\n", mcId);
      else
        LOC_DBG(fn, "CONTENT[%d] MOVED..!!!\n", mcId);
    }
  } else if (screen->GetZOrder() != -1) {
    // The screen's own z-order records that the input is off, which is what the test above reads
    // on the next call.
    screen->SetZOrder(-1);
    outputRect(-1);
  } else {
    return;
  }
  // Reached after a move and after taking the input off, and also when setting the output
  // rectangle failed.
  if (!m_playControl.PlayMedia(m_builder, id)) LOC_DBG(fn, "[ERROR] PlayMedia RENDERID[%d] \n", static_cast<int>(id));
}

void LayoutLocator::SortZOrder() {
  // If another operation holds the busy claim the sort is skipped without a log line, and the
  // caller is not told.
  if (m_builder == nullptr || !ClaimBusy()) return;
  m_builder->SortZOrder();
  ReleaseBusy();
}

void LayoutLocator::ShowIdentifyScreen(std::string_view bindAddr, std::string_view hostName, int width, int height) {
  const char* fn = "LayoutLocator::ShowIdentifyScreen";
  if (!ClaimBusy()) {
    LOC_LOG(fn, "Busy.\n");
    return;
  }
  // The chain tries each step only if the one before worked, and all its outcomes run on to
  // ReleaseBusy. An early return added here would have to release the claim itself.
  if (m_identify == nullptr || !m_identify->SetConfiguration(hostName, bindAddr, width, height))
    LOC_LOG(fn, "Error Cannot create IdentifyThread! \n");
  else if (!m_identify->Show())
    LOC_LOG(fn, "Error Cannot Show Identify! \n");
  ReleaseBusy();
}

void LayoutLocator::HideIdentifyScreen() {
  const char* fn = "LayoutLocator::HideIdentifyScreen";
  if (!ClaimBusy()) {
    LOC_LOG(fn, "Busy.\n");
    return;
  }
  // No overlay object and a failed hide are only logged; the caller learns of neither.
  if (m_identify == nullptr)
    LOC_LOG(fn, "Error No IdentifyThread Object! \n");
  else if (!m_identify->Hide())
    LOC_LOG(fn, "Error Can not Hide IdentifyThread \n");
  ReleaseBusy();
}

bool LayoutLocator::ShowIdentifyNumber(int number, int width, int height) {
  const char* fn = "LayoutLocator::ShowIdentifyNumber";
  if (!ClaimBusy()) {
    LOC_DBG(fn, "LayoutLocator is busy.\n");
    return false;
  }
  bool ok = false;
  // The number is shown as text through the same kind of configuration call as the identify
  // screen, but on an overlay object of its own, so the two can be shown and hidden separately.
  if (m_identifyNumber == nullptr || !m_identifyNumber->SetConfiguration(std::to_string(number), "", width, height))
    LOC_DBG(fn, "Error Cannot create IdentifyThread! \n");
  else if (!(ok = m_identifyNumber->Show()))
    LOC_DBG(fn, "Error Cannot Show Identify! \n");
  ReleaseBusy();
  return ok;
}

bool LayoutLocator::HideIdentifyNumber() {
  // Takes no busy claim, unlike its neighbours: DisposeWithTemplate calls it while holding the
  // claim, and a second ClaimBusy would be refused. A missing overlay and a failed hide both end
  // in the same log line and false.
  if (m_identifyNumber != nullptr && m_identifyNumber->Hide()) return true;
  LOC_DBG("LayoutLocator::HideIdentifyNumber", "Error Can not Hide IdentifyThread \n");
  return false;
}
