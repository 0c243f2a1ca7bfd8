// The layout reader's media steps: groups, sources of every kind, effects and effect
// delays.
#include <layoutcore/RtTllHelper.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <span>

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <settingstore/CConfigManager.h>

#include "RtTllInternal.h"

namespace {

// Turns the media groups of a layout document into objects held by the content. A group's own
// values are checked first, then each source is read by a reader chosen from its type, and file,
// RTP and IP sources get their effects last. A group or source that fails a check is dropped and
// the loop goes on, so success does not mean that all were kept. Node lists and text buffers are
// members reused between sources: what GatherSource collects must be used by AddEffect before the
// next source is gathered.
bool Fail(const char* line) {
  plat::DebugOut(line);
  return false;
}

enum class Reader { File, RtpStream, Ip, Input, MatrixSwitcher };

// A type without a case of its own goes to the input reader, which demands Filename, StartTime and
// Duration. A new media type therefore needs a case here, or it is read as a display input.
Reader ReaderFor(MediaSourceType t) {
  switch (t) {
    case MST_IMAGE:
    case MST_VIDEO:
      return Reader::File;
    case MST_CONTENTSTREAM:
      return Reader::RtpStream;
    case MST_QUORVEL:
    case MST_STREAMREPEATER:
    case MST_FLASH:
    case MST_WEB:
      return Reader::Ip;
    case MST_MATRIXSWITCHER:
      return Reader::MatrixSwitcher;
    default:
      return Reader::Input;
  }
}

}  // namespace

// False means that there was no content, no root element or no usable list of groups. Dropped
// groups still give true, so a caller who needs to know what was kept must look at the content.
bool RtTllHelper::AddMediaContents(TlRtContent* content) {
  plat::DebugOut("[RtTllHelper::AddMediaContents] \n");
  XmlNode root;
  XmlNodeList groups;
  long count = 0;
  if (!content || m_xml.GetDocumentElement(root) != S_OK ||
      m_xml.SelectChildren(root, "MediaContents", groups, count) != S_OK)
    return false;

  enum { kName, kResolution, kSize };
  static constexpr std::string_view kGroupNames[] = {"Name", "Resolution", "Size"};
  static constexpr std::string_view kRect[] = {"PositionX", "PositionY", "Width", "Height"};
  // The four rectangle texts are in use together until SetResolution, so each needs a buffer of
  // its own. Name and Size are used up at once and can share the first.
  std::string cut[4];  // texts cut as the reader's buffers would cut them
  for (XmlNode node : groups) {
    auto group = std::make_unique<TlRtMediaContents>();
    std::string text;
    if (!Attr(node, "id", text)) {
      Fail("No id attribute.\n");
      continue;
    }
    // The id only has to fit a short: 40000 drops the group, while a negative id passes. Size
    // below has the stricter rule of being at least 1.
    std::optional<short> id = rttll::TextToShort(text);
    if (!id) {
      TL_DBG("media contents id [%s] out of range, group dropped\n", text.c_str());
      continue;
    }
    group->SetMediaContentsID(*id);
    // The group's values and its resolution's, each found in one pass and read in place.
    XmlNode part[std::size(kGroupNames)];
    // The nodes come back in the order of the names, which is why the enum and kGroupNames must be
    // kept in step.
    m_xml.FindNodes(node, kGroupNames, part);
    std::string_view view;
    if (!TextOf(part[kName], view, cut[0]) || !group->SetName(view)) {
      Fail("No Name Value.\n");
      continue;
    }
    if (!part[kResolution]) {
      Fail("Invalid Resolution Node.\n");
      continue;
    }
    XmlNode rect[std::size(kRect)];
    // Searched from the Resolution element, so that a PositionX or Width elsewhere in the group is
    // not taken for the group's rectangle.
    m_xml.FindNodes(part[kResolution], kRect, rect);
    std::string_view x, y, w, h;
    if (!TextOf(rect[0], x, cut[0])) {
      Fail("No X Position Value.\n");
      continue;
    }
    if (!TextOf(rect[1], y, cut[1])) {
      Fail("No Y Position Value.\n");
      continue;
    }
    if (!TextOf(rect[2], w, cut[2])) {
      Fail("No Width Value.\n");
      continue;
    }
    if (!TextOf(rect[3], h, cut[3])) {
      Fail("No Height Value.\n");
      continue;
    }
    if (!group->SetResolution(rttll::ToInt(x), rttll::ToInt(y), rttll::ToInt(w), rttll::ToInt(h))) {
      Fail("Can't set resolution.\n");
      continue;
    }
    if (!TextOf(part[kSize], view, cut[0])) {
      Fail("No Size Value.\n");
      continue;
    }
    std::optional<short> size = rttll::TextToShort(view);
    if (!size || *size < 1) {
      Fail("No Media Source.\n");
      continue;
    }
    // Must come before AddMediaSources, which compares this declared size with the number of
    // MediaSource children. A Size of 3 over two children drops the whole group.
    group->SetSize(*size);
    if (!AddMediaSources(group.get(), node)) continue;
    // The content gets the group only once its sources are read; until then the unique_ptr owns
    // it, and each early continue destroys it.
    content->AddMediaContents(std::move(group));
  }
  return true;
}

