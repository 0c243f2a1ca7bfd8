// The layout reader's scene steps: scenes, this PC's screens ordered by Z-order, the
// stand-by screen of a continued scene and the matrix outputs of a screen.
#include <layoutcore/RtTllHelper.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <platform/DebugOut.h>
#include <platform/Text.h>

#include "RtTllInternal.h"

namespace {

// Reads the four values of a rectangle in order, stopping at the first missing one.
// True when all four were there.
template <typename Fn>
bool ReadFour(Fn&& child, const char* const (&names)[4], std::string (&values)[4], int& got) {
  got = 0;
  for (int i = 0; i < 4; ++i) {
    if (!child(names[i], values[i])) return false;
    ++got;
  }
  return true;
}

constexpr const char* kRectNames[4] = {"PositionX", "PositionY", "Width", "Height"};

// The values of a screen: what FindNode from the screen gives for each name, and for each
// rectangle what FindNode from the rectangle's element gives for its names.
enum ScreenPart { kScreenSync, kScreenMcId, kScreenId, kScreenZ, kScreenStart, kScreenDuration,
                  kScreenAngle, kScreenRes, kScreenSrc, kScreenDst, kScreenParts };
constexpr std::string_view kScreenPartNames[kScreenParts] = {
    "SyncGroupId", "McID", "ID", "Z-Order", "StartTime", "Duration", "Angle",
    "Resolution", "Source", "Destination"};
constexpr int kScreenHead = kScreenZ;  // the parts every screen is asked for
// A rectangle's four values, then what a source or a destination may add to them.
enum { kSrcTlPos = 4, kDstTlPosX = 4, kDstTlPosY = 5 };
constexpr std::string_view kSrcRect[5] = {"PositionX", "PositionY", "Width", "Height",
                                          "RBXTLPosition"};
constexpr std::string_view kDstRect[6] = {"PositionX", "PositionY", "Width", "Height",
                                          "RBXTLPositionX", "RBXTLPositionY"};

struct ScreenNodes {
  XmlNode part[kScreenParts];
  XmlNode res[4];
  XmlNode src[5];
  XmlNode dst[6];

  // The searches by name, for a document without its element index.
  void FindHead(const CXmlHandler& xml, XmlNode screen) {
    xml.FindNodes(screen, std::span(kScreenPartNames, kScreenHead), part);
  }
  void FindRest(const CXmlHandler& xml, XmlNode screen) {
    xml.FindNodes(screen, std::span(kScreenPartNames + kScreenHead, kScreenParts - kScreenHead),
                  part + kScreenHead);
    if (part[kScreenRes]) xml.FindNodes(part[kScreenRes], std::span(kSrcRect, 4), res);
    if (part[kScreenSrc]) xml.FindNodes(part[kScreenSrc], kSrcRect, src);
    if (part[kScreenDst]) xml.FindNodes(part[kScreenDst], kDstRect, dst);
  }
};

// The same answers from one pass over the screen's indexed elements in document order: the
// first element of a name wins, and a rectangle's names count inside its element only.
// The pass stops once the head parts are found and goes on from there when asked again.
class ScreenScan {
 public:
  void Run(const xml_detail::IndexedRange& below, ScreenNodes& found, bool headOnly) {
    for (; m_at < below.size; ++m_at) {
      if (headOnly && m_headLeft == 0) return;
      const xml_detail::IndexedElement& e = below[m_at];
      const int name = NameOf(e);
      if (name < 0) continue;
      if (name < kScreenParts) {
        if (found.part[name]) continue;
        found.part[name] = e.Node();
        if (name < kScreenHead) --m_headLeft;
        if (name == kScreenRes) m_resEnd = below.After(m_at);
        if (name == kScreenSrc) m_srcEnd = below.After(m_at);
        if (name == kScreenDst) m_dstEnd = below.After(m_at);
        continue;
      }
      // Inside a rectangle's element: the element itself comes before what is below it.
      const int r = name - kScreenParts;
      if (r < 4 && m_at < m_resEnd && !found.res[r]) found.res[r] = e.Node();
      if (m_at < m_srcEnd && r <= kSrcTlPos && !found.src[r]) found.src[r] = e.Node();
      if (m_at < m_dstEnd && r != kSrcTlPos) {
        const int d = r < 4 ? r : r - 1;
        if (!found.dst[d]) found.dst[d] = e.Node();
      }
    }
  }

