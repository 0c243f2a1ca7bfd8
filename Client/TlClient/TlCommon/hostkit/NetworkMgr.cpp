/*
 * Answers questions about the machine's network interfaces by asking the system afresh on each
 * call: getifaddrs for names and addresses, rtnetlink for address flags, and files under /proc,
 * /sys and /etc for routes, drivers and name servers. A look-up builds a list with ListAdapters,
 * chooses an entry with Pick or HoldingAddress and formats what it holds. Those two return
 * pointers into the caller's list, so that list must outlive the result. Nothing is cached, so two
 * calls in a row can see different adapters.
 */
#include "hostkit/NetworkMgr.h"

// The C library's interface header first: the kernel's headers step aside for it.
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <platform/DebugOut.h>
#include <platform/LastError.h>
#include <platform/Text.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Dotted(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool AllZero(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
}

// The adapter a look-up means: by interface name, or the first one.
const NetAdapter* Pick(const std::vector<NetAdapter>& list, std::string_view adapter) {
  // An empty name means the first entry, which is the lowest interface index because ListAdapters
  // sorts its result. A caller whose name may be empty by mistake has to check it first, or it
  // gets that adapter instead of null.
  if (adapter.empty()) return list.empty() ? nullptr : &list.front();
  for (const auto& a : list)
    if (a.name == adapter) return &a;
  return nullptr;
}

const NetAdapter* HoldingAddress(const std::vector<NetAdapter>& list, std::string_view ip, bool ignoreCase) {
  // Every adapter is looked at: one without an address does not end the walk.
  for (const auto& a : list)
    for (const auto& addr : a.ipv4)
      if (ignoreCase ? plat::EqualsNoCase(addr, ip) : addr == ip) return &a;
  return nullptr;
}

// Addresses the kernel was given without a lifetime are static; a leased one (DHCP)
// carries one. Read over rtnetlink: index and dotted address -> leased.
std::map<std::pair<int, std::string>, bool> LeasedAddresses() {
  // Any failure below returns what was gathered so far, possibly nothing, and IsLeased then
  // reports the absent addresses as not leased.
  std::map<std::pair<int, std::string>, bool> leased;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return leased;
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } req{};
  req.nh.nlmsg_len = sizeof req;
  req.nh.nlmsg_type = RTM_GETADDR;
  // The dump flag asks for the whole IPv4 address table, not one entry. The answer can span
  // several datagrams and ends with NLMSG_DONE.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_INET;
  // Two seconds without an answer make recv fail, which ends the loop below instead of blocking
  // the caller for good.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::send(fd, &req, sizeof req, 0) < 0) {
    ::close(fd);
    return leased;
  }
  std::vector<char> buf(32768);
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int len = static_cast<int>(n);
    // One datagram can carry several messages; NLMSG_NEXT steps to the next and lowers len, which
    // NLMSG_OK checks before each one is read.
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (nh->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
      // The header field holds only the low eight flag bits. An IFA_FLAGS attribute, where
      // present, replaces them with the full 32-bit set.
      uint32_t flags = ifa->ifa_flags;
      std::string addr;
      int rlen = static_cast<int>(IFA_PAYLOAD(nh));
      for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the interface's own
        // address. IFA_LOCAL therefore overwrites whatever was found, while IFA_ADDRESS is taken
        // only if nothing was, so the attribute order does not matter.
        if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) >= sizeof(in_addr)) {
          in_addr a;
          std::memcpy(&a, RTA_DATA(rta), sizeof a);
          addr = Dotted(a);
        } else if (rta->rta_type == IFA_ADDRESS && addr.empty() && RTA_PAYLOAD(rta) >= sizeof(in_addr)) {
          in_addr a;
          std::memcpy(&a, RTA_DATA(rta), sizeof a);
          addr = Dotted(a);
        } else if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= sizeof(uint32_t)) {
          std::memcpy(&flags, RTA_DATA(rta), sizeof flags);
        }
      }
      if (!addr.empty()) leased[{static_cast<int>(ifa->ifa_index), addr}] = (flags & IFA_F_PERMANENT) == 0;
    }
  }
  ::close(fd);
  return leased;
}

// Runs a complete rtnetlink dump for each address asked about, so calls in a loop are costly. An
// address the dump did not contain counts as not leased.
bool IsLeased(const NetAdapter& a, const std::string& addr) {
  auto leased = LeasedAddresses();
  auto it = leased.find({a.index, addr});
  return it != leased.end() && it->second;
}

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  return line;
}

