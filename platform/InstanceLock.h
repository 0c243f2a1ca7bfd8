#pragma once
// A named lock held for the life of a program, as a named mutex was: an abstract Unix
// socket name, so it belongs to this network namespace (this "PC") and the system frees
// it when the holder dies. The agent and the player name their locks alike, so each sees
// the other's.
#include <string_view>

namespace plat {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this process now holds the name; false when another holds it.
  bool Acquire(std::string_view name);
  void Release();
  // Whether some process holds the name now.
  static bool Exists(std::string_view name);

 private:
  int m_fd = -1;
};

}  // namespace plat
