#pragma once
// The signage player's rendering SDK as its element plug-ins see it: an element base
// with text-valued properties and their constraints, tag-name maps, in-effects, child
// elements with a ready flag and a render surface, and the plug-in manager that hands
// out copies of the registered element types. The host (the signage player, here our
// test host) owns the manager and drives the elements' drawing calls.
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  auto operator<=>(const GUID&) const = default;
  bool IsNull() const { return *this == GUID{}; }
};
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional); the null GUID when malformed.
GUID GuidFromString(std::string_view text);
std::string GuidToString(const GUID& g);

using LqPropID = GUID;

// Property ids every element has or may add.
extern const LqPropID NULL_PROPERTY_TAG_ID;
extern const LqPropID RT_FILEPATH;
extern const LqPropID RT_FOLDERPATH;
extern const LqPropID RT_ORDER;
extern const LqPropID RT_EFFECT_IN_NAME;
extern const LqPropID RT_EFFECT_IN_DURATION;
extern const LqPropID RT_EFFECT_IN_DIRECTION;
extern const LqPropID RT_EFFECT_IN_REPEAT_COUNT;
extern const LqPropID RT_EFFECT_IN_REPEAT_PERIOD;
extern const LqPropID RT_EFFECT_IN_REPEAT_POLICY;

constexpr int CURRENT_KEY_FRAME = -1;

// Meaning types of a property value.
constexpr int kMeanText = 0;
constexpr int kMeanTime = 3;     // "HH:MM:SS.cc"
constexpr int kMeanFile = 12;    // a file path, its list item the file filter
constexpr int kMeanFolder = 16;  // a folder or list path, its list item the media filter

// ms as "HH:MM:SS.cc" (format 1) or "HH:MM:SS" (any other format).
std::string TimeToString(uint32_t ms, int format);
// "HH:MM:SS.cc", "HH:MM:SS" or plain digits (ms) back to ms; empty when malformed.
std::optional<uint32_t> StringToTime(std::string_view text);

// How a value change is processed; the element passes {0, 1} or {1, 0}.
struct LqProcessingInfo {
  int a = 0;
  int b = 0;
};

class LqPropObject;
class LqProperty;

class LqConstraint {
 public:
  virtual ~LqConstraint() = default;
  // Whether value may become the property's value.
  virtual bool Accepts(const LqPropObject& owner, const LqProperty& prop, std::string_view value) const = 0;
};

// A time (or number) value must lie within [min, max] ms.
class LqConstraintMinMax : public LqConstraint {
 public:
  LqConstraintMinMax(uint32_t min, uint32_t max) : min_(min), max_(max) {}
  bool Accepts(const LqPropObject&, const LqProperty&, std::string_view value) const override;

 private:
  uint32_t min_, max_;
};

// Ties a property to the sum of others; recorded for the host, which checks it when it edits.
class LqConstraintSummation : public LqConstraint {
 public:
  LqConstraintSummation(LqPropObject* owner, LqProperty* prop, int a, const std::vector<LqPropID>* list1, int b,
                        std::vector<LqPropID> list2, int c, int comparisonType)
      : summed_(std::move(list2)), comparisonType_(comparisonType) {
    (void)owner, (void)prop, (void)a, (void)list1, (void)b, (void)c;
  }
  bool Accepts(const LqPropObject&, const LqProperty&, std::string_view) const override { return true; }
  const std::vector<LqPropID>& Summed() const { return summed_; }
  int ComparisonType() const { return comparisonType_; }

 private:
  std::vector<LqPropID> summed_;
  int comparisonType_;
};

// A value may not exceed the value of the related properties.
class LqConstraintRelativeMinMax : public LqConstraint {
 public:
  LqConstraintRelativeMinMax(LqPropObject* owner, LqProperty* prop, int a, int b, std::vector<LqPropID> related)
      : related_(std::move(related)) {
    (void)owner, (void)prop, (void)a, (void)b;
  }
  bool Accepts(const LqPropObject& owner, const LqProperty&, std::string_view value) const override;
  const std::vector<LqPropID>& Related() const { return related_; }

 private:
  std::vector<LqPropID> related_;
};

class LqProperty {
 public:
  LqProperty(LqPropObject* owner, const LqPropID& id, std::string name, int meanType, std::string category,
             int flag1, std::string defaultValue, int flag2);

