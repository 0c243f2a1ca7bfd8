/*
 * Implements the media side of the content tree: a source record that merges the settings of every
 * kind of media, and the group that owns such sources and tracks the current one. Readers set a
 * source's type and effect delays, then hand it to a group, which afterwards gives out raw
 * pointers by position. The source list is reached only under the host's media-sources lock, while
 * the current position is an atomic that is range-checked again when used. Cloning goes top down,
 * the group making new sources and each source copying its own settings.
 */
#include <layoutcore/TlRtMediaContents.h>

#include <algorithm>
#include <mutex>

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <settingstore/HostLocks.h>

#include "TlRtLocks.h"

namespace {

// Two texts may give one type ("Source" and "InputSource" both give MST_INPUTSOURCE), and the
// source keeps only the type, so the text cannot be recovered from it.
struct TypeText {
  std::string_view text;
  MediaSourceType type;
};

// Matched in this order, exactly and with case.
constexpr TypeText kTypeTexts[] = {
    {"Image", MST_IMAGE},
    {"Video", MST_VIDEO},
    {"Quorvel", MST_QUORVEL},
    {"PC Screen", MST_QUORVEL},
    {"StreamRepeater", MST_STREAMREPEATER},
    {"IP Camera", MST_STREAMREPEATER},
    {"InputSource", MST_INPUTSOURCE},
    {"Source", MST_INPUTSOURCE},
    {"Flash", MST_FLASH},
    {"Web", MST_WEB},
    {"Content Stream", MST_CONTENTSTREAM},
    {"Matrix Switcher Input", MST_MATRIXSWITCHER},
};

}  // namespace

// ---- TlRtMediaEffect ----

bool TlRtMediaEffect::CloneFrom(const TlRtMediaEffect& other) {
  *this = other;
  return true;
}

// ---- TlRtMediaSource ----

bool TlRtMediaSource::SetType(std::string_view text) {
  // Every source of a layout passes here: the line is only handed on when someone reads it.
  if (plat::DebugWanted()) plat::DebugOut("[TlRtMediaSource::SetType] 1 \n");
  // An empty or unmatched text overwrites any earlier type instead of keeping it.
  if (text.empty()) {
    m_type = MST_UNKNOWN;
    return false;
  }
  // "Image", "Video" and "Flash" all have five letters, so the first letter separates them;
  // "image" matches nothing, because case counts.
  for (const TypeText& t : kTypeTexts) {
    // Texts of one length mostly differ in their first letter: told apart without a call.
    if (text.size() == t.text.size() && text[0] == t.text[0] && text == t.text) {
      if (t.type == MST_MATRIXSWITCHER) plat::DebugOut("[TlRtMediaSource::SetType] 2 \n");
      m_type = t.type;
      return true;
    }
  }
  plat::DebugOut("[TlRtMediaSource::SetType] 3 \n");
  m_type = MST_UNKNOWN;
  return false;
}

bool TlRtMediaSource::AddEffectDependency(std::string_view direction, std::string_view vmid,
                                          int delay) {
  if (direction.empty() || vmid.empty()) return false;
  // With 256 entries held, the next is refused and the table stays as it was.
  if (m_dependencies.size() >= static_cast<size_t>(kMaxEffectDependencies)) {
    TL_DBG("effect-delay table full (%d entries), entry for [%.*s] dropped\n",
           kMaxEffectDependencies, static_cast<int>(vmid.size()), vmid.data());
    return false;
  }
  // One allocation for the usual few.
  if (m_dependencies.capacity() == 0) m_dependencies.reserve(kUsualEffectDependencies);
  // The entry is filled in place; the reference holds only until the table next grows.
  EffectDependency& e = m_dependencies.emplace_back();
  e.direction.Set(direction);
  e.vmid.Set(vmid);
  e.delay = delay;
  // A layout holds many entries: the line is only built when someone reads it.
  if (plat::DebugWanted())
    plat::DebugPrintf(
        "TlRtMediaSource::AddEffectDependency()-#%d: Add EffectDependency : [VMID %s | Dir %s | "
        "Delay %d]\n",
        __LINE__, e.vmid.Str().c_str(), e.direction.Str().c_str(), e.delay);
  return true;
}

bool TlRtMediaSource::GetEffectDependency(std::string_view vmid, std::string_view direction,
                                          int& delay) const {
  // Entries are added without a check for duplicates, so the earliest match wins and a later entry
  // for the same pair is never reached.
  for (const EffectDependency& e : m_dependencies) {
    plat::DebugPrintf(
        "TlRtMediaSource::GetEffectDependency()-#%d: Get EffectDependency : [VMID %s | Dir %s | "
        "Delay %d]\n",
        __LINE__, e.vmid.Str().c_str(), e.direction.Str().c_str(), e.delay);
    if (plat::EqualsNoCase(e.vmid.Str(), vmid) && plat::EqualsNoCase(e.direction.Str(), direction)) {
      delay = e.delay;
      return true;
    }
  }
  return false;
}

