#pragma once
// The media slide element: plays the items of a playlist file one after the other through
// the SDK's child elements, moves the items that suit the audience right behind the
// current one when the audience program reports a majority, and reports every finished
// slide to the signage player's agent.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <platform/Time.h>

#include "sdk/LqSDK.h"
#include <ProofOfPlayNotice.h>
#include <WindowTitles.h>

class LdXMLElement;

// One playlist item; copied by value.
struct AMS_SLIDE_ITEM {
  std::string strFilePath;
  std::string strContentID;
  std::string strContentName;
  std::string strAge;
  std::string strGender;
  int64_t nDuration = 0;  // ms; playback uses its low 32 bits
  std::string strEffectIn;
  std::string strEffectOut;
  int bTargeted = 0;

  void CopyFrom(const AMS_SLIDE_ITEM& other) { *this = other; }
  bool operator==(const AMS_SLIDE_ITEM&) const = default;
};

// What a playlist file holds.
struct SlidePlaylist {
  bool targeted = false;  // "ams_type" target: order by gender
  bool direct = false;    // "ams_direct" true: change at once
  std::vector<AMS_SLIDE_ITEM> items;
};
// Reads the children of a playlist's root element.
SlidePlaylist ReadSlidePlaylist(const LdXMLElement& root);

class RAVAredaEventHandler {
 public:
  virtual ~RAVAredaEventHandler() = default;
  // True when the audience code has been dealt with; false to be offered it again.
  virtual bool OnAMSEvent(unsigned code) = 0;
};

// The proof-of-play notice is sent from the drawing thread: the agent gets this long, not the bus's half minute.
constexpr int kProofOfPlayTimeoutMs = 2000;

// The audience message and the process-wide window that takes it.
constexpr uint32_t UM_AMS_AUDIENCE_INFO = 3004;
constexpr const char* kHelperWindowTitle = "RAVAredaHelperWindow";
constexpr uint32_t kNoAudienceCode = 3;

class LqxRAVAreda : public LqxElement, public RAVAredaEventHandler {
 public:
  static const GUID CLASS_TYPE_ID;
  static const GUID SLIDE_TIME_ID;
  static const GUID EXTERN_ELEM_GUID_IMAGE;
  static const GUID EXTERN_ELEM_GUID_VIDEO;
  static const GUID EXTERN_ELEM_GUID_FLASH;
  static const GUID EXTERN_ELEM_GUID_OFFICE;
  static const GUID EXTERN_ELEM_GUID_PDF;
  static constexpr const char* EXTERN_ELEM_TYPE_NAME_IMAGE = "Image";
  static constexpr const char* EXTERN_ELEM_TYPE_NAME_VIDEO = "Video";
  static constexpr const char* EXTERN_ELEM_TYPE_NAME_FLASH = "Flash";
  static constexpr const char* EXTERN_ELEM_TYPE_NAME_OFFICE = "Office";
  static constexpr const char* EXTERN_ELEM_TYPE_NAME_PDF = "Pdf";
  static constexpr const char* kTypeName = "RAVAreda";
  static constexpr const char* kModuleName = "viewerdeck.Dll";
  static constexpr int32_t kIdleTime = -86400000;  // one day back: nothing plays

  // Class-wide tag-name maps, by class type id.
  static std::map<GUID, LqTagNameMap> ms_mapPropIDsSet;
  static std::map<GUID, LqTagIDMap> ms_mapPropTagNamesSet;

  LqxRAVAreda();
  // The copy shares no children and no window with the original.
  LqxRAVAreda(const LqxRAVAreda& other);
  LqxRAVAreda& operator=(const LqxRAVAreda&) = delete;
  ~LqxRAVAreda() override;

  // Element table.
  std::string GetPropTagNameByID(const LqPropID& id) override;
  LqPropID GetPropIDByTagName(const std::string& tag) override;
  void InitPropTagNames(LqTagNameMap* byId, LqTagIDMap* byTag) override;
  void InitProperties() override;
  void InitEvents() override {}
  long UpdateObject() override { return LqxElement::UpdateObject(); }
  void SetObjTypeName(const char* name) override;
  LmSurfaceObj* GetRenderSurface() override;
  long OnPrepareInitDrawElement(_draw_meta_data_info* info) override;
  long OnInitDrawElement(_draw_meta_data_info* info) override;
  long OnDrawElement(_draw_meta_data_info* info) override;
  long OnResetDrawElement(_draw_meta_data_info* info) override;
  long OnExitDrawElement(_draw_meta_data_info* info) override;
  long OnPrepareInitRender3D(_draw_meta_data_info* info) override;
  long OnInitRender3D(_draw_meta_data_info* info) override;
  long OnRender3D(_draw_meta_data_info* info) override;
  long OnResetRender3D(_draw_meta_data_info* info) override;
  long OnExitRender3D(_draw_meta_data_info* info) override;
  LqPropObject* CopyTo() const override { return new LqxRAVAreda(*this); }