 private:
  // The part or rectangle value an element's name stands for (without regard to case): a
  // part, or kScreenParts + 0 to 3 for a rectangle's four values, + 4 for RBXTLPosition,
  // + 5 and + 6 for RBXTLPositionX and RBXTLPositionY; -1 for none of them.
  static int NameOf(const xml_detail::IndexedElement& e) {
    // Names mostly appear as written, which compares in line; only a name matching none of
    // them that way is compared again without regard to case.
    const int exact = Classify(e, [&]<size_t N>(const char (&n)[N]) {
      return std::memcmp(e.name, n, N - 1) == 0;
    });
    if (exact >= 0) return exact;
    return Classify(e, [&]<size_t N>(const char (&n)[N]) {
      return e.NamedNoCase(std::string_view(n, N - 1));
    });
  }
  // is(name) is asked only of names of the element's length.
  template <class Is>
  [[gnu::always_inline]] static int Classify(const xml_detail::IndexedElement& e, Is&& is) {
    switch (e.nameLen) {
      case 2: return is("ID") ? kScreenId : -1;
      case 4: return is("McID") ? kScreenMcId : -1;
      case 5: return is("Angle") ? kScreenAngle : is("Width") ? kScreenParts + 2 : -1;
      case 6: return is("Source") ? kScreenSrc : is("Height") ? kScreenParts + 3 : -1;
      case 7: return is("Z-Order") ? kScreenZ : -1;
      case 8: return is("Duration") ? kScreenDuration : -1;
      case 9:
        return is("StartTime")   ? kScreenStart
               : is("PositionX") ? kScreenParts + 0
               : is("PositionY") ? kScreenParts + 1
                                 : -1;
      case 10: return is("Resolution") ? kScreenRes : -1;
      case 11: return is("SyncGroupId") ? kScreenSync : is("Destination") ? kScreenDst : -1;
      case 13: return is("RBXTLPosition") ? kScreenParts + 4 : -1;
      case 14:
        return is("RBXTLPositionX")   ? kScreenParts + 5
               : is("RBXTLPositionY") ? kScreenParts + 6
                                      : -1;
      default: return -1;
    }
  }

  size_t m_at = 0;
  int m_headLeft = kScreenHead;
  size_t m_resEnd = 0, m_srcEnd = 0, m_dstEnd = 0;
};

}  // namespace

bool RtTllHelper::AddScenes(TlRtContent* content, bool patternMode) {
  if (!content || !content->GetMonitor() || content->GetMonitor()->ID().empty()) return false;
  const std::string monitorId = content->GetMonitor()->ID();
  XmlNode root;
  XmlNodeList scenes;
  long count = 0;
  if (m_xml.GetDocumentElement(root) != S_OK ||
      m_xml.SelectChildren(root, "Scene", scenes, count) != S_OK || count > 0x7FFF ||
      static_cast<short>(count) != content->GetSceneSize()) {
    plat::DebugOut("Invalid Sources..\n");
    return false;
  }

  short index = 0;
  for (XmlNode node : scenes) {
    auto scene = std::make_unique<TlRtScene>();
    std::string text;
    if (!Attr(node, "no", text)) continue;
    std::optional<short> no = rttll::TextToShort(text);
    if (!no || *no < 0) {
      TL_DBG("scene number [%s] out of range, scene dropped\n", text.c_str());
      continue;
    }
    scene->SetNo(*no);
    if (!Attr(node, "name", text) || !scene->SetName(text)) continue;
    scene->SetHide(Child(node, "Hide", text) && rttll::SameNoCase(text, "TRUE"));
    if (!Child(node, "PlayTime", text)) continue;
    scene->SetPlayTime(rttll::TextToMs(text));
    scene->SetContinue(Child(node, "Continue", text) && rttll::SameNoCase(text, "TRUE"));
    scene->SetDurationPolicy(Child(node, "DurationPolicy", text) && rttll::ToInt(text) == 1 ? 1 : 0);
    if (!Child(node, "ScreenSize", text)) continue;
    int added;
    if (patternMode) {
      std::optional<short> monitors = rttll::ToShort(content->GetNoOfMonitors());
      scene->SetScreenSize(monitors.value_or(0));
      added = AddFakeScreenForPattern(content, scene.get(), node, monitorId);
    } else {
      std::optional<short> screens = rttll::TextToShort(text);
      if (!screens) {
        TL_DBG("screen size [%s] out of range, scene dropped\n", text.c_str());
        continue;
      }
      scene->SetScreenSize(*screens);
      added = AddScreens(content, scene.get(), node, monitorId);
    }
    if (scene->IsContinue() && added < 0) {
      added = AddTempScreen(scene.get(), node);
      plat::DebugPrintf("TLLHelper::ParsingScene()-#%d: SCREEN COUNT = %d\n", __LINE__, added);
    }
    if (scene->GetDurationPolicy() == 1) {
      uint32_t longest = 0;
      for (short i = 0; i < scene->GetScreenCount(); ++i) {
        const TlRtScreen* s = scene->GetScreen(i);
        longest = std::max<uint32_t>(longest, s->GetStartTime() + s->GetDuration());
      }
      if (longest > 0) scene->SetPlayTime(longest);
    }
    scene->SetIndex(index);
    if (!content->AddScene(std::move(scene))) continue;
    ++index;
  }
  return true;
}

