#pragma once
// The interface table of this PC (of the calling thread's network namespace), read
// from the kernel's routing netlink: what the usage counters and the network monitor
// sample. Rows come sorted by interface index.
#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

// Interface kinds as the system's interface table numbers them.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypeLoopback = 24;
constexpr uint32_t kIfTypeWireless = 71;

struct LinkRow {
  uint32_t index = 0;
  std::string name;
  uint32_t type = kIfTypeOther;
  std::string mac;        // "00:11:22:33:44:55", lower case; empty when none
  bool adminUp = false;   // administratively up
  bool operUp = false;    // operational: carrier and link up
  uint64_t speedBps = 0;  // link speed in bits per second, 0 when unknown
  uint64_t inOctets = 0;
  uint64_t outOctets = 0;
  uint64_t inPackets = 0;
  uint64_t outPackets = 0;
};

// False (errno kept) when the table cannot be read.
bool ReadLinkTable(std::vector<LinkRow>& rows);

// Link speed in bits per second from the driver; 0 when it has none.
uint64_t LinkSpeedBps(const std::string& name);

// First IPv4 address of the interface in host byte order; 0 when it has none.
uint32_t FirstIPv4(uint32_t index);

// A netlink socket that wakes when links or addresses change.
class LinkEvents {
 public:
  LinkEvents();
  ~LinkEvents();
  LinkEvents(const LinkEvents&) = delete;
  LinkEvents& operator=(const LinkEvents&) = delete;

  int fd() const { return fd_; }
  // Reads every queued notice; true when at least one was a link or address change.
  bool Drain();

 private:
  int fd_ = -1;
};

}  // namespace hostkit