  bool OnAMSEvent(unsigned code) override;

  long SetFolderPath(std::string_view path);
  long SetSlideTime(unsigned ms);

  // Playlist. False when the file did not load (both lists are then empty).
  bool ConstructFileList(const char* path);
  int GetSupportFileExts(std::set<std::string>* out) const;
  void AddTargetElement(const GUID& typeId, const char* typeName);
  std::string FindAvailableElem(std::string_view file) const;

  // Playback.
  std::string RefreshPlayIndex(uint32_t t);
  void SendProofOfPlay(uint32_t t);
  // The notice for an item shown from start to t (steps after the choice of the item).
  void SendProofOfPlayFor(const AMS_SLIDE_ITEM& ended, uint32_t start, uint32_t t);
  void EraseAddItemGracefully(std::vector<AMS_SLIDE_ITEM> list);
  bool IsPlayingMaleContent() const;
  bool IsPlayingFemaleContent() const;
  bool IsPlayingTargetedContent() const;
  bool IsAlreadyPlayedTargetedList(const std::vector<AMS_SLIDE_ITEM>& list) const;
  bool IsAlreadyPlayedGenderList(const std::vector<AMS_SLIDE_ITEM>& list) const;
  bool IsPreLoadingTimeForNonDirectContent(uint32_t t);

  // Read-only views for the host and the tests.
  std::vector<AMS_SLIDE_ITEM> WorkingList() const;
  std::vector<AMS_SLIDE_ITEM> BaseList() const;
  int CurrentIndex() const;
  std::string CurrentFile() const;
  bool IsTargetedMode() const;
  bool IsDirectMode() const;
  LqxElement* CurrentChild() const;
  LqxElement* NextChild() const;
  bool HasMessageWindow() const { return m_hasMsgWnd; }

  // Time sources (tick count for the audience intervals, local time for the notices).
  void SetTickSource(std::function<uint32_t()> tick);
  void SetLocalTimeSource(std::function<plat::SystemTime()> now);

 private:
  void PrepareRender();
  void ExitRender();
  void CheckChangeRender(_draw_meta_data_info* info, int mode);
  void KeepInfo(const _draw_meta_data_info* info);
  void ExitNextChild();
  void LogWorkingList();
  void ReleaseChildren();
  uint32_t DurationOfCurrent() const;
  // A slide still on screen after its playlist failed to load again.
  struct EndingSlide {
    AMS_SLIDE_ITEM item;
    uint32_t start = 0;
  };
  std::optional<EndingSlide> SlideOnScreen() const;
  // Ends that slide once its time is over: its notice goes out and the screen is cleared.
  void EndSlideOfLostList(uint32_t t, _draw_meta_data_info* info, int mode);

  mutable std::recursive_mutex m_lock;

  std::vector<AMS_SLIDE_ITEM> m_working;
  std::vector<AMS_SLIDE_ITEM> m_base;
  int m_nCurIdx = -1;
  std::string m_strCurFile;

  std::map<std::string, LqxElement*> m_mapCurInst;
  std::map<std::string, LqxElement*> m_mapSpareInst;
  std::map<std::string, LqxElement*> m_mapExtType;

  LqxElement* m_pCurElem = nullptr;
  LqxElement* m_pNextElem = nullptr;
  // Kept per element: elements side by side must not disturb each other's pre-load.
  LqxElement* m_pLastPreLoaded = nullptr;
  uint32_t m_dwSlideStart = static_cast<uint32_t>(kIdleTime);
  uint32_t m_dwLastDraw = static_cast<uint32_t>(kIdleTime);
  uint32_t m_dwPrevDraw = 0;
  int32_t m_nTransition = 0;
  uint32_t m_dwLastChangeTick = 0;
  bool m_bSwitchNow = false;
  bool m_bAmsTarget = false;
  bool m_bAmsDirect = false;
  std::optional<EndingSlide> m_ending;

  _draw_meta_data_info m_info{};
  LqRect m_rect{};
  LqWindowHandle m_hPopup = 0;
  int m_nSavedWindowMode = 1;
  bool m_hasMsgWnd = false;

  std::function<uint32_t()> m_tick;
  std::function<plat::SystemTime()> m_now;
};

// The plug-in's string table (English).
std::string LoadPlugInString(unsigned id);
