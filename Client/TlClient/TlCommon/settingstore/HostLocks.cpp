/*
 * Holds three slots for host-owned locks; Get reads a slot and, while it is empty, returns the
 * matching default lock, so Register and Reset change only what later Get calls return.
 */
#include "settingstore/HostLocks.h"

#include <atomic>

namespace {

// The defaults are never destroyed, so a lock taken while statics unwind stays valid.
std::recursive_mutex& DefaultLock(HostLockId id) {
  static auto* locks = new std::recursive_mutex[3];
  return locks[static_cast<int>(id)];
}

std::atomic<std::recursive_mutex*> g_locks[3] = {nullptr, nullptr, nullptr};

// An id outside 0 to 2 is mapped to 0, the scenes lock, so the arrays are never indexed out of
// bounds.
int Index(HostLockId id) {
  int i = static_cast<int>(id);
  return (i >= 0 && i < 3) ? i : 0;
}

}  // namespace

std::recursive_mutex& HostLocks::Get(HostLockId id) {
  int i = Index(id);
  std::recursive_mutex* m = g_locks[i].load(std::memory_order_acquire);
  return m ? *m : DefaultLock(static_cast<HostLockId>(i));
}

void HostLocks::Register(std::recursive_mutex& scenes, std::recursive_mutex& mediaContents,
                         std::recursive_mutex& mediaSources) {
  g_locks[0].store(&scenes, std::memory_order_release);
  g_locks[1].store(&mediaContents, std::memory_order_release);
  g_locks[2].store(&mediaSources, std::memory_order_release);
}

void HostLocks::Reset() {
  for (auto& l : g_locks) l.store(nullptr, std::memory_order_release);
}
