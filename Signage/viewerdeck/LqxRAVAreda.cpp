/*
 * Plays a folder of media as a slide show, drawing each file through a child element that supports
 * its extension. Two instances are kept per child type, one for the screen and one to prepare the
 * next file, and their maps swap at a slide change. A draw call prepares the next child, asks
 * RefreshPlayIndex whether the file changed, then switches children or draws the current one.
 * Audience events reorder the working list, and the base list restores it when playback returns to
 * the start. Playback state sits behind m_lock, which must be re-entrant because locked methods
 * call one another.
 */
#include "LqxRAVAreda.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <ldutil/LdAutoLock.h>
#include <ldutil/LdLogWriter.h>
#include <platform/Text.h>

#include "HelperWindow.h"

#define RV_LOG(level) LdLogWriter(".\\LqxRAVAreda", __LINE__, level)

const GUID LqxRAVAreda::CLASS_TYPE_ID = GuidFromString("{0BDCE3A1-68E9-4B91-B0CA-C1C6701BE034}");
const GUID LqxRAVAreda::SLIDE_TIME_ID = GuidFromString("{E0E28BBF-D7FF-446A-95F5-5224C171E3FF}");
const GUID LqxRAVAreda::EXTERN_ELEM_GUID_IMAGE = GuidFromString("{07B2ABF8-40E0-42FC-B360-866F63E8D1EB}");
const GUID LqxRAVAreda::EXTERN_ELEM_GUID_VIDEO = GuidFromString("{BFA00FFD-D3AA-4BD3-BA6D-8A9BEAFB69D9}");
const GUID LqxRAVAreda::EXTERN_ELEM_GUID_FLASH = GuidFromString("{3014409C-B9DC-4932-B304-7F1A38E93E94}");
const GUID LqxRAVAreda::EXTERN_ELEM_GUID_OFFICE = GuidFromString("{72CC6BCA-AAB6-4326-8FC1-E227B3B521B3}");
const GUID LqxRAVAreda::EXTERN_ELEM_GUID_PDF = GuidFromString("{77BA5BDF-58B0-47D9-8E7A-8C45067FE72C}");

std::map<GUID, LqTagNameMap> LqxRAVAreda::ms_mapPropIDsSet;
std::map<GUID, LqTagIDMap> LqxRAVAreda::ms_mapPropTagNamesSet;

namespace {

// The class-wide tag maps are shared by the elements of every thread.
std::mutex& TagMapLock() {
  // Created on first use, so it does not depend on the order in which static objects are
  // initialised.
  static std::mutex m;
  return m;
}

constexpr const char* kFileFilter = "RAVAreda (*.FTP, *.CIFS)|*.FTP;*.CIFS||";

// Builds "description|patterns|" pairs and closes with one more bar. GetSupportFileExts takes the
// odd-numbered parts as patterns, so a description must not contain a bar.
std::string MediaFilter() {
  const std::string indent = "\t\t\t\t\t\t\t ";
  const std::pair<std::string, std::string> pairs[] = {
      {"Image (*.BMP, *.GIF, *.JPG, *.JPEG, *.PNG)", "*.BMP;*.GIF;*.JPG;*.JPEG;*.PNG"},
      {indent + "Image (*.WMF, *.EMF, *.TIF, *.TIFF)", "*.WMF;*.EMF;*.TIF;*.TIFF"},
      {indent + "Video (*.AVI, *.MPG, *.MPEG, *.MP4, *.WMV)", "*.AVI;*.MPG;*.MPEG;*.MP4;*.WMV"},
      {indent + "Video (*.ASF, *.ASX, *.FLV, *.MOV, *.VOB, *.RM)", "*.ASF;*.ASX;*.FLV;*.MOV;*.VOB;*.RM"},
      {indent + "Video (*.TS, *.TP, *.TRP, *.TSP)", "*.TS;*.TP;*.TRP;*.TSP"},
      {indent + "Video (*.M1V)", "*.M1v"},
      {"Video (*.M2P, *.M2T, *.M2V)", "*.M2P;*.M2T;*.M2V"},
      {indent + "Video (*.M4T, *.M4V, *.MKV) ", "*.M4T;*.M4V;*.MKV"},
  };
  std::string s;
  for (const auto& [d, p] : pairs) s += d + "|" + p + "|";
  return s + "|";
}

// Empty parts are kept, so positions stay meaningful: "a||" gives "a", "" and "", and an empty
// string gives one empty part.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The extension with its dot, upper-cased; empty without a dot.
std::string ExtOf(std::string_view file) {
  // The last dot counts: "clip.final.mp4" gives ".MP4".
  const size_t p = file.rfind('.');
  return p == std::string_view::npos ? std::string() : Upper(std::string(file.substr(p)));
}

bool IsPicture(std::string_view file) {
  static const char* const kPictures[] = {".BMP", ".GIF", ".JPG", ".JPEG", ".PNG", ".WMF", ".EMF", ".TIF", ".TIFF"};
  const std::string ext = ExtOf(file);
  return std::any_of(std::begin(kPictures), std::end(kPictures), [&](const char* e) { return ext == e; });
}

// Just these two spellings count; an item with another one is neither male nor female to the
// audience code.
bool IsMale(const std::string& g) { return g == "male" || g == "Male"; }
bool IsFemale(const std::string& g) { return g == "female" || g == "Female"; }

// The hidden popup is a handle only: the element draws through its children.
LqWindowHandle NewPopupHandle() {
  // The counter keeps handles distinct between elements, and the fixed upper bits keep them from
  // being 0, which stands for no popup in m_hPopup.
  static std::atomic<uint64_t> next{1};
  return 0x5241560000000000ull | next.fetch_add(1);
}

}  // namespace

