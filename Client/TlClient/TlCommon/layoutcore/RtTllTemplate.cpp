// Wall templates: the wall, this PC's monitor, and one pattern screen per scene that shows
// the part of a wall-sized picture falling on this PC's display.
#include <layoutcore/RtTllHelper.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include <hostkit/DblRect.h>
#include <platform/DebugOut.h>
#include <platform/Text.h>

#include "RtTllInternal.h"

namespace {

// The pattern screen stays up as long as the scene does.
constexpr uint32_t kPatternDuration = 863999000;     // 239 h 59 min 59 s
constexpr uint32_t kFirstScenePlayTime = 86399000;   // 23 h 59 min 59 s
constexpr const char* kPatternScreenName = "SCENE1_SCREEN1";

// Corners from outside may lie anywhere in the integer range: sums stay in 64 bits.
struct IntRect {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  int64_t Width() const { return right - left; }
  int64_t Height() const { return bottom - top; }
};

// Truncated toward zero; a value within a thousandth of a whole number is that number, so
// the single-precision noise of a quarter turn (999.99994) does not cost a pixel.
int64_t Truncate(float v) {
  if (!(std::fabs(v) < 1.0e15f)) return 0;  // no corner of a real wall lies out there
  const float whole = std::round(v);
  return std::fabs(v - whole) < 1e-3f ? static_cast<int64_t>(whole) : static_cast<int64_t>(v);
}

IntRect FromCorners(const DblRect& r) {
  const DblPoint& a = r.m_ptCorner[0];
  const DblPoint& b = r.m_ptCorner[2];
  return {Truncate(std::min(a.x, b.x)), Truncate(std::min(a.y, b.y)),
          Truncate(std::max(a.x, b.x)), Truncate(std::max(a.y, b.y))};
}

}  // namespace

int RtTllHelper::RoundOff(float value) {
  const double v = static_cast<double>(value) + 0.5;
  if (std::isnan(v)) return 0;
  // Past the ends of the integer range the result stays at the end.
  if (v >= 2147483648.0) return INT_MAX;
  if (v <= -2147483649.0) return INT_MIN;
  return static_cast<int>(v);
}

bool RtTllHelper::ParseTLT(std::string_view path, std::string_view vmid, std::string_view devId,
                           TlRtContent* content) {
  if (path.empty() || !content) return false;
  m_configVmid.reset();
  if (m_xml.CreateDocument() != S_OK) {
    plat::DebugOut("[ParsingTLTFile ERROR] Fail to init IXMLDOMDocument.\n");
    return false;
  }
  if (m_xml.LoadFile(path) != S_OK) {
    plat::DebugOut("[ParsingTLTFile ERROR] Failed to load file.\n");
    plat::DebugOut(path);
    EndParse();
    return false;
  }
  if (!ReadTemplateHead(content, "wall template")) return false;
  if (!SetMonitorInfo(content, vmid, devId, true)) {
    plat::DebugPrintf("RtTllHelper::ParsingTLTFile()-#%d: SetMonitorInfo Error #11-2\n", __LINE__);
    EndParse();
    return false;
  }
  std::string text;
  std::optional<short> sceneSize;
  if (m_xml.GetElementText("Content", "SceneSize", text, kTextUnits))
    sceneSize = rttll::TextToShort(text);
  if (!sceneSize) {
    TL_DBG("wall template lacks a usable SceneSize\n");
    EndParse();
    return false;
  }
  content->SetSceneSize(*sceneSize);
  if (!AddScenes(content, true)) {
    EndParse();
    return false;
  }
  EndParse();
  plat::DebugPrintf("RtTllHelper::ParsingTLTFile()-#%d: Finished! \n", __LINE__);
  LengthenFirstScene(content);
  return true;
}

void RtTllHelper::LengthenFirstScene(TlRtContent* content) {
  if (TlRtScene* first = content->GetSceneAt(0)) {
    first->SetPlayTime(kFirstScenePlayTime);
    if (TlRtScreen* screen = first->GetScreen(0)) screen->SetDuration(kFirstScenePlayTime);
  }
}

bool RtTllHelper::ReadTemplateHead(TlRtContent* content, const char* caller) {
  auto fail = [this, caller](const char* what) {
    TL_DBG("%s lacks %s\n", caller, what);
    EndParse();
    return false;
  };
  std::string text;
  if (!m_xml.GetElementAttribute("Content", "id", text, kTextUnits) || !content->SetContentID(text))
    return fail("its content id");
  if (!m_xml.GetElementAttribute("Content", "version", text, kTextUnits) ||
      !content->SetVersion(text))
    return fail("its version");
  if (!m_xml.GetElementText("Content", "Name", text, kTextUnits) || !content->SetName(text))
    return fail("its name");
  if (!m_xml.GetElementText("Content", "FileID", text, kTextUnits) || !content->SetFileID(text))
    return fail("its file id");
  if (!m_xml.GetElementText("Content", "NaturalFill", text, kTextUnits) ||
      !content->SetNaturalFill(text))
    return fail("NaturalFill");
  if (!m_xml.GetElementText("Content", "RegularForm", text, kTextUnits))
    return fail("RegularForm");
  content->SetRegularForm(rttll::IsTrue(text));
  std::string cols, rows;
  if (!m_xml.GetElementAttribute("RegularForm", "width", cols, kTextUnits) ||
      !m_xml.GetElementAttribute("RegularForm", "height", rows, kTextUnits))
    return fail("the grid size of RegularForm");
  content->SetTLColSize(plat::WToI(cols));
  content->SetTLRowSize(plat::WToI(rows));
  if (!SetBoundary(content)) return fail("a document element");
  if (!m_xml.GetElementText("Content", "WallID", text, kTextUnits)) return fail("WallID");
  content->SetWallID(plat::WToI(text));
  return true;
}

