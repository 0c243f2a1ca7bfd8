// The bridge's sockets on loopback against a peer speaking raw frames: the port announcement
// before the first message, frames split across segments, a bad first byte, a peer that
// does not listen, and a peer that connected and announced its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BridgeFrames.h"
#include "BridgeNet.h"
#include "platform/DebugOut.h"

namespace bridge {
namespace {

// Runs BridgeNet in-process while the test plays the peer on plain sockets. A test picks a
// listening port and a peer port, then either accepts the bridge's connection or connects to it.
// Messages the bridge receives pass through the Collect handler into a mutex-guarded Received,
// which the test polls with WaitFor. Bytes the bridge sends are read with ReadN and checked by
// size and content, in the slow-reader test against the flattened frames from Wire. Where the
// bridge is to connect out, the peer must be listening before SendToPeer is called.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks an unused one and getsockname reports it.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Returns a listening socket that the caller closes, or -1. The kernel completes connections into
// the backlog, so tests can call SendToPeer first and accept afterwards on the same thread.
int ListenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes within 10 s; fewer when the connection ends.
std::vector<uint8_t> ReadN(int fd, size_t n) {
  std::vector<uint8_t> out;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out.size() < n && std::chrono::steady_clock::now() < end) {
    // Polling in slices of 100 ms lets the loop recheck its deadline when no data comes.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[4096];
    // Asking for no more than the missing bytes leaves the following frame in the socket for the
    // next ReadN.
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

std::vector<uint8_t> Wire(const CPacket& m) {
  std::vector<uint8_t> out;
  for (const CPacket* f : m.Frames()) out.insert(out.end(), f->Frame(), f->Frame() + f->FrameLength());
  return out;
}

// Polls every 5 ms for up to 10 s. The condition is evaluated once more after the loop, so even an
// immediate success runs it twice; this matters for conditions with side effects.
bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

struct Received {
  std::mutex m;
  std::vector<std::string> bodies;
  size_t Size() {
    std::lock_guard<std::mutex> l(m);
    return bodies.size();
  }
};

// The handler keeps the raw pointer, so the Received must outlive the BridgeNet; the tests declare
// it first, which destroys it last. A body that cannot be read is recorded as "?" and still
// counts.
BridgeNet::Handler Collect(Received* r) {
  return [r](Connection&, std::unique_ptr<CPacket> msg) {
    auto body = ReadBody(*msg);
    std::lock_guard<std::mutex> l(r->m);
    r->bodies.push_back(body ? *body : std::string("?"));
  };
}

TEST(BridgeNetTest, PortAnnouncedThenMessagesBothWays) {
  plat::SetDebugEnabled(false);
  const uint16_t listen = FreePort(), peer = FreePort();
  int peerListen = ListenOn(peer);
  ASSERT_GE(peerListen, 0);
  Received got;
  BridgeNet net(listen, peer, Collect(&got));
  ASSERT_TRUE(net.Listening());
  const std::string body = BuildBody("Request", "Version", "");
  ASSERT_TRUE(net.SendToPeer(NewMessage(body, listen)));
  int c = ::accept(peerListen, nullptr, nullptr);
  ASSERT_GE(c, 0);
  // A port announcement is the 26-byte frame header plus two bytes of port.
  std::vector<uint8_t> port = ReadN(c, 28);
  ASSERT_EQ(port.size(), 28u);
  EXPECT_EQ(port[1], kKindPort);
  // The port is sent low byte first: 27001 arrives as 0x79, 0x69 and gives 0x79 | 0x6900. It is
  // the bridge's listening port, not the source port of this connection.
  EXPECT_EQ(port[26] | (port[27] << 8), listen);
  // In this single frame, 32 more bytes stand between the 26-byte header and the body, so the body
  // starts at offset 58.
  std::vector<uint8_t> frame = ReadN(c, 26 + 32 + body.size());
  ASSERT_EQ(frame.size(), 26 + 32 + body.size());
  EXPECT_EQ(std::string(frame.begin() + 58, frame.end()), body);

  // An answer in two segments, the cut inside the frame header.
  std::vector<uint8_t> answer = Wire(*NewMessage(BuildBody("Response", "Version", "7.1"), peer));
  ASSERT_EQ(::send(c, answer.data(), 10, 0), 10);
  // The pause gives the first 10 bytes time to arrive alone; the bridge has to hold them without
  // calling the handler.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got.Size(), 0u);
  ASSERT_EQ(::send(c, answer.data() + 10, answer.size() - 10, 0), static_cast<ssize_t>(answer.size() - 10));
  ASSERT_TRUE(WaitFor([&] { return got.Size() == 1; }));
  EXPECT_NE(got.bodies[0].find("<Info>7.1</Info>"), std::string::npos);
  EXPECT_TRUE(net.SendToPeer(NewMessage(body, listen)));
  EXPECT_EQ(ReadN(c, 26 + 32 + body.size()).size(), 26 + 32 + body.size()) << "same connection";
  EXPECT_EQ(net.ConnectionCount(), 1u);

  // A first byte other than the mark: the bridge hangs up.
  uint8_t junk[30] = {0xFE};
  ASSERT_EQ(::send(c, junk, sizeof junk, 0), 30);
  // An ended connection makes ReadN return early with nothing. The connection count is then
  // polled, because the bridge updates it on its own time.
  EXPECT_TRUE(ReadN(c, 1).empty());
  EXPECT_TRUE(WaitFor([&] { return net.ConnectionCount() == 0; }));
  ::close(c);
  ::close(peerListen);
}

TEST(BridgeNetTest, NoPeerListeningLeavesNoConnection) {
  plat::SetDebugEnabled(false);
  Received got;
  // Nothing listens on the second port, so the connection attempt fails and SendToPeer has to
  // report false.
  BridgeNet net(FreePort(), FreePort(), Collect(&got));
  EXPECT_FALSE(net.SendToPeer(NewMessage("x", 1)));
  EXPECT_EQ(net.ConnectionCount(), 0u);
}

TEST(BridgeNetTest, APeerThatAnnouncedItsPortIsUsedForSends) {
  plat::SetDebugEnabled(false);
  const uint16_t listen = FreePort(), peer = FreePort();
  Received got;
  BridgeNet net(listen, peer, Collect(&got));
  // A second instance on the same port can still be constructed; only Listening() tells that it
  // did not get the port.
  BridgeNet second(listen, peer, Collect(&got));
  EXPECT_FALSE(second.Listening()) << "one bridge listens on a host";
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listen);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<uint8_t> announce = Wire(*NewPortAnnouncement(peer));
  ASSERT_EQ(::send(c, announce.data(), announce.size(), 0), 28);
  // The connection may be counted before its announcement has been handled, hence the pause and
  // the retried send below.
  ASSERT_TRUE(WaitFor([&] { return net.ConnectionCount() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string body = BuildBody("Notify", "LoadConfig", "");
  // Nobody listens on the peer port, so a send succeeds only over the accepted connection once its
  // port is known. WaitFor runs the condition again after success, so the message goes out twice;
  // ReadN takes the first copy.
  ASSERT_TRUE(WaitFor([&] { return net.SendToPeer(NewMessage(body, listen)); }));
  std::vector<uint8_t> frame = ReadN(c, 26 + 32 + body.size());
  ASSERT_EQ(frame.size(), 26 + 32 + body.size());
  EXPECT_EQ(frame[1], kKindData) << "no announcement: the peer connected";
  EXPECT_EQ(net.ConnectionCount(), 1u);
  ::close(c);
}

// A peer that reads slowly through a small window: the sends that the socket takes only in
// part go on where they stopped, and every frame of every message arrives byte for byte and
// in order.
TEST(BridgeNetTest, ASlowReaderGetsEveryByteInOrder) {
  plat::SetDebugEnabled(false);
  const uint16_t listen = FreePort(), peer = FreePort();
  int peerListen = ListenOn(peer);
  ASSERT_GE(peerListen, 0);
  // Set on the listening socket before any connection exists, so the accepted socket inherits the
  // small receive buffer from the start.
  int small = 4096;
  ASSERT_EQ(::setsockopt(peerListen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  Received got;
  BridgeNet net(listen, peer, Collect(&got));
  // The bridge builds its own announcement with a different id, so bytes 10 to 25 are replaced
  // with the received ones before comparing.
  std::vector<uint8_t> expected = Wire(*NewPortAnnouncement(listen));
  for (int i = 0; i < 12; ++i) {
    // Infos grow from 9000 to 16700 characters, each filled with its own letter from 'a' to 'l',
    // so swapped or misplaced pieces show up as differences.
    auto m = NewMessage(BuildBody("Notify", "JobScheduleResult", std::string(9000 + i * 700, 'a' + i)), listen);
    // The bytes are copied before the send, which takes ownership of the message.
    std::vector<uint8_t> w = Wire(*m);
    expected.insert(expected.end(), w.begin(), w.end());
    // All twelve sends must succeed although nothing has been read or even accepted yet.
    ASSERT_TRUE(net.SendToPeer(std::move(m)));
  }
  int c = ::accept(peerListen, nullptr, nullptr);
  ASSERT_GE(c, 0);
  std::vector<uint8_t> wire;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (wire.size() < expected.size() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    uint8_t buf[700];
    // Small non-blocking reads with a pause between them keep the window tight and let the 20 s
    // deadline end the loop.
    ssize_t r = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    if (r > 0) wire.insert(wire.end(), buf, buf + r);
  }
  ASSERT_EQ(wire.size(), expected.size());
  // The announcement's id is the bridge's own.
  std::copy(wire.begin() + 10, wire.begin() + 26, expected.begin() + 10);
  auto diff = std::mismatch(wire.begin(), wire.end(), expected.begin(), expected.end());
  EXPECT_TRUE(diff.first == wire.end()) << "first difference at byte " << (diff.first - wire.begin());
  EXPECT_EQ(net.ConnectionCount(), 1u);
  ::close(c);
  ::close(peerListen);
}

}  // namespace
}  // namespace bridge
