// The layout record reader: a whole wall layout file into layout records.
#include <layoutcore/CTLLHelper.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <platform/DebugOut.h>
#include <platform/Text.h>

#include "CTLLHelperInternal.h"

using namespace tllrec;

CTLLHelper::CTLLHelper() = default;

CTLLHelper::~CTLLHelper() { FreeTree(); }

// Drops the records of the last read. Pointers into the tree must not be used after this, nor
// after the next ParsingTLLFile that gets past loading.
void CTLLHelper::FreeTree() { m_pTLLFile.reset(); }

// Lets go of the XML document only; the records already read stay. The HRESULT becomes the 1 or 0
// that the parsing methods here also return.
int CTLLHelper::Release() { return m_xml.ReleaseDocument() == S_OK ? 1 : 0; }

bool CTLLHelper::Child(XmlNode node, std::string_view name, std::string& text) const {
  return m_xml.GetChildText(node, name, text);
}

// When the child is missing, value is left untouched and the result is false, so callers either
// refuse the layout or set their own default. Only presence is checked: the text goes to WToI as
// it is, and a value that is not a number is not reported here.
bool CTLLHelper::ChildInt(XmlNode node, std::string_view name, int& value) const {
  std::string text;
  if (!Child(node, name, text)) return false;
  value = plat::WToI(text);
  return true;
}

// Returns 0 so that a parser can log the reason and fail in a single return statement. The text is
// a string_view, which need not end in a zero, hence the explicit length in the format.
int CTLLHelper::Refuse(std::string_view what) const {
  TL_DBG("layout [%s] refused: %.*s\n", m_path.c_str(), static_cast<int>(what.size()),
         what.data());
  return 0;
}

// The result is 1 for any text, so GetScreen does not look at it.
int CTLLHelper::WCHARToFloat(std::string_view text, float& out) {
  out = static_cast<float>(plat::WToF(text));
  return 1;
}

// Works on a copy because strtof needs a terminated string, and clears errno first because strtof
// sets it on a range error but never resets it. "1e50" is too large for a float: the result is 0
// and out keeps its old value. Text without a number, such as "abc", gives 0.0 and the result 1.
int CTLLHelper::BstrToFloat(std::string_view text, float& out) {
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  float v = std::strtof(s.c_str(), &end);
  if (errno == ERANGE) return 0;
  out = v;
  return 1;
}