  LqPropObject* GetOwner() const { return owner_; }
  const LqPropID& GetID() const { return id_; }
  const std::string& GetName() const { return name_; }
  int GetMeanType() const { return meanType_; }
  const std::string& GetCategoryName() const { return category_; }
  void SetCategoryName(std::string c) { category_ = std::move(c); }
  int GetIndex() const { return index_; }
  void SetIndex(int i) { index_ = i; }
  bool IsVisible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }

  void AddListItem(std::string text, int data, int flag);
  void AddListItemRef(const std::vector<std::string>& items);
  void ClearListItem() { list_.clear(); }
  size_t GetListItemCount() const { return list_.size(); }
  // Empty when out of range.
  std::string GetListItem(size_t index) const;

  void AddConstraint(std::unique_ptr<LqConstraint> c) { constraints_.push_back(std::move(c)); }
  const std::vector<std::unique_ptr<LqConstraint>>& Constraints() const { return constraints_; }

  const std::string& Value() const { return value_; }
  void SetValueUnchecked(std::string v) { value_ = std::move(v); }

 private:
  LqPropObject* owner_;  // the object the property belongs to
  LqPropID id_;
  std::string name_;
  int meanType_;
  std::string category_;
  std::string value_;
  int index_ = -1;
  bool visible_ = true;
  std::vector<std::string> list_;
  std::vector<std::unique_ptr<LqConstraint>> constraints_;
};

using LqTagNameMap = std::map<LqPropID, std::string>;
using LqTagIDMap = std::map<std::string, LqPropID>;

class LqPropObject {
 public:
  LqPropObject();
  virtual ~LqPropObject();
  LqPropObject(const LqPropObject& other);
  LqPropObject& operator=(const LqPropObject&) = delete;

  // Reference counting: a new object holds no reference; Release frees it at 0.
  int AddRef();
  int Release();
  // A new object of the same kind with the same properties and values (no reference held).
  virtual LqPropObject* CopyTo() const;

  LqProperty* AddProperty(std::unique_ptr<LqProperty> prop);
  LqProperty* SearchProperty(const LqPropID& id) const;
  // The value text; empty for an unknown property.
  std::string GetPropValue(const LqPropID& id, int keyFrame = CURRENT_KEY_FRAME) const;
  const std::string& GetPropValueRef(const LqPropID& id, int keyFrame = CURRENT_KEY_FRAME) const;

  void SetObjTypeNameImpl(std::string_view name) { typeName_ = name; }
  const std::string& GetObjTypeName() const { return typeName_; }
  void SetDisplayTypeName(std::string name) { displayTypeName_ = std::move(name); }
  const std::string& GetDisplayTypeName() const { return displayTypeName_; }
  void SetClassTypeID(const GUID& g) { classTypeId_ = g; }
  const GUID& GetClassTypeID() const { return classTypeId_; }
  const GUID& GetClassGUID() const { return classTypeId_; }
  void SetModuleName(std::string n) { moduleName_ = std::move(n); }
  const std::string& GetModuleName() const { return moduleName_; }
  void SetName(std::string n) { name_ = std::move(n); }
  const std::string& GetName() const { return name_; }

  // Tag-name maps.
  static void MapPropTagName(const LqPropID& id, const std::string& tag, LqTagNameMap* byId, LqTagIDMap* byTag);
  static std::string GetPropTagNameByIDImpl(const LqPropID& id, const LqTagNameMap& byId);
  static LqPropID GetPropIDByTagNameImpl(const std::string& tag, const LqTagIDMap& byTag);

 protected:
  std::vector<std::unique_ptr<LqProperty>> props_;

 private:
  int refs_ = 0;
  std::string typeName_, displayTypeName_, moduleName_, name_;
  GUID classTypeId_{};
};

class LqPropInsertedObject : public LqPropObject {
 public:
  using LqPropObject::LqPropObject;
  // Sets a value after the property's constraints; negative when refused or unknown.
  long SetPropValue(const LqPropID& id, std::string_view value, LqProcessingInfo info, int keyFrame);
  bool IsVisible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  // Adds the in-effect properties (name, duration, direction, repeat count/period/policy).
  void AddInEffectPropperties();
  void ShowDynamicEffect(std::string_view name) { dynamicEffect_ = name; }
  void SetEffectInDuration(std::string_view time) { effectInDuration_ = time; }
  const std::string& DynamicEffect() const { return dynamicEffect_; }
  const std::string& EffectInDuration() const { return effectInDuration_; }

 private:
  bool visible_ = true;
  std::string dynamicEffect_, effectInDuration_;
};

// A rectangle in host coordinates.
struct LqRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The draw information the host passes to every drawing call.
struct _draw_meta_data_info {
  LqRect* pRect = nullptr;
  uint32_t dwElapsed = 0;  // element time, ms
  uint32_t reserved[5] = {};
  float fAlpha = 0.0f;
  uint32_t reserved2 = 0;
  uint32_t dwStep = 0;
  uint32_t reserved3 = 0;
};