// False refuses the whole group, and happens only before the first source is read. After that a
// bad source is merely left out, so a group may end with fewer sources than it declared, or none.
bool RtTllHelper::AddMediaSources(TlRtMediaContents* group, XmlNode groupNode) {
  if (!group) return Fail("[RtTllHelper::AddMediaSources] 2 \n");
  if (!groupNode) return Fail("[RtTllHelper::AddMediaSources] 3 \n");
  // The loop below walks this member list while the readers run. They fill m_effectNodes and
  // m_entryNodes instead, and must not touch this one.
  XmlNodeList& sources = m_sourceNodes;
  long count = 0;
  if (m_xml.SelectChildren(groupNode, "MediaSource", sources, count) != S_OK)
    return Fail("[RtTllHelper::AddMediaSources] 4 \n");
  if (count != group->GetDeclaredSize()) return Fail("Invalid Sources..\n");

  // The group's sources are added under one taking of the lock, once all are read.
  std::vector<std::unique_ptr<TlRtMediaSource>>& ready = m_readySources;
  // Emptied here so that nothing left from an earlier group can be added to this one.
  ready.clear();
  short index = 0;
  // In the order layouts write them, which the read tries first.
  static constexpr std::string_view kSourceAttrs[] = {"name", "type", "typeGUID"};
  std::string_view views[3];
  std::string cut[3];
  bool has[3];
  for (XmlNode node : sources) {
    auto source = std::make_unique<TlRtMediaSource>();
    // Each node is a MediaSource element, so it holds its own attributes; they are read in
    // place and cut as the reader's buffers would cut them.
    m_xml.ReadAttributeViews(node, kSourceAttrs, views, has);
    const std::string_view name = rttll::Capped(views[0], cut[0], kTextUnits);
    const std::string_view type = rttll::Capped(views[1], cut[1], kTypeUnits);
    const std::string_view guid = rttll::Capped(views[2], cut[2], kTextUnits);
    // The checks stop at the first failure: name, then type, then typeGUID. A source lacking one
    // of these attributes is dropped before its reader runs.
    bool ok = has[0] && source->SetName(name) && has[1];
    if (ok) {
      source->SetType(type);  // an unknown text leaves MST_UNKNOWN: a display input
      ok = has[2] && source->SetTypeGUID(guid);
    }
    if (ok) {
      switch (ReaderFor(source->GetType())) {
        case Reader::File: {
          // Tells AddEffect whether GatherSource has already filled the effect and delay lists for
          // this very source. If not, AddEffect has to search for them itself.
          bool gathered = false;
          ok = AddFileSource(source.get(), node, type, gathered);
          if (ok) AddEffect(source.get(), node, gathered);
          break;
        }
        case Reader::RtpStream:
          ok = AddRTPStreamSource(source.get(), node);
          if (ok) AddEffect(source.get(), node);
          break;
        case Reader::Ip:
          ok = AddIPSource(source.get(), node);
          if (ok) AddEffect(source.get(), node);
          break;
        case Reader::MatrixSwitcher:
          plat::DebugOut("[RtTllHelper::AddMediaSources, MST_MATRIXSWITCHER] \n");
          ok = AddMatrixSwitcherSource(source.get(), node);
          break;
        case Reader::Input:
          ok = AddInputSource(source.get(), node);
          break;
      }
    }
    if (!ok) {
      plat::DebugOut("[RtTllHelper::AddMediaSources] false \n");
      continue;
    }
    // Only kept sources are counted, so the indexes have no gaps: when the second of three is
    // dropped, the others get 0 and 1.
    source->SetIndex(index++);
    ready.push_back(std::move(source));
  }
  group->AddMediaSources(ready);
  return true;
}