// Reads the file in one pass and returns 1 only when every required part was there. If the file
// cannot be loaded, the tree of the previous read is still in place; if a part is refused later,
// the new tree stays behind partly filled. Callers must therefore check the result before they use
// the tree.
int CTLLHelper::ParsingTLLFile(std::string_view path) {
  m_path.assign(path);
  // A document left by an earlier failed read goes first.
  m_xml.ReleaseDocument();
  if (m_xml.CreateDocument() != S_OK) return 0;
  HRESULT hr = m_xml.LoadFile(path);
  if (hr != S_OK) {
    TL_DBG("layout [%s] cannot be loaded (0x%08X)\n", m_path.c_str(), static_cast<unsigned>(hr));
    return 0;
  }

  // The old tree goes only now, after the new document has loaded.
  FreeTree();
  m_pTLLFile = std::make_unique<_TLLFILEFORMAT>();
  _TLLFILEFORMAT& tree = *m_pTLLFile;

  XmlNode root;
  m_xml.GetDocumentElement(root);
  XmlNode content = m_xml.FindNode(root, "Content");
  if (!content || !CXmlHandler::GetAttribute(content, "id", tree.strContentID) ||
      !CXmlHandler::GetAttribute(content, "version", tree.strVersion))
    return Refuse("no Content id and version");
  // PlayerType may be missing and then gets the default, while Name and FileID are required.
  if (!Child(content, "PlayerType", tree.strPlayerType)) tree.strPlayerType = kDefaultPlayerType;
  if (!Child(content, "Name", tree.strName) || !Child(content, "FileID", tree.strFileID))
    return Refuse("no Name or FileID");

  std::string text;
  if (!Child(content, "NaturalFill", text)) return Refuse("no NaturalFill");
  tree.bNaturalFill = IsTrue(text) ? 1 : 0;
  if (!Child(content, "RegularForm", text)) return Refuse("no RegularForm");
  // A regular wall carries its grid as attributes: width="4" and height="3" give 4 columns and 3
  // rows. An irregular wall needs neither attribute and is recorded as 0 by 0.
  if (IsTrue(text)) {
    std::string width, height;
    if (!m_xml.GetElementAttribute("RegularForm", "width", width) ||
        !m_xml.GetElementAttribute("RegularForm", "height", height))
      return Refuse("a regular wall without width and height");
    tree.bIrregularForm = 0;
    tree.nColumns = plat::WToI(width);
    tree.nRows = plat::WToI(height);
  } else {
    tree.bIrregularForm = 1;
    tree.nColumns = tree.nRows = 0;
  }
  std::string width, height;
  if (!m_xml.GetElementText("Boundary", "Width", width) ||
      !m_xml.GetElementText("Boundary", "Height", height))
    return Refuse("no Boundary Width and Height");
  tree.nBoundaryWidth = plat::WToI(width);
  tree.nBoundaryHeight = plat::WToI(height);
  // The wall's id, which the wall PCs check every sync datagram against.
  if (!Child(content, "WallID", tree.strWallID)) tree.strWallID.clear();

  // The list is filled first and hung into the tree only when all of it was read, so a refused map
  // leaves no half-read monitor list behind. The media groups and scenes below are handled the
  // same way.
  auto monitors = NewTllList<_MONITORFORMAT>();
  if (!ParsingMonitorMap(*monitors)) return 0;
  tree.pMonitorList = monitors;

  auto switcher = std::make_shared<_MATRIXSWITCHERFORMAT>();
  // The switcher is the one part whose failure does not stop the read: a missing map and an
  // incomplete one both end in the else branch, and the layout loads without a switcher record.
  if (ParseMatrixSwitcherMap(*switcher)) {
    tree.pMatrixSwitcher = switcher;
  } else {
    TL_DBG("Fail to load Matrix Switcher Map.\n");
    TL_DBG("Don't contain Matrix Switcher Contents\n\n");
  }

  auto groups = NewTllList<_MEDIACONTENTSFORMAT>();
  if (!ParsingMediaContents(*groups)) return 0;
  tree.pMediaContentsList = groups;

  // Stored as the layout states it; it is not compared with the number of scenes read next.
  if (!ChildInt(content, "SceneSize", tree.nSceneSize)) return Refuse("no SceneSize");

  auto scenes = NewTllList<_SCENEFORMAT>();
  if (!ParsingScene(*scenes)) return 0;
  tree.pSceneList = scenes;

  if (!ParsingFileItems(tree)) return 0;

  // The records hold their own copies of the texts and numbers, so the document is no longer
  // needed.
  m_xml.ReleaseDocument();
  return 1;
}

