#pragma once
// The layout locator as the wall sync's scene source: the scenes of the content in play,
// read under the locator's content lock, and the player's scene change that works on them.
#include "sync/SceneSource.h"

class LayoutLocator;

class LocatorSceneSource : public wallsync::ISceneSource {
 public:
  // change: the player's scene change (null: the wall sync changes no scene of this source).
  explicit LocatorSceneSource(LayoutLocator* locator, wallsync::ISceneChange* change = nullptr)
      : m_locator(locator), m_change(change) {}

  int GetSceneCount() override;
  int GetCurrentScenePosition() override;
  bool GetScene(int index, wallsync::SceneInfo* out) override;
  void SetSceneStartedTime(int index, uint32_t tick) override;
  bool SetSceneStartedTimeIfCurrent(int current, int index, uint32_t tick) override;
  bool IsServerPlaylist() override;
  std::string GetContentID() override;
  bool IsSkipSendSceneSync(int index) override;
  bool GetSceneReport(int index, wallsync::SceneReport* out) override;
  wallsync::ISceneChange* GetSceneChange() override { return m_change; }
  bool GetSwitcher(wallsync::SwitcherInfo* out) override;
  std::vector<wallsync::SwitcherScreen> GetSwitcherScreens(int index) override;

 private:
  LayoutLocator* m_locator;
  wallsync::ISceneChange* m_change;
};