// The default gateway of an interface from the kernel's routing table.
std::string Gateway(const std::string& ifName) {
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw;
    unsigned flags = 0;
    // Destination and gateway are read as text, so the switch to hex affects only the flags
    // column.
    f >> iface >> dest >> gw >> std::hex >> flags;
    // Only a default route counts: destination zero with the gateway flag (0x2) set. The first
    // such line for the interface wins.
    if (iface != ifName || dest != "00000000" || !(flags & 0x2)) continue;
    in_addr a;
    // The kernel prints the network-order address as a native integer, so the parsed value goes
    // into s_addr without a byte swap. On a little-endian machine "0101A8C0" becomes 192.168.1.1.
    a.s_addr = static_cast<in_addr_t>(std::stoul(gw, nullptr, 16));
    return Dotted(a);
  }
  return {};
}

// Joins the name servers with commas in file order. The list is system-wide, so GetNetworkInfo
// gives the same one for each interface.
std::string NameServers() {
  std::ifstream in("/etc/resolv.conf");
  std::string line, out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word, addr;
    f >> word >> addr;
    if (word != "nameserver" || addr.empty()) continue;
    if (!out.empty()) out += ",";
    out += addr;
  }
  return out;
}

}  // namespace

NetworkMgr::~NetworkMgr() = default;

// Writes two digits for each byte and does not cut to six, so callers that need exactly twelve
// digits must shorten the address first.
std::string NetworkMgr::MacText(const std::vector<uint8_t>& mac) {
  std::string out;
  char b[3];
  for (uint8_t v : mac) {
    std::snprintf(b, sizeof b, "%02X", v);
    out += b;
  }
  return out;
}

std::vector<NetAdapter> NetworkMgr::ListAdapters() {
  std::vector<NetAdapter> list;
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return list;
  std::map<std::string, NetAdapter> byName;
  // getifaddrs returns one entry per address, so the entries of an interface are merged by name:
  // the packet entry brings index, type and MAC, each IPv4 entry one address.
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (i->ifa_name == nullptr || i->ifa_addr == nullptr || (i->ifa_flags & IFF_LOOPBACK)) continue;
    NetAdapter& a = byName[i->ifa_name];
    a.name = i->ifa_name;
    if (i->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(i->ifa_addr);
      a.index = ll->sll_ifindex;
      a.hwType = ll->sll_hatype;
      // The reported length can exceed the eight bytes sll_addr has room for, as with InfiniBand,
      // so the copy is capped at the array.
      a.mac.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
    } else if (i->ifa_addr->sa_family == AF_INET) {
      a.ipv4.push_back(Dotted(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr));
      // Pushed even when there is no netmask, to keep masks in step with ipv4; GetNetworkInfo uses
      // one position for both.
      a.masks.push_back(i->ifa_netmask ? Dotted(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr)
                                       : std::string("0.0.0.0"));
    }
  }
  ::freeifaddrs(head);
  for (auto& [name, a] : byName) {
    if (a.index == 0) a.index = static_cast<int>(::if_nametoindex(name.c_str()));
    if (a.mac.empty() || AllZero(a.mac)) continue;  // no hardware address: no adapter
    list.push_back(std::move(a));
  }
  // The map is ordered by name, but "first adapter" means lowest index: with "eth0" at 3 and
  // "wlan0" at 2, "wlan0" must come first.
  std::sort(list.begin(), list.end(), [](const NetAdapter& x, const NetAdapter& y) { return x.index < y.index; });
  return list;
}

int NetworkMgr::GetNodeID(std::vector<uint8_t>* mac, std::string_view ip) {
  if (mac == nullptr) return -1;
  auto list = ListAdapters();
  const NetAdapter* a = ip.empty() ? Pick(list, {}) : HoldingAddress(list, ip, true);
  // Shorter hardware addresses are refused; longer ones are cut to their first six bytes.
  if (a == nullptr || a->mac.size() < 6) return -1;
  mac->assign(a->mac.begin(), a->mac.begin() + 6);
  return 1;
}

bool NetworkMgr::GetLocalIpAddress(std::string* ip, std::string_view adapter) {
  if (ip == nullptr) return false;
  ip->clear();
  std::string found;
  // GetUnicastAddress also returns 1 for an adapter without an IPv4 address, leaving the text
  // empty, so both results are tested. On failure *ip stays cleared.
  if (GetUnicastAddress(&found, adapter) != 1 || found.empty()) return false;
  *ip = found;
  return true;
}

int NetworkMgr::GetPhysicalAddress(std::string* mac, std::string_view adapter) {
  if (mac == nullptr) return -1;
  auto list = ListAdapters();
  const NetAdapter* a = Pick(list, adapter);
  if (a == nullptr || a->mac.size() < 6) return -1;
  *mac = MacText(std::vector<uint8_t>(a->mac.begin(), a->mac.begin() + 6));
  return 1;
}

int NetworkMgr::GetUnicastAddress(std::string* ip, std::string_view adapter) {
  if (ip == nullptr) return -1;
  auto list = ListAdapters();
  const NetAdapter* a = Pick(list, adapter);
  if (a == nullptr) return -1;
  *ip = a->ipv4.empty() ? std::string() : a->ipv4.front();
  return 1;
}

