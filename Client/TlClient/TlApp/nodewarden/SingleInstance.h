#pragma once
// A named lock held for the life of the agent, as a named mutex was: an abstract Unix
// socket name, so it belongs to this network namespace (this "PC") and the system frees
// it when the holder dies. Named as the player's locks are, so each sees the other's.
#include <string_view>

class SingleInstance {
 public:
  SingleInstance() = default;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // True when this process now holds the name; false when another holds it.
  bool Acquire(std::string_view name);
  void Release();
  // Whether some process holds the name now.
  static bool Exists(std::string_view name);

 private:
  int m_fd = -1;
};