std::string LoadPlugInString(unsigned id) {
  switch (id) {
    case 1000:
      return "Media Slide";
    case 1001:
      return "Media Slide\nSets the default properties of RAVAreda.";
    case 1003:
      return "Folder\nSelect the media contained in the specified folder.";
    case 1004:
      return "Slide Time\nSets the time interval between slides.";
    default:
      return {};
  }
}

// The type name is set before InitProperties, which asks for the effect list under that name. The
// two clocks are set last and can be replaced through the setters.
LqxRAVAreda::LqxRAVAreda() {
  m_info.fAlpha = 1.0f;
  m_info.dwStep = 1;
  SetObjTypeName(kTypeName);
  SetClassTypeID(CLASS_TYPE_ID);
  SetModuleName(kModuleName);
  for (int t : {1, 8, 128, 1024, 512}) AddDesignType(t);
  InitProperties();
  m_tick = [] { return plat::TickCount(); };
  m_now = [] { return plat::GetLocalTime(); };
}

// Copies values, not property objects, because those are built with their owning element.
// Children, playlist and playback position are not taken over, so the copy starts idle. A property
// missing here is skipped.
LqxRAVAreda::LqxRAVAreda(const LqxRAVAreda& o) : LqxRAVAreda() {
  SetName(o.GetName());
  SetVisible(o.IsVisible());
  for (const auto& p : o.props_) {
    if (LqProperty* mine = SearchProperty(p->GetID())) mine->SetValueUnchecked(p->Value());
  }
}

LqxRAVAreda::~LqxRAVAreda() {
  // First, so that no audience call runs on this element any more.
  if (m_hasMsgWnd) viewerdeck::CloseHelperWindow(this);
  ReleaseChildren();
}

// The current, next and extension pointers are borrowed from the two maps, so they are cleared
// before the instances go. Each Release matches an AddRef in AddTargetElement.
void LqxRAVAreda::ReleaseChildren() {
  LdAutoLock lock(m_lock);
  m_pCurElem = m_pNextElem = m_pLastPreLoaded = nullptr;
  m_mapExtType.clear();
  for (auto* map : {&m_mapCurInst, &m_mapSpareInst}) {
    for (auto& [name, inst] : *map) inst->Release();
    map->clear();
  }
}

// This tick measures the time between audience changes. Slides run on the dwElapsed of the draw
// info, so values of the two clocks must not be mixed.
void LqxRAVAreda::SetTickSource(std::function<uint32_t()> tick) {
  LdAutoLock lock(m_lock);
  m_tick = std::move(tick);
}

void LqxRAVAreda::SetLocalTimeSource(std::function<plat::SystemTime()> now) {
  LdAutoLock lock(m_lock);
  m_now = std::move(now);
}

// ---- identity, properties, tag names ----

void LqxRAVAreda::SetObjTypeName(const char* name) {
  // A null or empty name leaves the present one in place.
  if (name == nullptr || *name == '\0') return;
  LqxElement::SetObjTypeName(name);
  SetDisplayTypeName(std::string_view(name) == kTypeName ? LoadPlugInString(1000) : std::string());
}

void LqxRAVAreda::InitProperties() {
  const std::string category = LoadPlugInString(1001);
  auto file = std::make_unique<LqProperty>(this, RT_FILEPATH, "RAVAreda file path\nRAVAreda file path", kMeanFile,
                                           category, 0, "", 0);
  file->AddListItem(kFileFilter, -1, 0);
  if (LqProperty* p = AddProperty(std::move(file))) p->SetVisible(false);

  auto folder = std::make_unique<LqProperty>(this, RT_FOLDERPATH, LoadPlugInString(1003), kMeanFolder, category, 0, "", 0);
  // This list item is also the source of the supported extensions: GetSupportFileExts parses item
  // 0, so a change to the filter changes which files find a child.
  folder->AddListItem(MediaFilter(), -1, 0);
  folder->SetIndex(3);
  AddProperty(std::move(folder));

  auto slide = std::make_unique<LqProperty>(this, SLIDE_TIME_ID, LoadPlugInString(1004), kMeanTime, category, 0,
                                            "00:00:05.00", 0);
  // From one second to 10 ms short of a day: 86,400,000 - 10 = 86,399,990.
  slide->AddConstraint(std::make_unique<LqConstraintMinMax>(1000, 86399990));
  // The raw pointer stays valid after the move below, since moving a unique_ptr does not move the
  // property itself.
  slide->AddConstraint(std::make_unique<LqConstraintSummation>(this, slide.get(), 0, nullptr, 0,
                                                               std::vector<LqPropID>{RT_EFFECT_IN_DURATION}, 0, 4));
  AddProperty(std::move(slide));

  // Must come before the lookups below. Each lookup is checked, so an effect property that is
  // absent is passed over.
  AddInEffectPropperties();
  if (LqProperty* p = SearchProperty(RT_EFFECT_IN_NAME)) {
    p->SetCategoryName(category);
    p->ClearListItem();
    p->AddListItemRef(LqPlugInManager::GetInstance().GetEffectNameListOfElement(CLASS_TYPE_ID, GetObjTypeName(), 0));
  }
  if (LqProperty* p = SearchProperty(RT_EFFECT_IN_DURATION)) {
    p->SetCategoryName(category);
    p->AddConstraint(std::make_unique<LqConstraintRelativeMinMax>(this, p, 0, 0, std::vector<LqPropID>{SLIDE_TIME_ID}));
  }
  if (LqProperty* p = SearchProperty(RT_EFFECT_IN_DIRECTION)) p->SetCategoryName(category);
  for (const LqPropID* id : {&RT_EFFECT_IN_REPEAT_COUNT, &RT_EFFECT_IN_REPEAT_PERIOD, &RT_EFFECT_IN_REPEAT_POLICY})
    if (LqProperty* p = SearchProperty(*id)) p->SetVisible(false);
}

