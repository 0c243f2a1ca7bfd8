/*
 * Builds the datagrams of a picture stream and sends them by UDP multicast. A bitstream first
 * becomes a whole frame with header and check, which is then cut into datagrams; a JPEG picture
 * gets its header and is cut in one step. The resulting list goes to a Sender, opened on the group
 * address worked out from the stream port. Header numbers are written low byte first, while the
 * frame check goes high byte first.
 */
#include "PicSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace picsender {
namespace {

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

}  // namespace

std::string GroupOf(unsigned port, bool ipCamera) {
  std::string s = std::to_string(port);
  if (s.size() > 5) s = s.substr(s.size() - 5);
  // Right-aligned in five digits: A = first, B = next two, C = last two.
  std::string five = std::string(5 - s.size(), '0') + s;
  int a = five[0] - '0', b = std::stoi(five.substr(1, 2)), c = std::stoi(five.substr(3, 2));
  if (s.size() == 3) b = s[0] - '0';
  return "235." + std::to_string((a + (ipCamera ? 13 : 6)) % 250) + "." + std::to_string((b + 7) % 250) + "." +
         std::to_string((c + 9) % 250);
}

// Passing an earlier result as r continues the check over the next piece of data. Run over a whole
// frame with its stored check, it gives 0.
uint32_t FrameCheck(const uint8_t* data, size_t n, uint32_t r) {
  // Bit by bit, no table: a second form beside the receiver's.
  for (size_t i = 0; i < n; ++i) {
    r ^= static_cast<uint32_t>(data[i]) << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0xCEA95325u : r << 1;
  }
  return r;
}

std::vector<uint8_t> ZavoFrame(const std::vector<uint8_t>& bitstream, const ZavoFrameInfo& info) {
  std::vector<uint8_t> f(24 + bitstream.size() + 4, 0);
  std::memcpy(f.data(), "KVRZ", 4);
  // This length counts the check as well, the one at offset 20 does not: a 1000-byte bitstream
  // gives 1004 here, 1000 there and a frame of 1028 bytes.
  Put32(f, 4, static_cast<uint32_t>(bitstream.size() + 4));
  Put16(f, 8, info.type);
  Put16(f, 10, info.width);
  Put16(f, 12, info.height);
  Put16(f, 14, info.intraCount);
  Put16(f, 16, info.predictedCount);
  Put16(f, 18, info.frameId);
  Put32(f, 20, static_cast<uint32_t>(bitstream.size()));
  if (!bitstream.empty()) std::memcpy(f.data() + 24, bitstream.data(), bitstream.size());
  // Covers header and bitstream, so the fields above must be final by now.
  const uint32_t crc = FrameCheck(f.data(), f.size() - 4);
  for (int i = 0; i < 4; ++i) f[f.size() - 4 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return f;
}

// The first datagram has no fragment header, as it starts with the frame's own. Later ones spend 4
// bytes on frame id and fragment number, counted from 1, so maxDatagram must be greater than 4.
// With 8192, a frame of 20000 bytes is cut into 8192, 8188 and 3620 bytes of frame data.
Datagrams ZavoDatagrams(const std::vector<uint8_t>& frame, uint16_t frameId, size_t maxDatagram) {
  Datagrams out;
  size_t first = std::min(frame.size(), maxDatagram);
  out.emplace_back(frame.begin(), frame.begin() + static_cast<long>(first));
  uint16_t frag = 1;
  for (size_t at = first; at < frame.size(); ++frag) {
    size_t n = std::min(frame.size() - at, maxDatagram - 4);
    std::vector<uint8_t> d(4 + n);
    Put16(d, 0, frameId);
    Put16(d, 2, frag);
    std::memcpy(d.data() + 4, frame.data() + at, n);
    out.push_back(std::move(d));
    at += n;
  }
  return out;
}

Datagrams JpegDatagrams(const std::vector<uint8_t>& jpeg, int width, int height) {
  std::vector<uint8_t> frame(20 + jpeg.size(), 0);
  std::memcpy(frame.data(), "KVRP", 4);
  Put32(frame, 8, static_cast<uint32_t>(width));
  Put32(frame, 12, static_cast<uint32_t>(height));
  Put32(frame, 16, static_cast<uint32_t>(jpeg.size()));
  std::memcpy(frame.data() + 20, jpeg.data(), jpeg.size());
  Datagrams out;
  size_t at = 0;
  // A frame of exactly 20480 bytes gives two full datagrams and then an empty one, so the end is
  // still marked by a short datagram.
  while (frame.size() - at >= 10240) {
    out.emplace_back(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + 10240));
    at += 10240;
  }
  // The shorter last datagram ends the frame (it may be empty).
  out.emplace_back(frame.begin() + static_cast<long>(at), frame.end());
  return out;
}

Sender::Sender(const std::string& group, int port, const std::string& interfaceAddr) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  unsigned char ttl = 1;
  ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // Room for a burst, since the datagrams of one frame are sent back to back.
  int buf = 4 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  if (!interfaceAddr.empty()) {
    in_addr a{};
    ::inet_pton(AF_INET, interfaceAddr.c_str(), &a);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  // Accepts dotted IPv4 text only. On failure the socket is closed and fd_ goes back to -1, which
  // makes ok() false and Send return false.
  if (::inet_pton(AF_INET, group.c_str(), &to.sin_addr) != 1) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  to_.resize(sizeof to);
  std::memcpy(to_.data(), &to, sizeof to);
}

Sender::~Sender() {
  if (fd_ >= 0) ::close(fd_);
}

bool Sender::Send(const std::vector<uint8_t>& d) {
  if (fd_ < 0) return false;
  return ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(to_.data()),
                  static_cast<socklen_t>(to_.size())) == static_cast<ssize_t>(d.size());
}

bool Sender::Send(const Datagrams& ds) {
  bool all = true;
  // Send(d) stands left of the && so that the remaining datagrams still go out after one has
  // failed.
  for (const auto& d : ds) all = Send(d) && all;
  return all;
}

}  // namespace picsender