// Goes through each monitor's children by name, so their order does not matter and unknown names
// are skipped. A value is checked only when its element is present: a monitor without an Angle
// element is accepted and keeps the record's initial angle, but an Angle element without text
// refuses the layout.
int CTLLHelper::ParsingMonitorMap(std::vector<_MONITORFORMAT>& list) {
  XmlNodeList monitors;
  long count = 0;
  // No MonitorMap, or an empty one: a layout without monitors.
  if (m_xml.GetElementChildren("MonitorMap", monitors, count) != S_OK) return 1;
  for (XmlNode node : monitors) {
    XmlNodeList children;
    if (CXmlHandler::GetChildNodes(node, children, count) != S_OK)
      return Refuse("a monitor without values");
    _MONITORFORMAT monitor;
    for (XmlNode child : children) {
      std::string name, text;
      if (CXmlHandler::GetNodeName(child, name) != S_OK) return Refuse("a monitor value without name");
      // Names are compared exactly here: "id" is not "ID".
      if (name == "ID" || name == "MapID") {
        if (!CXmlHandler::GetNodeText(child, text)) return Refuse("a monitor without ID or MapID text");
        (name == "ID" ? monitor.strID : monitor.strMapID) = text;
      } else if (plat::EqualsNoCase(name, "DevID")) {
        // Carried for the wall PCs, which choose their monitor by it (in any case).
        if (!CXmlHandler::GetNodeText(child, monitor.strDevID)) monitor.strDevID.clear();
      } else if (name == "PositionX" || name == "PositionY" || name == "Width" ||
                 name == "Height" || name == "Angle") {
        if (!CXmlHandler::GetNodeText(child, text)) return Refuse("a monitor value without text");
        int v = plat::WToI(text);
        if (name == "PositionX") monitor.nPositionX = v;
        else if (name == "PositionY") monitor.nPositionY = v;
        else if (name == "Width") monitor.nWidth = v;
        else if (name == "Height") monitor.nHeight = v;
        else monitor.nAngle = v;
      } else if (name == "Model") {
        // Unlike the single values above, a Model is all or nothing: once the element is there,
        // its name, resolution, panel size and bezel size must all be present. The order of the
        // conditions matters, since each nested node must be found before its children are read.
        XmlNode res, panel, bezel;
        if (!Child(child, "Name", monitor.strModelName) ||
            m_xml.GetNode(child, "Resolution", res) != S_OK ||
            !ChildInt(res, "Width", monitor.nResolutionWidth) ||
            !ChildInt(res, "Height", monitor.nResolutionHeight) ||
            m_xml.GetNode(child, "PanelSize", panel) != S_OK ||
            !ChildInt(panel, "Width", monitor.nPanelWidth) ||
            !ChildInt(panel, "Height", monitor.nPanelHeight) ||
            m_xml.GetNode(child, "BezelSize", bezel) != S_OK ||
            !ChildInt(bezel, "LeftRight", monitor.nBezelLeftRight) ||
            !ChildInt(bezel, "TopBottom", monitor.nBezelTopBottom))
          return Refuse("an incomplete monitor Model");
      }
    }
    list.push_back(monitor);
  }
  return 1;
}

// Reads only the first switcher of the first map, and of that only the first Position. Returns 0
// without a log line when there is no switcher, and through Refuse when one is there but
// incomplete; the caller treats both as a layout without a switcher.
int CTLLHelper::ParseMatrixSwitcherMap(_MATRIXSWITCHERFORMAT& record) {
  XmlNodeList maps, switchers, positions, outputs;
  long count = 0;
  m_xml.GetElementsByTagName("MatrixSwitcherMap", maps, count);
  if (maps.empty()) return 0;
  // S_OK is taken to mean at least one match; the front() call below relies on it, as do the other
  // places that use front() after SelectNodes.
  if (CXmlHandler::SelectNodes(maps.front(), "MatrixSwitcher", switchers, count) != S_OK) return 0;
  XmlNode sw = switchers.front();
  if (!CXmlHandler::GetAttribute(sw, "name", record.strName) ||
      !CXmlHandler::GetAttribute(sw, "model", record.strModel) ||
      !CXmlHandler::GetAttribute(sw, "type", record.strType) ||
      !Child(sw, "IPAddress", record.strIPAddress) || !ChildInt(sw, "Port", record.nPort) ||
      !Child(sw, "UseAuthority", record.strUseAuthority))
    return Refuse("an incomplete MatrixSwitcher");
  // Level and password are required only when UseAuthority is TRUE, in any case. With another
  // value they are not read, even if the layout gives them.
  if (plat::EqualsNoCase(record.strUseAuthority, "TRUE") &&
      (!Child(sw, "AuthorityLevel", record.strAuthorityLevel) ||
       !Child(sw, "Password", record.strPassword)))
    return Refuse("a MatrixSwitcher login without level or password");
  if (CXmlHandler::SelectNodes(sw, "Position", positions, count) != S_OK ||
      CXmlHandler::SelectNodes(positions.front(), "Output", outputs, count) != S_OK)
    return Refuse("a MatrixSwitcher without outputs");
  record.pOutputList = NewTllList<_MSOUTPUT>();
  for (XmlNode node : outputs) {
    _MSOUTPUT out;
    int number = 0;
    if (!CXmlHandler::GetAttribute(node, "name", out.name) ||
        !CXmlHandler::GetAttribute(node, "id", out.id) || !ChildInt(node, "Output", number))
      return Refuse("an incomplete switcher Output");
    out.number = number;
    record.pOutputList->push_back(out);
  }
  return 1;
}

