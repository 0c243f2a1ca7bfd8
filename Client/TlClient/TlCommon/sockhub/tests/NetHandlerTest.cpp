/*
 * Exercises NetHandler on real loopback sockets, with no mocks. For TCP, a listener on a port
 * picked by the system accepts the connection, and the test then writes raw bytes into the
 * accepted descriptor while the handler reads from the other end. For UDP, a helper peer sends
 * datagrams to the port the handler has bound. Framed messages carry their body length in the
 * header, so a test can stop short of it, split the message or send it whole. Failures are checked
 * twice, through the -1 result and through the plat::kWsa code that GetLastError returns
 * afterwards.
 */
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "platform/DebugOut.h"
#include "platform/LastError.h"
#include "sockhub/NetHandler.h"

using namespace std::chrono;
using tltest::UdpPeer;

namespace {

// A listening TCP socket on loopback; accept() hands out the peers.
struct TcpListener {
  // The address is zeroed, so it binds port 0 and the system picks a free port; getsockname then
  // overwrites the same struct with the port chosen. The kernel finishes handshakes for queued
  // connections by itself, which is why a test can connect first and call Accept later on the same
  // thread.
  explicit TcpListener(int backlog = 8) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t l = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~TcpListener() { ::close(fd); }
  // The caller owns the returned descriptor and has to close it; the destructor closes the
  // listening socket alone.
  int Accept() const { return ::accept(fd, nullptr, nullptr); }
  int fd;
  int port;
};

// Builds a 24-byte header plus body, with the body length stored low byte first at offsets 14 and
// 15. For 300 (0x012C) byte 14 is 0x2C and byte 15 is 0x01, and the whole message is 324 bytes,
// the count the framed reads must return.
std::vector<uint8_t> Envelope(uint16_t bodyLen) {
  std::vector<uint8_t> m = tltest::Pattern(24 + bodyLen);
  m[14] = static_cast<uint8_t>(bodyLen);
  m[15] = static_cast<uint8_t>(bodyLen >> 8);
  return m;
}

struct DebugCapture {
  DebugCapture() {
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      lines.emplace_back(l);
    });
  }
  // The installed sink holds a pointer to this object, so it must be replaced before the lines and
  // the mutex are destroyed.
  ~DebugCapture() { plat::SetDebugSink({}); }
  int Count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so text further inside it
    // does not count.
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace

TEST(NetHandler, BindWithoutAddressTakesAnyAddress) {
  NetHandler h;
  ASSERT_EQ(h.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp), 0);
  EXPECT_EQ(h.Bind("", 0), 0);
  EXPECT_TRUE(h.GetBindAddr().empty());
  EXPECT_EQ(h.GetSockAddr().sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_GT(h.GetLocalPort(), 0);
  EXPECT_TRUE(h.IsValidSocket());
  EXPECT_EQ(h.CloseSocket(), 0);
  EXPECT_FALSE(h.IsValidSocket());
}

TEST(NetHandler, BindToAnAddressNoAdapterHoldsFails) {
  NetHandler h;
  ASSERT_EQ(h.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp), 0);
  EXPECT_EQ(h.Bind("203.0.113.77", 0), -1);
  EXPECT_EQ(h.GetLastError(), plat::kWsaEaddrnotavail);
}

