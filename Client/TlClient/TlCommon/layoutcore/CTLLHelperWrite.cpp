// The layout record writer: layout records as a wall layout file.
#include <layoutcore/CTLLHelper.h>

#include <algorithm>
#include <cstdio>

#include <platform/DebugOut.h>

#include "CTLLHelperInternal.h"

using namespace tllrec;

namespace {

// Two spellings are in use: this one for the head and the sources, the upper case one for the Hide
// and Continue flags of a scene. IsTrue ignores case and takes both.
const char* Flag(int on) { return on ? "True" : "False"; }
const char* UpperFlag(int on) { return on ? "TRUE" : "FALSE"; }

// Fixed notation with eight decimals, never an exponent: 0.5 becomes "0.50000000". The largest
// float needs 39 digits before the point, so with sign, point and end mark the text fits the 64
// bytes.
std::string FloatText(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", static_cast<double>(v));
  return buf;
}

// Depth 2 gives a line break and two TABs. A negative depth would turn into a huge count in the
// cast, so depth must be 0 or more.
std::string Indent(int depth) { return "\n" + std::string(static_cast<size_t>(depth), '\t'); }

// The document holds the tree only while one write runs.
struct DocumentRelease {
  CXmlHandler& xml;
  // Runs on every way out of MakeTLLFile, so an early return after a failed step also drops the
  // half-built document.
  ~DocumentRelease() { xml.ReleaseDocument(); }
};

}  // namespace

bool CTLLHelper::AddAttr(XmlNode element, std::string_view name, const XmlValue& value,
                         CXmlHandler& xml) {
  std::optional<XmlAttribute> attr = xml.CreateAttribute(name, value);
  return attr && CXmlHandler::AddAttributeNode(element, *attr) == S_OK;
}

// A null child is accepted and passed on as null, which lets the builders hand over the result of
// a Create call untested. The white space must go in before the child, or the child would stand on
// the line of its predecessor. After a failure the white space may remain in parent, which does no
// harm because the callers then give up the whole write.
XmlNode CTLLHelper::AddPlaced(XmlNode parent, XmlNode child, int depth) {
  if (!child) return {};
  XmlNode ws = m_xml.CreateTextNode(Indent(depth));
  if (!ws || !m_xml.AppendChild(ws, parent) || !m_xml.AppendChild(child, parent)) return {};
  return child;
}

// The element is attached while still empty; the caller fills it with children one level deeper
// and ends it with CloseContainer at this same depth.
XmlNode CTLLHelper::AddContainer(XmlNode parent, std::string_view name, int depth) {
  return AddPlaced(parent, m_xml.CreateElement(name), depth);
}

XmlNode CTLLHelper::AddText(XmlNode parent, std::string_view name, std::string_view text,
                            int depth) {
  return AddPlaced(parent, m_xml.CreateTextElement(name, text), depth);
}

XmlNode CTLLHelper::AddInt(XmlNode parent, std::string_view name, int value, int depth) {
  return AddPlaced(parent, m_xml.CreateIntElement(name, value), depth);
}

// Call it after the last child, with the depth at which the element was placed. Anything appended
// later would land behind the white space meant for the end tag.
bool CTLLHelper::CloseContainer(XmlNode element, int depth) {
  XmlNode ws = m_xml.CreateTextNode(Indent(depth));
  return ws && m_xml.AppendChild(ws, element);
}