void LqxRAVAreda::InitPropTagNames(LqTagNameMap* byId, LqTagIDMap* byTag) {
  // This mutex is not re-entrant, so nothing called below may come back to the two lookup methods.
  std::lock_guard<std::mutex> g(TagMapLock());
  if (byId == nullptr) byId = &ms_mapPropIDsSet[CLASS_TYPE_ID];
  if (byTag == nullptr) byTag = &ms_mapPropTagNamesSet[CLASS_TYPE_ID];
  // Clearing first makes a repeated call end with the same maps. The inherited names go in before
  // this class's own.
  byId->clear();
  byTag->clear();
  MapPropTagName(NULL_PROPERTY_TAG_ID, "", byId, byTag);
  LqxElement::InitPropTagNames(byId, byTag);
  MapPropTagName(RT_FILEPATH, "RAVAredaFile", byId, byTag);
  MapPropTagName(RT_FOLDERPATH, "SelectedFolder", byId, byTag);
  MapPropTagName(SLIDE_TIME_ID, "SlideTime", byId, byTag);
}

std::string LqxRAVAreda::GetPropTagNameByID(const LqPropID& id) {
  std::lock_guard<std::mutex> g(TagMapLock());
  auto it = ms_mapPropIDsSet.find(GetClassTypeID());
  // Uses find and not the index operator, so asking for an unknown class adds no empty map.
  return it == ms_mapPropIDsSet.end() ? std::string() : GetPropTagNameByIDImpl(id, it->second);
}

LqPropID LqxRAVAreda::GetPropIDByTagName(const std::string& tag) {
  std::lock_guard<std::mutex> g(TagMapLock());
  auto it = ms_mapPropTagNamesSet.find(GetClassTypeID());
  return it == ms_mapPropTagNamesSet.end() ? NULL_PROPERTY_TAG_ID : GetPropIDByTagNameImpl(tag, it->second);
}

long LqxRAVAreda::SetFolderPath(std::string_view path) {
  LdAutoLock lock(m_lock);
  const long r = SetPropValue(RT_FOLDERPATH, path, {0, 1}, CURRENT_KEY_FRAME);
  if (r >= 0) {
    // Has to be read before the index and file name are cleared. If the new folder yields no list,
    // this copy lets the slide on screen run out its time, and EndSlideOfLostList then closes it.
    std::optional<EndingSlide> showing = SlideOnScreen();
    m_nCurIdx = -1;
    m_dwSlideStart = m_dwLastDraw = static_cast<uint32_t>(kIdleTime);
    m_strCurFile.clear();
    if (!ConstructFileList(std::string(path).c_str()) && showing) m_ending = showing;
  }
  return r;
}

long LqxRAVAreda::SetSlideTime(unsigned ms) {
  return SetPropValue(SLIDE_TIME_ID, TimeToString(ms, 1), {0, 1}, CURRENT_KEY_FRAME);
}

LmSurfaceObj* LqxRAVAreda::GetRenderSurface() {
  LdAutoLock lock(m_lock);
  // Without a current child this is the clone kept from an outgoing slide, or null.
  return m_pCurElem != nullptr ? m_pCurElem->GetRenderSurface() : m_pRenderSurface.get();
}

// ---- child types ----

int LqxRAVAreda::GetSupportFileExts(std::set<std::string>* out) const {
  // Returns the number of patterns, while the set merges equal ones. From "Image|*.BMP;*.GIF|"
  // part 1 is taken, giving ".BMP" and ".GIF". The empty part after the closing bars has no dot
  // and is skipped. With no usable folder property the result is 0 and the set is empty.
  if (out != nullptr) out->clear();
  const LqProperty* p = SearchProperty(RT_FOLDERPATH);
  if (p == nullptr || p->GetMeanType() != kMeanFolder || p->GetListItemCount() == 0) return 0;
  int count = 0;
  const std::vector<std::string> parts = Split(p->GetListItem(0), '|');
  for (size_t i = 1; i < parts.size(); i += 2) {
    for (const std::string& pattern : Split(parts[i], ';')) {
      const std::string ext = ExtOf(pattern);
      if (ext.empty()) continue;
      ++count;
      if (out != nullptr) out->insert(ext);
    }
  }
  return count;
}

// Creates the pair of instances for one child type. A type already present is left alone, so
// PrepareRender may run repeatedly. Both instances are stored or neither is: if the copy fails,
// the first one is released again.
void LqxRAVAreda::AddTargetElement(const GUID& typeId, const char* typeName) {
  LdAutoLock lock(m_lock);
  if (typeId.IsNull() || typeName == nullptr || *typeName == '\0' || m_mapCurInst.count(typeName) != 0) return;
  LqxElement* inst = LqPlugInManager::GetInstance().CopyTemplateObject(typeId, typeName);
  if (inst == nullptr) {
    RV_LOG(LDLOG_LEVEL_TRACE)("[LqxRAVAreda::AddTargetElement] no element type %s", typeName);
    return;
  }
  inst->AddRef();
  LqxElement* spare = dynamic_cast<LqxElement*>(inst->CopyTo());
  if (spare == nullptr) {
    inst->Release();
    return;
  }
  spare->AddRef();
  m_mapCurInst[typeName] = inst;
  m_mapSpareInst[typeName] = spare;
  const std::set<std::string> formats = inst->GetSupportFileFormat();
  std::set<std::string> exts;
  GetSupportFileExts(&exts);
  // The first type to claim an extension keeps it, so the order of the calls in PrepareRender
  // decides between types that support the same file. The stored instance serves only to give its
  // type name, which stays right after the maps swap.
  for (const std::string& e : exts)
    if (formats.count(e) != 0 && m_mapExtType.count(e) == 0) m_mapExtType[e] = inst;
}

