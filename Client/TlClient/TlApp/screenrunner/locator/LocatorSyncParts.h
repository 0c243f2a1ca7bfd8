#pragma once
// The wall sync parts of a running player as the layout locator hands them its content:
// the wall sync (clock caster and scene sync, through the locator's scene source), the
// media sync and the ticker. Parts that are missing are skipped.
#include <atomic>
#include <cstdint>

#include "LayoutLocator.h"
#include "LocatorSceneSource.h"
#include "SceneChange.h"

namespace wallsync {
class WallSync;
}
namespace mediasync {
class MediaSync;
class RTPSync;
}  // namespace mediasync
class TextSync;

class LocatorSyncParts : public ILocatorSync {
 public:
  LocatorSyncParts(LayoutLocator* locator, wallsync::WallSync* wall, mediasync::MediaSync* media = nullptr,
                   TextSync* text = nullptr, mediasync::RTPSync* rtp = nullptr)
      : m_change(locator, media, wall != nullptr ? &WallCaster(wall) : nullptr),
        m_source(locator, &m_change),
        m_wall(wall),
        m_media(media),
        m_text(text),
        m_rtp(rtp) {}

  void SetContent(TlRtContent* content, const BodyDigest* digest) override;
  void SetSingleMedia(uint32_t id, bool templateMedia) override;
  void SetWallID(uint16_t wallId) override;
  void SetEditMode(bool on) override;
  void SetIgnoreClock(bool on) override;
  void SceneChanging() override;
  // With a media sync, the sources of a scene are loaded by the media step on the wall's
  // ticks; without one the locator starts them itself.
  bool StartsScenes() const override { return m_media.load() != nullptr; }
  SceneChange* GetSceneChange() override { return &m_change; }
  // The media sync joins (or leaves); the locator hands its content over again after.
  void SetMediaSync(mediasync::MediaSync* media);
  mediasync::MediaSync* GetMediaSync() const { return m_media.load(); }

 private:
  static wallsync::ClockCaster& WallCaster(wallsync::WallSync* wall);

  SceneChange m_change;
  LocatorSceneSource m_source;
  wallsync::WallSync* m_wall;
  std::atomic<mediasync::MediaSync*> m_media;
  TextSync* m_text;
  mediasync::RTPSync* m_rtp;
};