bool NetworkMgr::GetDevID(std::string* id) {
  if (id == nullptr) return false;
  std::string mac;
  if (GetPhysicalAddress(&mac) != 1) return false;
  std::string out;
  // Relies on GetPhysicalAddress giving exactly twelve digits on success: "021122AABBCC" is cut
  // into pairs and becomes "02-11-22-AA-BB-CC".
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += '-';
    out += mac.substr(i, 2);
  }
  *id = out;
  return true;
}

bool NetworkMgr::GetNetworkInfo(std::string& name, std::string& description, std::string& driverVersion,
                                std::string& mac, std::string& mode, std::string& ip, std::string& mask,
                                std::string& gateway, std::string& dns, std::string_view address) {
  auto list = ListAdapters();
  const NetAdapter* a = HoldingAddress(list, address, false);
  if (a == nullptr) return false;
  // The search cannot miss, because HoldingAddress found the adapter with the same exact
  // comparison; the position is thus valid for ipv4 and masks.
  size_t at = std::find(a->ipv4.begin(), a->ipv4.end(), address) - a->ipv4.begin();
  name = a->name;
  std::error_code ec;
  // The link's target ends in the driver's name. An interface without a backing device, such as a
  // bridge, has no such link and is described by its own name.
  fs::path driver = fs::read_symlink(fs::path("/sys/class/net") / a->name / "device" / "driver", ec);
  description = ec ? a->name : driver.filename().string();
  driverVersion = GetNetworkDriverVersion(a->name);
  mac += MacText(a->mac);
  mode = IsLeased(*a, a->ipv4[at]) ? "DHCP" : "Static";
  ip = a->ipv4[at];
  mask = a->masks[at];
  gateway = Gateway(a->name);
  dns = NameServers();
  return true;
}

std::string NetworkMgr::GetNetworkDriverVersion(std::string_view adapterName) {
  // The name becomes a single path component, so a slash, "." or "..", which would lead to another
  // directory, is answered with "0.0".
  if (adapterName.empty() || adapterName.find('/') != std::string_view::npos || adapterName == "." ||
      adapterName == "..")
    return "0.0";
  std::string v =
      ReadLine(fs::path("/sys/class/net") / std::string(adapterName) / "device" / "driver" / "module" / "version");
  return v.empty() ? "0.0" : v;
}

std::string NetworkMgr::GetClassDriverVersion(std::string_view, std::string_view, std::string_view) { return "0.0"; }

bool NetworkMgr::ChangeNetworkInfo(std::string_view, bool, std::string_view, std::string_view, std::string_view) {
  TL_DBG("interface settings are kept by the system's network manager; not changed\n");
  plat::SetLastError(plat::kErrorNotSupported);
  return false;
}

bool NetworkMgr::UpdateNetworkInfo() {
  plat::SetLastError(plat::kErrorNotSupported);
  return false;
}

std::string NetworkMgr::AdapterNameByMac(std::string_view mac) {
  for (const auto& a : ListAdapters()) {
    std::string text = MacText(a.mac);
    // The length test leaves out adapters whose hardware address is shorter than six bytes. If
    // several share a MAC, the one with the lowest index is returned.
    if (text.size() >= 12 && plat::EqualsNoCase(text, mac)) return a.name;
  }
  return {};
}

bool NetworkMgr::GetDhcpIpAddress(std::string* ip, std::string_view mac) {
  if (ip == nullptr || mac.data() == nullptr) return false;
  std::string name = AdapterNameByMac(mac);
  // This check must precede Pick, which would take an empty name as a request for the first
  // adapter.
  if (name.empty()) {
    TL_DBG("Failed to get UUID \n");
    return false;
  }
  auto list = ListAdapters();
  const NetAdapter* a = Pick(list, name);
  // The list was read anew after the name look-up, so the adapter may have disappeared in between.
  if (a == nullptr) return false;
  for (const auto& addr : a->ipv4) {
    if (IsLeased(*a, addr)) {
      *ip = addr;
      return true;
    }
  }
  return false;
}

bool NetworkMgr::IsDHCPEnabled(std::string_view ip) {
  auto list = ListAdapters();
  const NetAdapter* a = HoldingAddress(list, ip, false);
  return a != nullptr && IsLeased(*a, std::string(ip));
}

// The first adapter of Ethernet type decides alone, by its first address. If it has no address the
// answer is false, even when a later adapter holds a lease.
bool NetworkMgr::IsDHCPEnabled() {
  for (const auto& a : ListAdapters())
    if (a.hwType == ARPHRD_ETHER) return !a.ipv4.empty() && IsLeased(a, a.ipv4.front());
  return false;
}

// The type is the link's framing, so Wi-Fi interfaces in normal client mode, which also report
// ARPHRD_ETHER, count too.
bool NetworkMgr::IsEthernetAdapterExist() {
  for (const auto& a : ListAdapters())
    if (a.hwType == ARPHRD_ETHER) return true;
  return false;
}