// Gives the type name and not an instance, because the caller chooses between the current and the
// spare map. Empty when the file has no extension or no child claimed it.
std::string LqxRAVAreda::FindAvailableElem(std::string_view file) const {
  LdAutoLock lock(m_lock);
  const std::string ext = ExtOf(file);
  if (ext.empty()) return {};
  auto it = m_mapExtType.find(ext);
  return it == m_mapExtType.end() ? std::string() : it->second->GetObjTypeName();
}

// ---- drawing ----

void LqxRAVAreda::KeepInfo(const _draw_meta_data_info* info) {
  // The rectangle is copied and the pointer redirected to the copy, because m_info is used after
  // the caller's call has ended, as in ExitNextChild. Null info keeps what was stored last.
  if (info == nullptr) return;
  LdAutoLock lock(m_lock);
  m_info = *info;
  if (info->pRect != nullptr) {
    m_rect = *info->pRect;
    m_info.pRect = &m_rect;
  }
}

long LqxRAVAreda::OnPrepareInitDrawElement(_draw_meta_data_info* info) {
  KeepInfo(info);
  PrepareRender();
  return 1;
}

long LqxRAVAreda::OnInitDrawElement(_draw_meta_data_info* info) {
  KeepInfo(info);
  // A popup handle of 0 marks an element that is not prepared, so a preceding
  // OnPrepareInitDrawElement is not repeated here.
  if (IsVisible() && m_hPopup == 0) PrepareRender();
  return 1;
}

long LqxRAVAreda::OnDrawElement(_draw_meta_data_info* info) {
  KeepInfo(info);
  // Mode 0 is passed on to the children here, mode 1 from OnRender3D.
  if (IsVisible() && info != nullptr) CheckChangeRender(info, 0);
  return 1;
}

long LqxRAVAreda::OnResetDrawElement(_draw_meta_data_info* info) {
  KeepInfo(info);
  return 1;
}

long LqxRAVAreda::OnExitDrawElement(_draw_meta_data_info* info) {
  KeepInfo(info);
  {
    // The children must exit before ExitRender drops the pointers to them.
    LdAutoLock lock(m_lock);
    if (m_pCurElem != nullptr) m_pCurElem->ExitDrawElement(info, 0);
    if (m_pNextElem != nullptr) m_pNextElem->ExitDrawElement(info, 0);
  }
  ExitRender();
  FinalizeElementPlaying();
  return 1;
}

long LqxRAVAreda::OnPrepareInitRender3D(_draw_meta_data_info* info) { return OnPrepareInitDrawElement(info); }

long LqxRAVAreda::OnInitRender3D(_draw_meta_data_info* info) {
  KeepInfo(info);
  if (!IsVisible()) return 1;
  if (!m_hasMsgWnd) {
    // Without the element's lock: the window's handlers take the window mutex first.
    viewerdeck::OpenHelperWindow(this);
    // Stays set through OnExitRender3D, so a later initialisation does not count this element as a
    // second holder. The destructor gives the hold back.
    m_hasMsgWnd = true;
  }
  if (m_hPopup == 0) PrepareRender();
  return DefaultInitRender3D(info);
}

long LqxRAVAreda::OnRender3D(_draw_meta_data_info* info) {
  KeepInfo(info);
  if (IsVisible() && info != nullptr) CheckChangeRender(info, 1);
  return 1;
}

long LqxRAVAreda::OnResetRender3D(_draw_meta_data_info* info) { return OnResetDrawElement(info); }

long LqxRAVAreda::OnExitRender3D(_draw_meta_data_info* info) {
  KeepInfo(info);
  {
    LdAutoLock lock(m_lock);
    if (m_pCurElem != nullptr) m_pCurElem->ExitDrawElement(info, 1);
    if (m_pNextElem != nullptr) m_pNextElem->ExitDrawElement(info, 1);
  }
  ExitRender();
  return DefaultExitRender3D(info);
}

void LqxRAVAreda::PrepareRender() {
  LdAutoLock lock(m_lock);
  AddTargetElement(EXTERN_ELEM_GUID_IMAGE, EXTERN_ELEM_TYPE_NAME_IMAGE);
  AddTargetElement(EXTERN_ELEM_GUID_VIDEO, EXTERN_ELEM_TYPE_NAME_VIDEO);
  AddTargetElement(EXTERN_ELEM_GUID_FLASH, EXTERN_ELEM_TYPE_NAME_FLASH);
  AddTargetElement(EXTERN_ELEM_GUID_OFFICE, EXTERN_ELEM_TYPE_NAME_OFFICE);
  AddTargetElement(EXTERN_ELEM_GUID_PDF, EXTERN_ELEM_TYPE_NAME_PDF);
  ConstructFileList(GetPropValue(RT_FOLDERPATH, CURRENT_KEY_FRAME).c_str());
  if (m_hPopup == 0) m_hPopup = NewPopupHandle();
  SetWindowHandle(m_hPopup);
  // Saved before the mode is set to 0: ExitRender puts it back, and the next child is given the
  // saved mode.
  m_nSavedWindowMode = IsWindowMode();
  SetWindowMode(0);
}

