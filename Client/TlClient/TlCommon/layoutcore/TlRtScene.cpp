/*
 * Keeps the screens of a scene and the sync state that goes with them. AddScreen takes ownership,
 * GetScreen lends pointers, and ModifyScreen updates screens in place by media-contents id. The
 * scene's CloneFrom rebuilds its list by running each screen through the screen's own CloneFrom
 * and then AddScreen. Beside the screens, a scene counts members per sync group and carries a
 * one-shot flag that is cleared by reading it.
 */
#include <layoutcore/TlRtScene.h>

#include <algorithm>

#include <platform/DebugOut.h>

// ---- TlRtScreen ----

bool TlRtScreen::SetOutputList(std::unique_ptr<RtOutputIdList> list) {
  if (!list) return false;
  m_outputs = std::move(list);
  return true;
}

int TlRtScreen::GetOutputList(RtOutputIdList*& out) const {
  if (!m_outputs) return 0;
  out = m_outputs.get();
  return 1;
}

bool TlRtScreen::CloneFrom(const TlRtScreen& other) {
  if (&other == this) return true;
  m_name = other.m_name;
  m_zOrder = other.m_zOrder;
  m_startTime = other.m_startTime;
  m_duration = other.m_duration;
  m_mediaContentsId = other.m_mediaContentsId;
  m_syncGroupId = other.m_syncGroupId;
  m_renderingId = other.m_renderingId;
  m_renderingPrevId = other.m_renderingPrevId;
  m_resolX = other.m_resolX;
  m_resolY = other.m_resolY;
  m_resolWidth = other.m_resolWidth;
  m_resolHeight = other.m_resolHeight;
  m_sourceX = other.m_sourceX;
  m_sourceY = other.m_sourceY;
  m_sourceWidth = other.m_sourceWidth;
  m_sourceHeight = other.m_sourceHeight;
  m_sourceTlPosition = other.m_sourceTlPosition;
  m_destX = other.m_destX;
  m_destY = other.m_destY;
  m_destWidth = other.m_destWidth;
  m_destHeight = other.m_destHeight;
  m_destTlX = other.m_destTlX;
  m_destTlY = other.m_destTlY;
  m_rotation = other.m_rotation;
  // A missing list becomes an empty one, so GetOutputList returns 1 on any clone. The saved
  // Z-order stays the clone's own: call SetPrevZOrder on the clone before relying on
  // RestorePrevZOrder there.
  m_outputs = other.m_outputs ? std::make_unique<RtOutputIdList>(*other.m_outputs)
                              : std::make_unique<RtOutputIdList>();
  return true;
}

// ---- TlRtScene ----

bool TlRtScene::SetNo(short no) {
  if (no < 0) return false;
  m_no = no;
  return no > 0;
}

bool TlRtScene::AddScreen(std::unique_ptr<TlRtScreen> screen) {
  // The cap of 32767 keeps the size within the short that GetScreenCount returns and GetScreen
  // takes. A refused screen is destroyed with the parameter. SetScreenSize has to come before the
  // first screen to affect the reserve: 200 reserves 64, and 0 or less reserves 1.
  if (!screen || m_screens.size() >= 0x7FFF) return false;
  // Room for the screens the scene declares, made once.
  if (m_screens.empty())
    m_screens.reserve(std::clamp<size_t>(m_screenSize > 0 ? m_screenSize : 1, 1, 64));
  m_screens.push_back(std::move(screen));
  return true;
}

TlRtScreen* TlRtScene::GetScreen(short index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_screens.size()) return nullptr;
  // The scene keeps ownership. Adding more screens does not move this object, but cloning into the
  // scene destroys it.
  return m_screens[index].get();
}

bool TlRtScene::ModifyScreen(const TlRtScreen* from) {
  if (!from) return false;
  const short id = from->GetMediaContentsID();
  bool any = false;
  for (auto& s : m_screens) {
    // Ids of 0 and below, such as the initial -1, mean no group, so two unassigned screens never
    // match each other. The loop goes on after a hit because several screens may show one group.
    if (s->GetMediaContentsID() <= 0 || s->GetMediaContentsID() != id) continue;
    plat::DebugPrintf("TlRtScene::ModifyScreen()-#%d: Modify Screen MCID[%d]\n", __LINE__, id);
    s->SetMediaContentsID(id);
    s->SetDuration(from->GetDuration());
    s->SetZOrder(from->GetZOrder());
    s->SetSourcePositionX(from->GetSourcePositionX());
    s->SetSourcePositionY(from->GetSourcePositionY());
    s->SetSourceWidth(from->GetSourceWidth());
    s->SetSourceHeight(from->GetSourceHeight());
    s->SetDestinationPositionX(from->GetDestinationPositionX());
    s->SetDestinationPositionY(from->GetDestinationPositionY());
    s->SetDestinationWidth(from->GetDestinationWidth());
    s->SetDestinationHeight(from->GetDestinationHeight());
    s->SetContentRotationAngle(from->GetContentRotationAngle());
    any = true;
  }
  return any;
}

bool TlRtScene::CloneFrom(const TlRtScene& other) {
  // Without this check the clear below would empty the very list that is about to be copied.
  if (&other == this) return true;
  m_index = other.m_index;
  m_no = other.m_no;
  m_name = other.m_name;
  m_hide = other.m_hide;
  m_playTime = other.m_playTime;
  m_startedTime = other.m_startedTime;
  m_continue = other.m_continue;
  m_screenSize = other.m_screenSize;
  m_durationPolicy = other.m_durationPolicy;
  // AddScreen appends, so the old screens must go first; m_screenSize is already copied by now,
  // which lets the reserve use the new value.
  m_screens.clear();
  for (const auto& s : other.m_screens) {
    auto copy = std::make_unique<TlRtScreen>();
    copy->CloneFrom(*s);
    AddScreen(std::move(copy));
  }
  // The host counts a sync group's members on its private copy. The skip flag stays
  // behind: it is reported once, by the scene that was told.
  m_syncGroups = other.m_syncGroups;
  return true;
}

void TlRtScene::SetStartedTimeAndSkipNextSendSceneSync(uint32_t tick) {
  m_startedTime = tick;
  m_skipSendSceneSync = true;
}

bool TlRtScene::IsSkipSendSceneSync() {
  bool was = m_skipSendSceneSync;
  // Reading clears the flag, so a second call returns false until another start is adopted. Two
  // adoptions before one read still give a single true.
  m_skipSendSceneSync = false;
  return was;
}

void TlRtScene::AddSyncGroupId(short id) {
  for (SyncGroup& g : m_syncGroups) {
    if (g.id == id) {
      // The count stops at 32767 instead of wrapping to a negative value, which could be mistaken
      // for the -1 of an unknown group.
      if (g.count < 0x7FFF) ++g.count;
      return;
    }
  }
  m_syncGroups.push_back({id, 1});
}

short TlRtScene::GetSyncGroupIdCount(short id) const {
  for (const SyncGroup& g : m_syncGroups)
    if (g.id == id) return g.count;
  return -1;
}