// Collects the MediaContents elements by tag name over the document. A layout without any gives an
// empty list and succeeds, but a single bad group refuses the whole layout.
int CTLLHelper::ParsingMediaContents(std::vector<_MEDIACONTENTSFORMAT>& list) {
  XmlNodeList groups;
  long count = 0;
  m_xml.GetElementsByTagName("MediaContents", groups, count);
  for (XmlNode node : groups) {
    _MEDIACONTENTSFORMAT group;
    std::string id;
    if (!CXmlHandler::GetAttribute(node, "id", id)) return Refuse("MediaContents without id");
    // The id and the empty source list must be set before GetMediaContents runs: it names the id
    // in its refusals and appends to the list.
    group.nID = plat::WToI(id);
    group.pMediaSourceList = NewTllList<_MEDIAFILEFORMAT>();
    if (!GetMediaContents(node, group)) return 0;
    list.push_back(group);
  }
  return 1;
}

// Expects nID and pMediaSourceList to be set by the caller. At least one MediaSource is required,
// and the first one refused ends the group; the caller then drops the record, so its partly filled
// state is never listed.
int CTLLHelper::GetMediaContents(XmlNode node, _MEDIACONTENTSFORMAT& record) {
  if (!Child(node, "Name", record.strName) || !ChildInt(node, "Size", record.nSize) ||
      !ChildInt(node, "Z-Order", record.nZOrder))
    return Refuse("MediaContents " + std::to_string(record.nID) + " without Name, Size or Z-Order");
  XmlNodeList sources;
  long count = 0;
  if (CXmlHandler::SelectNodes(node, "MediaSource", sources, count) != S_OK)
    return Refuse("MediaContents " + std::to_string(record.nID) + " without MediaSource");
  for (XmlNode sourceNode : sources) {
    _MEDIAFILEFORMAT source;
    if (!GetMediaSource(sourceNode, source)) return 0;
    record.pMediaSourceList->push_back(source);
  }
  XmlNode res;
  if (m_xml.GetNode(node, "Resolution", res) != S_OK || !ChildInt(res, "PositionX", record.nPositionX) ||
      !ChildInt(res, "PositionY", record.nPositionY) || !ChildInt(res, "Width", record.nWidth) ||
      !ChildInt(res, "Height", record.nHeight))
    return Refuse("MediaContents " + std::to_string(record.nID) + " without its Resolution");
  return 1;
}