// Builds the whole document in memory and saves it only when every part succeeded; the first
// failing step returns 0 before Save, so path is not touched. Elements appear in the order of the
// calls: head, monitors, switcher, media groups, SceneSize, scenes, file items. The layout may be
// the helper's own tree, as SetNewFileIDToTLLFile passes it.
int CTLLHelper::MakeTLLFile(const _TLLFILEFORMAT* layout, std::string_view path) {
  if (!layout) return 0;
  m_path.assign(path);
  // Reader and writer share m_xml, so a document left over from a failed read has to go before a
  // new one is made.
  m_xml.ReleaseDocument();
  if (m_xml.CreateDocument() != S_OK) return 0;
  // Declared only once the document exists; from here on each return releases it, the successful
  // one after Save.
  DocumentRelease release{m_xml};

  // XML allows the declaration only at the very start, so it is appended before the root element.
  XmlNode pi = m_xml.CreateProcessingInstruction("xml", "version='1.0' encoding='utf-8'");
  if (!pi || !m_xml.AppendToDocument(pi)) return 0;
  XmlNode content = m_xml.CreateElementWithAttribute("Content", "id", layout->strContentID);
  if (!content || !AddAttr(content, "version", layout->strVersion, m_xml) ||
      !m_xml.AppendToDocument(content))
    return 0;

  if (!WriteHead(*layout, content) || !WriteMonitorMap(*layout, content) ||
      !WriteMatrixSwitcherMap(*layout, content))
    return 0;
  if (layout->pMediaContentsList) {
    for (const _MEDIACONTENTSFORMAT& group : *layout->pMediaContentsList)
      if (!SetMediaContents(group, content)) return 0;
  }

  // Never more scenes than there are records: SceneSize then tells the scenes written, so
  // the file stays one that the readers accept.
  const size_t records = layout->pSceneList ? layout->pSceneList->size() : 0;
  // A negative SceneSize counts as 0. Example: 5 with three records is cut to 3, while 2 with
  // three records writes just the first two scenes and the number 2.
  size_t scenes = static_cast<size_t>(std::max(layout->nSceneSize, 0));
  if (scenes > records) {
    TL_DBG("layout [%s]: SceneSize %d but %zu scene records; writing %zu\n", m_path.c_str(),
           layout->nSceneSize, records, records);
    scenes = records;
  }
  if (!AddInt(content, "SceneSize", static_cast<int>(scenes), 1)) return 0;
  // The list pointer needs no test here: without a list records is 0, which makes scenes 0 and
  // skips the loop.
  for (size_t i = 0; i < scenes; ++i)
    if (!WriteScene((*layout->pSceneList)[i], content)) return 0;

  // The root is closed at depth 0, putting its end tag at the start of a line. This has to come
  // before Save, which writes the document as it stands.
  if (!WriteFileItems(*layout, content) || !CloseContainer(content, 0)) return 0;

  if (m_xml.Save(path) != S_OK) {
    TL_DBG("layout [%s] cannot be written\n", m_path.c_str());
    return 0;
  }
  return 1;
}

int CTLLHelper::WriteHead(const _TLLFILEFORMAT& layout, XmlNode content) {
  if (!AddText(content, "PlayerType", layout.strPlayerType, 1) ||
      !AddText(content, "Name", layout.strName, 1) ||
      !AddText(content, "FileID", layout.strFileID, 1) ||
      !AddText(content, "NaturalFill", Flag(layout.bNaturalFill), 1))
    return 0;
  // An irregular wall gets the bare text False and its columns and rows are not written. A regular
  // wall gets True with the counts as attributes, so 3 columns by 2 rows become width 3 and height
  // 2.
  if (layout.bIrregularForm) {
    if (!AddText(content, "RegularForm", "False", 1)) return 0;
  } else {
    XmlNode form = m_xml.CreateElementWithAttribute("RegularForm", "width", layout.nColumns);
    if (!form || !AddAttr(form, "height", layout.nRows, m_xml) ||
        !CXmlHandler::SetNodeText("True", form) || !AddPlaced(content, form, 1))
      return 0;
  }
  // An empty wall id leaves the element out altogether instead of writing it empty.
  if (!layout.strWallID.empty() && !AddText(content, "WallID", layout.strWallID, 1)) return 0;
  XmlNode boundary = AddContainer(content, "Boundary", 1);
  return boundary && AddInt(boundary, "Width", layout.nBoundaryWidth, 2) &&
                 AddInt(boundary, "Height", layout.nBoundaryHeight, 2) &&
                 CloseContainer(boundary, 1)
             ? 1
             : 0;
}

