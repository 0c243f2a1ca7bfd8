// The layout reader's scene steps: scenes, this PC's screens ordered by Z-order, the
// stand-by screen of a continued scene and the matrix outputs of a screen.
#include <layoutcore/RtTllHelper.h>

#include <algorithm>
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

  // The values of a screen and of its rectangles, each found in one pass over its element.
  // What every screen is asked for, then what only a screen of this PC is asked for.
  enum { kSync, kMcId, kId, kHead };
  static constexpr std::string_view kHeadNames[kHead] = {"SyncGroupId", "McID", "ID"};
  enum { kZ, kStart, kDuration, kAngle, kRes, kSrc, kDst, kBody };
  static constexpr std::string_view kBodyNames[kBody] = {
      "Z-Order", "StartTime", "Duration", "Angle", "Resolution", "Source", "Destination"};
  // A rectangle's four values, then what a source or a destination may add to them.
  enum { kTlPos = 4, kTlPosX = 4, kTlPosY = 5 };
  static constexpr std::string_view kRect[4] = {"PositionX", "PositionY", "Width", "Height"};
  static constexpr std::string_view kSrcRect[5] = {"PositionX", "PositionY", "Width", "Height",
                                                   "RBXTLPosition"};
  static constexpr std::string_view kDstRect[6] = {"PositionX", "PositionY", "Width", "Height",
                                                   "RBXTLPositionX", "RBXTLPositionY"};
  std::string scratch;
  std::string_view v[4];
  std::string cut[4];
  XmlNode found[6];
  // The four values of a rectangle in order, stopping at the first missing one; true when
  // all four were there. What else is asked for is left in found.
  auto readFour = [&](XmlNode parent, std::span<const std::string_view> names, int& got) {
    m_xml.FindNodes(parent, names, found);
    got = 0;
    while (got < 4 && TextOf(found[got], v[got], cut[got])) ++got;
    return got == 4;
  };
  // The text of an element found that way, as Child gives it.
  auto textOf = [&](XmlNode element, std::string& text) {
    std::string_view view;
    const bool ok = TextOf(element, view, scratch);
    text.assign(ok ? view : std::string_view());
    return ok;
  };

  std::vector<std::unique_ptr<TlRtScreen>> working;  // ordered by Z-order
  working.reserve(nodes.size());
  for (XmlNode node : nodes) {
    XmlNode part[kHead];
    m_xml.FindNodes(node, kHeadNames, part);
    std::string_view text;
    std::optional<short> syncGroup;
    if (TextOf(part[kSync], text, scratch)) {
      syncGroup = rttll::TextToShort(text);
      if (syncGroup) scene->AddSyncGroupId(*syncGroup);
    }
    short mcid = 0;
    if (!scene->IsContinue()) {
      if (!TextOf(part[kMcId], text, scratch)) continue;
      std::optional<short> id = rttll::TextToShort(text);
      if (!id) continue;
      mcid = *id;
    }
    if (!TextOf(part[kId], text, scratch)) continue;
    if (!m_allScreens && text != monitorId) continue;
    std::string idText(monitorId);
    plat::DebugPrintf("==================== 1. RtTllHelper::AddScreens, lpszMonitorID = %s\n",
                      idText.c_str());
    auto screen = std::make_unique<TlRtScreen>();
    std::string name;
    if (!Attr(node, "name", name) || !screen->SetName(name)) continue;
    XmlNode body[kBody];
    m_xml.FindNodes(node, kBodyNames, body);

    bool timing = TextOf(body[kZ], text, scratch);
    if (timing) {
      int z = rttll::ToInt(text);
      screen->SetZOrder(static_cast<short>(std::clamp(z, -0x8000, 0x7FFF)));
      timing = TextOf(body[kStart], text, scratch);
    }
    if (timing) {
      screen->SetStartTime(rttll::TextToMs(text));
      timing = TextOf(body[kDuration], text, scratch);
    }
    if (timing) {
      screen->SetDuration(rttll::TextToMs(text));
      screen->SetMediaContentsID(mcid);
      screen->SetSyncGroupID(syncGroup.value_or(-1));
      if (TextOf(body[kAngle], text, scratch)) {
        screen->SetContentRotationAngle(rttll::ToInt(text));
        plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [%d]\n", "RtTllHelper::AddScreens", __LINE__,
                          screen->GetContentRotationAngle());
      } else {
        screen->SetContentRotationAngle(0);
        plat::DebugPrintf("%s()-#%d: SCREEN ANGLE : [0]\n", "RtTllHelper::AddScreens", __LINE__);
      }
      int got = 0;
      if (XmlNode res = body[kRes]) {
        readFour(res, kRect, got);
        if (got > 0) screen->SetResolPositionX(rttll::ToInt(v[0]));
        if (got > 1) screen->SetResolPositionY(rttll::ToInt(v[1]));
        if (got > 2) screen->SetResolWidth(rttll::ToInt(v[2]));
        if (got > 3) screen->SetResolHeight(rttll::ToInt(v[3]));
      }
      XmlNode src = body[kSrc];
      if (!src) continue;
      bool four = readFour(src, kSrcRect, got);
      if (got > 0) screen->SetSourcePositionX(static_cast<float>(rttll::ToDouble(v[0])));
      if (got > 1) screen->SetSourcePositionY(static_cast<float>(rttll::ToDouble(v[1])));
      if (got > 2) screen->SetSourceWidth(static_cast<float>(rttll::ToDouble(v[2])));
      if (got > 3) screen->SetSourceHeight(static_cast<float>(rttll::ToDouble(v[3])));
      std::string more;
      bool tl = textOf(found[kTlPos], more);
      if (tl) screen->SetSourceTLPosition(rttll::ToInt(more));
      if (!four && !tl) continue;

      XmlNode dst = body[kDst];
      if (!dst) continue;
      four = readFour(dst, kDstRect, got);
      if (got > 0) screen->SetDestinationPositionX(rttll::ToInt(v[0]));
      if (got > 1) screen->SetDestinationPositionY(rttll::ToInt(v[1]));
      if (got > 2) screen->SetDestinationWidth(rttll::ToInt(v[2]));
      if (got > 3) screen->SetDestinationHeight(rttll::ToInt(v[3]));
      tl = textOf(found[kTlPosX], more);
      if (tl) {
        screen->SetDestinationTLPositionX(rttll::ToInt(more));
        if (textOf(found[kTlPosY], more)) {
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
