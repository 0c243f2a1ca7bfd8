#pragma once
// A test sender of the picture stream, written from the wire format alone: the group of a
// stream port, ZAVO frames (24-byte header, bitstream, CRC-32 most significant byte first)
// cut into a first datagram and fragments, JPEG frames in 10240-byte datagrams, and a UDP
// socket that sends them to the group.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace picsender {

using Datagrams = std::vector<std::vector<uint8_t>>;

std::string GroupOf(unsigned port, bool ipCamera);
// CRC-32, polynomial 0xCEA95325, not reflected, initial 0, no final XOR.
uint32_t FrameCheck(const uint8_t* data, size_t n, uint32_t r = 0);

struct ZavoFrameInfo {
  uint16_t type = 257;  // 257 intra, 258 predicted
  uint16_t width = 0, height = 0;
  uint16_t intraCount = 0, predictedCount = 0, frameId = 0;
};
// The whole frame: header, bitstream, check.
std::vector<uint8_t> ZavoFrame(const std::vector<uint8_t>& bitstream, const ZavoFrameInfo& info);
// The frame cut into datagrams of at most maxDatagram bytes (fragment headers included).
Datagrams ZavoDatagrams(const std::vector<uint8_t>& frame, uint16_t frameId, size_t maxDatagram = 8192);
// A JPEG picture as a frame of 10240-byte datagrams and a shorter last one.
Datagrams JpegDatagrams(const std::vector<uint8_t>& jpeg, int width, int height);

class Sender {
 public:
  // Multicast out of the adapter that holds interfaceAddr (empty: the default), TTL 1.
  Sender(const std::string& group, int port, const std::string& interfaceAddr = "");
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  bool ok() const { return fd_ >= 0; }
  // True when every datagram left.
  bool Send(const Datagrams& d);
  bool Send(const std::vector<uint8_t>& datagram);

 private:
  int fd_ = -1;
  std::vector<uint8_t> to_;  // sockaddr_in
};

}  // namespace picsender