// Returns to the idle state but keeps the child instances in their maps, so the next preparation
// can use them again.
void LqxRAVAreda::ExitRender() {
  LdAutoLock lock(m_lock);
  m_hPopup = 0;
  SetWindowHandle(0);
  m_pCurElem = m_pNextElem = nullptr;
  m_nCurIdx = -1;
  m_dwSlideStart = m_dwLastDraw = static_cast<uint32_t>(kIdleTime);
  m_nTransition = 0;
  m_strCurFile.clear();
  m_ending.reset();
  SetWindowMode(m_nSavedWindowMode);
}

// The instance stays in the spare map, so the next draw can pick it again and give it another
// file.
void LqxRAVAreda::ExitNextChild() {
  if (m_pNextElem == nullptr) return;
  m_pNextElem->ExitDrawElement(&m_info, 1);
  m_pNextElem = nullptr;
}

void LqxRAVAreda::LogWorkingList() {
  RV_LOG(LDLOG_LEVEL_TRACE)("[LqxRAVAreda::OnAMSEvent(CurIdx)] : %d ", m_nCurIdx);
  for (size_t i = 0; i < m_working.size(); ++i)
    RV_LOG(LDLOG_LEVEL_TRACE)("[LqxRAVAreda::OnAMSEvent(idx %d)] : %s ", static_cast<int>(i),
                              m_working[i].strFilePath.c_str());
}

// Returns a copy, so the item outlives a replaced list. Empty when no child, file or valid index
// is there.
std::optional<LqxRAVAreda::EndingSlide> LqxRAVAreda::SlideOnScreen() const {
  if (m_pCurElem == nullptr || m_strCurFile.empty() || m_nCurIdx < 0 ||
      static_cast<size_t>(m_nCurIdx) >= m_working.size())
    return std::nullopt;
  return EndingSlide{m_working[static_cast<size_t>(m_nCurIdx)], m_dwSlideStart};
}

// The caller makes sure m_ending is set. A duration of 0 has no end; otherwise the slide must have
// run longer than its time: with start 10000 and duration 5000 it still shows at 15000 and ends at
// 15001.
void LqxRAVAreda::EndSlideOfLostList(uint32_t t, _draw_meta_data_info* info, int mode) {
  const uint32_t d = static_cast<uint32_t>(m_ending->item.nDuration);
  if (d == 0 || t - m_ending->start <= d) return;
  RV_LOG(LDLOG_LEVEL_INFO)("[LqxRAVAreda::CheckChangeRender] playlist lost; slide ended : %s",
                           m_ending->item.strFilePath.c_str());
  SendProofOfPlayFor(m_ending->item, m_ending->start, t);
  m_ending.reset();
  // The pointer is set aside so that the state is idle before the child is told to exit.
  LqxElement* ended = m_pCurElem;
  m_pCurElem = nullptr;
  m_pRenderSurface.reset();
  m_nTransition = 0;
  m_nCurIdx = -1;
  m_strCurFile.clear();
  m_dwSlideStart = static_cast<uint32_t>(kIdleTime);
  if (ended != nullptr) ended->ExitDrawElement(info, mode);
}

// The working list must not be empty; both callers check that first. An index of -1 also counts as
// the first item.
uint32_t LqxRAVAreda::DurationOfCurrent() const {
  // An index left behind by a shorter list counts as the first item.
  const size_t i = m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < m_working.size() ? static_cast<size_t>(m_nCurIdx) : 0;
  return static_cast<uint32_t>(m_working[i].nDuration);
}