int RtTllHelper::AddFakeScreenForPattern(TlRtContent* content, TlRtScene* scene,
                                         XmlNode sceneNode, std::string_view monitorId) {
  if (!content || !scene || !sceneNode || monitorId.empty()) return -1;
  const TlRtMonitor* mon = content->GetMonitor();
  if (!mon || !mon->GetModel()) return -1;
  const TlRtMonitorModel* model = mon->GetModel();
  const int W = content->GetBoundary().cx;
  const int H = content->GetBoundary().cy;
  const int A = mon->GetAngle();

  IntRect M{mon->GetPositionX(), mon->GetPositionY(),
            int64_t{mon->GetPositionX()} + mon->GetWidth(),
            int64_t{mon->GetPositionY()} + mon->GetHeight()};
  if (content->IsNaturalFill()) {
    M.left += model->GetBezelWidth();
    M.top += model->GetBezelHeight();
    M.right -= model->GetBezelWidth();
    M.bottom -= model->GetBezelHeight();
  }
  // A wall or a monitor without size has no part to show.
  if (W <= 0 || H <= 0 || M.Width() <= 0 || M.Height() <= 0) {
    TL_DBG("no pattern screen: wall %dx%d, monitor %lldx%lld\n", W, H,
           static_cast<long long>(M.Width()), static_cast<long long>(M.Height()));
    return -1;
  }

  DblRect wall, monitor;
  wall.SetRect(0, 0, static_cast<float>(W), static_cast<float>(H), 0, -1, -1);
  monitor.SetRect(static_cast<float>(M.left), static_cast<float>(M.top),
                  static_cast<float>(M.right), static_cast<float>(M.bottom), A, -1, -1);
  if (!wall.GetExtRectangle(monitor)) return -1;
  const float EL = wall.m_fExtLeft, ET = wall.m_fExtTop, ER = wall.m_fExtRight,
              EB = wall.m_fExtBottom;
  DblRect extent;
  extent.SetRect(EL, ET, ER, EB, A, -1, -1);

  const float cx = static_cast<float>(M.left) + static_cast<float>(M.Width()) / 2.0f;
  const float cy = static_cast<float>(M.top) + static_cast<float>(M.Height()) / 2.0f;
  DblRect p, q;
  p.Clear();
  p.RotatePosition(monitor.m_ptCorner, -monitor.m_fAngle, cx, cy);
  q.Clear();
  // The extent is turned back about its own centre, not the monitor's: the two agree while
  // the monitor lies inside the wall, and a turned monitor cut by the wall's edge would
  // otherwise be placed off by the distance between them.
  q.RotatePosition(extent.m_ptCorner, -extent.m_fAngle, extent.m_ptCenter.x, extent.m_ptCenter.y);
  const IntRect PI = FromCorners(p);
  const IntRect QI = FromCorners(q);
  if (PI.Width() == 0 || PI.Height() == 0) return -1;

  const double RW = model->GetResolutionWidth();
  const double RH = model->GetResolutionHeight();
  auto scaled = [](double v) { return RoundOff(static_cast<float>(v)); };
  auto screen = std::make_unique<TlRtScreen>();
  screen->SetName(kPatternScreenName);
  screen->SetZOrder(1);
  screen->SetStartTime(0);
  screen->SetDuration(kPatternDuration);
  screen->SetSyncGroupID(1);
  screen->SetMediaContentsID(0);
  screen->SetResolPositionX(mon->GetPositionX());
  screen->SetResolPositionY(mon->GetPositionY());
  screen->SetResolWidth(mon->GetWidth());
  screen->SetResolHeight(mon->GetHeight());
  screen->SetSourcePositionX(std::max(0.0f, EL / static_cast<float>(W)));
  screen->SetSourcePositionY(std::max(0.0f, ET / static_cast<float>(H)));
  screen->SetSourceWidth((ER - EL) / static_cast<float>(W));
  screen->SetSourceHeight((EB - ET) / static_cast<float>(H));
  screen->SetDestinationPositionX(scaled((QI.left - PI.left) * RW / PI.Width()));
  screen->SetDestinationPositionY(scaled((QI.top - PI.top) * RH / PI.Height()));
  screen->SetDestinationWidth(scaled(QI.Width() * RW / PI.Width()));
  screen->SetDestinationHeight(scaled(QI.Height() * RH / PI.Height()));
  screen->SetContentRotationAngle(static_cast<int>(std::clamp<int64_t>(360 - int64_t{A}, INT_MIN, INT_MAX)));
  screen->SetZOrder(0);
  plat::DebugPrintf("%s()-#%d: MCID [%d] Z-Order [%d]\n", "RtTllHelper::AddFakeScreenForPattern",
                    __LINE__, screen->GetMediaContentsID(), screen->GetZOrder());
  scene->AddScreen(std::move(screen));
  scene->SetScreenSize(1);
  return 1;
}