// What an element draws into: here a label of what it shows, its place and size.
class LmSurfaceObj {
 public:
  explicit LmSurfaceObj(std::string label = {}) : label_(std::move(label)) {}
  std::unique_ptr<LmSurfaceObj> MakeClone(bool deep) const;
  void SetSize(int w, int h) { w_ = w, h_ = h; }
  void SetPosition(int x, int y) { x_ = x, y_ = y; }
  const std::string& Label() const { return label_; }
  void SetLabel(std::string l) { label_ = std::move(l); }
  bool IsClone() const { return clone_; }
  int X() const { return x_; }
  int Y() const { return y_; }
  int W() const { return w_; }
  int H() const { return h_; }

 private:
  std::string label_;
  bool clone_ = false;
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
};

using LqWindowHandle = uint64_t;

class LqxElement : public LqPropInsertedObject {
 public:
  LqxElement();
  LqxElement(const LqxElement& other);
  ~LqxElement() override;

  // Overridable element table.
  virtual std::string GetPropTagNameByID(const LqPropID& id);
  virtual LqPropID GetPropIDByTagName(const std::string& tag);
  virtual void InitPropTagNames(LqTagNameMap* byId, LqTagIDMap* byTag);
  virtual void InitProperties() {}
  virtual void InitEvents() {}
  virtual long UpdateObject() { return 1; }
  virtual void SetObjTypeName(const char* name);
  virtual LmSurfaceObj* GetRenderSurface();
  virtual long OnPrepareInitDrawElement(_draw_meta_data_info*) { return 1; }
  virtual long OnInitDrawElement(_draw_meta_data_info*) { return 1; }
  virtual long OnDrawElement(_draw_meta_data_info*) { return 1; }
  virtual long OnResetDrawElement(_draw_meta_data_info*) { return 1; }
  virtual long OnExitDrawElement(_draw_meta_data_info*) { return 1; }
  virtual long OnPrepareInitRender3D(_draw_meta_data_info*) { return 1; }
  virtual long OnInitRender3D(_draw_meta_data_info*) { return 1; }
  virtual long OnRender3D(_draw_meta_data_info*) { return 1; }
  virtual long OnResetRender3D(_draw_meta_data_info*) { return 1; }
  virtual long OnExitRender3D(_draw_meta_data_info*) { return 1; }
  // Upper-case extensions with their dot that this element type plays.
  virtual std::set<std::string> GetSupportFileFormat() const { return {}; }

  // Entry points of the drawing calls: mode 0 drawing, 1 3D rendering.
  long PrepareInitDrawElement(_draw_meta_data_info* info, int mode);
  long InitDrawElement(_draw_meta_data_info* info, int mode);
  long DrawElement(_draw_meta_data_info* info, int mode);
  long ExitDrawElement(_draw_meta_data_info* info, int mode);
  long DefaultInitRender3D(_draw_meta_data_info*) { return 1; }
  long DefaultExitRender3D(_draw_meta_data_info*) { return 1; }
  void FinalizeElementPlaying() { ++finalized_; }
  int FinalizedCount() const { return finalized_; }

  void AddDesignType(int type) { designTypes_.push_back(type); }
  const std::vector<int>& DesignTypes() const { return designTypes_; }
  void SetWindowHandle(LqWindowHandle h) { hwnd_ = h; }
  LqWindowHandle GetWindowHandle() const { return hwnd_; }
  int IsWindowMode() const { return windowMode_; }
  void SetWindowMode(int m) { windowMode_ = m; }
  void SetSize(int w, int h) { w_ = w, h_ = h; }
  int GetWidth() const { return w_; }
  int GetHeight() const { return h_; }

  // Set by the host when a prepared element can be shown.
  bool m_bReady = false;

 protected:
  // The element's own render-surface slot.
  std::unique_ptr<LmSurfaceObj> m_pRenderSurface;

 private:
  std::vector<int> designTypes_;
  LqWindowHandle hwnd_ = 0;
  int windowMode_ = 1;
  int w_ = 0, h_ = 0;
  int finalized_ = 0;
};

// The host's registry of element types.
class LqPlugInManager {
 public:
  static LqPlugInManager& GetInstance();

  // A new copy of the registered template (no reference held), null when the type is unknown.
  LqxElement* CopyTemplateObject(const GUID& typeId, const std::string& typeName);
  std::vector<std::string> GetEffectNameListOfElement(const GUID& classId, const std::string& typeName, int flags);

  // Host side: the template is owned by the manager until unregistered.
  void RegisterTemplate(const GUID& typeId, const std::string& typeName, std::unique_ptr<LqxElement> tmpl);
  void UnregisterAll();
  void SetEffectNames(std::vector<std::string> names);

 private:
  std::map<std::pair<GUID, std::string>, std::unique_ptr<LqxElement>> templates_;
  std::vector<std::string> effects_;
};
