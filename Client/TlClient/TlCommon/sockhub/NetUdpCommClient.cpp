/*
 * Opens one datagram socket for a broadcast, multicast or unicast destination and sends to it.
 * Open creates the socket and lets NetHandler set the destination, which Send then uses without
 * naming it again. The broadcast case first looks up the subnet mask among the local adapters.
 */
#include "sockhub/NetUdpCommClient.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include "platform/DebugOut.h"

std::string GetAdapterSubnetMask(std::string_view address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string mask;
  std::string want(address.substr(0, 15));
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Only real adapters: the loopback interface has no hardware address.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (NetHandler::AddressText(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr) == want) {
      mask = NetHandler::AddressText(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
      break;
    }
  }
  freeifaddrs(list);
  return mask;
}

bool NetUdpCommClient::Open(std::string_view address, int port, bool multicast, std::string_view groupAddr,
                            bool loopback, int ttl, bool broadcast) {
  if (net_.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp) != 0) return false;
  // Broadcast takes precedence when both flags are set; groupAddr, loopback and ttl are then
  // ignored.
  if (broadcast) {
    std::string mask = GetAdapterSubnetMask(address);
    if (mask.empty()) {
      TL_DBG("no adapter holds %.*s\n", static_cast<int>(address.size()), address.data());
      return false;
    }
    return net_.OpenBroadcast(address, port, mask) == 0;
  }
  if (multicast) return net_.OpenMulticast(groupAddr, address, port, loopback, ttl) == 0;
  return net_.OpenUnicast(address, port) == 0;
}

int NetUdpCommClient::Send(const unsigned char* data, int len) {
  if (data == nullptr || !net_.IsValidSocket()) return -1;
  return net_.SendTo(data, len);
}

void NetUdpCommClient::Close() { net_.CloseSocket(); }

// Gives 0 without a valid socket, so read the error of a failed send before calling Close.
unsigned long NetUdpCommClient::GetLastError() { return net_.IsValidSocket() ? net_.GetLastError() : 0; }