// The type decides which children are required and which fields get fixed values. The steps build
// on each other: strFileID is first read from the layout and, for cameras, PC screens, streams and
// switcher inputs, replaced further down by an id made from other fields. Moving those steps up
// would let the layout's own FileID win.
int CTLLHelper::GetMediaSource(XmlNode node, _MEDIAFILEFORMAT& source) {
  if (!CXmlHandler::GetAttribute(node, "name", source.strName) ||
      !CXmlHandler::GetAttribute(node, "type", source.strType) ||
      !CXmlHandler::GetAttribute(node, "typeGUID", source.strTypeGUID))
    return Refuse("a MediaSource without name, type or typeGUID");
  const std::string& type = source.strType;
  const bool video = TypeIs(type, kTypeVideo);
  const bool ipCamera = TypeIs(type, kTypeIPCamera);
  const bool pcScreen = TypeIs(type, kTypePCScreen);
  const bool stream = TypeIs(type, kTypeContentStream);
  const bool switcherInput = TypeIs(type, kTypeSwitcherInput);
  const bool displayInput = TypeIs(type, kTypeInputSource);
  const std::string what = "MediaSource [" + source.strName + "]";

  // Video, image and display input sources must have both a Filename and its FileID.
  if (video || TypeIs(type, kTypeImage) || displayInput) {
    if (!Child(node, "Filename", source.strFileName) ||
        !m_xml.GetChildAttribute(node, "Filename", "FileID", source.strFileID))
      return Refuse(what + " without Filename and its FileID");
  } else {
    // Network kinds may lack a FileID because they get their own below. Any other type that comes
    // here, including one not known to this method, still needs one.
    const bool network = ipCamera || pcScreen || stream || switcherInput;
    source.strFileName.clear();
    if (!m_xml.GetChildAttribute(node, "Filename", "FileID", source.strFileID) && !network)
      return Refuse(what + " without a FileID");
    // Other kinds are file sources too: their file name is kept when the layout gives
    // one, so a layout written back still names the file.
    if (!network && !Child(node, "Filename", source.strFileName)) source.strFileName.clear();
  }

  std::string text;
  // Both "absent" and "false" leave bRBXTilora at 0, so the second flag keeps them apart. It is
  // set only for display and switcher inputs; for other types both flags stay 0.
  source.bRBXTilora = 0;
  source.bRBXTiloraAbsent = 0;
  if (displayInput || switcherInput) {
    if (!Child(node, "RBXTilora", text)) source.bRBXTiloraAbsent = 1;
    else if (IsTrue(text)) source.bRBXTilora = 1;
  }

  if (video) {
    if (!ChildInt(node, "OutputMode", source.nOutputMode) ||
        !ChildInt(node, "ClipStart", source.nClipStart) ||
        !ChildInt(node, "ClipEnd", source.nClipEnd))
      return Refuse(what + " without OutputMode, ClipStart or ClipEnd");
    // A missing volume is not an error: the default is used.
    if (!ChildInt(node, "MovieVolume", source.nMovieVolume)) source.nMovieVolume = kDefaultVolume;
  } else {
    // The values do not apply to these types and are marked with -1. For a stream the volume set
    // here is replaced again below.
    source.nOutputMode = source.nClipEnd = source.nMovieVolume = -1;
  }

  if (ipCamera || pcScreen) {
    if (!Child(node, "IPAddress", source.strIPAddress) ||
        (ipCamera && !Child(node, "CameraIPAddress", source.strCameraIPAddress)) ||
        !ChildInt(node, "Port", source.nPort))
      return Refuse(what + " without its address and port");
    // Address, camera address and port are joined without separators: "A", "B" and 554 give
    // "AB554". A PC screen has no camera address, so the same values give "A554".
    source.strFileID = source.strIPAddress + (ipCamera ? source.strCameraIPAddress : "") +
                       std::to_string(source.nPort);
  } else if (stream) {
    if (!Child(node, "Protocol", source.strProtocol) ||
        !Child(node, "IPAddress", source.strIPAddress) || !ChildInt(node, "Port", source.nPort))
      return Refuse(what + " without Protocol, IPAddress or Port");
    if (!ChildInt(node, "MovieVolume", source.nMovieVolume)) source.nMovieVolume = kDefaultVolume;
    // The id is made of address and port only; the protocol does not enter it.
    source.strFileID = source.strIPAddress + std::to_string(source.nPort);
  } else {
    source.strIPAddress.clear();
    source.strCameraIPAddress.clear();
    // Types without a network address get -1 as their port, so it cannot be mistaken for a given
    // one.
    source.nPort = -1;
  }

  if (!video) {
    // A video is timed by its clip start and end, read above, so it gets zeros here; every other
    // type must state its duration and start time.
    if (!ChildInt(node, "Duration", source.nDuration) ||
        !ChildInt(node, "StartTime", source.nStartTime))
      return Refuse(what + " without Duration or StartTime");
  } else {
    source.nStartTime = source.nDuration = 0;
  }

  // Only the first InputSource counts. Its id attribute becomes the file id, so sources showing
  // the same switcher input share one.
  if (switcherInput) {
    XmlNodeList inputs;
    long count = 0;
    if (CXmlHandler::SelectNodes(node, "InputSource", inputs, count) != S_OK ||
        !CXmlHandler::GetAttribute(inputs.front(), "name", source.strInputName) ||
        !CXmlHandler::GetAttribute(inputs.front(), "id", source.strInputID) ||
        !ChildInt(inputs.front(), "InputSource", source.nInputNumber))
      return Refuse(what + " without a complete InputSource");
    source.strFileID = source.strInputID;
  }

  XmlNodeList effects;
  long count = 0;
  // Effects are optional as a whole, but each one present needs its text, direction and duration,
  // or the layout is refused.
  if (CXmlHandler::SelectNodes(node, "Effect", effects, count) == S_OK) {
    for (XmlNode e : effects) {
      _Effect effect;
      std::string duration;
      if (!CXmlHandler::GetNodeText(e, effect.strName) ||
          !CXmlHandler::GetAttribute(e, "direction", effect.strDirection) ||
          !CXmlHandler::GetAttribute(e, "duration", duration))
        return Refuse(what + " with an incomplete Effect");
      effect.nDuration = plat::WToI(duration);
      // Fills in a fallback when the attribute is missing. An Effect with only direction and
      // duration thus gets option "null", div "1", delay "0" and delayDirection "L2R".
      auto optional = [&](const char* name, std::string& field, const char* fallback) {
        if (!CXmlHandler::GetAttribute(e, name, field)) field = fallback;
      };
      optional("option", effect.strOption, "null");
      optional("div", effect.strDiv, "1");
      optional("delay", effect.strDelay, "0");
      optional("delayDirection", effect.strDelayDirection, "L2R");
      // The list is made with the first effect, so a source without effects has no list rather
      // than an empty one, and readers must test the pointer. The dependency list below follows
      // the same rule.
      if (!source.pEffectList) source.pEffectList = NewTllList<_Effect>();
      source.pEffectList->push_back(effect);
    }
  }

  XmlNode dependency;
  XmlNodeList deps;
  // A missing EffectDependency, or one without MonitorMapID entries, is passed over. Each entry
  // present must give a direction, a delay and, as its text, the monitor it applies to.
  if (m_xml.GetNode(node, "EffectDependency", dependency) == S_OK &&
      CXmlHandler::SelectNodes(dependency, "MonitorMapID", deps, count) == S_OK) {
    for (XmlNode d : deps) {
      _EffectDep dep;
      std::string delay;
      if (!CXmlHandler::GetAttribute(d, "direction", dep.strDirection) ||
          !CXmlHandler::GetAttribute(d, "delay", delay) ||
          !CXmlHandler::GetNodeText(d, dep.strVmID))
        return Refuse(what + " with an incomplete MonitorMapID");
      dep.nDelay = plat::WToI(delay);
      if (!source.pEffectDepList) source.pEffectDepList = NewTllList<_EffectDep>();
      source.pEffectDepList->push_back(dep);
    }
  }
  return 1;
}

