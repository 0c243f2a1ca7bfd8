// The layout reader: entry point, the wall, this PC's monitor and the matrix switcher.
#include <layoutcore/RtTllHelper.h>

#include <filesystem>
#include <memory>

#include <platform/DebugOut.h>
#include <platform/Paths.h>
#include <platform/Text.h>

#include "RtTllInternal.h"

namespace fs = std::filesystem;

// Cuts the folder to 259 units and does not check that it exists. An empty folder makes
// ResolveLayoutPath start from the current directory.
bool RtTllHelper::SetRepositDirectroy(std::string_view folder) {
  m_repository = plat::TruncateUtf16Units(folder, kTextUnits - 1);
  return true;
}

bool RtTllHelper::Child(XmlNode node, std::string_view name, std::string& text) const {
  if (!node) return false;
  return m_xml.GetChildText(node, name, text, kTextUnits);
}

bool RtTllHelper::Attr(XmlNode node, std::string_view name, std::string& text) const {
  return m_xml.ReadAttribute(node, name, text, kTextUnits);
}

// Ends every parse that got as far as creating a document, failed or not. The cached VmID goes
// too, so that the next parse reads the configuration again.
void RtTllHelper::EndParse() {
  m_xml.ReleaseDocument();
  m_configVmid.reset();
}

std::optional<std::string> RtTllHelper::ResolveLayoutPath(std::string_view fileName) const {
  fs::path base = m_repository.empty() ? fs::path(".") : fs::path(m_repository);
  std::optional<fs::path> confined = plat::ConfineName(base, fileName);
  if (!confined) return std::nullopt;
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; such an error counts as not
  // found and leads to the walk below.
  if (fs::exists(*confined, ec)) return confined->string();
  // The layouts were made on a file system that ignored case: walk the name part by part.
  fs::path rel = confined->lexically_relative(base);
  fs::path at = base;
  for (const fs::path& part : rel) {
    if (part.empty() || part == ".") continue;
    std::optional<fs::path> found = plat::FindNoCase(at, part.string());
    // A part with no match is appended as written, so the result may name a missing file; ParseTLL
    // then reports that when loading fails. For example, "Wall/Main.tll" becomes "wall/main.tll"
    // if those are the names on disk.
    at = found ? *found : at / part;
  }
  return at.string();
}

// Runs the steps in a fixed order on one loaded document: identity, boundary, monitor, matrix
// switcher, media, scenes. A failing step ends the parse at once, and whatever was already stored
// stays in content. Only the wall id, the boundary values and the matrix switcher may be missing
// without failing the parse.
bool RtTllHelper::ParseTLL(std::string_view fileName, std::string_view vmid,
                           TlRtContent* content, std::string_view devId, bool allScreens) {
  if (fileName.empty() || vmid.empty() || !content) return false;
  m_configVmid.reset();
  if (m_xml.CreateDocument() != S_OK) {
    plat::DebugOut("[ParsingTLLFile ERROR] Fail to init IXMLDOMDocument.\n");
    return false;
  }
  std::optional<std::string> path = ResolveLayoutPath(fileName);
  if (!path) {
    TL_DBG("layout file name [%.*s] refused: it leaves the repository folder\n",
           static_cast<int>(fileName.size()), fileName.data());
    EndParse();
    return false;
  }
  if (m_xml.LoadFile(*path) != S_OK) {
    plat::DebugOut("[ParsingTLLFile ERROR] Failed to load file.\n");
    plat::DebugOut(*path);
    EndParse();
    return false;
  }
  m_allScreens = allScreens;

  std::string text;
  // All five values share one buffer, so each must be stored before the next is read. The chain
  // stops at the first value that is missing or that its setter refuses.
  if (!m_xml.GetElementAttribute("Content", "id", text, kTextUnits) || !content->SetContentID(text) ||
      !m_xml.GetElementAttribute("Content", "version", text, kTextUnits) ||
      !content->SetVersion(text) ||
      !m_xml.GetElementText("Content", "Name", text, kTextUnits) || !content->SetName(text) ||
      !m_xml.GetElementText("Content", "FileID", text, kTextUnits) || !content->SetFileID(text) ||
      !m_xml.GetElementText("Content", "NaturalFill", text, kTextUnits) ||
      !content->SetNaturalFill(text)) {
    TL_DBG("layout [%s] lacks its identity (Content id, version, Name, FileID, NaturalFill)\n",
           path->c_str());
    EndParse();
    return false;
  }
  if (!SetBoundary(content)) {
    EndParse();
    return false;
  }
  if (m_xml.GetElementText("Content", "WallID", text, kTextUnits))
    content->SetWallID(rttll::ToInt(text));
  if (!SetMonitorInfo(content, vmid, devId, false)) {
    plat::DebugPrintf("RtTllHelper::ParseTLL()-#%d: SetMonitorInfo Error #11-2\n", __LINE__);
    EndParse();
    return false;
  }
  if (!SetMatrixSwitcherMap(content)) {
    plat::DebugOut("=========== No Matrix Switcher Map Info\n");
    plat::DebugOut("Don't contain matrix switcher contents.\n");
  }
  if (!AddMediaContents(content)) {
    EndParse();
    return false;
  }
  std::optional<short> sceneSize;
  if (m_xml.GetElementText("Content", "SceneSize", text, kTextUnits))
    sceneSize = rttll::TextToShort(text);
  // Covers both a missing element and a number outside 16 bits: 32767 is kept, while 32768 gives
  // nullopt and ends the parse.
  if (!sceneSize) {
    TL_DBG("layout [%s] has no usable SceneSize\n", path->c_str());
    EndParse();
    return false;
  }
  content->SetSceneSize(*sceneSize);
  if (!AddScenes(content, false)) {
    EndParse();
    return false;
  }
  m_allScreens = false;
  EndParse();
  plat::DebugPrintf("RtTllHelper::ParseTLL()-#%d: Finished! \n", __LINE__);
  return true;
}

