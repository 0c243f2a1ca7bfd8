/*
 * Hands the locator's content and settings to the sync parts that are present. The media sync can
 * be swapped while the player runs, so methods load the atomic pointer once and test and use that
 * same copy.
 */
#include "LocatorSyncParts.h"

#include <ctime>

#include "mediasync/MediaSync.h"
#include "mediasync/RTPSync.h"
#include "sync/WallSync.h"
#include "text/TextSync.h"

// Dereferences wall unchecked, so the constructor calls it only for a non-null wall.
wallsync::ClockCaster& LocatorSyncParts::WallCaster(wallsync::WallSync* wall) { return wall->Caster(); }

void LocatorSyncParts::SetContent(TlRtContent* content, const BodyDigest* digest) {
  mediasync::MediaSync* media = m_media.load();
  if (content == nullptr) {
    // Withdrawn before the locator frees it: the ticks stop using it first.
    if (m_wall) m_wall->SetContent(nullptr, nullptr);
    if (media) media->SetContent(nullptr);
    return;
  }
  // The reverse of withdrawal: the media sync holds the content before the wall sync gets its
  // scene source.
  if (media) media->SetContent(content);
  if (m_wall) m_wall->SetContent(&m_source, digest);
}

void LocatorSyncParts::SetMediaSync(mediasync::MediaSync* media) {
  mediasync::MediaSync* old = m_media.exchange(media);
  // Without this return, setting the same media sync again would strip its content below.
  if (old == media) return;
  if (old) old->SetContent(nullptr);
  m_change.SetMediaSync(media);
}

void LocatorSyncParts::SetSingleMedia(uint32_t id, bool templateMedia) {
  // An id of 0 turns single media mode off.
  if (m_wall) m_wall->Caster().SetSingleMediaMode(id != 0, id);
  if (mediasync::MediaSync* media = m_media.load())
    media->SetSingleMedia(id, templateMedia && id != 0, static_cast<int64_t>(std::time(nullptr)));
}

void LocatorSyncParts::SetWallID(uint16_t wallId) {
  // Ids above 32767 wrap to negative: 65535 becomes -1.
  auto id = static_cast<int16_t>(wallId);
  if (m_wall) m_wall->SetWallID(id);
  if (mediasync::MediaSync* media = m_media.load()) media->SetWallID(id);
  if (m_text) m_text->SetWallID(id);
  if (m_rtp) m_rtp->SetWallID(id);
}

void LocatorSyncParts::SetEditMode(bool on) {
  if (mediasync::MediaSync* media = m_media.load()) media->SetEditMode(on);
  if (m_wall) m_wall->Caster().SetEditMode(on);
}

void LocatorSyncParts::SetIgnoreClock(bool on) {
  if (m_wall) m_wall->Caster().SetIgnoreClock(on);
}

void LocatorSyncParts::SceneChanging() {
  if (m_wall) m_wall->Scenes().NoteSceneChange();
}