// Tolerates missing screens and sections but not broken ones: a Screen or Section that is present
// and lacks a required value refuses the whole layout.
int CTLLHelper::ParsingScene(std::vector<_SCENEFORMAT>& list) {
  XmlNodeList scenes;
  long count = 0;
  m_xml.GetElementsByTagName("Scene", scenes, count);
  for (XmlNode node : scenes) {
    _SCENEFORMAT scene;
    std::string no, hide, cont;
    if (!CXmlHandler::GetAttribute(node, "no", no) ||
        !CXmlHandler::GetAttribute(node, "name", scene.strName))
      return Refuse("a Scene without no or name");
    scene.nNo = plat::WToI(no);
    // The number is kept as written for the messages, so a value that WToI turns into something
    // else can still be found in the file.
    const std::string what = "Scene " + no;
    if (!ChildInt(node, "PlayTime", scene.nPlayTime) || !Child(node, "Hide", hide) ||
        !Child(node, "Continue", cont) || !ChildInt(node, "ScreenSize", scene.nScreenSize))
      return Refuse(what + " without PlayTime, Hide, Continue or ScreenSize");
    scene.bHide = IsTrue(hide) ? 1 : 0;
    scene.bContinue = IsTrue(cont) ? 1 : 0;
    if (!Child(node, "DurationPolicy", scene.strDurationPolicy)) scene.strDurationPolicy.clear();

    // A scene that lacks screens, sections or ids its sizes promise is kept as it stands
    // rather than dropped with every scene after it: written back, the layout keeps them.
    if (scene.nScreenSize >= 1) {
      // The list exists only when ScreenSize is at least 1; with 0, Screen elements are not even
      // looked for. The size is not corrected to what was found: ScreenSize 3 with two Screen
      // elements gives a list of two and nScreenSize 3, so loops must go by the list.
      scene.pScreenList = NewTllList<_SCREENFORMAT>();
      XmlNodeList screens;
      if (CXmlHandler::SelectNodes(node, "Screen", screens, count) != S_OK)
        TL_DBG("layout [%s]: %s promises %d screens and holds none\n", m_path.c_str(),
               what.c_str(), scene.nScreenSize);
      for (XmlNode s : screens) {
        _SCREENFORMAT screen;
        if (!GetScreen(s, screen)) return 0;
        scene.pScreenList->push_back(screen);
      }
    }

    // Made for every scene, so a scene without sections has an empty list here, whereas
    // pScreenList may stay unset.
    scene.pSectionList = NewTllList<_SECTIONFORMAT>();
    XmlNode sectionList;
    XmlNodeList sections;
    if (m_xml.GetNode(node, "SectionList", sectionList) == S_OK &&
        CXmlHandler::SelectNodes(sectionList, "Section", sections, count) == S_OK) {
      for (XmlNode s : sections) {
        _SECTIONFORMAT section;
        if (!GetSection(s, section)) return 0;
        scene.pSectionList->push_back(section);
      }
    }
    list.push_back(scene);
  }
  return 1;
}

