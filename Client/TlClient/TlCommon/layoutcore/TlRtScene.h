#pragma once
// Scenes of a layout and the screens that place media-contents groups on this PC's
// monitor during a scene.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <layoutcore/RtBlockPool.h>
#include <layoutcore/RtText.h>

using RtOutputIdList = std::vector<std::string>;

class TlRtScreen {
 public:
  TlRtScreen() = default;
  virtual ~TlRtScreen() = default;
  TlRtScreen(const TlRtScreen&) = delete;
  TlRtScreen& operator=(const TlRtScreen&) = delete;
  RT_POOLED_CLASS(TlRtScreen)

  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  void SetZOrder(short v) { m_zOrder = v; }
  short GetZOrder() const { return m_zOrder; }
  void SetPrevZOrder() { m_prevZOrder = m_zOrder; }
  void RestorePrevZOrder() { m_zOrder = m_prevZOrder; }
  void SetStartTime(uint32_t ms) { m_startTime = ms; }
  uint32_t GetStartTime() const { return m_startTime; }
  void SetDuration(uint32_t ms) { m_duration = ms; }
  uint32_t GetDuration() const { return m_duration; }
  void SetMediaContentsID(short v) { m_mediaContentsId = v; }
  short GetMediaContentsID() const { return m_mediaContentsId; }
  void SetSyncGroupID(short v) { m_syncGroupId = v; }
  short GetSyncGroupID() const { return m_syncGroupId; }
  void SetRenderingID(uint32_t v) { m_renderingId = v; }
  uint32_t GetRenderingID() const { return m_renderingId; }
  void SetRenderingPrevID(uint32_t v) { m_renderingPrevId = v; }
  uint32_t GetRenderingPrevID() const { return m_renderingPrevId; }

  void SetResolPositionX(int v) { m_resolX = v; }
  int GetResolPositionX() const { return m_resolX; }
  void SetResolPositionY(int v) { m_resolY = v; }
  int GetResolPositionY() const { return m_resolY; }
  void SetResolWidth(int v) { m_resolWidth = v; }
  int GetResolWidth() const { return m_resolWidth; }
  void SetResolHeight(int v) { m_resolHeight = v; }
  int GetResolHeight() const { return m_resolHeight; }

  void SetSourcePositionX(float v) { m_sourceX = v; }
  float GetSourcePositionX() const { return m_sourceX; }
  void SetSourcePositionY(float v) { m_sourceY = v; }
  float GetSourcePositionY() const { return m_sourceY; }
  void SetSourceWidth(float v) { m_sourceWidth = v; }
  float GetSourceWidth() const { return m_sourceWidth; }
  void SetSourceHeight(float v) { m_sourceHeight = v; }
  float GetSourceHeight() const { return m_sourceHeight; }
  void SetSourceTLPosition(int v) { m_sourceTlPosition = v; }
  int GetSourceTLPosition() const { return m_sourceTlPosition; }

  void SetDestinationPositionX(int v) { m_destX = v; }
  int GetDestinationPositionX() const { return m_destX; }
  void SetDestinationPositionY(int v) { m_destY = v; }
  int GetDestinationPositionY() const { return m_destY; }
  void SetDestinationWidth(int v) { m_destWidth = v; }
  int GetDestinationWidth() const { return m_destWidth; }
  void SetDestinationHeight(int v) { m_destHeight = v; }
  int GetDestinationHeight() const { return m_destHeight; }
  void SetDestinationTLPositionX(int v) { m_destTlX = v; }
  int GetDestinationTLPositionX() const { return m_destTlX; }
  void SetDestinationTLPositionY(int v) { m_destTlY = v; }
  int GetDestinationTLPositionY() const { return m_destTlY; }

  void SetContentRotationAngle(int v) { m_rotation = v; }
  int GetContentRotationAngle() const { return m_rotation; }

  // Matrix-switcher output ids. False for none; a list it replaces is deleted.
  bool SetOutputList(std::unique_ptr<RtOutputIdList> list);
  // 0 (out untouched) without a list; else 1 with the screen's own list.
  int GetOutputList(RtOutputIdList*& out) const;

