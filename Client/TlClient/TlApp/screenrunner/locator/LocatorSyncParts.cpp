#include "LocatorSyncParts.h"

#include <ctime>

#include "mediasync/MediaSync.h"
#include "mediasync/RTPSync.h"
#include "sync/WallSync.h"
#include "text/TextSync.h"

wallsync::ClockCaster& LocatorSyncParts::WallCaster(wallsync::WallSync* wall) { return wall->Caster(); }

void LocatorSyncParts::SetContent(TlRtContent* content, const BodyDigest* digest) {
  if (content == nullptr) {
    // Withdrawn before the locator frees it: the ticks stop using it first.
    if (m_wall) m_wall->SetContent(nullptr, nullptr);
    if (m_media) m_media->SetContent(nullptr);
    return;
  }
  if (m_media) m_media->SetContent(content);
  if (m_wall) m_wall->SetContent(&m_source, digest);
}

void LocatorSyncParts::SetSingleMedia(uint32_t id, bool templateMedia) {
  if (m_wall) m_wall->Caster().SetSingleMediaMode(id != 0, id);
  if (m_media) m_media->SetSingleMedia(id, templateMedia && id != 0, static_cast<int64_t>(std::time(nullptr)));
}

void LocatorSyncParts::SetWallID(uint16_t wallId) {
  auto id = static_cast<int16_t>(wallId);
  if (m_wall) m_wall->SetWallID(id);
  if (m_media) m_media->SetWallID(id);
  if (m_text) m_text->SetWallID(id);
  if (m_rtp) m_rtp->SetWallID(id);
}

void LocatorSyncParts::SetEditMode(bool on) {
  if (m_media) m_media->SetEditMode(on);
  if (m_wall) m_wall->Caster().SetEditMode(on);
}

void LocatorSyncParts::SetIgnoreClock(bool on) {
  if (m_wall) m_wall->Caster().SetIgnoreClock(on);
}

void LocatorSyncParts::SceneChanging() {
  if (m_wall) m_wall->Scenes().NoteSceneChange();
}