// True also when the boundary is missing or incomplete: width and height are set together or not
// at all. False means there was no content or no root element.
bool RtTllHelper::SetBoundary(TlRtContent* content) {
  XmlNode root;
  if (!content || m_xml.GetDocumentElement(root) != S_OK) return false;
  XmlNode boundary = m_xml.FindNode(root, "Boundary");
  std::string w, h;
  if (boundary && Child(boundary, "Width", w) && Child(boundary, "Height", h))
    content->SetBoundary(rttll::ToInt(w), rttll::ToInt(h));
  return true;
}

// Finds this PC's entry in the monitor map and stores it with its model. An entry with a DevID is
// matched by devId alone; outside template mode, one without it is matched by its MapID against
// vmid. True does not mean a monitor was found, since the loop may end with none set.
bool RtTllHelper::SetMonitorInfo(TlRtContent* content, std::string_view vmid,
                                 std::string_view devId, bool templateMode) {
  XmlNode root;
  if (vmid.empty() || !content || m_xml.GetDocumentElement(root) != S_OK) return false;
  if (!templateMode && !content->SetVmID(vmid)) return false;
  XmlNode map = m_xml.FindNode(root, "MonitorMap");
  XmlNodeList monitors;
  long count = 0;
  if (!map || m_xml.SelectChildren(map, "Monitor", monitors, count) != S_OK) return false;
  // Counts the whole wall's monitors, not just the one matched below.
  content->SetNoOfMonitors(static_cast<int>(count));

  for (XmlNode node : monitors) {
    std::string dev, mapId, text;
    const bool hasDev = Child(node, "DevID", dev);
    if (templateMode || hasDev) {
      if (!hasDev || !rttll::SameNoCase(dev, devId)) continue;
      if (!Child(node, "MapID", mapId)) continue;
      // The matched entry decides the VmID, replacing the one set above. If vmid is "VM001" and
      // the entry with this devId has MapID "VM003", content ends up with "VM003".
      if (!content->SetVmID(mapId)) return false;
    } else {
      if (!Child(node, "MapID", mapId) || !rttll::SameNoCase(mapId, vmid)) continue;
    }
    // Owned locally until the entry is complete, so each continue below discards a partly filled
    // monitor and the search goes on.
    auto monitor = std::make_unique<TlRtMonitor>();
    if (!Child(node, "ID", text) || !monitor->SetID(text)) continue;
    std::string x, y;
    if (!Child(node, "PositionX", x) || !Child(node, "PositionY", y)) continue;
    monitor->SetPositionX(rttll::ToInt(x));
    monitor->SetPositionY(rttll::ToInt(y));
    // Nested on purpose of the data: a height is read only after a width, and the angle only after
    // both, with 0 when it is absent.
    if (CXmlHandler::FindNodeText(node, "Width", text, kTextUnits)) {
      monitor->SetWidth(rttll::ToInt(text));
      if (CXmlHandler::FindNodeText(node, "Height", text, kTextUnits)) {
        monitor->SetHeight(rttll::ToInt(text));
        monitor->SetAngle(Child(node, "Angle", text) ? rttll::ToInt(text) : 0);
      }
    }
    XmlNode modelNode = m_xml.FindNode(node, "Model");
    if (!modelNode) continue;
    if (!Child(modelNode, "Name", text)) return true;  // the search ends without a monitor
    auto model = std::make_unique<TlRtMonitorModel>();
    if (!model->SetName(text)) continue;
    struct Pair {
      const char* element;
      const char* first;
      const char* second;
      void (TlRtMonitorModel::*setFirst)(int);
      void (TlRtMonitorModel::*setSecond)(int);
    };
    // Pairs each size element with its two children and the setters that take them, so one loop
    // handles all three.
    const Pair pairs[] = {
        {"Resolution", "Width", "Height", &TlRtMonitorModel::SetResolutionWidth,
         &TlRtMonitorModel::SetResolutionHeight},
        {"PanelSize", "Width", "Height", &TlRtMonitorModel::SetPanelWidth,
         &TlRtMonitorModel::SetPanelHeight},
        {"BezelSize", "LeftRight", "TopBottom", &TlRtMonitorModel::SetBezelWidth,
         &TlRtMonitorModel::SetBezelHeight},
    };
    bool modelOk = true;
    for (const Pair& p : pairs) {
      XmlNode e = m_xml.FindNode(modelNode, p.element);
      // A missing size element is accepted, but one with only half its pair, such as a BezelSize
      // without TopBottom, rejects the model and with it the monitor.
      if (!e) continue;
      std::string a, b;
      if (!Child(e, p.first, a) || !Child(e, p.second, b)) {
        modelOk = false;
        break;
      }
      ((*model).*p.setFirst)(rttll::ToInt(a));
      ((*model).*p.setSecond)(rttll::ToInt(b));
    }
    if (!modelOk) continue;
    // The model must be moved in before the monitor is handed to content. The first complete entry
    // wins.
    monitor->SetModel(std::move(model));
    content->SetMonitor(std::move(monitor));
    break;
  }
  return true;
}