// The MonitorMap element is written even when the layout has no monitor list; it then stays empty.
int CTLLHelper::WriteMonitorMap(const _TLLFILEFORMAT& layout, XmlNode content) {
  XmlNode map = AddContainer(content, "MonitorMap", 1);
  if (!map) return 0;
  if (layout.pMonitorList) {
    for (const _MONITORFORMAT& m : *layout.pMonitorList) {
      XmlNode monitor = AddContainer(map, "Monitor", 2);
      // If the monitor could not be made, model stays null as well, so the one test below covers
      // both elements.
      XmlNode model = monitor ? AddContainer(monitor, "Model", 3) : XmlNode();
      if (!model || !AddText(model, "Name", m.strModelName, 4)) return 0;
      struct Pair {
        const char* name;
        const char* first;
        int a;
        const char* second;
        int b;
      };
      // The three sizes have the same shape, an element with two numbers, and differ only in
      // names. A further size of this kind needs one more row, and the row order is the order in
      // the file.
      const Pair pairs[] = {
          {"Resolution", "Width", m.nResolutionWidth, "Height", m.nResolutionHeight},
          {"PanelSize", "Width", m.nPanelWidth, "Height", m.nPanelHeight},
          {"BezelSize", "LeftRight", m.nBezelLeftRight, "TopBottom", m.nBezelTopBottom},
      };
      for (const Pair& p : pairs) {
        XmlNode e = AddContainer(model, p.name, 4);
        if (!e || !AddInt(e, p.first, p.a, 5) || !AddInt(e, p.second, p.b, 5) ||
            !CloseContainer(e, 4))
          return 0;
      }
      // The chain stops at its first failure, and its order is the order of the elements in the
      // file. DevID is skipped when empty; the other elements are written whatever their value.
      if (!CloseContainer(model, 3) || !AddText(monitor, "ID", m.strID, 3) ||
          !AddText(monitor, "MapID", m.strMapID, 3) ||
          (!m.strDevID.empty() && !AddText(monitor, "DevID", m.strDevID, 3)) ||
          !AddInt(monitor, "PositionX", m.nPositionX, 3) ||
          !AddInt(monitor, "PositionY", m.nPositionY, 3) ||
          !AddInt(monitor, "Width", m.nWidth, 3) || !AddInt(monitor, "Height", m.nHeight, 3) ||
          !AddInt(monitor, "Angle", m.nAngle, 3) || !CloseContainer(monitor, 2))
        return 0;
    }
  }
  return CloseContainer(map, 1) ? 1 : 0;
}

int CTLLHelper::WriteMatrixSwitcherMap(const _TLLFILEFORMAT& layout, XmlNode content) {
  const _MATRIXSWITCHERFORMAT* ms = layout.pMatrixSwitcher.get();
  // A wall without a switcher is a normal case, so this returns 1 and MakeTLLFile carries on.
  // Returning 0 would stop the whole write.
  if (!ms) {
    TL_DBG("No Matrix Switcher Map\n");
    return 1;
  }
  XmlNode map = AddContainer(content, "MatrixSwitcherMap", 1);
  if (!map) return 0;
  XmlNode sw = m_xml.CreateElementWithAttribute("MatrixSwitcher", "name", ms->strName);
  if (!sw || !AddAttr(sw, "model", ms->strModel, m_xml) ||
      !AddAttr(sw, "type", ms->strType, m_xml) || !AddPlaced(map, sw, 2) ||
      !AddText(sw, "IPAddress", ms->strIPAddress, 3) || !AddInt(sw, "Port", ms->nPort, 3) ||
      !AddText(sw, "UseAuthority", ms->strUseAuthority, 3) ||
      !AddText(sw, "AuthorityLevel", ms->strAuthorityLevel, 3) ||
      !AddText(sw, "Password", ms->strPassword, 3))
    return 0;
  // Position is written even without outputs. Each Output carries its number as text and its id
  // and name as attributes.
  XmlNode position = AddContainer(sw, "Position", 3);
  if (!position) return 0;
  if (ms->pOutputList) {
    for (const _MSOUTPUT& o : *ms->pOutputList) {
      XmlNode out = m_xml.CreateIntElement("Output", o.number);
      if (!out || !AddAttr(out, "id", o.id, m_xml) || !AddAttr(out, "name", o.name, m_xml) ||
          !AddPlaced(position, out, 4))
        return 0;
    }
  }
  // Closed from the inside out, each at the depth where it was opened: 3, 2, 1.
  return CloseContainer(position, 3) && CloseContainer(sw, 2) && CloseContainer(map, 1) ? 1 : 0;
}

