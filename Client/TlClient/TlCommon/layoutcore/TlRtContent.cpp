/*
 * Holds one content tree in memory and copies it: scenes and media groups in two lists, plus one
 * monitor and one matrix switcher, all owned through unique_ptr. Each list has its own host lock,
 * taken only while m_useLocks is set. Lookups return raw pointers and release the lock on return,
 * so a pointer lasts only until its list is cleared by CloneFrom or the destructor. The Enter and
 * Leave methods let a caller bracket a longer stretch of work. The current scene is kept as an
 * atomic position in the scene list, not as a pointer.
 */
#include <layoutcore/TlRtContent.h>

#include <mutex>

#include <platform/Text.h>
#include <settingstore/HostLocks.h>

#include "TlRtLocks.h"

namespace {

// Takes a host lock only when the content uses locks.
class MaybeLock {
 public:
  // The choice is made once and kept in m_lock, so the destructor unlocks exactly what was locked
  // even if the content's flag changes in between. The mutex is recursive, so a thread may ask for
  // the same lock again.
  MaybeLock(bool use, HostLockId id) : m_lock(use ? &HostLocks::Get(id) : nullptr) {
    if (m_lock) m_lock->lock();
  }
  ~MaybeLock() {
    if (m_lock) m_lock->unlock();
  }
  MaybeLock(const MaybeLock&) = delete;
  MaybeLock& operator=(const MaybeLock&) = delete;

 private:
  std::recursive_mutex* m_lock;
};

// Gives 0 to 15, or -1 for a character that is no hex digit: '7' gives 7, 'b' and 'B' give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The lists are cleared by hand because the members' own destruction would run outside the locks.
// Separate scopes keep the two locks from being held together.
TlRtContent::~TlRtContent() {
  const bool use = m_useLocks.load();
  {
    MaybeLock lock(use, HostLockId::kMediaContents);
    m_groups.clear();
  }
  {
    MaybeLock lock(use, HostLockId::kScenes);
    m_scenes.clear();
  }
}

// Each call needs a matching LeaveScenesCS. The result is true whether or not locks are in use.
bool TlRtContent::EnterScenesCS() const {
  tlrt::HeldLocks::Enter(HostLockId::kScenes, m_useLocks.load());
  return true;
}

void TlRtContent::LeaveScenesCS() const { tlrt::HeldLocks::Leave(HostLockId::kScenes); }

bool TlRtContent::EnterMedContsCS() const {
  tlrt::HeldLocks::Enter(HostLockId::kMediaContents, m_useLocks.load());
  return true;
}

void TlRtContent::LeaveMedContsCS() const { tlrt::HeldLocks::Leave(HostLockId::kMediaContents); }

// Packs hex digits in pairs, high half first: "4F-a1" gives 0x4F, 0xA1. Digits are ORed in, so
// bytes must be zero on entry. Other characters, such as braces, are skipped, and digits beyond
// the end of the array are ignored.
void TlRtContent::ConvContentIdToHex(ContentIdBytes& bytes, std::string_view text) {
  size_t index = 0;
  bool high = true;
  for (char c : text) {
    if (index >= bytes.size()) break;
    if (c == '-') {
      high = true;
      continue;
    }
    int v = HexValue(c);
    if (v < 0) continue;
    if (high) {
      bytes[index] |= static_cast<uint8_t>(v << 4);
      high = false;
    } else {
      bytes[index] |= static_cast<uint8_t>(v);
      high = true;
      ++index;
    }
  }
}

// A refused id leaves the old text and bytes in place together. The fill must come before the
// conversion, or bits of the previous id would remain.
bool TlRtContent::SetContentID(std::string_view id) {
  if (!m_contentId.Set(id)) return false;
  m_contentIdBytes.fill(0);
  ConvContentIdToHex(m_contentIdBytes, m_contentId.Str());
  return true;
}

bool TlRtContent::SetNaturalFill(std::string_view text) {
  if (text.empty()) return false;
  m_naturalFill = plat::EqualsNoCase(text, "True");
  return true;
}

// A size below 1 in either direction is refused and the earlier boundary stays.
bool TlRtContent::SetBoundary(int width, int height) {
  if (width < 1 || height < 1) return false;
  m_boundary = {width, height};
  return true;
}

// Replacing the monitor destroys the previous one, so pointers to it become invalid. A null
// argument leaves the current monitor alone.
bool TlRtContent::SetMonitor(std::unique_ptr<TlRtMonitor> monitor) {
  if (!monitor) return false;
  m_monitor = std::move(monitor);
  return true;
}

bool TlRtContent::SetMatrixSwitcher(std::unique_ptr<TlRtMatrixSwitcher> switcher) {
  if (!switcher) return false;
  m_switcher = std::move(switcher);
  return true;
}

bool TlRtContent::AddMediaContents(std::unique_ptr<TlRtMediaContents> group) {
  if (!group) return false;
  MaybeLock lock(m_useLocks.load(), HostLockId::kMediaContents);
  // With at most 32767 entries, the count still fits the short that GetMediaContentsSize returns.
  // A refused group is destroyed with the parameter.
  if (m_groups.size() >= 0x7FFF) return false;  // positions are 16-bit
  m_groups.push_back(std::move(group));
  return true;
}

short TlRtContent::GetMediaContentsSize() const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kMediaContents);
  return static_cast<short>(m_groups.size());
}