int RtTllHelper::AddScreens(TlRtContent* content, TlRtScene* scene, XmlNode sceneNode,
                            std::string_view monitorId) {
  if (!scene || !sceneNode || monitorId.empty()) return -1;
  XmlNodeList& nodes = m_screenNodes;
  long count = 0;
  if (m_xml.SelectChildren(sceneNode, "Screen", nodes, count) != S_OK ||
      count != scene->GetScreenSize())
    return -1;

  // The lines below are only built when someone reads them.
  const bool debug = plat::DebugWanted();
  std::string scratch;
  std::string_view v[4];
  std::string cut[4];
  // The four values of a rectangle in order, stopping at the first missing one; true when
  // all four were there.
  auto readFour = [&](const XmlNode* rect, int& got) {
    got = 0;
    while (got < 4 && TextOf(rect[got], v[got], cut[got])) ++got;
    return got == 4;
  };
  // The text of an element found that way, as Child gives it.
  auto textOf = [&](XmlNode element, std::string& text) {
    std::string_view view;
    if (!TextOf(element, view, scratch)) {
      text.clear();
      return false;
    }
    text.assign(view);
    return true;
  };

  std::vector<std::unique_ptr<TlRtScreen>> working;  // ordered by Z-order
  working.reserve(nodes.size());
  for (XmlNode node : nodes) {
    ScreenNodes found;
    ScreenScan scan;
    xml_detail::IndexedRange below;
    const bool indexed = m_xml.IndexedBelow(node, below);
    // What every screen is asked for first: a screen of another PC is passed over after it.
    if (indexed)
      scan.Run(below, found, true);
    else
      found.FindHead(m_xml, node);
    std::string_view text;
    std::optional<short> syncGroup;
    if (TextOf(found.part[kScreenSync], text, scratch)) {
      syncGroup = rttll::TextToShort(text);
      if (syncGroup) scene->AddSyncGroupId(*syncGroup);
    }
    // A screen of another PC is passed over before its McID is read: either way it is not
    // added, and nothing is kept of it in between.
    if (!TextOf(found.part[kScreenId], text, scratch)) continue;
    if (!m_allScreens && text != monitorId) continue;
    short mcid = 0;
    if (!scene->IsContinue()) {
      if (!TextOf(found.part[kScreenMcId], text, scratch)) continue;
      std::optional<short> id = rttll::TextToShort(text);
      if (!id) continue;
      mcid = *id;
    }
    if (debug) {
      std::string idText(monitorId);
      plat::DebugPrintf("==================== 1. RtTllHelper::AddScreens, lpszMonitorID = %s\n",
                        idText.c_str());
    }
    auto screen = std::make_unique<TlRtScreen>();
    std::string name;
    if (!Attr(node, "name", name) || !screen->SetName(name)) continue;
    if (indexed)
      scan.Run(below, found, false);
    else
      found.FindRest(m_xml, node);

    bool timing = TextOf(found.part[kScreenZ], text, scratch);
    if (timing) {
      int z = rttll::ToInt(text);
      screen->SetZOrder(static_cast<short>(std::clamp(z, -0x8000, 0x7FFF)));
      timing = TextOf(found.part[kScreenStart], text, scratch);
    }
    if (timing) {
      screen->SetStartTime(rttll::TextToMs(text));
      timing = TextOf(found.part[kScreenDuration], text, scratch);
    }
    if (timing) {
      screen->SetDuration(rttll::TextToMs(text));
      screen->SetMediaContentsID(mcid);
      screen->SetSyncGroupID(syncGroup.value_or(-1));
      if (TextOf(found.part[kScreenAngle], text, scratch)) {
        screen->SetContentRotationAngle(rttll::ToInt(text));
        if (debug)
          plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [%d]\n", "RtTllHelper::AddScreens",
                            __LINE__, screen->GetContentRotationAngle());
      } else {
        screen->SetContentRotationAngle(0);
        if (debug)
          plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [0]\n", "RtTllHelper::AddScreens", __LINE__);
      }
      int got = 0;
      if (found.part[kScreenRes]) {
        readFour(found.res, got);
        if (got > 0) screen->SetResolPositionX(rttll::ToInt(v[0]));
        if (got > 1) screen->SetResolPositionY(rttll::ToInt(v[1]));
        if (got > 2) screen->SetResolWidth(rttll::ToInt(v[2]));
        if (got > 3) screen->SetResolHeight(rttll::ToInt(v[3]));
      }
      if (!found.part[kScreenSrc]) continue;
      bool four = readFour(found.src, got);
      if (got > 0) screen->SetSourcePositionX(static_cast<float>(rttll::ToDouble(v[0])));
      if (got > 1) screen->SetSourcePositionY(static_cast<float>(rttll::ToDouble(v[1])));
      if (got > 2) screen->SetSourceWidth(static_cast<float>(rttll::ToDouble(v[2])));
      if (got > 3) screen->SetSourceHeight(static_cast<float>(rttll::ToDouble(v[3])));
      std::string more;
      bool tl = textOf(found.src[kSrcTlPos], more);
      if (tl) screen->SetSourceTLPosition(rttll::ToInt(more));
      if (!four && !tl) continue;

      XmlNode dst = found.part[kScreenDst];
      if (!dst) continue;
      four = readFour(found.dst, got);
      if (got > 0) screen->SetDestinationPositionX(rttll::ToInt(v[0]));
      if (got > 1) screen->SetDestinationPositionY(rttll::ToInt(v[1]));
      if (got > 2) screen->SetDestinationWidth(rttll::ToInt(v[2]));
      if (got > 3) screen->SetDestinationHeight(rttll::ToInt(v[3]));
      tl = textOf(found.dst[kDstTlPosX], more);
      if (tl) {
        screen->SetDestinationTLPositionX(rttll::ToInt(more));
        if (textOf(found.dst[kDstTlPosY], more)) {
          screen->SetDestinationTLPositionY(rttll::ToInt(more));
          GetRBXOutputInfo(dst, screen.get());
        }
      }
      if (!four && !tl) continue;
    }
    // Before the first listed screen with a greater Z-order: equal values keep their order.
    auto at = working.begin();
    while (at != working.end() && (*at)->GetZOrder() <= screen->GetZOrder()) ++at;
    working.insert(at, std::move(screen));
  }
  if (working.empty()) return -1;

  short z = 0;
  for (auto& s : working) {
    s->SetZOrder(z++);
    if (debug)
      plat::DebugPrintf("%s()-#%d: MCID [%d] Z-Order [%d]\n", "RtTllHelper::AddScreens", __LINE__,
                        s->GetMediaContentsID(), s->GetZOrder());
    scene->AddScreen(std::move(s));
  }
  scene->SetScreenSize(z);
  return z;
}