TEST(NetHandler, BroadcastDestinationSetsEveryHostBit) {
  struct Case {
    const char* addr;
    const char* mask;
    const char* expect;
  } cases[] = {
      {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
      {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"10.77.0.1", "255.255.255.252", "10.77.0.3"},
      {"172.16.5.9", "255.255.240.0", "172.16.15.255"},
  };
  for (const auto& c : cases) {
    NetHandler h;
    ASSERT_EQ(h.OpenBroadcast(c.addr, 20002, c.mask), 0) << c.addr;
    EXPECT_EQ(NetHandler::AddressText(h.GetSockAddr().sin_addr), c.expect);
    EXPECT_EQ(ntohs(h.GetSockAddr().sin_port), 20002);
    int on = 0;
    socklen_t l = sizeof on;
    ::getsockopt(h.GetSocket(), SOL_SOCKET, SO_BROADCAST, &on, &l);
    EXPECT_EQ(on, 1);
  }
}

TEST(NetHandler, FramedReceiveCollectsChunksUpToTheAnnouncedLength) {
  TcpListener srv;
  NetHandler h;
  ASSERT_EQ(h.NonBlockConnect(3000, "127.0.0.1", srv.port), 1);
  int peer = srv.Accept();
  ASSERT_GE(peer, 0);
  std::vector<uint8_t> msg = Envelope(300);
  // The descriptor is copied out before the thread starts, so the writer never touches the handler
  // object while this thread is inside ReceiveMessage.
  const int reader = h.GetSocket();
  std::thread writer([&] {
    // Three chunks, each sent only once the reader has taken the one before, so that the
    // reader sees three receives however slow the machine.
    auto taken = [&] {
      // Starts non-zero so that the loop queries at least once. FIONREAD gives the bytes still
      // unread on the reader's socket, so 0 means the last chunk was taken; 5000 rounds of 2 ms
      // cap the wait at roughly 10 seconds.
      int queued = 1;
      for (int i = 0; i < 5000 && queued != 0; ++i) {
        if (::ioctl(reader, FIONREAD, &queued) != 0) return;
        if (queued != 0) std::this_thread::sleep_for(milliseconds(2));
      }
      std::this_thread::sleep_for(milliseconds(20));  // and is back in its next receive
    };
    ::send(peer, msg.data(), 100, 0);
    taken();
    ::send(peer, msg.data() + 100, 100, 0);
    taken();
    ::send(peer, msg.data() + 200, msg.size() - 200, 0);
  });
  // Capturing may begin after the writer has started, because the receive whose lines are counted
  // runs on this thread and has not begun yet.
  DebugCapture dbg;
  std::vector<uint8_t> got;
  EXPECT_EQ(h.ReceiveMessage(got), 324);
  writer.join();
  EXPECT_EQ(got, msg);
  // After 100 and after 200 of the 324 bytes the message is still incomplete, which accounts for
  // two lines; the third chunk completes it and adds none.
  EXPECT_EQ(dbg.Count("RECV TRY AGAIN"), 2);
  ::close(peer);
}

TEST(NetHandler, FramedReceiveFailsWhenThePeerClosesEarly) {
  TcpListener srv;
  NetHandler h;
  ASSERT_EQ(h.NonBlockConnect(3000, "127.0.0.1", srv.port), 1);
  int peer = srv.Accept();
  std::vector<uint8_t> msg = Envelope(300);
  ::send(peer, msg.data(), 10, 0);  // not even the length field
  ::close(peer);
  std::vector<uint8_t> got;
  EXPECT_EQ(h.ReceiveMessage(got), -1);
  // The 10 bytes that did arrive are not handed out: a failed framed read leaves the vector empty.
  EXPECT_TRUE(got.empty());
}

TEST(NetHandler, FramedReceiveEndsAtTheTimeOutOfASilentPeer) {
  TcpListener srv;
  NetHandler h;
  // This 300 ms is the only time-out the test sets, and the receive below has to give up on its
  // own. The 50 bytes sent include the length field, so the reader knows that 274 more are due.
  ASSERT_EQ(h.NonBlockConnect(300, "127.0.0.1", srv.port), 1);
  int peer = srv.Accept();
  ::send(peer, Envelope(300).data(), 50, 0);
  auto t0 = steady_clock::now();
  std::vector<uint8_t> got;
  EXPECT_EQ(h.ReceiveMessage(got), -1);
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
  EXPECT_EQ(h.GetLastError(), plat::kWsaEwouldblock);
  ::close(peer);
}

TEST(NetHandler, SingleReceiveNeedsABufferAndReadsAtMostMaxLen) {
  TcpListener srv;
  NetHandler h;
  ASSERT_EQ(h.NonBlockConnect(3000, "127.0.0.1", srv.port), 1);
  int peer = srv.Accept();
  int len = -5;
  EXPECT_EQ(h.Receive(nullptr, &len, 100), -1);
  std::vector<uint8_t> big = tltest::Pattern(2000);
  ::send(peer, big.data(), big.size(), 0);
  // Larger than the 256 bytes requested and filled with a marker, so a write past the limit would
  // show at index 256.
  std::vector<char> buf(300, '\x55');
  // Gives the data time to arrive, so that a single receive can fill all 256 bytes.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(h.Receive(buf.data(), &len, 256), 256);
  EXPECT_EQ(len, 256);
  EXPECT_EQ(buf[256], '\x55');
  ::close(peer);
  // Drains what is left of the 2000 bytes. Even with room for 2048, one call returns at most
  // kChunk. The peer had nothing unread when it closed, so the queued bytes stay readable and the
  // stream ends with 0 rather than a reset.
  char rest[2048];
  int n;
  while ((n = h.Receive(rest, &len, 2048)) > 0) EXPECT_LE(n, NetHandler::kChunk);
  EXPECT_EQ(n, 0);  // the peer closed
}

TEST(NetHandler, NonBlockConnectGivesUpAfterItsRounds) {
  // A listener whose queue is full lets further connects hang.
  TcpListener srv(0);
  // These handlers stay alive until the test ends so that their connections keep the queue full.
  // Their results are ignored, since some may connect and others time out.
  std::vector<std::unique_ptr<NetHandler>> filler;
  for (int i = 0; i < 3; ++i) {
    filler.push_back(std::make_unique<NetHandler>());
    filler.back()->NonBlockConnect(200, "127.0.0.1", srv.port);
  }
  NetHandler h;
  auto t0 = steady_clock::now();
  EXPECT_EQ(h.NonBlockConnect(200, "127.0.0.1", srv.port), -1);
  auto took = steady_clock::now() - t0;
  // The lower bound is far above the 200 ms passed in, so that value is the wait of one round, not
  // of the whole call.
  EXPECT_GE(took, milliseconds(700));
  EXPECT_LT(took, seconds(10));
  EXPECT_EQ(h.GetLastError(), plat::kWsaEtimedout);
}

TEST(NetHandler, NonBlockConnectToAClosedPortFailsAtOnce) {
  int port;
  {
    // The listener lives just long enough to obtain a port number; once it is closed, loopback
    // refuses a connect there immediately instead of letting it time out.
    TcpListener gone;
    port = gone.port;
  }
  NetHandler h;
  auto t0 = steady_clock::now();
  EXPECT_EQ(h.NonBlockConnect(2000, "127.0.0.1", port), -1);
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_EQ(h.GetLastError(), plat::kWsaEconnrefused);
}

TEST(NetHandler, ReceiveWithWaitReportsSilenceAndDropsOversizeDatagrams) {
  NetHandler h;
  ASSERT_EQ(h.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp), 0);
  ASSERT_EQ(h.Bind("127.0.0.1", 0), 0);
  uint8_t buf[NetHandler::kDatagramMax];
  std::string sender = "x";
  int port = 7;
  auto t0 = steady_clock::now();
  EXPECT_EQ(h.ReceiveFromWait(buf, sizeof buf, &sender, &port), 0);
  EXPECT_GE(steady_clock::now() - t0, milliseconds(1800));
  EXPECT_EQ(sender, "0.0.0.0");
  EXPECT_EQ(port, 0);

  UdpPeer peer;
  // The oversize datagram is queued first. It costs one failing call and is consumed whole, so the
  // next call returns the 2048-byte datagram and not a remainder of the first.
  peer.SendTo("127.0.0.1", h.GetLocalPort(), tltest::Pattern(3000));
  peer.SendTo("127.0.0.1", h.GetLocalPort(), tltest::Pattern(2048));
  EXPECT_EQ(h.ReceiveFromWait(buf, sizeof buf, &sender, &port), -1);
  EXPECT_EQ(h.GetLastError(), plat::kWsaEmsgsize);
  EXPECT_EQ(h.ReceiveFromWait(buf, sizeof buf, &sender, &port), 2048);
  EXPECT_EQ(sender, "127.0.0.1");
  // The port comes back in network byte order, hence the swap: on a little-endian machine port
  // 5000 (0x1388) is reported as 0x8813, or 34835.
  EXPECT_EQ(port, tltest::Swap16(static_cast<uint16_t>(peer.Port())));
}

