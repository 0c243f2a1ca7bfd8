// The signage player's playlist: a wall template gives the wall and the pattern screens,
// the record gives one group of sources played as one picture across the wall.
#include <layoutcore/RtTllHelper.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <platform/DebugOut.h>
#include <platform/Text.h>

#include "RtTllInternal.h"

namespace {

// Builds a playlist's content from two inputs: the XML template supplies the head, the scenes and
// their screens, while the schedule record supplies the single media group that replaces any
// groups in the XML. The template head and monitor information are read first, since the effect
// delays depend on the grid held by the content. The group follows, then the scene count, which
// must be set before AddScenes checks it.
constexpr const char* kPlaylistGroupName = "PlaylistFromServer";
constexpr const char* kImageExtensions[] = {".bmp", ".jpg", ".jpeg", ".png", ".tiff", ".gif"};
// For these effects the option codes count from the first direction: 0 is "T2B".
constexpr const char* kShiftedIn[] = {"Qel_Fx_Push2::PushMe", "Qel_Fx_Reveal2::BlindsFantasy3",
                                      "Qel_Fx_Reveal2::Blocks"};
// Shorter than the list for in-effects: "Qel_Fx_Reveal2::Blocks" with code 0 gives "T2B" going in,
// but "RotX" going out.
constexpr const char* kShiftedOut[] = {"Qel_Fx_Push2::PushMe", "Qel_Fx_Reveal2::BlindsFantasy3"};

// Only the part behind the last backslash is searched for a dot, so a folder such as "x.png" does
// not make an image of a file without extension. Whatever is not an image here is played as a
// video.
bool IsImage(std::string_view path) {
  std::string_view last = path.substr(path.rfind('\\') == std::string_view::npos ? 0 : path.rfind('\\') + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = last.substr(dot);
  return std::any_of(std::begin(kImageExtensions), std::end(kImageExtensions),
                     [&](const char* e) { return plat::EqualsNoCase(ext, e); });
}

}  // namespace

// Codes 0 to 2 are rotations and 3 to 6 directions. Any other code gives no text, and the caller
// leaves the option unset.
std::optional<std::string> RtTllHelper::ConvertEffectOption2String(int code) {
  static constexpr const char* kOptions[] = {"RotX", "RotY", "RotZ", "T2B", "R2L", "B2T", "L2R"};
  if (code < 0 || code >= static_cast<int>(std::size(kOptions))) {
    plat::DebugOut("Invalid Effect Direction\n");
    return std::nullopt;
  }
  return std::string(kOptions[code]);
}

// These codes have no rotations in front: 3 is "L2R" here but "T2B" among the options. The order
// must stay in step with the cases of GetMyDelay.
std::optional<std::string> RtTllHelper::ConvertEffectDelayDirection2String(int code) {
  static constexpr const char* kDirections[] = {"T2B", "R2L", "B2T", "L2R"};
  if (code < 0 || code >= static_cast<int>(std::size(kDirections))) {
    plat::DebugOut("Invalid Effect Direction\n");
    return std::nullopt;
  }
  return std::string(kDirections[code]);
}

// Derives this PC's delay from the number in its VmID. With 3 rows, 4 columns and a step of 100,
// "VM7" gives a = 2 and b = 1, so code 0 yields 200 and codes 1, 2 and 3 yield 100 each.
int RtTllHelper::GetMyDelay(int directionCode, int step, const TlRtContent* content,
                            std::string_view vmid) {
  if (!content) return 0;
  const int columns = content->GetTLColSize();
  const int rows = content->GetTLRowSize();
  std::string digits;
  for (char c : vmid)
    if (c != 'V' && c != 'M') digits += c;
  const int n = plat::WToI(digits);
  if (rows <= 0) {
    TL_DBG("no delay: the grid has %d rows\n", rows);
    return 0;
  }
  const int a = n / rows;
  const int b = n % rows;
  plat::DebugPrintf("RtTllHelper::AddPlaylistMediaContents()-#%d: My Position: [%d, %d]\n",
                    __LINE__, a, b);
  // A step times a position can exceed an int, so the product is formed in 64 bits and clamped on
  // return.
  int64_t delay;
  switch (directionCode) {
    case 0: delay = int64_t{step} * a; break;
    case 1: delay = int64_t{step} * (columns - 1 - a); break;
    case 2: delay = int64_t{step} * b; break;
    case 3: delay = int64_t{step} * (rows - 1 - b); break;
    default:
      plat::DebugOut("Invalid Effect Direction\n");
      return 0;
  }
  return static_cast<int>(std::clamp<int64_t>(delay, INT32_MIN, INT32_MAX));
}

bool RtTllHelper::ParsePlaylistFromServer(std::string_view path, std::string_view vmid,
                                          std::string_view devId, TlRtContent* content,
                                          const _LmMsgScheduleObj* schedule) {
  if (path.empty() || !content || !schedule) return false;
  // Drops the cached VmID, so the next call of ConfigVmid reads the configuration again.
  m_configVmid.reset();
  if (m_xml.CreateDocument() != S_OK) {
    plat::DebugOut("[ParsePlaylistFromServer ERROR] Fail to init IXMLDOMDocument.\n");
    return false;
  }
  if (m_xml.LoadFile(path) != S_OK) {
    plat::DebugOut("[ParsePlaylistFromServer ERROR] Failed to load file.\n");
    plat::DebugOut(path);
    EndParse();
    return false;
  }
  if (!ReadTemplateHead(content, "playlist template")) return false;
  if (!SetMonitorInfo(content, vmid, devId, true)) {
    plat::DebugPrintf("RtTllHelper::ParsePlaylistFromServer()-#%d: SetMonitorInfo Error #11-2\n",
                      __LINE__);
    EndParse();
    return false;
  }
  std::string text;
  std::optional<short> sceneSize;
  if (!AddPlaylistMediaContents(content, *schedule, vmid) ||
      !m_xml.GetElementText("Content", "SceneSize", text, kTextUnits) ||
      !(sceneSize = rttll::TextToShort(text))) {
    EndParse();
    return false;
  }
  // AddScenes refuses the template unless its number of Scene elements equals this value.
  content->SetSceneSize(*sceneSize);
  // True selects pattern mode, in which a scene's screen size comes from the content's monitor
  // count instead of the template's ScreenSize.
  if (!AddScenes(content, true)) {
    EndParse();
    return false;
  }
  EndParse();
  plat::DebugPrintf("RtTllHelper::ParsePlaylistFromServer()-#%d: Finished! \n", __LINE__);
  LengthenFirstScene(content);
  return true;
}

bool RtTllHelper::AddPlaylistMediaContents(TlRtContent* content,
                                           const _LmMsgScheduleObj& schedule,
                                           std::string_view vmid) {
  plat::DebugOut("[RtTllHelper::AddPlaylistMediaContents] \n");
  // The record's own count is not relied on: 5 with three items stored gives 3, and a negative one
  // gives 0, which still adds an empty group.
  const int count = std::clamp<int>(schedule.itemCount, 0,
                                    std::min<int>(static_cast<int>(schedule.items.size()),
                                                  _LmMsgScheduleObj::kMaxItems));
  auto group = std::make_unique<TlRtMediaContents>();
  group->SetMediaContentsID(0);
  group->SetName(kPlaylistGroupName);
  group->SetSize(static_cast<short>(count));

  auto makeEffect = [&](const LmScheduleEffect& f, bool in) {
    auto e = std::make_unique<TlRtMediaEffect>();
    e->SetName(f.name);
    // Seconds become milliseconds in 64 bits before the clamp: 3 gives 3000 and a negative
    // duration gives 0.
    e->SetDuration(static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{f.durationSec} * 1000, 0, UINT32_MAX)));
    int code = f.optionCode;
    // The two arrays differ in length, so both arms build a vector to give the conditional one
    // type.
    const auto& shifted = in ? std::vector<const char*>(std::begin(kShiftedIn), std::end(kShiftedIn))
                             : std::vector<const char*>(std::begin(kShiftedOut), std::end(kShiftedOut));
    // A listed name moves the code past the rotations: 1 becomes 4, "R2L", where it would
    // otherwise mean "RotY".
    if (std::any_of(shifted.begin(), shifted.end(),
                    [&](const char* n) { return plat::EqualsNoCase(f.name, n); }))
      code += 3;
    std::optional<std::string> option = ConvertEffectOption2String(code);
    if (option) e->SetOption(*option);
    plat::DebugPrintf("ADD EFFECT [%s][%u][%d:%s]\n", f.name.c_str(), e->GetDuration(),
                      f.optionCode, option ? option->c_str() : "");
    return e;
  };
  // On a regular grid the transition travels across the wall: this PC starts it later by
  // its place in the grid. The player looks the delay up by "In" or "Out".
  auto spread = [&](TlRtMediaSource* source, TlRtMediaEffect* e, const LmScheduleEffect& f,
                    bool in) {
    if (content->IsRegularForm()) {
      e->SetDiv(f.div);
      // An invalid direction is left unset, yet the dependency below is still added, with a delay
      // of 0 from GetMyDelay.
      std::optional<std::string> dir = ConvertEffectDelayDirection2String(f.delayDirection);
      if (dir) e->SetDelayDirection(*dir);
      source->AddEffectDependency(in ? "In" : "Out", vmid,
                                  GetMyDelay(f.delayDirection, f.delayStepMs, content, vmid));
    } else {
      // Off a regular grid there is no place to derive a delay from, so fixed values are set and
      // no dependency is added.
      e->SetDiv(1);
      e->SetDelayDirection("L2R");
    }
  };

  for (int i = 0; i < count; ++i) {
    const LmScheduleItem& item = schedule.items[static_cast<size_t>(i)];
    auto source = std::make_unique<TlRtMediaSource>();
    char name[32];
    std::snprintf(name, sizeof name, "PlaylistContent_%d", i);
    source->SetName(name);
    const bool image = IsImage(item.path);
    source->SetType(image ? "Image" : "Video");
    source->SetTypeGUID(item.typeGuid);
    const size_t last = item.path.rfind('\\');
    if (last == std::string::npos) {
      source->SetFilename(item.path);
    } else {
      source->SetFilename(std::string_view(item.path).substr(last + 1));
      // For "media\123\clip.mp4" the id is the folder "123"; with one backslash it is all that
      // precedes it. A backslash at position 0 is handled apart, because last - 1 would wrap and
      // find the same one again.
      const size_t before = last == 0 ? std::string::npos : item.path.rfind('\\', last - 1);
      source->SetFileID(before == std::string::npos
                            ? std::string_view(item.path).substr(0, last)
                            : std::string_view(item.path).substr(before + 1, last - before - 1));
    }
    const uint32_t play = static_cast<uint32_t>(item.playTimeMs);
    // Images are timed by start and duration, videos by clip start and end, the same split that
    // AddFileSource makes.
    if (image) {
      source->SetStartTime(0);
      source->SetDuration(play);
    } else {
      source->SetClipStart(0);
      source->SetClipEnd(play);
      source->SetVolume(100);
    }
    if (item.hasIn) {
      auto e = makeEffect(item.in, true);
      // Must run before the effect is moved into the source, which leaves e empty.
      spread(source.get(), e.get(), item.in, true);
      source->SetInEffect(std::move(e));
    }
    if (item.hasOut) {
      auto e = makeEffect(item.out, false);
      spread(source.get(), e.get(), item.out, false);
      source->SetOutEffect(std::move(e));
    }
    // No item is skipped in this loop, so the index is also the item's place in the record.
    source->SetIndex(static_cast<short>(i));
    group->AddMediaSource(std::move(source));
  }
  return content->AddMediaContents(std::move(group));
}
