/*
 * Reads requests with ids 0x9000 to 0x9FFF and builds the XML replies to them. Received bodies are
 * parsed into an object tree, from which ListOf fills parallel lists, one entry per child object.
 * Replies are written in two stages: a method composes the inner objects with a TlBodyWriter, then
 * Store wraps them in the root and group and keeps the result for GetMessageBody. Contents and
 * switcher descriptions can also be produced as separate fragments in a caller's buffer, to be
 * passed later to SetContentsInfo or SetMsInfo. Text holding a password attribute is kept out of
 * the debug output.
 */
#include "wireparse/MobileConsoleParser.h"

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <platform/Time.h>

namespace {

constexpr std::string_view kMobileRoot = "mobile";
constexpr std::string_view kMobileGroup = "MobileProtocol";
// Body lengths are handed out as 32-bit values here, so the cap sits 26 below the largest of them.
constexpr size_t kMaxBody = 0xFFFFFFFFu - 26;

// Strings travel in CDATA (escaped text where a CDATA section cannot hold them).
TlBodyWriter& S(TlBodyWriter& w, std::string_view name, std::string_view value) {
  return w.Attribute("string", name, value, true);
}
TlBodyWriter& I(TlBodyWriter& w, std::string_view name, long long value) { return w.Integer(name, value); }

// Pieces are written without a limit; the size cap is given to StoreBody once the whole body is
// put together.
TlBodyWriter Writer() { return TlBodyWriter(TlXmlParser::kNoLimit); }

// Any status other than TLM_RESULT_OK is written as "Error", so methods that accept just the two
// known values test for that themselves.
TlBodyWriter& Status(TlBodyWriter& w, _TlmResultStatus status) {
  return S(w, "Status", status == TLM_RESULT_OK ? "Ok" : "Error");
}

// Opens one content's object with the fields every kind of content starts with.
TlBodyWriter& ContentsInfo(TlBodyWriter& w, std::string_view id, std::string_view name, std::string_view type) {
  w.OpenObject("ContentsInfo");
  S(w, "ID", id);
  S(w, "Name", name);
  return S(w, "Type", type);
}

// Where a content or device answers.
TlBodyWriter& Endpoint(TlBodyWriter& w, std::string_view address, int port) {
  S(w, "IP", address);
  return I(w, "Port", port);
}

// The fields pictures and videos share.
TlBodyWriter& Picture(TlBodyWriter& w, uint64_t size, std::string_view thumbName, int width, int height) {
  w.Attribute("integer", "Size", std::to_string(size));
  S(w, "ThumbName", thumbName);
  I(w, "Resolution_w", width);
  return I(w, "Resolution_h", height);
}

// The fields of a matrix switcher before its output positions.
TlBodyWriter& Switcher(TlBodyWriter& w, std::string_view name, std::string_view model, std::string_view type,
                       std::string_view address, int port, std::string_view useAuthority,
                       std::string_view authorityLevel, std::string_view password) {
  S(w, "Name", name);
  S(w, "Model", model);
  S(w, "Type", type);
  Endpoint(w, address, port);
  S(w, "UseAuthority", useAuthority);
  S(w, "AuthorityLevel", authorityLevel);
  return S(w, "Password", password);
}

// Unlike ContentsInfo this closes its own object, so calls can follow one another inside an open
// switcher.
TlBodyWriter& OutputPosition(TlBodyWriter& w, std::string_view id, std::string_view name, long long number) {
  w.OpenObject("OutputPosition");
  S(w, "Id", id);
  S(w, "Name", name);
  I(w, "Number", number);
  return w.CloseObject();
}

// Searches the finished XML for the attribute name that Switcher writes. Renaming that attribute
// in one place only would let passwords through to the debug output.
bool HoldsPassword(std::string_view text) { return text.find("name=\"Password\"") != std::string_view::npos; }

}  // namespace

bool MobileConsoleParser::Parse(uint16_t id, const uint8_t* body, int length) {
  // Only the top four bits count: 0x9005 passes, while 0x2005 is refused before any XML is read.
  if ((id & 0xF000) != 0x9000) return false;
  return ParseXml(id, body, length, kMobileRoot, {kMobileGroup}, kWorkUnits);
}