TlRtMediaContents* TlRtContent::GetMediaContentsAt(short index) const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kMediaContents);
  if (index < 0 || static_cast<size_t>(index) >= m_groups.size()) return nullptr;
  return m_groups[index].get();
}

// Searches by the group's id, not by position; if two groups share an id, the one added first is
// returned.
TlRtMediaContents* TlRtContent::GetMediaContents(short id) const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kMediaContents);
  for (const auto& g : m_groups)
    if (g->GetMediaContentsID() == id) return g.get();
  return nullptr;
}

bool TlRtContent::AddScene(std::unique_ptr<TlRtScene> scene) {
  if (!scene) return false;
  MaybeLock lock(m_useLocks.load(), HostLockId::kScenes);
  if (m_scenes.size() >= 0x7FFF) return false;
  m_scenes.push_back(std::move(scene));
  short expected = -1;
  // The first scene added moves the position from -1 to 0. The exchange does nothing when a
  // position has already been set, so later scenes do not change which one is current.
  m_currentScene.compare_exchange_strong(expected, 0);
  return true;
}

short TlRtContent::GetSceneCount() const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kScenes);
  return static_cast<short>(m_scenes.size());
}

TlRtScene* TlRtContent::GetSceneAt(short index) const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kScenes);
  if (index < 0 || static_cast<size_t>(index) >= m_scenes.size()) return nullptr;
  return m_scenes[index].get();
}

TlRtScene* TlRtContent::GetScene(short no) const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kScenes);
  for (const auto& s : m_scenes)
    if (s->GetNo() == no) return s.get();
  return nullptr;
}

TlRtScene* TlRtContent::GetCurrentScene() const {
  MaybeLock lock(m_useLocks.load(), HostLockId::kScenes);
  // The position is checked against the list afresh, since the list may have been cleared after it
  // was stored.
  short pos = m_currentScene.load();
  if (pos < 0 || static_cast<size_t>(pos) >= m_scenes.size()) return nullptr;
  return m_scenes[pos].get();
}

// Returns the new position, or -1 with the old one kept when no scene stands there.
short TlRtContent::SetCurrentScenePosition(short pos) {
  if (pos < 0 || pos >= GetSceneCount()) return -1;
  m_currentScene.store(pos);
  return pos;
}

// Makes deep copies, so the two trees share no scenes, groups, monitor or switcher. m_useLocks is
// not copied: each content keeps its own setting.
bool TlRtContent::CloneFrom(const TlRtContent& other) {
  // Cloning onto itself must stop here, because clearing the lists below would empty the source as
  // well.
  if (&other == this) return true;
  m_contentId = other.m_contentId;
  m_version = other.m_version;
  m_name = other.m_name;
  m_fileId = other.m_fileId;
  m_naturalFill = other.m_naturalFill;
  m_boundary = other.m_boundary;
  m_vmid = other.m_vmid;

  if (other.m_monitor) {
    // An existing monitor is filled anew instead of replaced, so pointers to it stay valid. The
    // switcher is treated the same way.
    if (!m_monitor) m_monitor = std::make_unique<TlRtMonitor>();
    m_monitor->CloneFrom(*other.m_monitor);
  } else {
    m_monitor.reset();
  }

  // other's lists are read under its locks too: a host may clone a tree that another
  // thread still adds to.
  const bool use = m_useLocks.load();
  {
    MaybeLock lock(use, HostLockId::kMediaContents);
    m_groups.clear();
  }
  {
    MaybeLock lock(other.m_useLocks.load(), HostLockId::kMediaContents);
    for (const auto& g : other.m_groups) {
      auto copy = std::make_unique<TlRtMediaContents>();
      copy->CloneFrom(*g);
      // Takes this content's lock while the other's is held. Both use the same lock id, which
      // works on one thread because the mutex is recursive.
      AddMediaContents(std::move(copy));
    }
  }

  m_sceneSize = other.m_sceneSize;
  {
    MaybeLock lock(use, HostLockId::kScenes);
    m_scenes.clear();
  }
  {
    MaybeLock lock(other.m_useLocks.load(), HostLockId::kScenes);
    for (const auto& s : other.m_scenes) {
      auto copy = std::make_unique<TlRtScene>();
      copy->CloneFrom(*s);
      AddScene(std::move(copy));
    }
  }

  // Must follow the scene loop: AddScene may have moved the position from -1 to 0, and a source
  // standing at scene 2 has to leave the copy at 2.
  m_currentScene.store(other.m_currentScene.load());
  m_noOfMonitors = other.m_noOfMonitors;
  m_contentIdBytes = other.m_contentIdBytes;
  m_dataLocked = other.m_dataLocked;
  // The wall's shape and the kind of content travel with the copy: a copy of a wall
  // template without them cannot place anything on the wall.
  m_regularForm = other.m_regularForm;
  m_rows = other.m_rows;
  m_cols = other.m_cols;
  m_wallId = other.m_wallId;
  m_contentType = other.m_contentType;

  if (other.m_switcher) {
    if (!m_switcher) m_switcher = std::make_unique<TlRtMatrixSwitcher>();
    m_switcher->CloneFrom(*other.m_switcher);
  } else {
    m_switcher.reset();
  }
  return true;
}
