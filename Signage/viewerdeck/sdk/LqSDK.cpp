/*
 * Holds the shared base of the elements: text conversion for GUIDs and times, properties with
 * constraints, and the registry of element templates. An object owns its properties and finds them
 * by id; SetPropValue runs a property's constraints before it stores the text. Values are kept as
 * text, and the constraints read them as times through StringToTime. LqPlugInManager makes new
 * elements by copying a registered template, so the copy constructors decide what such an element
 * starts with.
 */
#include "LqSDK.h"

#include <cstdio>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Takes the 36-character form with or without braces. A wrong length or a missing dash gives a
// default GUID, the same value as NULL_PROPERTY_TAG_ID, so a caller gets no separate error.
GUID GuidFromString(std::string_view t) {
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return {};
  uint8_t b[16];
  size_t k = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    const int hi = HexDigit(t[i]), lo = HexDigit(t[i + 1]);
    if (hi < 0 || lo < 0) return {};
    b[k++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  GUID g;
  g.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// The host's own property ids.
const LqPropID NULL_PROPERTY_TAG_ID{};
// These ids are computed by a call at start-up, so static initialisers in other source files must
// not count on them being set yet.
const LqPropID RT_FILEPATH = GuidFromString("{5D0A0001-0000-4000-8000-000000000001}");
const LqPropID RT_FOLDERPATH = GuidFromString("{5D0A0001-0000-4000-8000-000000000002}");
const LqPropID RT_ORDER = GuidFromString("{5D0A0001-0000-4000-8000-000000000003}");
const LqPropID RT_EFFECT_IN_NAME = GuidFromString("{5D0A0001-0000-4000-8000-000000000010}");
const LqPropID RT_EFFECT_IN_DURATION = GuidFromString("{5D0A0001-0000-4000-8000-000000000011}");
const LqPropID RT_EFFECT_IN_DIRECTION = GuidFromString("{5D0A0001-0000-4000-8000-000000000012}");
const LqPropID RT_EFFECT_IN_REPEAT_COUNT = GuidFromString("{5D0A0001-0000-4000-8000-000000000013}");
const LqPropID RT_EFFECT_IN_REPEAT_PERIOD = GuidFromString("{5D0A0001-0000-4000-8000-000000000014}");
const LqPropID RT_EFFECT_IN_REPEAT_POLICY = GuidFromString("{5D0A0001-0000-4000-8000-000000000015}");

std::string TimeToString(uint32_t ms, int format) {
  char buf[40];
  const uint32_t s = ms / 1000;
  // 3723450 ms is 3723 s and gives 01:02:03.45 in format 1, 01:02:03 otherwise; the rest is cut
  // off, not rounded. Hours are not wrapped at 24.
  if (format == 1)
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%02u", s / 3600, s / 60 % 60, s % 60, ms % 1000 / 10);
  else
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// Reads plain digits as milliseconds and text with a colon as a clock time. Text that fits neither
// form gives no value, which callers can tell apart from a time of 0.
std::optional<uint32_t> StringToTime(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (t.find(':') == std::string_view::npos) {
    uint64_t v = 0;
    for (char c : t) {
      // Checked before the multiplication: 429496729 may still take one more digit, and the test
      // after the loop then refuses results above 4294967295.
      if (c < '0' || c > '9' || v > 0xFFFFFFFFull / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(v);
  }
  unsigned h = 0, m = 0, s = 0, cs = 0;
  int used = 0;
  const std::string text(t);
  // %n reports how many characters were read, and comparing it with the length refuses trailing
  // text: of 00:00:05x the shorter pattern further down reads 8 of 9 characters. 01:02:03.45 gives
  // 3723 * 1000 + 45 * 10 = 3723450.
  if (std::sscanf(text.c_str(), "%2u:%2u:%2u.%2u%n", &h, &m, &s, &cs, &used) == 4 && used == static_cast<int>(text.size()))
    return ((h * 60 + m) * 60 + s) * 1000 + cs * 10;
  used = 0;
  if (std::sscanf(text.c_str(), "%2u:%2u:%2u%n", &h, &m, &s, &used) == 3 && used == static_cast<int>(text.size()))
    return ((h * 60 + m) * 60 + s) * 1000;
  return std::nullopt;
}

bool LqConstraintMinMax::Accepts(const LqPropObject&, const LqProperty&, std::string_view value) const {
  const std::optional<uint32_t> v = StringToTime(value);
  return v && *v >= min_ && *v <= max_;
}

// The value may equal but not exceed each related time. With a related value of 00:00:10, 10000
// passes and 10001 is refused.
bool LqConstraintRelativeMinMax::Accepts(const LqPropObject& owner, const LqProperty&, std::string_view value) const {
  const std::optional<uint32_t> v = StringToTime(value);
  if (!v) return false;
  for (const LqPropID& id : related_) {
    const std::optional<uint32_t> limit = StringToTime(owner.GetPropValue(id));
    // A related property that is absent or holds no readable time sets no limit.
    if (limit && *v > *limit) return false;
  }
  return true;
}

LqProperty::LqProperty(LqPropObject* owner, const LqPropID& id, std::string name, int meanType, std::string category,
                       int, std::string defaultValue, int)
    : owner_(owner),
      id_(id),
      name_(std::move(name)),
      meanType_(meanType),
      category_(std::move(category)),
      value_(std::move(defaultValue)) {}

void LqProperty::AddListItem(std::string text, int, int) { list_.push_back(std::move(text)); }

void LqProperty::AddListItemRef(const std::vector<std::string>& items) {
  list_.insert(list_.end(), items.begin(), items.end());
}

std::string LqProperty::GetListItem(size_t index) const { return index < list_.size() ? list_[index] : std::string(); }

LqPropObject::LqPropObject() = default;
LqPropObject::~LqPropObject() = default;

LqPropObject::LqPropObject(const LqPropObject& o)
    : typeName_(o.typeName_),
      displayTypeName_(o.displayTypeName_),
      moduleName_(o.moduleName_),
      name_(o.name_),
      classTypeId_(o.classTypeId_) {
  // Values and list items travel; constraints stay with the copied object's relations.
  for (const auto& p : o.props_) {
    // Each property is built anew so that its owner is this object and not the one copied from.
    auto q = std::make_unique<LqProperty>(this, p->GetID(), p->GetName(), p->GetMeanType(), p->GetCategoryName(), 0,
                                          p->Value(), 0);
    for (size_t i = 0; i < p->GetListItemCount(); ++i) q->AddListItem(p->GetListItem(i), -1, 0);
    q->SetIndex(p->GetIndex());
    q->SetVisible(p->IsVisible());
    props_.push_back(std::move(q));
  }
}

int LqPropObject::AddRef() { return ++refs_; }

int LqPropObject::Release() {
  const int n = --refs_;
  // The object deletes itself here, so the count is returned from the local n. An object held by a
  // unique_ptr, such as a registered template, must not reach this point, or it would be deleted
  // twice.
  if (n <= 0) delete this;
  return n;
}

LqPropObject* LqPropObject::CopyTo() const { return new LqPropObject(*this); }

LqProperty* LqPropObject::AddProperty(std::unique_ptr<LqProperty> prop) {
  // For a duplicate id the first property stays, the new one is destroyed with the argument and
  // the caller gets null.
  if (!prop || SearchProperty(prop->GetID()) != nullptr) return nullptr;
  props_.push_back(std::move(prop));
  return props_.back().get();
}

LqProperty* LqPropObject::SearchProperty(const LqPropID& id) const {
  for (const auto& p : props_)
    if (p->GetID() == id) return p.get();
  return nullptr;
}

std::string LqPropObject::GetPropValue(const LqPropID& id, int) const {
  const LqProperty* p = SearchProperty(id);
  return p ? p->Value() : std::string();
}

const std::string& LqPropObject::GetPropValueRef(const LqPropID& id, int) const {
  static const std::string empty;
  const LqProperty* p = SearchProperty(id);
  return p ? p->Value() : empty;
}

void LqPropObject::MapPropTagName(const LqPropID& id, const std::string& tag, LqTagNameMap* byId, LqTagIDMap* byTag) {
  if (byId) (*byId)[id] = tag;
  if (byTag) (*byTag)[tag] = id;
}

std::string LqPropObject::GetPropTagNameByIDImpl(const LqPropID& id, const LqTagNameMap& byId) {
  auto it = byId.find(id);
  return it == byId.end() ? std::string() : it->second;
}

LqPropID LqPropObject::GetPropIDByTagNameImpl(const std::string& tag, const LqTagIDMap& byTag) {
  auto it = byTag.find(tag);
  return it == byTag.end() ? NULL_PROPERTY_TAG_ID : it->second;
}

// Returns -1 for an unknown id, -2 when a constraint refuses the value and 0 once it is stored. A
// refused value leaves the old one in place.
long LqPropInsertedObject::SetPropValue(const LqPropID& id, std::string_view value, LqProcessingInfo, int) {
  LqProperty* p = SearchProperty(id);
  if (p == nullptr) return -1;
  for (const auto& c : p->Constraints())
    if (!c->Accepts(*this, *p, value)) return -2;
  p->SetValueUnchecked(std::string(value));
  return 0;
}

void LqPropInsertedObject::AddInEffectPropperties() {
  struct Item {
    const LqPropID* id;
    const char* name;
    int mean;
    const char* def;
  };
  const Item items[] = {
      {&RT_EFFECT_IN_NAME, "In Effect", kMeanText, ""},
      {&RT_EFFECT_IN_DURATION, "In Effect Duration", kMeanTime, "00:00:00.00"},
      {&RT_EFFECT_IN_DIRECTION, "In Effect Direction", kMeanText, "0"},
      {&RT_EFFECT_IN_REPEAT_COUNT, "In Effect Repeat Count", kMeanText, "0"},
      {&RT_EFFECT_IN_REPEAT_PERIOD, "In Effect Repeat Period", kMeanTime, "00:00:00.00"},
      {&RT_EFFECT_IN_REPEAT_POLICY, "In Effect Repeat Policy", kMeanText, "0"},
  };
  for (const Item& i : items)
    AddProperty(std::make_unique<LqProperty>(this, *i.id, i.name, i.mean, "", 0, i.def, 0));
}

std::unique_ptr<LmSurfaceObj> LmSurfaceObj::MakeClone(bool) const {
  auto c = std::make_unique<LmSurfaceObj>(*this);
  c->clone_ = true;
  return c;
}

LqxElement::LqxElement() {
  AddProperty(std::make_unique<LqProperty>(this, RT_ORDER, "Order", kMeanText, "", 0, "0", 0));
}

// The order property arrives with the base copy, so it is not added again. The render surface is
// not carried over.
LqxElement::LqxElement(const LqxElement& o)
    : LqPropInsertedObject(o),
      designTypes_(o.designTypes_),
      windowMode_(o.windowMode_),
      w_(o.w_),
      h_(o.h_) {}

LqxElement::~LqxElement() = default;

std::string LqxElement::GetPropTagNameByID(const LqPropID&) { return {}; }
LqPropID LqxElement::GetPropIDByTagName(const std::string&) { return NULL_PROPERTY_TAG_ID; }

void LqxElement::InitPropTagNames(LqTagNameMap* byId, LqTagIDMap* byTag) {
  MapPropTagName(RT_ORDER, "Order", byId, byTag);
}

void LqxElement::SetObjTypeName(const char* name) {
  if (name != nullptr) SetObjTypeNameImpl(name);
}

LmSurfaceObj* LqxElement::GetRenderSurface() { return m_pRenderSurface.get(); }

// Mode 0 takes the drawing callbacks and any other value the 3D ones, here and in the three
// methods below, so an element needs the same mode from preparation to exit.
long LqxElement::PrepareInitDrawElement(_draw_meta_data_info* info, int mode) {
  return mode == 0 ? OnPrepareInitDrawElement(info) : OnPrepareInitRender3D(info);
}
long LqxElement::InitDrawElement(_draw_meta_data_info* info, int mode) {
  return mode == 0 ? OnInitDrawElement(info) : OnInitRender3D(info);
}
long LqxElement::DrawElement(_draw_meta_data_info* info, int mode) {
  return mode == 0 ? OnDrawElement(info) : OnRender3D(info);
}
long LqxElement::ExitDrawElement(_draw_meta_data_info* info, int mode) {
  return mode == 0 ? OnExitDrawElement(info) : OnExitRender3D(info);
}

LqPlugInManager& LqPlugInManager::GetInstance() {
  static LqPlugInManager m;
  return m;
}

// Type id and name must both match, else the result is null. The manager keeps no pointer to the
// copy, so releasing it is up to the caller.
LqxElement* LqPlugInManager::CopyTemplateObject(const GUID& typeId, const std::string& typeName) {
  auto it = templates_.find({typeId, typeName});
  if (it == templates_.end()) return nullptr;
  // LqPropObject's own CopyTo builds a plain LqPropObject, for which this cast would be wrong, so
  // a template's class needs an override that returns an element.
  return static_cast<LqxElement*>(it->second->CopyTo());
}

std::vector<std::string> LqPlugInManager::GetEffectNameListOfElement(const GUID&, const std::string&, int) {
  return effects_;
}

void LqPlugInManager::RegisterTemplate(const GUID& typeId, const std::string& typeName,
                                       std::unique_ptr<LqxElement> tmpl) {
  // Registering the same pair again destroys the earlier template; copies already made from it are
  // separate objects and live on.
  templates_[{typeId, typeName}] = std::move(tmpl);
}

void LqPlugInManager::UnregisterAll() { templates_.clear(); }

void LqPlugInManager::SetEffectNames(std::vector<std::string> names) { effects_ = std::move(names); }