// Reads the first switcher of the first map, and the outputs of its first position only.
// Everything is gathered in local objects and handed to content at the end, so a false return
// leaves content's switcher untouched. ParseTLL logs that result and carries on.
bool RtTllHelper::SetMatrixSwitcherMap(TlRtContent* content) {
  XmlNodeList maps;
  long count = 0;
  if (m_xml.GetElementsByTagName("MatrixSwitcherMap", maps, count) != S_OK) {
    plat::DebugOut("[ParsingTLLFile] Fail to get MatrixSwitcherMap.\n");
    return false;
  }
  // Keeps maps.front() below from being called on an empty list.
  if (count < 1) {
    plat::DebugOut("[ParsingTLLFile] Fail to get MatrixSwitcherMap Matrix Switcher node.\n");
    return false;
  }
  XmlNodeList switchers;
  if (m_xml.SelectChildren(maps.front(), "MatrixSwitcher", switchers, count) != S_OK) {
    plat::DebugOut("[GetMediaContents] Fail to get MatrixSwitcher node list.\n");
    return false;
  }
  XmlNode node = switchers.front();
  auto sw = std::make_unique<TlRtMatrixSwitcher>();
  std::string text;
  // Logs the line and yields false, so that each check can return in one statement.
  auto fail = [](const char* line) {
    plat::DebugOut(line);
    return false;
  };
  if (!Attr(node, "name", text) || !sw->SetName(text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher name.\n");
  if (!Attr(node, "model", text) || !sw->SetModel(text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher model.\n");
  if (!Attr(node, "type", text) || !sw->SetType(text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher type.\n");
  if (!Child(node, "IPAddress", text) || !sw->SetIpAddress(text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher IPAddress.\n");
  if (!Child(node, "Port", text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher Port.\n");
  sw->SetPort(rttll::ToInt(text));
  if (!Child(node, "UseAuthority", text) || !sw->SetUseAuthority(text))
    return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher UseAuthority.\n");
  // Tests the UseAuthority text just stored, without regard to case. Level and password are
  // required only when it is true; otherwise they are not read.
  if (rttll::SameNoCase(text, "TRUE")) {
    if (!Child(node, "AuthorityLevel", text) || !sw->SetAuthorityLevel(text))
      return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher AuthorityLevel.\n");
    if (!Child(node, "Password", text) || !sw->SetPassword(text))
      return fail("[GetMediaContents ERROR] Fail to get Matrix Switcher Password.\n");
  }
  XmlNodeList positions, outputs;
  if (m_xml.SelectChildren(node, "Position", positions, count) != S_OK)
    return fail("[GetMediaContents ERROR] Fail to get Position node list.\n");
  if (m_xml.SelectChildren(positions.front(), "Output", outputs, count) != S_OK)
    return fail("[GetMediaContents ERROR] Fail to get Output node list.\n");
  auto list = std::make_unique<MsOutputList>();
  // One output without a name, id or text drops the whole switcher. The element's own text is the
  // number: an output with the text "3" gets number 3, while its id stays a text.
  for (XmlNode out : outputs) {
    _MSOUTPUT rec;
    if (!Attr(out, "name", rec.name))
      return fail("[GetMediaContents ERROR] Fail to get Output name name.\n");
    if (!Attr(out, "id", rec.id)) return fail("[GetMediaContents ERROR] Fail to get Output id.\n");
    if (!m_xml.ReadText(out, text, kTextUnits))
      return fail("[GetMediaContents ERROR] Fail to get Output Output.\n");
    rec.number = rttll::ToInt(text);
    list->push_back(std::move(rec));
  }
  sw->SetOutputList(std::move(list));
  content->SetMatrixSwitcher(std::move(sw));
  return true;
}
