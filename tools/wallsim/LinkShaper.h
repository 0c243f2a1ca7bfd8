#pragma once
// Delay, jitter and loss on one PC's link, done in user space: frames are read from one
// device of the hub namespace and written to the other after their due time. Used in place
// of a netem queue, which not every kernel carries.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Wall.h"

namespace wallsim {

class LinkShaper {
 public:
  LinkShaper(const std::string& netns, const std::string& devA, const std::string& devB, LinkShape shape,
             uint32_t seed);
  ~LinkShaper();
  LinkShaper(const LinkShaper&) = delete;
  LinkShaper& operator=(const LinkShaper&) = delete;

  const std::string& Error() const { return error_; }
  uint64_t Forwarded() const { return forwarded_; }
  uint64_t Lost() const { return lost_; }

 private:
  void Run();
  LinkShape shape_;
  uint32_t seed_;
  int fd_[2] = {-1, -1};
  int stopFd_ = -1;
  std::atomic<uint64_t> forwarded_{0}, lost_{0};
  std::string error_;
  std::thread thread_;
};

}  // namespace wallsim
