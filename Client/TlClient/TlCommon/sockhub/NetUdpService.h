#pragma once
// Receiver of datagrams: the UDP servers call it on their receive thread for every
// datagram and, with length 0 and sender "0.0.0.0", for every 2 s of silence.
#include <string_view>

class NetUdpService {
 public:
  virtual ~NetUdpService() = default;
  // senderPort is the port as it stood in the packet, in network byte order.
  virtual bool ServiceHandler(unsigned char* data, int len, std::string_view senderAddr, int senderPort) = 0;
  bool DelegateService(unsigned char* data, int len, std::string_view senderAddr, int senderPort) {
    return ServiceHandler(data, len, senderAddr, senderPort);
  }
};