void LqxRAVAreda::CheckChangeRender(_draw_meta_data_info* info, int mode) {
  LdAutoLock lock(m_lock);
  const uint32_t t = info->dwElapsed;

  // Near the end of a slide the prepared child is dropped, so the block below prepares one again
  // from the list as audience events have left it.
  if (IsPreLoadingTimeForNonDirectContent(t)) {
    ExitNextChild();
    LogWorkingList();
  }

  if (m_pNextElem == nullptr && !m_working.empty()) {
    int nextIdx = 0;
    std::string next;
    // At the end of the working list, or before the first slide, the next file comes from the base
    // list, because RefreshPlayIndex wraps to 0. With three items and index 2, 3 is not below 3,
    // so the first base item is prepared.
    if (m_nCurIdx != -1 && m_nCurIdx + 1 >= 0 && static_cast<size_t>(m_nCurIdx + 1) < m_working.size()) {
      nextIdx = m_nCurIdx + 1;
      next = m_working[static_cast<size_t>(nextIdx)].strFilePath;
    } else if (!m_base.empty()) {
      next = m_base.front().strFilePath;
    }
    const std::string type = next.empty() ? std::string() : FindAvailableElem(next);
    // Taken from the spare map because the current map may hold the child on screen: two pictures
    // in a row need two instances of the same type.
    auto spare = type.empty() ? m_mapSpareInst.end() : m_mapSpareInst.find(type);
    if (spare != m_mapSpareInst.end()) {
      m_pNextElem = spare->second;
      m_pNextElem->SetPropValue(RT_ORDER, GetPropValue(RT_ORDER, CURRENT_KEY_FRAME), {1, 0}, CURRENT_KEY_FRAME);
      m_pNextElem->SetPropValue(RT_FILEPATH, next, {1, 0}, CURRENT_KEY_FRAME);
      m_pNextElem->SetWindowMode(m_nSavedWindowMode);
      m_pNextElem->SetSize(GetWidth(), GetHeight());
      m_pNextElem->PrepareInitDrawElement(info, mode);
      RV_LOG(LDLOG_LEVEL_TRACE)("[ LqxRAVAreda::CheckChangeRender(%d) ] : Elem(%s), Ready File(%02d, %s)", t,
                                GetName().c_str(), nextIdx, next.c_str());
    }
  }

  std::string effect = GetPropValue(RT_EFFECT_IN_NAME, CURRENT_KEY_FRAME);
  const size_t sep = effect.find("::");
  // Cuts a prefix: "Group::Fade" becomes "Fade", while a name that begins with the colons stays as
  // it is.
  if (sep != std::string::npos && sep > 0) effect = effect.substr(sep + 2);
  // A duration that cannot be read becomes 0, which means no transition.
  const uint32_t effectMs = StringToTime(GetPropValue(RT_EFFECT_IN_DURATION, CURRENT_KEY_FRAME)).value_or(0);

  // With an empty list RefreshPlayIndex reports no change, so the slide left from the old list has
  // to be ended here.
  if (m_working.empty() && m_ending) EndSlideOfLostList(t, info, mode);
  const std::string file = RefreshPlayIndex(t);
  auto placeClone = [&] {
    if (m_pRenderSurface && m_nTransition > 0 && info->pRect != nullptr) {
      m_pRenderSurface->SetPosition(info->pRect->left, info->pRect->top);
      m_pRenderSurface->SetSize(info->pRect->right - info->pRect->left, info->pRect->bottom - info->pRect->top);
    }
  };

  if (!file.empty()) {
    const std::string type = FindAvailableElem(file);
    // No child plays this extension: the previous child stays current, though RefreshPlayIndex has
    // already moved on to this file.
    if (type.empty()) return;
    LqxElement* outgoing = nullptr;
    if (m_pCurElem != nullptr) {
      // The clone has to be taken while the outgoing child is still running; it stands in for the
      // old slide during the transition.
      if (!effect.empty() && effectMs != 0 && m_pCurElem->GetRenderSurface() != nullptr)
        m_pRenderSurface = m_pCurElem->GetRenderSurface()->MakeClone(false);
      outgoing = m_pCurElem;
      // Audience events in direct mode measure their waiting time from this tick.
      m_dwLastChangeTick = m_tick();
    }
    // The prepared instance becomes current and the outgoing one becomes spare. The next pointer
    // would now lead into the current map, so it is cleared, and the child is looked up by type,
    // which also works when none was prepared.
    std::swap(m_mapCurInst, m_mapSpareInst);
    m_pNextElem = nullptr;
    auto cur = m_mapCurInst.find(type);
    m_pCurElem = cur == m_mapCurInst.end() ? nullptr : cur->second;
    if (m_pCurElem != nullptr) m_pCurElem->InitDrawElement(info, mode);
    RV_LOG(LDLOG_LEVEL_TRACE)("[ LqxRAVAreda::CheckChangeRender(%d) ] : Elem(%s), Cur File(%02d, %s)", t,
                              GetName().c_str(), m_nCurIdx, file.c_str());
    if (!effect.empty() && effectMs != 0) {
      // Remaining transition time in milliseconds, limited because the field is signed.
      m_nTransition = static_cast<int32_t>(std::min<uint32_t>(effectMs, INT32_MAX));
      ShowDynamicEffect(effect);
      SetEffectInDuration(TimeToString(effectMs, 1));
      placeClone();
    }
    // The old child exits last, after the new one is initialised and the clone is in place.
    if (outgoing != nullptr) outgoing->ExitDrawElement(info, mode);
    return;
  }

  if (m_pCurElem != nullptr) {
    m_pCurElem->SetWindowHandle(GetWindowHandle());
    placeClone();
    _draw_meta_data_info copy = *info;
    // The child gets time counted from its slide's start: elapsed 12000 with start 10000 becomes
    // 2000. A start that reads as zero or negative when signed is not subtracted.
    if (static_cast<int32_t>(m_dwSlideStart) > 0) copy.dwElapsed -= m_dwSlideStart;
    m_pCurElem->DrawElement(&copy, mode);
    // Counts the transition down by the time since the previous draw: 500 left, with draws at 1000
    // and 1040, leaves 460. The 64-bit difference cannot overflow, and the clamp stops it at 0.
    const int64_t left = static_cast<int64_t>(m_nTransition) - static_cast<int32_t>(t - m_dwPrevDraw);
    m_nTransition = static_cast<int32_t>(std::clamp<int64_t>(left, 0, INT32_MAX));
  }
  // m_dwLastDraw holds the time of the last yield, not of the last draw, so the thread yields
  // about once a second of elapsed time.
  if (t - m_dwLastDraw > 1000) {
    m_dwLastDraw = t;
    std::this_thread::yield();
  }
  m_dwPrevDraw = t;
}

