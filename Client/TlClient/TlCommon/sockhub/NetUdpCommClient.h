#pragma once
// Sends datagrams to one unicast, multicast or subnet-broadcast destination.
#include <string_view>

#include "sockhub/NetHandler.h"

class NetUdpCommClient {
 public:
  NetUdpCommClient() = default;
  virtual ~NetUdpCommClient() = default;
  NetUdpCommClient(const NetUdpCommClient&) = delete;
  NetUdpCommClient& operator=(const NetUdpCommClient&) = delete;

  // broadcast: to the subnet-directed broadcast address of the adapter that holds address;
  // else multicast: to groupAddr:port out of the adapter address; else to address:port.
  // Opening again replaces the earlier socket.
  bool Open(std::string_view address, int port, bool multicast, std::string_view groupAddr, bool loopback, int ttl,
            bool broadcast);
  int Send(const unsigned char* data, int len);
  void Close();
  unsigned long GetLastError();

 private:
  NetHandler net_;
};

// The subnet mask of the local adapter that holds the IPv4 address text (not loopback);
// empty when no adapter holds it.
std::string GetAdapterSubnetMask(std::string_view address);