// A Screen holds two durations, both required: the "duration" attribute, kept as text in
// strDuration, and the "Duration" child, kept as a number in nDuration. Names differ only in case,
// so take care not to swap them.
int CTLLHelper::GetScreen(XmlNode node, _SCREENFORMAT& screen) {
  if (!CXmlHandler::GetAttribute(node, "name", screen.strName) ||
      !CXmlHandler::GetAttribute(node, "duration", screen.strDuration))
    return Refuse("a Screen without name or duration");
  const std::string what = "Screen [" + screen.strName + "]";
  if (!Child(node, "ID", screen.strID) || !ChildInt(node, "Z-Order", screen.nZOrder) ||
      !ChildInt(node, "StartTime", screen.nStartTime) ||
      !ChildInt(node, "Duration", screen.nDuration) || !ChildInt(node, "McID", screen.nMcID) ||
      !ChildInt(node, "SyncGroupId", screen.nSyncGroupID))
    return Refuse(what + " without ID, Z-Order, StartTime, Duration, McID or SyncGroupId");
  XmlNode res, src, dst;
  if (m_xml.GetNode(node, "Resolution", res) != S_OK || !ChildInt(res, "PositionX", screen.nResX) ||
      !ChildInt(res, "PositionY", screen.nResY) || !ChildInt(res, "Width", screen.nResWidth) ||
      !ChildInt(res, "Height", screen.nResHeight))
    return Refuse(what + " without its Resolution");
  // Angle may be missing and then counts as 0, unlike the other placement values.
  if (!ChildInt(node, "Angle", screen.nAngle)) screen.nAngle = 0;
  std::string x, y, w, h;
  if (m_xml.GetNode(node, "Source", src) != S_OK || !Child(src, "PositionX", x) ||
      !Child(src, "PositionY", y) || !Child(src, "Width", w) || !Child(src, "Height", h))
    return Refuse(what + " without its Source");
  // The source rectangle is kept in floats and may have fractions, while the destination below is
  // read as whole numbers.
  WCHARToFloat(x, screen.fSrcX);
  WCHARToFloat(y, screen.fSrcY);
  WCHARToFloat(w, screen.fSrcWidth);
  WCHARToFloat(h, screen.fSrcHeight);
  if (m_xml.GetNode(node, "Destination", dst) != S_OK ||
      !ChildInt(dst, "PositionX", screen.nDestX) || !ChildInt(dst, "PositionY", screen.nDestY) ||
      !ChildInt(dst, "Width", screen.nDestWidth) || !ChildInt(dst, "Height", screen.nDestHeight))
    return Refuse(what + " without its Destination");
  // Display-control positions are kept as given, so a layout written back keeps its
  // routing; those not given stay unwritten.
  std::string tl;
  // Each position has its own bit, because the fallback 0 could also be a given position. If the
  // layout has RBXTLPosition and RBXTLPositionY but no RBXTLPositionX, the source and Y bits are
  // set and nRBXTLPositionX stays 0 with its bit clear. Code that uses a position has to look at
  // its bit first.
  screen.nRBXTLGiven = 0;
  screen.nRBXTLPosition = -1;
  screen.nRBXTLPositionX = screen.nRBXTLPositionY = 0;
  if (Child(src, "RBXTLPosition", tl)) {
    screen.nRBXTLPosition = plat::WToI(tl);
    screen.nRBXTLGiven |= kRBXTLSource;
  }
  if (Child(dst, "RBXTLPositionX", tl)) {
    screen.nRBXTLPositionX = plat::WToI(tl);
    screen.nRBXTLGiven |= kRBXTLDestinationX;
  }
  if (Child(dst, "RBXTLPositionY", tl)) {
    screen.nRBXTLPositionY = plat::WToI(tl);
    screen.nRBXTLGiven |= kRBXTLDestinationY;
  }

  XmlNodeList outputsLists, outputs;
  long count = 0;
  // A screen without Outputs is complete as it is, and its output list stays unset. Once Outputs
  // is there, it must hold at least one Output, each with text. This has to remain the last step,
  // since the early return skips whatever follows.
  if (CXmlHandler::SelectNodes(dst, "Outputs", outputsLists, count) != S_OK) {
    TL_DBG("Don't contain Matrix Switcher contents, Outputs.\n");
    return 1;
  }
  if (CXmlHandler::SelectNodes(outputsLists.front(), "Output", outputs, count) != S_OK)
    return Refuse(what + " with Outputs but no Output");
  screen.pOutputList = NewTllList<std::string>();
  for (XmlNode o : outputs) {
    std::string text;
    if (!CXmlHandler::GetNodeText(o, text)) return Refuse(what + " with an empty Output");
    screen.pOutputList->push_back(text);
  }
  return 1;
}