// Moves the index when the slide is over or an audience switch is due, and returns the file name
// only when the file changes. An empty result tells CheckChangeRender to go on with the current
// child.
std::string LqxRAVAreda::RefreshPlayIndex(uint32_t t) {
  LdAutoLock lock(m_lock);
  const size_t n = m_working.size();
  if (n == 0) return {};
  const uint32_t d = DurationOfCurrent();
  const uint32_t since = t - m_dwSlideStart;
  // The switch waits until the prepared child reports ready. The flag is cleared here, so the next
  // preparation has to report again.
  if (m_bSwitchNow && m_pNextElem != nullptr && m_pNextElem->m_bReady) {
    m_pNextElem->m_bReady = false;
    m_bSwitchNow = false;
    RV_LOG(LDLOG_LEVEL_TRACE)("[LqxRAVAreda::RefreshPlayIndex by AMS] : %d to %d", m_nCurIdx, m_nCurIdx + 1);
    // A slide that has run for 0 or 1 ms sends no proof of play.
    if (since > 1) SendProofOfPlay(t);
    ++m_nCurIdx;
    m_dwSlideStart = t;
  } else if (d != 0 && since > d) {
    SendProofOfPlay(t);
    ++m_nCurIdx;
    m_dwSlideStart = t;
  }
  if (m_nCurIdx < 0 || static_cast<size_t>(m_nCurIdx) >= n) m_nCurIdx = 0;
  const std::string file = m_working[static_cast<size_t>(m_nCurIdx)].strFilePath;
  // The same file again is no change: in a list of one, the index goes from 0 to 1 and back to 0,
  // the slide time starts over, and the child keeps running.
  if (file.empty() || file == m_strCurFile) return {};
  // Back at the start, an audience order is dropped for the base order. The file name was copied
  // above, since this assignment replaces the strings.
  if (m_nCurIdx == 0) m_working = m_base;
  RV_LOG(LDLOG_LEVEL_TRACE)("[LqxRAVAreda::RefreshPlayIndex change contents %d : %s -> %s ", m_nCurIdx,
                            m_strCurFile.c_str(), file.c_str());
  m_strCurFile = file;
  return file;
}

bool LqxRAVAreda::IsPreLoadingTimeForNonDirectContent(uint32_t t) {
  LdAutoLock lock(m_lock);
  if (m_bAmsDirect || m_working.empty()) return false;
  const uint32_t d = DurationOfCurrent();
  // With duration 10000 and start 20000, time 26001 leaves 3999, so the preload is due. Slides
  // shorter than 4000 ms are due at once. Remembering the child makes the answer true once per
  // slide; consecutive slides use different instances because the maps swap.
  const uint32_t remaining = d + m_dwSlideStart - t;
  if ((d < 4000 || remaining < 4000) && m_pCurElem != nullptr && m_pCurElem != m_pLastPreLoaded) {
    m_pLastPreLoaded = m_pCurElem;
    RV_LOG(LDLOG_LEVEL_TRACE)(
        "[LqxRAVAreda:IsPreLoadingTimeForNonDirectContent] !!! TRUE : global elaps %u, change dur %u, callperi %u", t, d,
        t - m_dwSlideStart);
    return true;
  }
  return false;
}

// ---- audience ----

bool LqxRAVAreda::IsPlayingMaleContent() const {
  LdAutoLock lock(m_lock);
  // The range check matters because a new list may be shorter than the index, and -1 means nothing
  // is playing.
  return m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < m_working.size() &&
         IsMale(m_working[static_cast<size_t>(m_nCurIdx)].strGender);
}

bool LqxRAVAreda::IsPlayingFemaleContent() const {
  LdAutoLock lock(m_lock);
  return m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < m_working.size() &&
         IsFemale(m_working[static_cast<size_t>(m_nCurIdx)].strGender);
}

bool LqxRAVAreda::IsPlayingTargetedContent() const {
  LdAutoLock lock(m_lock);
  return m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < m_working.size() &&
         m_working[static_cast<size_t>(m_nCurIdx)].bTargeted != 0;
}

namespace {
// The working list holds, from its first item of list[0]'s kind on, a run of the list's
// kinds as long as the list, ending before the working list does.
template <typename Same>
bool HoldsRun(const std::vector<AMS_SLIDE_ITEM>& working, const std::vector<AMS_SLIDE_ITEM>& list, Same same) {
  const size_t k = list.size(), n = working.size();
  if (k == 0) return false;
  size_t i = 0;
  while (i < n && !same(working[i], list[0])) ++i;
  // With working kinds F M M F and list M M, the run starts at 1 and 1 + 2 is below 4, so it
  // counts. With F M M the sum 3 equals the size and the answer is false.
  if (i + k >= n) return false;
  for (size_t j = 0; j < k; ++j)
    if (!same(working[i + j], list[j])) return false;
  return true;
}
}  // namespace

bool LqxRAVAreda::IsAlreadyPlayedGenderList(const std::vector<AMS_SLIDE_ITEM>& list) const {
  LdAutoLock lock(m_lock);
  // Compares the gender text as written, not the file names, so "male" and "Male" differ here.
  return HoldsRun(m_working, list, [](const AMS_SLIDE_ITEM& a, const AMS_SLIDE_ITEM& b) { return a.strGender == b.strGender; });
}

bool LqxRAVAreda::IsAlreadyPlayedTargetedList(const std::vector<AMS_SLIDE_ITEM>& list) const {
  LdAutoLock lock(m_lock);
  return HoldsRun(m_working, list, [](const AMS_SLIDE_ITEM& a, const AMS_SLIDE_ITEM& b) { return a.bTargeted == b.bTargeted; });
}

