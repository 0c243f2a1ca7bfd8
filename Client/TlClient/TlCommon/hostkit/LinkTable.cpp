/*
 * Reads the interfaces of this PC from the kernel over routing netlink and listens for changes to
 * them. ReadLinkTable requests a dump, lets ParseLink turn each link message into a row, and at
 * the end marker sorts the rows and adds the speeds from LinkSpeedBps. FirstIPv4 looks an address
 * up separately, by interface name. LinkEvents holds a subscribed socket for the caller to poll;
 * once it is readable, Drain has to empty it, or the next poll returns at once.
 */
#include <hostkit/LinkTable.h>

// net/if.h before the kernel headers: they then leave its definitions alone.
#include <net/if.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <net/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <platform/DebugOut.h>

namespace hostkit {
namespace {

// Owns one descriptor and closes it at the end of the scope, so the early returns of the functions
// below leak nothing. A negative value from a failed open is kept but not closed. Copying is
// disabled because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel answers SIOCGIWNAME for wireless interfaces only, so success is the test. The request
// is zeroed and the copy stops one short of the field, which keeps the name terminated. With an
// invalid socket the call fails and the interface counts as wired.
bool IsWireless(int sock, const std::string& name) {
  iwreq req{};
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ::ioctl(sock, SIOCGIWNAME, &req) == 0;
}

std::string MacText(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ':';
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// One RTM_NEWLINK message into a row; false when it carries no usable link.
bool ParseLink(const nlmsghdr* nh, LinkRow& row, int ioctlSock) {
  // The fixed header must fit in the message before it is read; what remains after it is the
  // length of the attribute list that RTA_OK and RTA_NEXT count down.
  if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
  const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(nh));
  row = LinkRow{};
  row.index = static_cast<uint32_t>(ifi->ifi_index);
  row.adminUp = (ifi->ifi_flags & IFF_UP) != 0;
  int operState = IF_OPER_UNKNOWN;
  bool haveStats64 = false;
  int len = static_cast<int>(nh->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
  for (const rtattr* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(rta));
    const size_t size = RTA_PAYLOAD(rta);
    switch (rta->rta_type) {
      case IFLA_IFNAME:
        // The search for the terminator stops at the end of the payload, so an unterminated name
        // is not read beyond its attribute.
        row.name.assign(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
        break;
      case IFLA_ADDRESS:
        row.mac = MacText(data, size);
        break;
      case IFLA_OPERSTATE:
        if (size >= 1) operState = data[0];
        break;
      case IFLA_STATS64:
        if (size >= sizeof(rtnl_link_stats64)) {
          rtnl_link_stats64 st;
          // Attributes are aligned to 4 bytes only, while this struct holds 64-bit counters, so it
          // is copied out and not read in place.
          std::memcpy(&st, data, sizeof st);  // kernel ABI struct, host order
          row.inOctets = st.rx_bytes;
          row.outOctets = st.tx_bytes;
          row.inPackets = st.rx_packets;
          row.outPackets = st.tx_packets;
          haveStats64 = true;
        }
        break;
      case IFLA_STATS:
        // The 32-bit counters wrap at 4 GiB and serve only when there are no 64-bit ones. The flag
        // stops them from overwriting a wide set that came first; a wide set that comes later
        // overwrites them.
        if (!haveStats64 && size >= sizeof(rtnl_link_stats)) {
          rtnl_link_stats st;
          std::memcpy(&st, data, sizeof st);
          row.inOctets = st.rx_bytes;
          row.outOctets = st.tx_bytes;
          row.inPackets = st.rx_packets;
          row.outPackets = st.tx_packets;
        }
        break;
      default:
        break;
    }
  }
  if (row.name.empty()) return false;
  // Drivers without carrier reporting stay "unknown" while they run.
  row.operUp = operState == IF_OPER_UP ||
               (operState == IF_OPER_UNKNOWN && row.adminUp && (ifi->ifi_flags & IFF_RUNNING));
  if (ifi->ifi_type == ARPHRD_LOOPBACK)
    row.type = kIfTypeLoopback;
  else if (ifi->ifi_type == ARPHRD_ETHER)
    row.type = IsWireless(ioctlSock, row.name) ? kIfTypeWireless : kIfTypeEthernet;
  else
    row.type = kIfTypeOther;
  return true;
}

}  // namespace

bool ReadLinkTable(std::vector<LinkRow>& rows) {
  rows.clear();
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return false;
  // A failure here is tolerated: the table is still read, but IsWireless then fails and wireless
  // links are listed as Ethernet.
  Fd ioctlSock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  struct {
    nlmsghdr nh;
    ifinfomsg ifi;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.nh.nlmsg_type = RTM_GETLINK;
  // The dump flag asks for all links. The answer is a series of messages that may span several
  // datagrams, so the loop below receives until NLMSG_DONE.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifi.ifi_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;

  // A datagram longer than the buffer would be cut off and its remaining links lost, hence the
  // generous size.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    int len = static_cast<int>(n);
    for (const auto* nh = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      // Only the end marker makes the table complete. On the false returns rows may already hold
      // some links and must not be taken for the whole table.
      if (nh->nlmsg_type == NLMSG_DONE) {
        std::sort(rows.begin(), rows.end(), [](const LinkRow& a, const LinkRow& b) { return a.index < b.index; });
        for (auto& r : rows) r.speedBps = LinkSpeedBps(r.name);
        return true;
      }
      if (nh->nlmsg_type == NLMSG_ERROR) {
        // The receive itself succeeded and set no errno, so one is supplied for the caller.
        errno = EIO;
        return false;
      }
      if (nh->nlmsg_type != RTM_NEWLINK) continue;
      LinkRow row;
      if (ParseLink(nh, row, ioctlSock.get())) rows.push_back(std::move(row));
    }
  }
}

uint64_t LinkSpeedBps(const std::string& name) {
  // A longer name would be cut by the copy below and could then match a different interface.
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return 0;
  ethtool_cmd cmd{};
  cmd.cmd = ETHTOOL_GSET;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_data = reinterpret_cast<char*>(&cmd);
  if (::ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0) return 0;
  const uint32_t mbps = ethtool_cmd_speed(&cmd);
  // An unknown speed is reported as -1, which is 4294967295 once unsigned and would pass for a
  // huge real speed.
  if (mbps == 0 || mbps == static_cast<uint32_t>(SPEED_UNKNOWN)) return 0;
  // Widened before multiplying: 10000 Mbit/s is 10000000000 bit/s, more than 32 bits hold.
  return static_cast<uint64_t>(mbps) * 1000000ULL;
}

uint32_t FirstIPv4(uint32_t index) {
  char name[IF_NAMESIZE] = {};
  if (index == 0 || !::if_indextoname(index, name)) return 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  uint32_t addr = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address carry a null pointer, so that is tested before the family is
    // read. The list is keyed by name, which is why the index was translated first.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, name) != 0) continue;
    addr = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if (addr != 0) break;
  }
  ::freeifaddrs(list);
  return addr;
}

LinkEvents::LinkEvents() {
  // Non-blocking, because Drain reads until nothing is left and would otherwise hang on the last
  // read. If the socket or the bind fails, fd_ stays or becomes -1, and Drain then answers false.
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    TL_DBG("no link notices (errno %d); the interface is checked by period only\n", errno);
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // Subscribes to link changes and IPv4 address changes; a change of an IPv6 address alone does
  // not wake the socket.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    TL_DBG("no link notices (errno %d); the interface is checked by period only\n", errno);
    ::close(fd_);
    fd_ = -1;
  }
}

LinkEvents::~LinkEvents() {
  if (fd_ >= 0) ::close(fd_);
}

bool LinkEvents::Drain() {
  if (fd_ < 0) return false;
  bool changed = false;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: notices were lost; treat it as a change so the caller looks again.
      if (errno == ENOBUFS) changed = true;
      // The usual way out: the queue is empty and recv reports EAGAIN. Other errors end the read
      // in the same way.
      return changed;
    }
    if (n == 0) return changed;
    int len = static_cast<int>(n);
    for (const auto* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      switch (nh->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace hostkit
