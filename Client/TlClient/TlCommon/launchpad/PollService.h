#pragma once
// The handler of one pass of some periodic duty, called by a PollThread.
#include <cstdint>

class PollService {
 public:
  virtual uint32_t PollHandler() = 0;
  uint32_t Delegate() { return PollHandler(); }

 protected:
  // Not virtual: a derived class deleted through its own type declares its own.
  ~PollService() = default;
};