bool TlRtMediaSource::CloneFrom(const TlRtMediaSource& other) {
  // The base parts are assigned one by one because this class deletes its own assignment. A new
  // field must be added to this list by hand, or clones silently keep their old value.
  if (&other == this) return true;
  // The kind settings travel with the clone: a cloned picture keeps its file.
  TlRtFileSource::operator=(other);
  TlRtIPSource::operator=(other);
  TlRtInputSource::operator=(other);
  TlRtRtpStreamSource::operator=(other);
  TlRtMatrixSwitcherSource::operator=(other);
  m_type = other.m_type;
  // The effects are held by value, so the clone gets its own, and an empty slot in other empties
  // this one.
  m_inEffect = other.m_inEffect;
  m_outEffect = other.m_outEffect;
  m_index = other.m_index;
  m_renderingId = other.m_renderingId;
  m_startTime = other.m_startTime;
  m_duration = other.m_duration;
  m_name = other.m_name;
  m_typeGuid = other.m_typeGuid;
  m_dependencies = other.m_dependencies;
  m_altImgLoaded = other.m_altImgLoaded;
  m_altImgRenderingId = other.m_altImgRenderingId;
  m_medLoaded = other.m_medLoaded;
  m_loadFailedTick = other.m_loadFailedTick;
  return true;
}

// ---- TlRtMediaContents ----

TlRtMediaContents::~TlRtMediaContents() {
  // Members are destroyed after this body, when the guard is already released, so the list is
  // emptied here while the lock is held.
  std::lock_guard lock(HostLocks::MediaSources());
  m_sources.clear();
}

bool TlRtMediaContents::EnterMedSrcsCS() const {
  // Only locks taken through this pair are recorded per thread; the guards inside the other
  // methods don't disturb the pairing.
  tlrt::HeldLocks::Enter(HostLockId::kMediaSources, true);
  return true;
}

void TlRtMediaContents::LeaveMedSrcsCS() const { tlrt::HeldLocks::Leave(HostLockId::kMediaSources); }

bool TlRtMediaContents::SetResolution(int x, int y, int width, int height) {
  // Only the size is checked: x and y may be negative, and a refused call leaves the earlier
  // rectangle in place.
  if (width < 1 || height < 1) {
    plat::DebugPrintf("%s()-#%d: Invalid Size[%d, %d]\n", "TlRtMediaContents::SetResolution",
                      __LINE__, width, height);
    return false;
  }
  m_resolution = {x, y, width, height};
  return true;
}

bool TlRtMediaContents::AddMediaSource(std::unique_ptr<TlRtMediaSource> source) {
  if (!source) return false;
  std::lock_guard lock(HostLocks::MediaSources());
  // At most 32767 sources, so the count still fits a short and the last index is 32766.
  if (m_sources.size() >= 0x7FFF) return false;  // positions are 16-bit
  // Room for the sources the layout declares, made once (a reader adds at most that many).
  if (m_sources.empty() && m_size > 1) m_sources.reserve(std::min<size_t>(m_size, 256));
  m_sources.push_back(std::move(source));
  // Only -1 becomes 0: the first source becomes current, and later additions leave a chosen
  // position alone.
  short expected = -1;
  m_current.compare_exchange_strong(expected, 0);
  return true;
}

void TlRtMediaContents::AddMediaSources(std::vector<std::unique_ptr<TlRtMediaSource>>& sources) {
  if (!sources.empty()) {
    std::lock_guard lock(HostLocks::MediaSources());
    bool added = false;
    for (std::unique_ptr<TlRtMediaSource>& source : sources) {
      // A refused entry stays in the caller's vector and is destroyed by the clear at the end.
      if (!source || m_sources.size() >= 0x7FFF) continue;  // as AddMediaSource refuses
      if (m_sources.empty() && m_size > 1) m_sources.reserve(std::min<size_t>(m_size, 256));
      m_sources.push_back(std::move(source));
      added = true;
    }
    short expected = -1;
    // A batch of nulls alone must not make position 0 current in an empty group.
    if (added) m_current.compare_exchange_strong(expected, 0);
  }
  sources.clear();
}

TlRtMediaSource* TlRtMediaContents::GetMediaSource(short index) const {
  std::lock_guard lock(HostLocks::MediaSources());
  if (index < 0 || static_cast<size_t>(index) >= m_sources.size()) return nullptr;
  return m_sources[index].get();
}

short TlRtMediaContents::GetMediaSourceCount() const {
  std::lock_guard lock(HostLocks::MediaSources());
  return static_cast<short>(m_sources.size());
}

short TlRtMediaContents::SetCurrentSourcePosition(short pos) {
  // A refused position returns -1 but leaves the current one unchanged.
  if (pos < 0 || pos >= GetMediaSourceCount()) return -1;
  m_current.store(pos);
  return pos;
}

TlRtMediaSource* TlRtMediaContents::GetCurrentMediaSource() const {
  std::lock_guard lock(HostLocks::MediaSources());
  short pos = m_current.load();
  if (pos < 0 || static_cast<size_t>(pos) >= m_sources.size()) return nullptr;
  return m_sources[pos].get();
}

bool TlRtMediaContents::CloneFrom(const TlRtMediaContents& other) {
  // Without this, cloning a group onto itself would clear the very sources it is about to copy.
  if (&other == this) return true;
  m_id = other.m_id;
  m_name = other.m_name;
  m_size = other.m_size;
  {
    std::lock_guard lock(HostLocks::MediaSources());
    m_sources.clear();
  }
  {
    // other's sources under the lock as well: another thread may still add to them.
    std::lock_guard lock(HostLocks::MediaSources());
    for (const auto& s : other.m_sources) {
      auto copy = std::make_unique<TlRtMediaSource>();
      copy->CloneFrom(*s);
      // AddMediaSource takes the same lock again, so this nesting relies on the lock being
      // recursive.
      AddMediaSource(std::move(copy));
    }
  }
  // Stored after the copying, since adding the first source may have moved the position from -1 to
  // 0.
  m_current.store(other.m_current.load());
  m_resolution = other.m_resolution;
  m_screenCount = other.m_screenCount;
  return true;
}
