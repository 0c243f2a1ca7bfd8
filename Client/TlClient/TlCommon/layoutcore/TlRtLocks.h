#pragma once
// The host locks as the tree's Enter/Leave pairs take them (not installed). Each thread
// remembers, per lock, what each Enter took, so the matching Leave releases that very
// lock: a lock registered, or a content's use-locks flag turned, between the two cannot
// make the Leave release a lock that is not held. A Leave without an Enter does nothing.
#include <mutex>
#include <vector>

#include <settingstore/HostLocks.h>

namespace tlrt {

class HeldLocks {
 public:
  // Takes the lock for id when take is true; either way the matching Leave is paired.
  static void Enter(HostLockId id, bool take) {
    std::recursive_mutex* m = take ? &HostLocks::Get(id) : nullptr;
    if (m) m->lock();
    Stack(id).push_back(m);
  }
  static void Leave(HostLockId id) {
    std::vector<std::recursive_mutex*>& s = Stack(id);
    if (s.empty()) return;
    std::recursive_mutex* m = s.back();
    s.pop_back();
    if (m) m->unlock();
  }

 private:
  static std::vector<std::recursive_mutex*>& Stack(HostLockId id) {
    thread_local std::vector<std::recursive_mutex*> stacks[3];
    const int i = static_cast<int>(id);
    return stacks[(i >= 0 && i < 3) ? i : 0];
  }
};

}  // namespace tlrt