  // Everything but the saved Z-order; the clone always has an output list.
  bool CloneFrom(const TlRtScreen& other);

 private:
  RtText<260> m_name;
  short m_zOrder = 0;
  short m_prevZOrder = 0;
  uint32_t m_startTime = 0;
  uint32_t m_duration = 0;
  short m_mediaContentsId = -1;
  short m_syncGroupId = -1;
  uint32_t m_renderingId = 0;
  uint32_t m_renderingPrevId = 0;
  int m_resolX = 0, m_resolY = 0, m_resolWidth = 0, m_resolHeight = 0;
  float m_sourceX = 0, m_sourceY = 0, m_sourceWidth = 0, m_sourceHeight = 0;
  // Display-control wall positions; -1 when the layout gives none.
  int m_sourceTlPosition = -1;
  int m_destX = 0, m_destY = 0, m_destWidth = 0, m_destHeight = 0;
  int m_destTlX = -1, m_destTlY = -1;
  int m_rotation = 0;
  std::unique_ptr<RtOutputIdList> m_outputs;
};

class TlRtScene {
 public:
  TlRtScene() = default;
  virtual ~TlRtScene() = default;
  TlRtScene(const TlRtScene&) = delete;
  TlRtScene& operator=(const TlRtScene&) = delete;
  RT_POOLED_CLASS(TlRtScene)

  void SetIndex(short v) { m_index = v; }
  short GetIndex() const { return m_index; }
  // A negative number is refused; 0 is stored but reported false.
  bool SetNo(short no);
  short GetNo() const { return m_no; }
  RT_TEXT_ACCESSORS(SetName, GetName, m_name)
  void SetHide(bool v) { m_hide = v; }
  bool IsHide() const { return m_hide; }
  void SetPlayTime(uint32_t ms) { m_playTime = ms; }
  uint32_t GetPlayTime() const { return m_playTime; }
  void SetStartedTime(uint32_t tick) { m_startedTime = tick; }
  uint32_t GetStartedTime() const { return m_startedTime; }
  void SetContinue(bool v) { m_continue = v; }
  bool IsContinue() const { return m_continue; }
  void SetScreenSize(short v) { m_screenSize = v; }
  short GetScreenSize() const { return m_screenSize; }
  void SetDurationPolicy(int v) { m_durationPolicy = v; }
  int GetDurationPolicy() const { return m_durationPolicy; }

  bool AddScreen(std::unique_ptr<TlRtScreen> screen);
  TlRtScreen* GetScreen(short index) const;
  short GetScreenCount() const { return static_cast<short>(m_screens.size()); }
  // Play time over at tick now; the tick counter may have wrapped since the start.
  bool IsComplete(uint32_t now) const { return now - m_startedTime >= m_playTime; }
  // Takes over placement and timing of every screen showing the same group (id above 0).
  bool ModifyScreen(const TlRtScreen* from);
  // A deep copy with screens and sync groups; the skip flag is not copied.
  bool CloneFrom(const TlRtScene& other);

  // Adopts a scene start another PC announced; the next IsSkipSendSceneSync says so once.
  void SetStartedTimeAndSkipNextSendSceneSync(uint32_t tick);
  bool IsSkipSendSceneSync();

  void AddSyncGroupId(short id);
  // Members of the group in this scene across the wall; -1 for an unknown group.
  short GetSyncGroupIdCount(short id) const;
  void ReleaseSyncGroupIdCount() { m_syncGroups.clear(); }
  struct SyncGroup {
    short id;
    short count;
  };
  const std::vector<SyncGroup>& SyncGroups() const { return m_syncGroups; }

 private:
  short m_index = -1;
  short m_no = -1;
  RtText<260> m_name;
  bool m_hide = false;
  uint32_t m_playTime = 0;
  uint32_t m_startedTime = 0;
  bool m_continue = false;
  short m_screenSize = 0;
  int m_durationPolicy = 0;
  std::vector<std::unique_ptr<TlRtScreen>> m_screens;
  bool m_skipSendSceneSync = false;
  std::vector<SyncGroup> m_syncGroups;
};