// MonitorList must be present but may be without IDs; MediaContentsList may be missing altogether.
int CTLLHelper::GetSection(XmlNode node, _SECTIONFORMAT& section) {
  if (!CXmlHandler::GetAttribute(node, "id", section.strID) ||
      !CXmlHandler::GetAttribute(node, "name", section.strName) ||
      !CXmlHandler::GetAttribute(node, "duration", section.strDuration))
    return Refuse("a Section without id, name or duration");
  const std::string what = "Section [" + section.strID + "]";
  XmlNode monitorList, mcList;
  if (m_xml.GetNode(node, "MonitorList", monitorList) != S_OK)
    return Refuse(what + " without MonitorList");
  // Replaces the list before reading, so a parent without matching children gives an empty list
  // and true. False means only that an item was found without text.
  auto readTexts = [&](XmlNode parent, const char* name, TllStringList& out) {
    out = NewTllList<std::string>();
    XmlNodeList items;
    long count = 0;
    if (CXmlHandler::SelectNodes(parent, name, items, count) != S_OK) return true;
    for (XmlNode item : items) {
      std::string text;
      if (!CXmlHandler::GetNodeText(item, text)) return false;
      out->push_back(text);
    }
    return true;
  };
  if (!readTexts(monitorList, "ID", section.pMonitorIDList))
    return Refuse(what + " with an empty monitor ID");
  // Without a MediaContentsList the right side is not evaluated, so pMcIDList is left unset; a
  // list element without McID entries gives an empty list instead.
  if (m_xml.GetNode(node, "MediaContentsList", mcList) == S_OK &&
      !readTexts(mcList, "McID", section.pMcIDList))
    return Refuse(what + " with an empty McID");
  return 1;
}

// A layout without FileItems, or with an empty one, succeeds with no list at all. Children are not
// filtered by name: each node that GetChildNodes returns is read as a file item and must have its
// text and three attributes. The list enters the tree only after the last item was read.
int CTLLHelper::ParsingFileItems(_TLLFILEFORMAT& tree) {
  tree.pFileItemList.reset();
  XmlNode fileItems;
  XmlNodeList items;
  long count = 0;
  if (m_xml.FindChildElement("Content", "FileItems", fileItems) != S_OK ||
      CXmlHandler::GetChildNodes(fileItems, items, count) != S_OK)
    return 1;
  auto list = NewTllList<_FILEITEMFORMAT>();
  for (XmlNode node : items) {
    _FILEITEMFORMAT item;
    std::string size;
    if (!CXmlHandler::GetNodeText(node, item.strFileName) ||
        !CXmlHandler::GetAttribute(node, "FileID", item.strFileID) ||
        !CXmlHandler::GetAttribute(node, "FileHashValue", item.strFileHashValue) ||
        !CXmlHandler::GetAttribute(node, "FileSize", size))
      return Refuse("an incomplete FileItem");
    // Sizes need 64 bits: a file of 3000000000 bytes is already past the largest 32-bit int,
    // 2147483647.
    item.llFileSize = WToI64(size);
    list->push_back(item);
  }
  tree.pFileItemList = list;
  return 1;
}
