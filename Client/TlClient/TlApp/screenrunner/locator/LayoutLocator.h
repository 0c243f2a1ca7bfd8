#pragma once
// The owner of the picture on the player's screen: the content tree of the layout that
// plays, the text content, the wall template and this PC's identity. Loads layouts,
// server playlists and single media, hands a loaded content over to the wall sync parts,
// steers scenes and screens live and stops what plays.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <layoutcore/TlRtContent.h>
#include <layoutcore/TlRtTextContent.h>

#include "PlayerPorts.h"
#include "mediasync/MediaPlayControl.h"
#include <WindowTitles.h>

namespace graphsmith {
class MediaBuilder;
}
struct _LmMsgScheduleObj;
class TextLocator;
namespace mediasync {
class EffecterManager;
}
namespace picstream {
class StreamReceiverManager;
}
class CMatSwitchMgr;
class SceneChange;

// What the wall sync parts (clock caster, scene sync, media sync) take from the locator.
// Every call comes with the locator's content lock held.
class ILocatorSync {
 public:
  virtual ~ILocatorSync() = default;
  // The content to play from its current scene on; null withdraws the content before the
  // locator frees it. digest: the server playlist's digest, or null.
  virtual void SetContent(TlRtContent* content, const BodyDigest* digest) = 0;
  // The single media that plays (0: none) and whether the wall template places it.
  virtual void SetSingleMedia(uint32_t id, bool templateMedia) = 0;
  virtual void SetWallID(uint16_t wallId) = 0;
  virtual void SetEditMode(bool on) = 0;
  // Ticks are skipped while set.
  virtual void SetIgnoreClock(bool on) = 0;
  // A command is about to change the scene: reports of the scene before, sent before the
  // change reached their senders, must not take the player back.
  virtual void SceneChanging() {}
  // True when these parts start a scene's sources on their tick; otherwise the locator
  // starts them itself when a scene begins.
  virtual bool StartsScenes() const { return true; }
  // The player's scene change, which scene control uses as the wall does (null: the
  // locator's own, without the clock or the media sync).
  virtual SceneChange* GetSceneChange() { return nullptr; }
};

// The identify overlays (host name and address, display numbers).
class IIdentifyOverlay {
 public:
  virtual ~IIdentifyOverlay() = default;
  virtual bool SetConfiguration(std::string_view text1, std::string_view text2, int width, int height) = 0;
  virtual bool Show() = 0;
  virtual bool Hide() = 0;
};

class LayoutLocator : public ILayoutLocator {
 public:
  // Where the wall-id notice goes.
  static constexpr uint16_t kWallIdNotice = 0x6002;
  static constexpr int kNoticeBytes = 25;

  LayoutLocator();
  ~LayoutLocator() override;
  LayoutLocator(const LayoutLocator&) = delete;
  LayoutLocator& operator=(const LayoutLocator&) = delete;

  // Setters (once, at start-up; later ones replace).
  bool SetContentsFolder(std::string_view folder);
  bool SetStatusFolder(std::string_view folder);
  bool SetVMID(std::string_view vmid);
  bool SetIPAddress(std::string_view address);
  void SetDevID(std::string_view devId);
  void SetTLTPath(std::string_view path);
  void SetTLTID(std::string_view id);
  void SetTLTName(std::string_view name);
  void SetBuilder(graphsmith::MediaBuilder* builder) { m_builder = builder; }
  graphsmith::MediaBuilder* GetBuilder() const { return m_builder; }
  void SetSync(ILocatorSync* sync);
  // The sync parts took on a part that was missing (a media sync that could listen only
  // after a configuration change): they get the content or single media in play again.
  void HandOverAgain();
  void SetIdentify(IIdentifyOverlay* identify, IIdentifyOverlay* identifyNumber);
  // The text side, which plays text layouts and tickers; it shares this locator's busy
  // claim, VMID, status folder and wall template.
  void SetTextLocator(TextLocator* text);
  // The effect runners of loaded sources (removed with their sources).
  void SetEffecterManager(mediasync::EffecterManager* effects) { m_effects.store(effects); }
  mediasync::EffecterManager* GetEffecterManager() const { return m_effects.load(); }
  // The picture-stream receivers (a stream's receiver goes with its source) and the
  // matrix-switch manager, for the screens a content move adds or moves.
  void SetReceivers(picstream::StreamReceiverManager* receivers) { m_receivers.store(receivers); }
  void SetMatSwitchMgr(CMatSwitchMgr* mgr) { m_matSwitch.store(mgr); }
  // A copy of the wall template (null: none).
  void SetTemplateContent(const TlRtContent* content);
  void SetWallID(uint16_t wallId) { m_wallId = wallId; }
  // The pause steps of the Part's sequences, scaled for tests (1000 = as given).
  void SetPauseScale(int permille) { m_pauseScale = permille; }
  // Sleeps ms scaled as above; the commands around the locator pause with it.
  void Pause(int ms);