// Collects in one pass what a source's values and effects need. The wanted names match at any
// depth without regard to case and the first in document order wins, while Effect must be a direct
// child in exact case. The array behind found needs room for as many nodes as there are names.
bool RtTllHelper::GatherSource(XmlNode node, std::span<const std::string_view> names,
                               XmlNode* found) {
  xml_detail::IndexedRange below;
  // Without an index the lists keep their old content. The caller must pass the false on, so that
  // AddEffect refills both.
  if (!m_xml.IndexedBelow(node, below)) return false;
  for (size_t k = 0; k < names.size(); ++k) found[k] = {};
  m_effectNodes.clear();
  m_entryNodes.clear();
  // The searches start at the source itself, whose name is none of those asked for.
  constexpr std::string_view kEffect = "Effect";
  constexpr std::string_view kDependency = "EffectDependency";
  constexpr std::string_view kEntry = "MonitorMapID";
  size_t left = names.size();
  // The size of the range stands for "none found yet", as no element can have that index.
  size_t dependency = below.size;
  size_t child = 0;  // the next element that is a child of the source
  for (size_t i = 0; i < below.size; ++i) {
    const xml_detail::IndexedElement& e = below[i];
    if (i == child) {
      // After gives the index just past an element and all that lies below it. If the first child
      // at 0 has two descendants, the next child is at 3, and 1 and 2 are not taken for children.
      child = below.After(i);
      if (e.Name() == kEffect) m_effectNodes.push_back(e.Node());
    }
    if (left > 0) {
      for (size_t k = 0; k < names.size(); ++k) {
        if (found[k] || !e.NamedNoCase(names[k])) continue;
        found[k] = e.Node();
        --left;
      }
    }
    if (dependency == below.size && e.NamedNoCase(kDependency)) dependency = i;
  }
  if (dependency < below.size) {
    // The children of the first EffectDependency begin right behind it, and each step jumps over
    // what is below one. With the element at 4 and three childless children, end is 8 and 5, 6 and
    // 7 are visited.
    const size_t end = below.After(dependency);
    for (size_t i = dependency + 1; i < end; i = below.After(i))
      if (below[i].Name() == kEntry) m_entryNodes.push_back(below[i].Node());
  }
  return true;
}

