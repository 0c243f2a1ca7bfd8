#include "ContentsUpdater.h"

#include <chrono>
#include <thread>

#include <platform/DebugOut.h>

#include "PlayerControl.h"

bool ContentsUpdater::Update(UpdateKind kind, const std::string& id) {
  if (kind < UPDATE_CONTENTS || kind > UPDATE_TEXT) return false;
  // Test and set in one step: two update jobs never both get in.
  bool expected = false;
  if (!m_busy.compare_exchange_strong(expected, true)) return false;
  std::mutex& lock = kind == UPDATE_CONTENTS ? m_contentsLock : m_scheduleTextLock;
  bool result = false;
  {
    std::lock_guard<std::mutex> g(lock);
    m_updating[kind - 1].store(true);
    result = UpdateFiles(kind, id);
    m_updating[kind - 1].store(false);
  }
  m_busy.store(false);
  return result;
}

bool ContentsUpdater::UpdateFiles(UpdateKind kind, const std::string&) {
  plat::DebugPrintf("%s()-#%d: no update exchange in this build (kind %d)\n", "ContentsUpdater::UpdateFiles", __LINE__,
                    static_cast<int>(kind));
  return false;
}

bool ContentsUpdater::IsUpdating(int kind) const {
  switch (kind) {
    case UPDATE_CONTENTS:
    case UPDATE_SCHEDULE:
    case UPDATE_TEXT: return m_updating[kind - 1].load();
    case UPDATE_ANY: return m_busy.load();
    default:
      plat::DebugPrintf("%s()-#%d: Unknown Type of Updating\n", "ContentsUpdater::IsUpdating", __LINE__);
      return false;
  }
}

std::string ContentsUpdater::GetCancelId() const {
  std::lock_guard<std::mutex> g(m_cancelIdLock);
  return m_cancelId;
}

bool ContentsUpdater::RequestCancel(UpdateKind kind, std::string_view scheduleId) {
  m_cancelKind.store(kind);
  {
    std::lock_guard<std::mutex> g(m_cancelIdLock);
    m_cancelId = std::string(scheduleId);
  }
  if (!m_busy.load()) {
    m_cancel.store(false);
    return false;
  }
  m_cancel.store(true);
  for (int i = 0; i < kCancelPolls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kCancelPollMs));
    if (!m_cancel.load()) return true;
  }
  m_cancel.store(false);
  return false;
}

bool ContentsUpdater::StopPlayingObject(std::string_view type, std::string_view id) {
  if (m_playerControl == nullptr || type.empty()) return false;
  if (!m_playerControl->Stop(id, type)) {
    plat::DebugPrintf("%s()-#%d: Failed to stop : [%.*s , %.*s] \n", "ContentsUpdater::StopPlayingObject", __LINE__,
                      static_cast<int>(type.size()), type.data(), static_cast<int>(id.size()), id.data());
    return false;
  }
  return true;
}