  // ILayoutLocator
  bool IsBusy() override { return m_busy.load(); }
  bool StopPlayingContents() override;
  void UpdateWallID() override;
  bool HideIdentifyNumber() override;
  bool StopPatternImage() override;
  bool StopText() override;
  std::string GetStatusFolder() override;
  void SetPlaylistDigest(const BodyDigest& digest) override;
  void ResetSceneSyncElapsed() override {}

  // Contents.
  bool LoadContents(std::string_view fileId, std::string_view fileName);
  bool LoadPlaylistFromServer(const _LmMsgScheduleObj* schedule);
  bool Dispose(int16_t scenePosition);
  bool DisposeText();
  void SetEditMode(bool on);
  bool SendWallIDUpdateNotice2TlAgent(uint16_t wallId);
  std::string GetVMID();
  bool GetContentID(std::string* id);

  // Single media.
  bool DisposeIdleContent(std::string_view path);
  bool DisposePatternImage(std::string_view path);
  bool DisposeMediaWithTLT(std::string_view path);
  bool GetLastPatternImage(std::string* path);

  // Live steering.
  bool ChangeScene(int16_t no);
  bool CheckMatrixSwitcherContents(int16_t no);
  void ChangeVideoPositions(const int dst[4], int16_t sceneNo, int16_t mcId, int16_t zOrder, int alpha, float srcX,
                            float srcY, float srcW, float srcH);
  void SortZOrder();
  void ShowIdentifyScreen(std::string_view bindAddr, std::string_view hostName, int width, int height);
  void HideIdentifyScreen();
  bool ShowIdentifyNumber(int number, int width, int height);
  // Edit mode as the scene-control commands switch it; true when it changed.
  bool SwitchEditMode(bool on);
  bool IsEditMode() const { return m_editMode.load(); }

  // What the scene sync needs of the playing content: scene count, a scene's play time
  // (by position) and the current position; -1 / 0 without a content.
  int16_t GetSceneCount();
  uint32_t GetScenePlayTime(int16_t position);
  int16_t GetCurrentScenePosition();

  // The builder id of the single media (0: none) and whether one plays.
  uint32_t GetSingleMediaId() const { return m_singleMediaId.load(); }
  bool IsSingleMedia() const { return m_singleMedia.load(); }
  bool HasContent();
  // The content in play; valid while ContentLock() is held.
  TlRtContent* GetContent() { return m_content.get(); }
  // The layout read again with the screens of every monitor (only for a layout with a
  // matrix-switcher input; else null); valid while ContentLock() is held.
  TlRtContent* GetAllScreensContent() { return m_allScreensContent.get(); }
  std::recursive_mutex& ContentLock() { return m_contentLock; }

