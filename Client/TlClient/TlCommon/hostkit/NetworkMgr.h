#pragma once
// The PC's network adapters: the node id (the MAC that names a wall PC in every wall
// message), the address of the configured adapter, a printable device id and the
// settings of one interface.
//
// An adapter is a network interface with a hardware address, loopback excluded; the
// first adapter is the one with the lowest interface index. An adapter is named by its
// interface name ("eth0"), which is what the settings hold.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/UsageCounter.h"

// One adapter as the look-ups see it.
struct NetAdapter {
  std::string name;                // interface name
  int index = 0;                   // interface index
  std::vector<uint8_t> mac;        // hardware address (6 bytes for Ethernet)
  unsigned short hwType = 0;       // ARPHRD_* of the interface
  std::vector<std::string> ipv4;   // dotted addresses, in the system's order
  std::vector<std::string> masks;  // the mask of each address
};

class NetworkMgr {
 public:
  NetworkMgr() = default;
  virtual ~NetworkMgr();

  // The adapters of the PC (of this network namespace), by interface index.
  static std::vector<NetAdapter> ListAdapters();

  // MAC bytes of the adapter holding ip, or of the first adapter when ip is empty;
  // 1, or -1 with *mac untouched.
  int GetNodeID(std::vector<uint8_t>* mac, std::string_view ip = {});
  // First IPv4 address of the adapter (by interface name), or of the first adapter.
  bool GetLocalIpAddress(std::string* ip, std::string_view adapter = {});
  // MAC text, twelve upper-case hex digits; 1 or -1.
  int GetPhysicalAddress(std::string* mac, std::string_view adapter = {});
  // First IPv4 address text; 1 or -1.
  int GetUnicastAddress(std::string* ip, std::string_view adapter = {});
  // MAC of the first adapter as "02-11-22-AA-BB-CC"; false with *id untouched.
  bool GetDevID(std::string* id);

  // Settings of the adapter holding address. mac is appended to; mask is the
  // address's real mask.
  bool GetNetworkInfo(std::string& name, std::string& description, std::string& driverVersion, std::string& mac,
                      std::string& mode, std::string& ip, std::string& mask, std::string& gateway, std::string& dns,
                      std::string_view address);
  // Driver version of the adapter's driver module, "0.0" when unknown.
  std::string GetNetworkDriverVersion(std::string_view adapterName);
  // There is no device-class store on this system: always "0.0".
  std::string GetClassDriverVersion(std::string_view classId, std::string_view valueName,
                                    std::string_view wanted);

  // Rewriting an interface's addresses is left to the system's network manager:
  // these report failure (last error "not supported") and change nothing.
  bool ChangeNetworkInfo(std::string_view mac, bool dhcp, std::string_view ip, std::string_view mask,
                         std::string_view gateway);
  bool UpdateNetworkInfo();

  // The address DHCP gave the adapter with that MAC text; false when it has none or
  // no adapter has that MAC.
  bool GetDhcpIpAddress(std::string* ip, std::string_view mac);
  // Whether the address of the adapter holding ip was leased (DHCP).
  bool IsDHCPEnabled(std::string_view ip);
  // The same for the first Ethernet adapter.
  bool IsDHCPEnabled();
  bool IsEthernetAdapterExist();

  // Network load, handed over to UsageCounter.
  bool GetNetworkUsage(int* usage) { return UsageCounter::GetNetworkUsage(usage); }
  bool OpenEthList(EthList* list) { return UsageCounter::OpenEthList(list); }
  bool QueryEthUsage(Eth* eth) { return UsageCounter::QueryEthUsage(eth); }
  void CloseEthList(EthList* list) { UsageCounter::CloseEthList(list); }

  // The interface name of the adapter with that MAC text (case ignored); empty when none.
  static std::string AdapterNameByMac(std::string_view mac);
  // Twelve upper-case hex digits of a hardware address.
  static std::string MacText(const std::vector<uint8_t>& mac);
};