// A video needs ClipStart and ClipEnd, the other file kinds StartTime and Duration. On failure the
// source may be half filled, which does no harm because AddMediaSources then drops it.
bool RtTllHelper::AddFileSource(TlRtMediaSource* source, XmlNode node, std::string_view typeText,
                                bool& gathered) {
  gathered = false;
  if (!source || !node) return false;
  // The values a kind needs, found in one pass over the source.
  static constexpr std::string_view kVideo[] = {"Filename", "ClipStart", "ClipEnd", "MovieVolume"};
  static constexpr std::string_view kTimed[] = {"Filename", "StartTime", "Duration"};
  const bool video = rttll::SameNoCase(typeText, "Video");
  const std::span<const std::string_view> names =
      video ? std::span<const std::string_view>(kVideo) : kTimed;
  // Sized for the longer of the two name lists; the timed kinds leave the fourth node empty.
  XmlNode found[std::size(kVideo)];
  gathered = GatherSource(node, names, found);
  if (!gathered) m_xml.FindNodes(node, names, found);
  std::string text;
  std::string_view view;
  if (!rttll::TextView(m_xml, found[0], view) ||
      !source->SetFilename(rttll::Capped(view, text, kTextUnits)))
    return false;
  static constexpr std::string_view kFileId[] = {"FileID"};
  bool hasId = false;
  // FileID is an attribute of the Filename element, not of the source, and a file without it is
  // refused.
  m_xml.ReadAttributeViews(found[0], kFileId, &view, &hasId);
  if (!hasId || !source->SetFileID(rttll::Capped(view, text, kTextUnits))) return false;
  if (video) {
    bool ok = TextOf(found[1], view, text);
    if (ok) source->SetClipStart(rttll::TextToMs(view));
    ok = ok && TextOf(found[2], view, text);
    if (ok) source->SetClipEnd(rttll::TextToMs(view));
    // The volume is optional and does not change the result, whereas the clip times above decide
    // it.
    if (TextOf(found[3], view, text)) source->SetVolume(static_cast<short>(rttll::ToInt(view)));
    return ok;
  }
  if (!TextOf(found[1], view, text)) return false;
  source->SetStartTime(rttll::TextToMs(view));
  if (!TextOf(found[2], view, text)) return false;
  source->SetDuration(rttll::TextToMs(view));
  return true;
}

// Address, port, start time and duration are required. Volume and protocol are optional, and they
// are read even when a time has already failed.
bool RtTllHelper::AddRTPStreamSource(TlRtMediaSource* source, XmlNode node) {
  if (!source || !node) return false;
  std::string text;
  if (!Child(node, "IPAddress", text) || !source->SetRtpStreamingAddr(text)) return false;
  if (!Child(node, "Port", text)) return false;
  source->SetRtpStreamingPort(rttll::ToInt(text));
  bool ok = Child(node, "StartTime", text);
  if (ok) source->SetStartTime(rttll::TextToMs(text));
  ok = ok && Child(node, "Duration", text);
  if (ok) source->SetDuration(rttll::TextToMs(text));
  if (Child(node, "MovieVolume", text)) source->SetRtpStreamingVolume(rttll::ToInt(text));
  if (Child(node, "Protocol", text)) source->SetRtpStreamingProtocol(text);
  return ok;
}

bool RtTllHelper::AddIPSource(TlRtMediaSource* source, XmlNode node) {
  if (!source || !node) return false;
  std::string text;
  if (!Child(node, "IPAddress", text) || !source->SetIPAddress(text)) return false;
  if (!Child(node, "Port", text)) return false;
  source->SetPort(rttll::ToInt(text));
  // Times are optional for these sources, but Duration is looked for only after a StartTime; alone
  // it is ignored.
  if (Child(node, "StartTime", text)) {
    source->SetStartTime(rttll::TextToMs(text));
    if (Child(node, "Duration", text)) source->SetDuration(rttll::TextToMs(text));
  }
  return true;
}

bool RtTllHelper::AddInputSource(TlRtMediaSource* source, XmlNode node) {
  if (!source || !node) return false;
  std::string text;
  if (!Child(node, "Filename", text) || !source->SetInputName(text)) return false;
  if (!Child(node, "StartTime", text)) return false;
  source->SetStartTime(rttll::TextToMs(text));
  if (!Child(node, "Duration", text)) return false;
  source->SetDuration(rttll::TextToMs(text));
  // The element's presence marks the source and its text gives the on/off state, so an element
  // that says off still sets the mark.
  if (Child(node, "RBXTilora", text)) {
    source->SetTilora(true);
    source->SetTiloraOnOff(rttll::IsTrue(text));
  }
  return true;
}