bool MobileConsoleParser::GetMessageBody(std::vector<uint8_t>& out, uint32_t& length) {
  if (m_body.empty()) return false;
  // A copy, so the same body can be fetched again, unlike LogSenderParser, which gives its body
  // away. The length counts bytes, not characters.
  out = m_body;
  length = static_cast<uint32_t>(m_body.size());
  std::string text = plat::Utf16LeToUtf8(m_body.data(), m_body.size());
  if (!HoldsPassword(text)) plat::DebugOut(text);
  return true;
}

// Finds the first object called outer on the given level and collects its direct children called
// child, in document order. Deeper descendants are not searched. The pointers refer to the
// parser's own objects, so they must not be used once those objects are replaced. An empty name,
// an absent level or no match gives an empty list.
std::vector<const _TlObject*> MobileConsoleParser::GetObjectList(std::string_view outer, std::string_view child,
                                                                 int level) const {
  std::vector<const _TlObject*> out;
  if (outer.empty() || child.empty()) return out;
  size_t first = 0;
  const std::vector<_TlObject>* list = LevelAt(level, first);
  if (list == nullptr) return out;
  for (const _TlObject& o : *list) {
    if (o.name != outer) continue;
    for (const _TlObject& c : o.children)
      if (c.name == child) out.push_back(&c);
    break;  // only the first object of that name
  }
  return out;
}

// Each row pairs an attribute name with the list that receives its values. For every child node
// one value is added to each list, so equal positions belong to the same node. The lists are not
// cleared first, so callers should pass empty ones. No matching node gives false.
bool MobileConsoleParser::ListOf(std::string_view outer, std::string_view child,
                                 std::initializer_list<std::pair<std::string_view, std::vector<std::string>*>> rows) const {
  auto nodes = GetObjectList(outer, child, 1);
  if (nodes.empty()) return false;
  for (const _TlObject* node : nodes) {
    // Values are gathered for the whole node before any list grows. If the second of two nodes
    // lacks "ID", each list keeps one entry from the first node and the lists stay equally long.
    std::vector<std::string> values;
    for (const auto& row : rows) {
      const _TlAttribute* found = nullptr;
      for (const auto& a : node->attributes)
        if (a.name == row.first) {
          found = &a;
          // When an attribute is repeated in one object, the first one wins.
          break;
        }
      if (found == nullptr) return false;  // rows appended so far stay
      values.push_back(found->value);
    }
    size_t k = 0;
    // Walks the rows in the same order as the loop above, so values[k] belongs to the k-th row.
    for (const auto& row : rows) row.second->push_back(std::move(values[k++]));
  }
  return true;
}

bool MobileConsoleParser::GetDeleteingContentsInfoList(std::vector<std::string>& ids,
                                                       std::vector<std::string>& names) const {
  // The rows name their target lists directly, so their order need not follow the parameter order.
  return ListOf("Contents Delete", "Contents Info", {{"Name", &names}, {"ID", &ids}});
}

bool MobileConsoleParser::GetAddContentsList(std::vector<std::string>& types, std::vector<std::string>& names,
                                             std::vector<std::string>& ids) const {
  return ListOf("Contents Add", "Contents Info", {{"Type", &types}, {"Name", &names}, {"ID", &ids}});
}

bool MobileConsoleParser::GetDuplicationCheckContentsList(std::vector<std::string>& types,
                                                          std::vector<std::string>& names,
                                                          std::vector<std::string>& infos) const {
  return ListOf("Contents Duplication Request", "Contents Info", {{"Type", &types}, {"Name", &names}, {"Info", &infos}});
}

bool MobileConsoleParser::GetContentsMoveInfo(std::vector<std::string>& changes) const {
  return ListOf("Contents Move Request", "Contents Move Info", {{"ChangeInfo", &changes}});
}

bool MobileConsoleParser::GetSceneContentsMoveInfo(std::vector<std::string>& changes) const {
  return ListOf("Scene Contents Change Request", "Contents Move Info", {{"ChangeInfo", &changes}});
}

// ---- replies ----

bool MobileConsoleParser::Store(uint16_t id, const std::string& content, bool debugOut) {
  // The content goes in through Raw, so it must already be well-formed, escaped XML.
  TlBodyWriter w = Writer();
  w.Declaration().OpenRoot(kMobileRoot).OpenObject(kMobileGroup).Raw(content).CloseObject().CloseRoot(kMobileRoot);
  if (!StoreBody(id, w, true, kMaxBody)) return false;
  // Runs only after the body was stored, so a refused body is not logged. The password test
  // applies even when the caller asked for output.
  if (debugOut && !HoldsPassword(w.text())) plat::DebugOut(w.text());
  return true;
}

