#pragma once
// Simulated PCs made by the tests themselves through the wall harness: a PC with its
// loopback only, or two PCs on one wall.
#include <functional>
#include <string>
#include <vector>

#include <wallsim/Wall.h>

namespace peritest {

inline bool IsRoot() { return wallsim::Wall::Unavailable().empty(); }

// A PC with no adapter but its loopback.
class Netns {
 public:
  Netns() : wall_(Options()) {}
  bool ok() const { return wall_.Error().empty(); }
  const std::string& error() const { return wall_.Error(); }
  // "ip -n <ns> ..."
  bool Ip(std::vector<std::string> args) const { return ok() && wall_.pc(0).Ip(std::move(args)); }
  // Runs fn on a thread of its own inside the PC's network namespace.
  bool RunInside(const std::function<void()>& fn) const { return ok() && wall_.pc(0).RunInside(fn); }

 private:
  static wallsim::WallOptions Options() {
    wallsim::WallOptions o;
    o.pc.resize(1);
    o.pc[0].connected = false;
    return o;
  }
  wallsim::Wall wall_;
};

// One PC of a wall; every call fails when the wall could not be made.
class PcRef {
 public:
  PcRef(const wallsim::Wall& wall, size_t index) : wall_(wall), index_(index) {}
  bool Ip(std::vector<std::string> args) const { return wall_.Error().empty() && wall_.pc(index_).Ip(std::move(args)); }
  bool RunInside(const std::function<void()>& fn) const {
    return wall_.Error().empty() && wall_.pc(index_).RunInside(fn);
  }

 private:
  const wallsim::Wall& wall_;
  size_t index_;
};

// Two PCs on one wall: a (10.77.<n>.1/24, adapter "peri0") and b (10.77.<n>.2/24,
// adapter "peri1"), their links up and carrying.
struct VethPair {
  wallsim::Wall wall;
  PcRef a{wall, 0}, b{wall, 1};
  std::string addrA, addrB;
  bool ok = false;

  explicit VethPair(int subnet, int mtu = 1500)
      : wall(Options(subnet, mtu)),
        addrA("10.77." + std::to_string(subnet) + ".1"),
        addrB("10.77." + std::to_string(subnet) + ".2"),
        ok(wall.Error().empty()) {}

 private:
  static wallsim::WallOptions Options(int subnet, int mtu) {
    wallsim::WallOptions o;
    o.subnet = "10.77." + std::to_string(subnet);
    o.pc.resize(2);
    for (auto& p : o.pc) p.mtu = mtu;
    o.pc[0].ifname = "peri0";
    o.pc[1].ifname = "peri1";
    return o;
  }
};

}  // namespace peritest