// Writes one group with its sources. The type text of a source decides which elements it gets, so
// a new type has to be fitted into each test below; a type that matches none of them is written as
// a file source with StartTime and Duration.
int CTLLHelper::SetMediaContents(const _MEDIACONTENTSFORMAT& group, XmlNode parent) {
  XmlNode mc = m_xml.CreateElementWithAttribute("MediaContents", "id", group.nID);
  if (!mc || !AddPlaced(parent, mc, 1) || !AddText(mc, "Name", group.strName, 2) ||
      !AddInt(mc, "Size", group.nSize, 2) || !AddInt(mc, "Z-Order", group.nZOrder, 2))
    return 0;
  XmlNode res = AddContainer(mc, "Resolution", 2);
  if (!res || !AddInt(res, "PositionX", group.nPositionX, 3) ||
      !AddInt(res, "PositionY", group.nPositionY, 3) || !AddInt(res, "Width", group.nWidth, 3) ||
      !AddInt(res, "Height", group.nHeight, 3) || !CloseContainer(res, 2))
    return 0;
  if (group.pMediaSourceList) {
    for (const _MEDIAFILEFORMAT& s : *group.pMediaSourceList) {
      const std::string& type = s.strType;
      // The flags are worked out once per source and ignore case, so "VIDEO" is written as a
      // video. At most one of them is true, because the names differ.
      const bool video = TypeIs(type, kTypeVideo);
      const bool ipCamera = TypeIs(type, kTypeIPCamera);
      const bool pcScreen = TypeIs(type, kTypePCScreen);
      const bool stream = TypeIs(type, kTypeContentStream);
      const bool switcherInput = TypeIs(type, kTypeSwitcherInput);
      XmlNode src = m_xml.CreateElementWithAttribute("MediaSource", "name", s.strName);
      if (!src || !AddAttr(src, "type", s.strType, m_xml) ||
          !AddAttr(src, "typeGUID", s.strTypeGUID, m_xml) || !AddPlaced(mc, src, 2))
        return 0;
      // The four types named here play no file and get no Filename. Everything else gets one,
      // including InputSource and unknown types.
      if (!(pcScreen || ipCamera || switcherInput || stream)) {
        XmlNode file = m_xml.CreateElementWithAttribute("Filename", "FileID", s.strFileID);
        // In a CDATA section characters such as & and < stand as they are. If the section cannot
        // be made, the debug line names the file and the whole write fails, so no layout lacks a
        // name without notice.
        XmlNode name = m_xml.CreateCDataSection(s.strFileName);
        if (!name) TL_DBG("file name [%s] cannot stand in a layout\n", s.strFileName.c_str());
        if (!file || !name || !m_xml.AppendChild(name, file) || !AddPlaced(src, file, 3))
          return 0;
      }
      // A video is timed by ClipStart and ClipEnd; the StartTime and Duration further down are for
      // the other types.
      if (video && (!AddInt(src, "ClipStart", s.nClipStart, 3) ||
                    !AddInt(src, "ClipEnd", s.nClipEnd, 3) ||
                    !AddInt(src, "OutputMode", s.nOutputMode, 3) ||
                    !AddInt(src, "MovieVolume", s.nMovieVolume, 3)))
        return 0;
      // Both types share the address and the port. The camera's own address goes between them and
      // only for an IP camera, since for a PC screen the inner test is false at once.
      if ((ipCamera || pcScreen) &&
          (!AddText(src, "IPAddress", s.strIPAddress, 3) ||
           (ipCamera && !AddText(src, "CameraIPAddress", s.strCameraIPAddress, 3)) ||
           !AddInt(src, "Port", s.nPort, 3)))
        return 0;
      if (stream && (!AddText(src, "Protocol", s.strProtocol, 3) ||
                     !AddText(src, "IPAddress", s.strIPAddress, 3) ||
                     !AddInt(src, "Port", s.nPort, 3) ||
                     !AddInt(src, "MovieVolume", s.nMovieVolume, 3)))
        return 0;
      // A flag the layout did not give stays ungiven: a wall PC tells "off" from "none".
      const bool tilora = !s.bRBXTiloraAbsent;
      // An InputSource has its RBXTilora before StartTime, a switcher input has it after Duration,
      // which is why the flag is written in two places. In both, an absent flag leaves the element
      // out.
      if (TypeIs(type, kTypeInputSource) && tilora &&
          !AddText(src, "RBXTilora", Flag(s.bRBXTilora), 3))
        return 0;
      if (!video && (!AddInt(src, "StartTime", s.nStartTime, 3) ||
                     !AddInt(src, "Duration", s.nDuration, 3)))
        return 0;
      // The element written here is called InputSource, like one of the source types, but it
      // belongs to a Matrix Switcher Input and tells which input of the switcher is shown.
      if (switcherInput) {
        // Creating the element does not place it. AddPlaced comes last in the chain below, so
        // RBXTilora still stands ahead of it in the file.
        XmlNode input = m_xml.CreateIntElement("InputSource", s.nInputNumber);
        if ((tilora && !AddText(src, "RBXTilora", Flag(s.bRBXTilora), 3)) || !input ||
            !AddAttr(input, "name", s.strInputName, m_xml) ||
            !AddAttr(input, "id", s.strInputID, m_xml) || !AddPlaced(src, input, 3))
          return 0;
      }
      // Each effect is an element of its own directly under the source, with no container around
      // them, so a null and an empty list give the same file.
      if (s.pEffectList) {
        for (const _Effect& e : *s.pEffectList) {
          XmlNode effect = m_xml.CreateTextElement("Effect", e.strName);
          if (!effect || !AddAttr(effect, "direction", e.strDirection, m_xml) ||
              !AddAttr(effect, "duration", e.nDuration, m_xml) ||
              !AddAttr(effect, "option", e.strOption, m_xml) ||
              !AddAttr(effect, "div", e.strDiv, m_xml) ||
              !AddAttr(effect, "delay", e.strDelay, m_xml) ||
              !AddAttr(effect, "delayDirection", e.strDelayDirection, m_xml) ||
              !AddPlaced(src, effect, 3))
            return 0;
        }
      }
      // Here null and empty differ: null writes no EffectDependency, an empty list writes the
      // element without entries.
      if (s.pEffectDepList) {
        XmlNode deps = AddContainer(src, "EffectDependency", 3);
        if (!deps) return 0;
        for (const _EffectDep& d : *s.pEffectDepList) {
          XmlNode dep = m_xml.CreateTextElement("MonitorMapID", d.strVmID);
          if (!dep || !AddAttr(dep, "direction", d.strDirection, m_xml) ||
              !AddAttr(dep, "delay", d.nDelay, m_xml) || !AddPlaced(deps, dep, 4))
            return 0;
        }
        if (!CloseContainer(deps, 3)) return 0;
      }
      if (!CloseContainer(src, 2)) return 0;
    }
  }
  return CloseContainer(mc, 1) ? 1 : 0;
}