 private:
  // The wall's scene change works on the content under the locator's busy claim and, when
  // no media sync plays the scenes, stops and starts their sources with the locator's own.
  friend class SceneChange;
  enum class StopKind { Load, Playlist, Stop, Single };
  bool ClaimBusy();
  void ReleaseBusy() { m_busy.store(false); }
  bool LoadTLLContents(std::string_view fileId, std::string_view fileName);
  bool LoadTLXContents(std::string_view fileId, std::string_view fileName);
  // The stop-and-free step; false when the content has no current scene and kind asks
  // the caller to fail (the content then stays).
  bool StopAndFree(StopKind kind, const char* name);
  void WithdrawFromSync();
  void HandToSync(const BodyDigest* digest);
  void SetIgnoreClock(bool on);
  // Loads and starts the current scene's sources when no scene sync plays them.
  void StartCurrentScene();
  bool LocatorStartsScenes() const { return m_sync == nullptr || !m_sync->StartsScenes(); }
  // Stops a scene's sources, their effect runners and picture-stream receivers with them.
  // Unless deleteNow, pictures and videos are only stopped and kept as the screens'
  // previous ids until the next scene's sources run; needMSStop: a matrix-switcher input
  // leaves its display on the switcher's input. True when every screen was stopped.
  bool StopSceneMedia(TlRtScene* scene, bool needMSStop, bool deleteNow);
  // The locator's own scene media (no media sync): deleted at once, or only stopped.
  bool DeleteSceneMedia(TlRtScene* scene, bool deleteNow);
  // Deletes the kept pictures and videos of a scene once the next scene's sources run.
  void DropPrevious(TlRtScene* scene);
  // The old layout's sources stay on screen until the new scene's are started.
  void RetireSceneMedia(TlRtScene* scene);
  void DropRetired();
  // Removes the effect runner and, for a picture stream, the receiver of a builder source.
  void ForgetSource(uint32_t id, MediaSourceType kind);
  bool LoadSceneSource(TlRtScreen* screen, TlRtMediaSource* source, short zOrder, uint32_t* id);
  // A source of any kind, loaded as the media step loads it; added: the screen it goes to.
  bool LoadAnySource(TlRtScreen* added, TlRtMediaSource* source, int16_t mcId, short zOrder, uint32_t* id);
  void MoveInput(TlRtScreen* screen, TlRtMediaSource* source, const int dst[4], int16_t mcId, int16_t zOrder,
                 int alpha);
  bool SetVideoPosition(uint32_t id, const TlRtContent* content, const TlRtScreen* screen);
  bool SetVideoPositionFull(uint32_t id);
  bool LoadFileMedia(std::string_view path, uint32_t* id);
  void StopIdleContent(uint32_t id);
  void ClearSingleMedia();
  bool DisposeWithTemplate(std::string_view path, bool pattern);
  std::optional<std::filesystem::path> ContentsPath(std::string_view fileId, std::string_view fileName);

  graphsmith::MediaBuilder* m_builder = nullptr;
  ILocatorSync* m_sync = nullptr;
  IIdentifyOverlay* m_identify = nullptr;
  IIdentifyOverlay* m_identifyNumber = nullptr;
  std::atomic<TextLocator*> m_text{nullptr};
  std::atomic<mediasync::EffecterManager*> m_effects{nullptr};
  std::atomic<picstream::StreamReceiverManager*> m_receivers{nullptr};
  std::atomic<CMatSwitchMgr*> m_matSwitch{nullptr};
  mediasync::MediaPlayControl m_playControl;  // loads of screens a content move adds

  std::recursive_mutex m_contentLock;
  std::unique_ptr<TlRtContent> m_content;
  std::unique_ptr<TlRtContent> m_templateContent;
  std::mutex m_textContentLock;  // a text layout is read and handed on by different commands
  std::unique_ptr<TlRtTextContent> m_textContent;
  std::unique_ptr<TlRtContent> m_allScreensContent;
  std::vector<uint32_t> m_retired;  // builder ids of a replaced layout, deleted after the hand-over

  std::mutex m_textLock;  // the texts below
  std::string m_ipAddress;
  std::string m_contentsFolder;
  std::string m_statusFolder;
  std::string m_vmid;
  std::string m_devId;
  std::string m_layoutPath;
  std::string m_templatePath;
  std::string m_templateId;
  std::string m_templateName;
  std::string m_lastPatternPath;
  BodyDigest m_playlistDigest{};

  std::atomic<bool> m_busy{false};
  std::atomic<uint32_t> m_singleMediaId{0};
  std::atomic<bool> m_singleMedia{false};
  std::atomic<bool> m_templateMedia{false};
  std::atomic<bool> m_ignoreClock{false};
  std::atomic<bool> m_editMode{false};
  std::atomic<uint16_t> m_wallId{255};
  std::atomic<uint16_t> m_syncWallId{255};
  std::atomic<int> m_pauseScale{1000};
};
