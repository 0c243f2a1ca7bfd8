#pragma once
// The layout locator as the wall sync's scene source: the scenes of the content in play
// and the change to another scene, read and made under the locator's content lock.
#include "sync/SceneSource.h"

class LayoutLocator;

class LocatorSceneSource : public wallsync::ISceneSource {
 public:
  explicit LocatorSceneSource(LayoutLocator* locator) : m_locator(locator) {}

  int GetSceneCount() override;
  int GetCurrentScenePosition() override;
  bool GetScene(int index, wallsync::SceneInfo* out) override;
  void SetSceneStartedTime(int index, uint32_t tick) override;
  bool SetSceneStartedTimeIfCurrent(int current, int index, uint32_t tick) override;
  bool IsServerPlaylist() override;
  std::string GetContentID() override;
  bool IsSkipSendSceneSync(int index) override;
  bool GetSceneReport(int index, wallsync::SceneReport* out) override;
  bool ChangeScene(int from, int to, bool keepSwitcherInputs) override;
  void OnLayoutRestart() override;
  bool GetSwitcher(wallsync::SwitcherInfo* out) override;
  std::vector<wallsync::SwitcherScreen> GetSwitcherScreens(int index) override;

 private:
  LayoutLocator* m_locator;
};