bool RtTllHelper::AddMatrixSwitcherSource(TlRtMediaSource* source, XmlNode node) {
  if (!source || !node) return false;
  std::string text;
  if (!Child(node, "StartTime", text)) return false;
  source->SetStartTime(rttll::TextToMs(text));
  if (!Child(node, "Duration", text)) return false;
  source->SetDuration(rttll::TextToMs(text));
  plat::DebugPrintf("RtTllHelper::AddMatrixSwitcherSource,, Duration=%d, tll=%d\n",
                    static_cast<int>(source->GetDuration()), rttll::ToInt(text));
  if (Child(node, "RBXTilora", text)) {
    source->SetMSTilora(true);
    source->SetMSTiloraOnOff(rttll::IsTrue(text));
  }
  XmlNodeList inputs;
  long count = 0;
  if (m_xml.SelectChildren(node, "InputSource", inputs, count) != S_OK)
    return Fail("[RtTllHelper::AddMatrixSwitcherSource ERROR] Fail to get InputSource node list.\n");
  // Only the first InputSource counts. Its name and id are attributes, its number is the element's
  // text, and all three are required.
  XmlNode input = inputs.front();
  if (!Attr(input, "name", text) || !source->SetMSInputName(text))
    return Fail("[RtTllHelper::AddMatrixSwitcherSource ERROR] Fail to get InputSource name.\n");
  if (!Attr(input, "id", text) || !source->SetMSInputId(text))
    return Fail("[RtTllHelper::AddMatrixSwitcherSource ERROR] Fail to get InputSource id.\n");
  if (!m_xml.ReadText(input, text, kTextUnits))
    return Fail(
        "[RtTllHelper::AddMatrixSwitcherSource ERROR] Fail to get InputSource InputSource.\n");
  source->SetMSInputNumber(rttll::ToInt(text));
  return true;
}

// Reads the configuration once and keeps the answer until m_configVmid is reset. The returned
// reference points into that member, so it must not be held across a reset.
const std::string& RtTllHelper::ConfigVmid() {
  if (!m_configVmid) {
    CConfigManager config;
    config.Open("tilora.cfg");
    std::string vmid;
    if (!config.Read("player", "vmid", vmid)) vmid = kDefaultVmid;
    config.Close();
    m_configVmid = std::move(vmid);
  }
  return *m_configVmid;
}