// Writes the description with either status, as long as it is not empty, whereas the overload with
// a number keeps it for errors.
bool MobileConsoleParser::SetResultStatus(uint16_t id, std::string_view objectName, _TlmResultStatus status,
                                          std::string_view description) {
  if (objectName.empty()) return false;
  TlBodyWriter w = Writer();
  w.OpenObject(objectName);
  Status(w, status);
  if (!description.empty()) S(w, "Desc", description);
  w.CloseObject();
  // The writer's state has to be tested here: Store copies the text into a new writer, which knows
  // nothing of an earlier failure.
  return w.ok() && Store(id, w.text(), false);
}

bool MobileConsoleParser::SetResultStatus(uint16_t id, std::string_view objectName, _TlmResultStatus status,
                                          int description) {
  if (objectName.empty() || (status != TLM_RESULT_OK && status != TLM_RESULT_ERROR)) return false;
  TlBodyWriter w = Writer();
  w.OpenObject(objectName);
  Status(w, status);
  // Zero and negative numbers mean there is no description, and a number given along with success
  // is dropped.
  if (status == TLM_RESULT_ERROR && description > 0) I(w, "Desc", description);
  w.CloseObject();
  return w.ok() && Store(id, w.text(), false);
}

bool MobileConsoleParser::SetConnectInfo(_TlmResultStatus status, std::string_view installPath,
                                         std::string_view description) {
  if (status != TLM_RESULT_OK && status != TLM_RESULT_ERROR) return false;
  TlBodyWriter w = Writer();
  w.OpenObject("Connect Result");
  Status(w, status);
  // The description is for errors only, but the install path that follows is written with either
  // status.
  if (status == TLM_RESULT_ERROR && !description.empty()) S(w, "Desc", description);
  S(w, "InstallPath", installPath);
  w.CloseObject();
  return w.ok() && Store(kConnectInfo, w.text(), false);
}

bool MobileConsoleParser::SetState(std::string_view mode, std::string_view layoutId, std::string_view layoutName,
                                   bool editor, int sceneNo, const std::vector<std::string>& clientNames,
                                   const std::vector<std::string>& clientAddresses,
                                   const std::vector<std::string>& clientStates) {
  // The three lists are read by the same index below, so unequal lengths would run past the end of
  // the shorter one. Three empty lists are accepted and give a state without clients.
  if (clientAddresses.size() != clientNames.size() || clientStates.size() != clientNames.size()) {
    TL_DBG("client lists of %zu names, %zu addresses and %zu states do not match\n", clientNames.size(),
           clientAddresses.size(), clientStates.size());
    return false;
  }
  TlBodyWriter w = Writer();
  w.OpenObject("State").OpenObject("Basic Info");
  S(w, "Mode", mode);
  S(w, "TLLID", layoutId);
  S(w, "TLLName", layoutName);
  S(w, "TLLOwner", editor ? "Editor" : "Author");
  I(w, "SceneNum", sceneNo);
  w.CloseObject();
  for (size_t k = 0; k < clientNames.size(); ++k) {
    w.OpenObject("Client Info");
    S(w, "Name", clientNames[k]);
    S(w, "IP", clientAddresses[k]);
    S(w, "ConnStatus", clientStates[k]);
    w.CloseObject();
  }
  w.CloseObject();
  return w.ok() && Store(kState, w.text(), true);
}

bool MobileConsoleParser::SetContentsNumber(int number) {
  TlBodyWriter w = Writer();
  w.OpenObject("Contents Num");
  I(w, "Num", number);
  w.CloseObject();
  return w.ok() && Store(kContentsNumber, w.text(), true);
}

