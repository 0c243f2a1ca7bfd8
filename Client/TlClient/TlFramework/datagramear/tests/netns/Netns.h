#pragma once
// Two simulated PCs on one wall: A = 10.77.0.1/24, B = 10.77.0.2/24, with their loopbacks
// up, made and removed by the test itself through the wall harness.
#include <functional>
#include <memory>
#include <string>

#include <wallsim/Wall.h>

namespace tltest {

class NetnsPair {
 public:
  static constexpr const char* kAddrA = "10.77.0.1";
  static constexpr const char* kAddrB = "10.77.0.2";
  static constexpr const char* kBroadcast = "10.77.0.255";

  NetnsPair() : wall_(wallsim::WallOptions{2, {}, "10.77.0"}) {}

  // Empty when the pair stands; otherwise why it could not be made (skip reason).
  const std::string& Error() const { return wall_.Error(); }
  // Runs fn on a thread inside the namespace; sockets and threads made there stay in it.
  void InA(const std::function<void()>& fn) const { RunIn(wall_.pc(0), fn); }
  void InB(const std::function<void()>& fn) const { RunIn(wall_.pc(1), fn); }

  // Why netns tests cannot run here (not root), empty when they can.
  static std::string Unavailable() { return wallsim::Wall::Unavailable(); }

 private:
  static void RunIn(const wallsim::Pc& pc, const std::function<void()>& fn);
  wallsim::Wall wall_;
};

}  // namespace tltest