// A scene holds its settings, then its screens directly beneath it, then the sections inside a
// SectionList. An empty DurationPolicy is left out, whereas Hide and Continue are always written,
// in upper case.
int CTLLHelper::WriteScene(const _SCENEFORMAT& scene, XmlNode content) {
  XmlNode node = m_xml.CreateElementWithAttribute("Scene", "no", scene.nNo);
  if (!node || !AddAttr(node, "name", scene.strName, m_xml) || !AddPlaced(content, node, 1) ||
      !AddInt(node, "PlayTime", scene.nPlayTime, 2) ||
      !AddText(node, "Hide", UpperFlag(scene.bHide), 2) ||
      !AddText(node, "Continue", UpperFlag(scene.bContinue), 2) ||
      (!scene.strDurationPolicy.empty() &&
       !AddText(node, "DurationPolicy", scene.strDurationPolicy, 2)) ||
      !AddInt(node, "ScreenSize", scene.nScreenSize, 2))
    return 0;
  if (scene.pScreenList) {
    for (const _SCREENFORMAT& s : *scene.pScreenList)
      if (!WriteScreen(s, node)) return 0;
  }
  // The container is written even when the scene has no sections.
  XmlNode sections = AddContainer(node, "SectionList", 2);
  if (!sections) return 0;
  if (scene.pSectionList) {
    for (const _SECTIONFORMAT& s : *scene.pSectionList)
      if (!WriteSection(s, sections)) return 0;
  }
  return CloseContainer(sections, 2) && CloseContainer(node, 1) ? 1 : 0;
}