int RtTllHelper::AddTempScreen(TlRtScene* scene, XmlNode sceneNode) {
  if (!scene || !sceneNode) return -1;
  XmlNodeList nodes;
  long count = 0;
  if (m_xml.SelectChildren(sceneNode, "Screen", nodes, count) != S_OK ||
      count != scene->GetScreenSize())
    return -1;
  XmlNode node = nodes.front();
  auto screen = std::make_unique<TlRtScreen>();
  std::string text;
  if (!Child(node, "ID", text)) return -1;
  if (!Attr(node, "name", text) || !screen->SetName(text)) return -1;
  if (!Child(node, "Z-Order", text)) return -1;
  screen->SetZOrder(static_cast<short>(std::clamp(rttll::ToInt(text), -0x8000, 0x7FFF)));
  if (!Child(node, "StartTime", text)) return -1;
  screen->SetStartTime(rttll::TextToMs(text));
  if (!Child(node, "Duration", text)) return -1;
  screen->SetDuration(rttll::TextToMs(text));
  screen->SetMediaContentsID(0);
  std::optional<short> sync;
  if (Child(node, "SyncGroupId", text)) sync = rttll::TextToShort(text);
  screen->SetSyncGroupID(sync.value_or(-1));
  if (Child(node, "Angle", text)) {
    screen->SetContentRotationAngle(rttll::ToInt(text));
    plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [%d]\n", "RtTllHelper::AddTempScreen", __LINE__,
                      screen->GetContentRotationAngle());
  } else {
    screen->SetContentRotationAngle(0);
    plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [0]\n", "RtTllHelper::AddTempScreen", __LINE__);
  }
  std::string v[4];
  int got = 0;
  XmlNode res = m_xml.FindNode(node, "Resolution");
  auto resChild = [this, res](const char* name, std::string& out) { return Child(res, name, out); };
  if (!res || !ReadFour(resChild, kRectNames, v, got)) return -1;
  screen->SetResolPositionX(rttll::ToInt(v[0]));
  screen->SetResolPositionY(rttll::ToInt(v[1]));
  screen->SetResolWidth(rttll::ToInt(v[2]));
  screen->SetResolHeight(rttll::ToInt(v[3]));
  XmlNode src = m_xml.FindNode(node, "Source");
  if (!src) return -1;
  auto srcChild = [this, src](const char* name, std::string& out) { return Child(src, name, out); };
  const bool four = ReadFour(srcChild, kRectNames, v, got);
  if (four) {
    screen->SetSourcePositionX(static_cast<float>(rttll::ToDouble(v[0])));
    screen->SetSourcePositionY(static_cast<float>(rttll::ToDouble(v[1])));
    screen->SetSourceWidth(static_cast<float>(rttll::ToDouble(v[2])));
    screen->SetSourceHeight(static_cast<float>(rttll::ToDouble(v[3])));
  }
  const bool tl = Child(src, "RBXTLPosition", text);
  if (tl) screen->SetSourceTLPosition(rttll::ToInt(text));
  if (!four && !tl) return -1;
  // Nothing of it lies on this PC's monitor.
  screen->SetDestinationPositionX(0);
  screen->SetDestinationPositionY(0);
  screen->SetDestinationWidth(0);
  screen->SetDestinationHeight(0);
  screen->SetZOrder(0);
  scene->AddScreen(std::move(screen));
  scene->SetScreenSize(1);
  return 1;
}

bool RtTllHelper::GetRBXOutputInfo(XmlNode destinationNode, TlRtScreen* screen) {
  XmlNodeList outputsNodes, outputs;
  long count = 0;
  if (m_xml.SelectChildren(destinationNode, "Outputs", outputsNodes, count) != S_OK) {
    plat::DebugOut("[GetMediaContents ERROR] Fail to get Outputs node list.\n");
    plat::DebugOut("Don't Contain Matrix Switcher contents.\n");
    return false;
  }
  if (m_xml.SelectChildren(outputsNodes.front(), "Output", outputs, count) != S_OK) {
    plat::DebugOut("[GetMediaContents ERROR] Fail to get Output node list.\n");
    return false;
  }
  auto list = std::make_unique<RtOutputIdList>();
  for (XmlNode out : outputs) {
    std::string text;
    if (!m_xml.ReadText(out, text, kTextUnits)) {
      plat::DebugOut("[GetMediaContents ERROR] Fail to get Output Output.\n");
      return false;
    }
    list->push_back(std::move(text));
  }
  return screen->SetOutputList(std::move(list));
}