bool MobileConsoleParser::SetClientLayoutInfo(int clientCount, std::string_view format, std::string_view naturalFill,
                                              int boundaryWidth, int boundaryHeight, std::string_view soc,
                                              const std::vector<MobileMonitorInfo>& monitors) {
  TlBodyWriter w = Writer();
  w.OpenObject("Client Layout").OpenObject("Basic Info");
  // The count is written as given and is not compared with the number of monitors.
  I(w, "ClientNum", clientCount);
  S(w, "Format", format);
  S(w, "NaturalFill", naturalFill);
  I(w, "Boundary_Width", boundaryWidth);
  I(w, "Boundary_Height", boundaryHeight);
  S(w, "SOC", soc);
  w.CloseObject();
  // Without monitors the "Monitors Info" object is left out altogether, not written empty.
  if (!monitors.empty()) {
    w.OpenObject("Monitors Info");
    for (const MobileMonitorInfo& m : monitors) {
      w.OpenObject("Monitor");
      S(w, "ID", m.strID);
      S(w, "MapID", m.strMapID);
      I(w, "PosX", m.nPositionX);
      I(w, "PosY", m.nPositionY);
      I(w, "Width", m.nWidth);
      I(w, "Height", m.nHeight);
      I(w, "Angle", m.nAngle);
      S(w, "Model_name", m.strModelName);
      I(w, "Model_resol_w", m.nResolutionWidth);
      I(w, "Model_resol_h", m.nResolutionHeight);
      I(w, "Model_panel_w", m.nPanelWidth);
      I(w, "Model_panel_h", m.nPanelHeight);
      I(w, "Model_bezel_width", m.nBezelLeftRight);
      I(w, "Model_bezel_height", m.nBezelTopBottom);
      w.CloseObject();
    }
    w.CloseObject();
  }
  w.CloseObject();
  return w.ok() && Store(kClientLayout, w.text(), true);
}

// Wraps fragments such as those from SetImageInfo or SetVideoInfo in one "Contents" object. The
// fragment is not escaped again, and an empty one gives an empty object.
bool MobileConsoleParser::SetContentsInfo(uint16_t id, std::string_view fragment) {
  return Store(id, "<object name=\"Contents\">" + std::string(fragment) + "</object>", true);
}

// Adds no object of its own, because SetMatrixSwitcherDeviceInfo already opens a "MatrixSwitcher"
// object for each device. Output is requested, but Store holds it back when the text contains a
// password.
bool MobileConsoleParser::SetMsInfo(uint16_t id, std::string_view fragment) {
  return Store(id, std::string(fragment), true);
}

// Builds a reply from fixed sample values and the sample password, with two outputs numbered 1 and
// 2 that share one id.
bool MobileConsoleParser::SetMaxtrixSInfo() {
  TlBodyWriter w = Writer();
  w.OpenObject("MatrixSwitcher");
  Switcher(w, "Extron", "EXTRON DXP SERIES", "HDMI Source", "192.168.0.250", kSampleMatrixPort, "TRUE", "Admin",
           m_samplePassword);
  const std::pair<const char*, int> outputs[] = {{"VM000", 1}, {"VM001", 2}};
  for (const auto& [name, number] : outputs) {
    OutputPosition(w, "Sample Display 55", name, number);
  }
  w.CloseObject();
  return w.ok() && Store(kMatrixSwitcher, w.text(), false);
}

// ---- fragments ----

bool MobileConsoleParser::Fragment(std::string& buffer, int& total, const TlBodyWriter& w, bool append) {
  // A failed writer leaves both the buffer and the total untouched.
  if (!w.ok()) return false;
  if (append)
    buffer += w.text();
  else
    buffer = w.text();
  // The total grows in both modes, even when the buffer is replaced. Two replacing calls of 100
  // and 120 units leave 120 units in the buffer and a total of 220. It counts UTF-16 units, not
  // the bytes of the UTF-8 buffer.
  total += static_cast<int>(plat::Utf16Units(w.text()));
  return true;
}