// Effects come before delays because a delay entry for this PC changes the duration of the
// out-effect made in the first half.
void RtTllHelper::AddEffect(TlRtMediaSource* source, XmlNode node, bool gathered) {
  if (!source || !node) return;
  if (!gathered) {
    long count = 0;
    if (m_xml.SelectChildren(node, "Effect", m_effectNodes, count) != S_OK) m_effectNodes.clear();
    XmlNode dep = m_xml.FindNode(node, "EffectDependency");
    if (!dep || m_xml.SelectChildren(dep, "MonitorMapID", m_entryNodes, count) != S_OK)
      m_entryNodes.clear();
  }
  // Values are read in place and cut as the fields they go to would cut them.
  std::string (&cut)[5] = m_effectCut;
  {
    static constexpr std::string_view kEffectAttrs[] = {"direction", "duration", "option", "div",
                                                         "delayDirection"};
    std::string_view attrs[std::size(kEffectAttrs)];
    bool has[std::size(kEffectAttrs)];
    for (XmlNode e : m_effectNodes) {
      m_xml.ReadAttributeViews(e, kEffectAttrs, attrs, has);
      // Direction and duration have no default, so an effect without one of them is skipped.
      if (!has[0] || !has[1]) continue;
      // The numbers are read from their cut texts. The direction is compared with a short
      // word, which a cut text never equals; option and delay direction go to fields that
      // cut them the same way themselves.
      attrs[1] = rttll::Capped(attrs[1], cut[1], kTextUnits);
      attrs[3] = rttll::Capped(attrs[3], cut[3], kTextUnits);
      auto& [direction, duration, option, div, delayDirection] = attrs;
      // A missing attribute takes its default; an empty one leaves the value unset.
      if (!has[2]) option = "NONE";
      int divValue = has[3] ? rttll::ToInt(div) : 0;
      if (divValue < 0) {
        plat::DebugOut("RtTllHelper::AddEffect - Invalid attribute value\n");
        divValue = 0;
      }
      if (!has[4]) delayDirection = "NONE";
      std::string_view name;
      if (!rttll::TextView(m_xml, e, name) || name.empty()) continue;
      // The first "In" takes the in-slot; anything else takes the out-slot while that is free,
      // whatever its direction says. Two "In" effects thus fill both slots, and an "Out" after
      // them is passed over.
      const bool in = rttll::SameNoCase(direction, "In") && !source->GetInEffect();
      if (!in && source->GetOutEffect()) continue;
      // Made only after the name is known to be there, so a skipped element leaves no empty effect
      // on the source.
      TlRtMediaEffect& effect = in ? source->MakeInEffect() : source->MakeOutEffect();
      effect.SetDuration(rttll::TextToMs(duration));
      effect.SetName(name);
      effect.SetOption(option);
      effect.SetDiv(divValue);
      effect.SetDelayDirection(delayDirection);
    }
  }

  if (m_entryNodes.empty()) return;
  // Asked for every source: the VmID read for this parse is taken without a call.
  const std::string& myVmid = m_configVmid ? *m_configVmid : ConfigVmid();
  static constexpr std::string_view kEntryAttrs[] = {"direction", "delay"};
  std::string_view entryAttrs[2];
  bool entryHas[2];
  for (XmlNode entry : m_entryNodes) {
    m_xml.ReadAttributeViews(entry, kEntryAttrs, entryAttrs, entryHas);
    std::string_view direction = rttll::Capped(entryAttrs[0], cut[0], kTextUnits);
    if (!entryHas[0]) direction = "NONE";
    int delay = entryHas[1] ? rttll::ToInt(rttll::Capped(entryAttrs[1], cut[1], kTextUnits)) : 0;
    std::string_view vmid;
    // An entry without a VmID gets the same default as a PC without a configured one, so the two
    // match.
    if (!rttll::TextView(m_xml, entry, vmid) || vmid.empty()) vmid = kDefaultVmid;
    vmid = rttll::Capped(vmid, cut[2], kTextUnits);
    TlRtMediaEffect* out = source->GetOutEffect();
    if (out && rttll::SameNoCase(vmid, myVmid)) {
      // This PC ends its out-transition earlier by its delay (later for a negative one);
      // a delay longer than the transition leaves none rather than wrapping around.
      const int64_t shortened = static_cast<int64_t>(out->GetDuration()) - delay;
      // With a duration of 1000, a delay of 300 leaves 700, -300 gives 1300 and 1500 gives 0. The
      // duration is read anew for each entry, so two matching entries of 300 take off 600.
      out->SetDuration(static_cast<uint32_t>(std::clamp<int64_t>(shortened, 0, UINT32_MAX)));
      // The sign has done its work on the duration, so the entry keeps the plain amount. INT_MIN
      // has no positive counterpart in an int and becomes INT_MAX.
      if (delay < 0) delay = (delay == INT_MIN) ? INT_MAX : -delay;
    }
    if (!source->AddEffectDependency(direction, vmid, delay))
      plat::DebugOut(
          "RtTllHelper::AddScenes - Failed to add effect dependency to media source\n");
  }
}