// Moves the items of the list to just behind the playing slide without doubling them. With A B C
// D, C playing and a list of A and D, the two are erased, the index goes from 2 to 1, and the
// result is B C A D. The parameter is a copy because the playing file is taken out of it.
void LqxRAVAreda::EraseAddItemGracefully(std::vector<AMS_SLIDE_ITEM> list) {
  LdAutoLock lock(m_lock);
  const std::string c = m_nCurIdx >= 0 && static_cast<size_t>(m_nCurIdx) < m_working.size()
                            ? m_working[static_cast<size_t>(m_nCurIdx)].strFilePath
                            : std::string();
  std::erase_if(list, [&](const AMS_SLIDE_ITEM& i) { return i.strFilePath == c; });
  std::set<std::string> moved;
  for (const AMS_SLIDE_ITEM& i : list) moved.insert(i.strFilePath);
  std::erase_if(m_working, [&](const AMS_SLIDE_ITEM& i) { return moved.count(i.strFilePath) != 0; });
  auto at = std::find_if(m_working.begin(), m_working.end(), [&](const AMS_SLIDE_ITEM& i) { return i.strFilePath == c; });
  if (at != m_working.end()) {
    m_nCurIdx = static_cast<int>(at - m_working.begin());
    m_working.insert(at + 1, list.begin(), list.end());
  } else {
    // No slide is playing from this list, so the items go to the end and the index stays.
    m_working.insert(m_working.end(), list.begin(), list.end());
  }
}

// True tells the helper window that the code is used up, false that it should offer it again at
// the next tick. The caller holds the window mutex, so the order is that mutex first and m_lock
// second.
bool LqxRAVAreda::OnAMSEvent(unsigned code) {
  LdAutoLock lock(m_lock);
  const uint32_t now = m_tick();
  // In direct mode a picture must have been up for 2000 ms and other media for 5000 ms before a
  // change.
  const uint32_t interval = IsPicture(m_strCurFile) ? 2000 : 5000;
  const bool men = code == 1;
  if (m_nCurIdx == -1) return false;
  // Zero means that no change was timed yet; the first event only starts the clock and is offered
  // again.
  if (m_dwLastChangeTick == 0) {
    m_dwLastChangeTick = now;
    return false;
  }
  if (m_bAmsDirect) {
    if (now - m_dwLastChangeTick < interval) return false;
    if (m_pNextElem != nullptr && !m_pNextElem->m_bReady) return false;
  } else {
    // Once the preload for this slide was triggered, its successor is settled, so the code waits
    // for the next slide.
    if (m_pCurElem == nullptr || m_pCurElem == m_pLastPreLoaded) return false;
    if (m_pNextElem != nullptr && !m_pNextElem->m_bReady) return false;
  }
  // A list that became shorter under the index waits for the next change.
  if (static_cast<size_t>(m_nCurIdx) >= m_working.size()) return false;

  const std::string c = m_working[static_cast<size_t>(m_nCurIdx)].strFilePath;
  std::vector<AMS_SLIDE_ITEM> males, females, targeted;
  // Candidates come from the base list, so an earlier reordering has no effect on them. With
  // m_bAmsTarget set they are sorted by gender, without it by the targeted flag.
  for (const AMS_SLIDE_ITEM& i : m_base) {
    if (i.strFilePath == c) continue;
    if (m_bAmsTarget) {
      if (IsMale(i.strGender)) males.push_back(i);
      else if (IsFemale(i.strGender)) females.push_back(i);
    } else if (i.bTargeted != 0) {
      targeted.push_back(i);
    }
  }

  // Set when the playing slide already suits the audience: the list is still reordered, but the
  // slide is not cut short.
  bool matching = false;
  if (m_bAmsTarget) {
    if (men ? IsPlayingMaleContent() : IsPlayingFemaleContent()) {
      if (IsAlreadyPlayedGenderList(men ? males : females)) return true;
      matching = true;
    }
    // If just the wanted gender is missing, the call below gets an empty list and moves nothing.
    if (males.empty() && females.empty()) return true;
    EraseAddItemGracefully(men ? males : females);
  } else {
    if (IsPlayingTargetedContent()) {
      if (IsAlreadyPlayedTargetedList(targeted)) return true;
      matching = true;
    }
    if (targeted.empty()) return true;
    EraseAddItemGracefully(targeted);
  }

  // The prepared child holds a file of the old order, so it is dropped. The next draw prepares the
  // new successor, and RefreshPlayIndex switches once that one is ready.
  if (m_bAmsDirect && !matching && m_pNextElem != nullptr) {
    ExitNextChild();
    m_bSwitchNow = true;
    LogWorkingList();
  }
  RV_LOG(LDLOG_LEVEL_INFO)("[LqxRAVAreda:OnAMSEvent] TRUE : mode : %s / gender : %s",
                           m_bAmsDirect ? "direct" : "non-direct", code != 0 ? "male" : "female");
  return true;
}

// ---- views ----

std::vector<AMS_SLIDE_ITEM> LqxRAVAreda::WorkingList() const {
  // Returns a copy, so the caller can walk it without the lock while playback changes the list.
  LdAutoLock lock(m_lock);
  return m_working;
}
std::vector<AMS_SLIDE_ITEM> LqxRAVAreda::BaseList() const {
  LdAutoLock lock(m_lock);
  return m_base;
}
int LqxRAVAreda::CurrentIndex() const {
  LdAutoLock lock(m_lock);
  return m_nCurIdx;
}
std::string LqxRAVAreda::CurrentFile() const {
  LdAutoLock lock(m_lock);
  return m_strCurFile;
}
bool LqxRAVAreda::IsTargetedMode() const {
  LdAutoLock lock(m_lock);
  return m_bAmsTarget;
}
bool LqxRAVAreda::IsDirectMode() const {
  LdAutoLock lock(m_lock);
  return m_bAmsDirect;
}
LqxElement* LqxRAVAreda::CurrentChild() const {
  LdAutoLock lock(m_lock);
  // The lock covers only the reading of the pointer. The instance still belongs to the maps and is
  // gone after ReleaseChildren.
  return m_pCurElem;
}
LqxElement* LqxRAVAreda::NextChild() const {
  LdAutoLock lock(m_lock);
  return m_pNextElem;
}