// Replaces the buffer with this one object, so a caller who wants several contents must join the
// results itself.
bool MobileConsoleParser::SetImageInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                       std::string_view type, uint64_t size, std::string_view thumbName, int width,
                                       int height) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  Picture(w, size, thumbName, width, height);
  w.CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetVideoInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                       std::string_view type, uint64_t size, std::string_view thumbName, int width,
                                       int height, int duration) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  Picture(w, size, thumbName, width, height);
  // Only a duration of exactly 0 becomes 60; other values, negative ones included, pass unchanged.
  I(w, "Duration", duration == 0 ? 60 : duration);
  w.CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetTLLInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                     uint64_t size, uint64_t fileTime, std::string_view type,
                                     std::string_view thumbName, const std::vector<std::string>& sceneThumbs) {
  plat::SystemTime st;
  plat::FileTimeToSystemTime(fileTime, st);
  char when[64];
  // Month, day, hour and minute are padded to two digits and seconds are dropped: 5 March 2024,
  // 9:07:30 becomes "2024/03/05 09:07".
  std::snprintf(when, sizeof when, "%d/%02d/%02d %02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute);
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  w.Attribute("integer", "Size", std::to_string(size));
  S(w, "FileTime", when);
  S(w, "ThumbName", thumbName);
  w.OpenObject("SceneThumbName");
  // Every scene uses the same attribute name, so a thumbnail can be told from the others only by
  // its position; keep the order of the list.
  for (const auto& t : sceneThumbs) S(w, "SceneThumb", t);
  w.CloseObject().CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetPCScreenInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                          std::string_view type, std::string_view address, int port) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  Endpoint(w, address, port);
  w.CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetIPCameraInfo(std::string& buffer, int& total, std::string_view id, std::string_view name,
                                          std::string_view type, std::string_view repeaterAddress,
                                          std::string_view cameraAddress, int port) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  // Two addresses are sent: the repeater's under its own name, and the camera's as the usual "IP"
  // that goes with the port.
  S(w, "StreamRP_IP", repeaterAddress);
  Endpoint(w, cameraAddress, port);
  w.CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetMatrixSwitcherInputInfo(std::string& buffer, int& total, std::string_view id,
                                                     std::string_view name, std::string_view type,
                                                     std::string_view number) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  // The number arrives as text but is sent as an integer attribute, like the numbers of
  // SetMatrixSwitchInfo.
  I(w, "Number", plat::WToI(number));
  w.CloseObject();
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetStreamContentInfo(std::string& buffer, int& total, std::string_view id,
                                               std::string_view name, std::string_view type,
                                               std::string_view protocol, std::string_view address, int port) {
  TlBodyWriter w = Writer();
  ContentsInfo(w, id, name, type);
  S(w, "Protocol", protocol);
  Endpoint(w, address, port);
  w.CloseObject();
  return Fragment(buffer, total, w);
}

// Supplies fixed sample values to the full overload, so both give the same layout.
bool MobileConsoleParser::SetStreamContentInfo(std::string& buffer, int& total) {
  return SetStreamContentInfo(buffer, total, "239.255.10.1050000", "StreamContent1", "STREAM", "RTP", "239.255.10.10",
                              50000);
}

bool MobileConsoleParser::SetMatrixSwitchInfo(std::string& buffer, int& total) {
  const std::pair<const char*, const char*> inputs[] = {{"5E0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A01", "INPUT1"},
                                                        {"5E0C1A2B-3C4D-4E5F-8A9B-0C1D2E3F4A02", "INPUT2"}};
  TlBodyWriter w = Writer();
  // Numbers follow the order of the table, starting at 1, so "INPUT1" gets 1 and "INPUT2" gets 2.
  // Both objects go into one writer and reach the buffer as a single fragment.
  int number = 1;
  for (const auto& [id, name] : inputs) {
    ContentsInfo(w, id, name, "MATRIX");
    I(w, "Number", number++);
    w.CloseObject();
  }
  return Fragment(buffer, total, w);
}

bool MobileConsoleParser::SetMatrixSwitcherDeviceInfo(
    std::string& buffer, int& total, std::string_view name, std::string_view model, std::string_view type,
    std::string_view address, int port, std::string_view useAuthority, std::string_view authorityLevel,
    std::string_view password, const std::vector<std::string>& outputIds, const std::vector<std::string>& outputNames,
    const std::vector<unsigned>& outputNumbers) {
  // Ids, names and numbers are matched by position, so unequal lists are refused before the buffer
  // or the total changes.
  if (outputNames.size() != outputIds.size() || outputNumbers.size() != outputIds.size()) {
    TL_DBG("switcher outputs: %zu ids, %zu names, %zu numbers do not match\n", outputIds.size(), outputNames.size(),
           outputNumbers.size());
    return false;
  }
  TlBodyWriter w = Writer();
  w.OpenObject("MatrixSwitcher");
  Switcher(w, name, model, type, address, port, useAuthority, authorityLevel, password);
  for (size_t k = 0; k < outputIds.size(); ++k) {
    OutputPosition(w, outputIds[k], outputNames[k], outputNumbers[k]);
  }
  w.CloseObject();
  // Appends where the other fragment methods replace, so repeated calls collect several switchers
  // in one buffer. The caller must start with an empty buffer, or older text stays in front.
  return Fragment(buffer, total, w, true);
}