// Places the screen under its scene at depth 2 and fills it in file order: id and timing,
// Resolution, Angle, Source, Destination. Any failure returns 0 and ends the whole write.
int CTLLHelper::WriteScreen(const _SCREENFORMAT& s, XmlNode parent) {
  XmlNode screen = m_xml.CreateElementWithAttribute("Screen", "name", s.strName);
  if (!screen || !AddAttr(screen, "duration", s.strDuration, m_xml) ||
      !AddPlaced(parent, screen, 2) || !AddText(screen, "ID", s.strID, 3) ||
      !AddInt(screen, "Z-Order", s.nZOrder, 3) || !AddInt(screen, "StartTime", s.nStartTime, 3) ||
      !AddInt(screen, "Duration", s.nDuration, 3) || !AddInt(screen, "McID", s.nMcID, 3) ||
      !AddInt(screen, "SyncGroupId", s.nSyncGroupID, 3))
    return 0;
  XmlNode res = AddContainer(screen, "Resolution", 3);
  if (!res || !AddInt(res, "PositionX", s.nResX, 4) || !AddInt(res, "PositionY", s.nResY, 4) ||
      !AddInt(res, "Width", s.nResWidth, 4) || !AddInt(res, "Height", s.nResHeight, 4) ||
      !CloseContainer(res, 3) || !AddInt(screen, "Angle", s.nAngle, 3))
    return 0;
  // A screen read from a layout writes back the positions it was given; one built by a
  // caller all three or none.
  const int all = kRBXTLSource | kRBXTLDestinationX | kRBXTLDestinationY;
  // Examples: with nRBXTLGiven 0 and nRBXTLPosition 4 all three elements are written; with 0 and
  // -1 none is; with only kRBXTLSource set, RBXTLPosition is written and the two destination ones
  // are not, whatever their values.
  const int given = s.nRBXTLGiven != 0 ? s.nRBXTLGiven : (s.nRBXTLPosition >= 0 ? all : 0);
  XmlNode src = AddContainer(screen, "Source", 3);
  // The source rectangle is held in floats and goes through FloatText, while the destination
  // rectangle is in whole numbers and goes through AddInt.
  if (!src || !AddText(src, "PositionX", FloatText(s.fSrcX), 4) ||
      !AddText(src, "PositionY", FloatText(s.fSrcY), 4) ||
      !AddText(src, "Width", FloatText(s.fSrcWidth), 4) ||
      !AddText(src, "Height", FloatText(s.fSrcHeight), 4) ||
      ((given & kRBXTLSource) && !AddInt(src, "RBXTLPosition", s.nRBXTLPosition, 4)) ||
      !CloseContainer(src, 3))
    return 0;
  // Destination stays open past this block because Outputs belongs inside it; it is closed in the
  // return at the end.
  XmlNode dst = AddContainer(screen, "Destination", 3);
  if (!dst || !AddInt(dst, "PositionX", s.nDestX, 4) || !AddInt(dst, "PositionY", s.nDestY, 4) ||
      !AddInt(dst, "Width", s.nDestWidth, 4) || !AddInt(dst, "Height", s.nDestHeight, 4) ||
      ((given & kRBXTLDestinationX) && !AddInt(dst, "RBXTLPositionX", s.nRBXTLPositionX, 4)) ||
      ((given & kRBXTLDestinationY) && !AddInt(dst, "RBXTLPositionY", s.nRBXTLPositionY, 4)))
    return 0;
  // An empty Outputs would make the whole layout unreadable: no outputs, no element.
  if (s.pOutputList && !s.pOutputList->empty()) {
    XmlNode outputs = AddContainer(dst, "Outputs", 4);
    if (!outputs) return 0;
    for (const std::string& o : *s.pOutputList)
      if (!AddText(outputs, "Output", o, 5)) return 0;
    if (!CloseContainer(outputs, 4)) return 0;
  }
  return CloseContainer(dst, 3) && CloseContainer(screen, 2) ? 1 : 0;
}