TEST(NetHandler, PlayerReceiveTakesDatagramsUpToItsBuffer) {
  NetHandler h;
  ASSERT_EQ(h.CreateUdpSocket(), 0);
  EXPECT_EQ(h.GetFamily(), AF_INET);
  EXPECT_EQ(h.GetType(), NetHandler::kTypeDatagram);
  EXPECT_EQ(h.GetProtocol(), NetHandler::kProtoUdp);
  ASSERT_EQ(h.Bind("127.0.0.1", 0), 0);
  // Asks for a 1 MiB receive buffer so that the kernel has room to queue a 60000-byte datagram.
  int size = 1 << 20;
  ::setsockopt(h.GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

  UdpPeer peer;
  std::vector<uint8_t> big = tltest::Pattern(60000);
  ASSERT_EQ(peer.SendTo("127.0.0.1", h.GetLocalPort(), big), 60000);
  std::vector<uint8_t> frame(NetHandler::kPlayerDatagramMax);
  std::string sender;
  int port = 0;
  ASSERT_EQ(h.ReceiveFrom(&sender, frame, &port), 60000);
  EXPECT_TRUE(std::equal(big.begin(), big.end(), frame.begin()));
  EXPECT_EQ(sender, "127.0.0.1");
  EXPECT_EQ(port, tltest::Swap16(static_cast<uint16_t>(peer.Port())));

  // With the library's own limit a longer datagram is dropped whole; no sender asked for.
  std::vector<uint8_t> small(NetHandler::kDatagramMax);
  peer.SendTo("127.0.0.1", h.GetLocalPort(), tltest::Pattern(3000));
  peer.SendTo("127.0.0.1", h.GetLocalPort(), tltest::Pattern(5));
  EXPECT_EQ(h.ReceiveFrom(nullptr, small, nullptr), -1);
  EXPECT_EQ(h.GetLastError(), plat::kWsaEmsgsize);
  EXPECT_EQ(h.ReceiveFrom(nullptr, small, nullptr), 5);
  // An empty buffer is refused with -1, so it cannot be mistaken for an empty datagram.
  EXPECT_EQ(h.ReceiveFrom(nullptr, std::span<uint8_t>(), nullptr), -1);
}

TEST(NetHandler, GroupMembershipNeedsASocketAndAGroup) {
  NetHandler h;
  // Without a socket, both joining and leaving fail.
  EXPECT_EQ(h.JoinGroup("239.7.7.7"), -1);
  EXPECT_EQ(h.LeaveGroup(), -1);
  ASSERT_EQ(h.CreateSocket(NetHandler::kTypeDatagram, NetHandler::kProtoUdp), 0);
  EXPECT_EQ(h.JoinGroup(""), -1);
  EXPECT_EQ(h.BindGroup("127.0.0.1", "239.7.7.7", 0), 0);
  EXPECT_EQ(h.GetBindAddr(), "127.0.0.1");
  EXPECT_EQ(h.BindGroup("127.0.0.1", "10.0.0.1", 0), -1);  // no group address
}

TEST(NetSockUtil, GrantsVersionsUpToTwoTwo) {
  EXPECT_TRUE(NetSockUtil::InitSocket(2, 2));
  EXPECT_TRUE(NetSockUtil::InitSocket(1, 1));
  // The major number is checked at both ends: 3.0 is too high and 0.9 is refused although it is
  // below 2.2. The minor number counts as well, since 2.3 fails where 2.2 passes.
  EXPECT_FALSE(NetSockUtil::InitSocket(3, 0));
  EXPECT_FALSE(NetSockUtil::InitSocket(2, 3));
  EXPECT_FALSE(NetSockUtil::InitSocket(0, 9));
}