int CTLLHelper::WriteSection(const _SECTIONFORMAT& s, XmlNode parent) {
  XmlNode section = m_xml.CreateElementWithAttribute("Section", "id", s.strID);
  if (!section || !AddAttr(section, "name", s.strName, m_xml) ||
      !AddAttr(section, "duration", s.strDuration, m_xml) || !AddPlaced(parent, section, 3))
    return 0;
  // MonitorList is always written, if need be empty, while MediaContentsList further down appears
  // only when the section has such a list, even one without entries.
  XmlNode monitors = AddContainer(section, "MonitorList", 4);
  if (!monitors) return 0;
  if (s.pMonitorIDList) {
    for (const std::string& id : *s.pMonitorIDList)
      if (!AddText(monitors, "ID", id, 5)) return 0;
  }
  if (!CloseContainer(monitors, 4)) return 0;
  if (s.pMcIDList) {
    XmlNode mcs = AddContainer(section, "MediaContentsList", 4);
    if (!mcs) return 0;
    // These ids are texts and are written as they stand, unlike the McID of a screen, which is a
    // number.
    for (const std::string& id : *s.pMcIDList)
      if (!AddText(mcs, "McID", id, 5)) return 0;
    if (!CloseContainer(mcs, 4)) return 0;
  }
  return CloseContainer(section, 3) ? 1 : 0;
}

// Writes one FileItem per record, with id, hash and size as attributes and the file name as its
// content. Without a list the FileItems element is still there, but empty.
int CTLLHelper::WriteFileItems(const _TLLFILEFORMAT& layout, XmlNode content) {
  XmlNode items = AddContainer(content, "FileItems", 1);
  if (!items) return 0;
  if (layout.pFileItemList) {
    for (const _FILEITEMFORMAT& f : *layout.pFileItemList) {
      XmlNode item = m_xml.CreateElementWithAttribute("FileItem", "FileID", f.strFileID);
      XmlNode name = m_xml.CreateCDataSection(f.strFileName);
      // Logged before the joint test below, which returns 0 for any failed step without telling
      // which; this line lets a maintainer find the file name that stopped the write.
      if (!name) TL_DBG("file name [%s] cannot stand in a layout\n", f.strFileName.c_str());
      // The size is written as the unsigned value of its bits.
      if (!item || !name || !AddAttr(item, "FileHashValue", f.strFileHashValue, m_xml) ||
          !AddAttr(item, "FileSize", static_cast<unsigned long>(static_cast<uint64_t>(f.llFileSize)),
                   m_xml) ||
          !m_xml.AppendChild(name, item) || !AddPlaced(items, item, 2))
        return 0;
    }
  }
  return CloseContainer(items, 1) ? 1 : 0;
}
