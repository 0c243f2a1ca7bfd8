/*
 * Drives an RtpCommServer over real loopback UDP sockets and checks its life cycle: Ready opens
 * the port, Start gives the go signal, Stop ends the server, and a ready server left without a go
 * gives up by itself. A UdpPeer sends patterned datagrams to the server's port, and the server's
 * handler, an RtpRecorder, stores what arrives in a Recorder that the test thread waits on. The
 * order of calls matters, since a Start before Ready, after Stop or after a give-up is expected to
 * fail. Port ownership is checked from outside by binding the same port.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "sockhub/RtpCommServer.h"

using namespace std::chrono;
using tltest::Received;
using tltest::Recorder;
using tltest::UdpPeer;

namespace {

// Copies the bytes within the call, so the record does not depend on the server's buffer
// afterwards. A call with timedOut set fails the test, which is how a call made for mere silence
// would show up.
class RtpRecorder : public RtpService {
 public:
  bool ServiceHandler(unsigned char* data, int len, bool timedOut) override {
    Received r;
    r.data.assign(data, data + len);
    r.len = len;
    EXPECT_FALSE(timedOut);
    rec.Add(std::move(r));
    return true;
  }
  Recorder rec;
};

// Tries to bind the port on loopback without SO_REUSEADDR, so the bind fails as long as another
// socket holds it there. The probe socket is closed before returning, which leaves the port free
// for the server to bind again.
bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

TEST(RtpCommServer, DeliversOnlyAfterTheGoSignalAndStopsWithinOneSelectTimeOut) {
  RtpRecorder svc;
  RtpCommServer srv(0, 300000);
  srv.SetServiceHandler(&svc);
  EXPECT_FALSE(srv.Start());  // not ready
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  UdpPeer peer;
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(188, 1));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(svc.rec.Calls().empty());
  EXPECT_FALSE(srv.IsRunning());
  ASSERT_TRUE(srv.Start());
  // The datagram queued before the go signal is delivered now, then new ones.
  ASSERT_TRUE(svc.rec.WaitFor([](auto& c) { return c.size() >= 1; }, 3000));
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(1316, 2));
  ASSERT_TRUE(svc.rec.WaitFor([](auto& c) { return c.size() >= 2; }, 3000));
  EXPECT_EQ(svc.rec.Calls()[1].data, tltest::Pattern(1316, 2));
  EXPECT_TRUE(srv.IsRunning());
  auto t0 = steady_clock::now();
  EXPECT_TRUE(srv.Stop());
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
  EXPECT_FALSE(srv.IsRunning());
}

TEST(RtpCommServer, SilenceCallsNothingAndEmptyOrOversizeDatagramsAreNotDelivered) {
  RtpRecorder svc;
  RtpCommServer srv(0, 300000);
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  ASSERT_TRUE(srv.Start());
  UdpPeer peer;
  // An empty vector sends a UDP datagram of zero bytes, which is a real datagram and not silence.
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), {});
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(3000));
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_TRUE(svc.rec.Calls().empty());
  EXPECT_TRUE(srv.Stop());
}

TEST(RtpCommServer, StopWhileWaitingForGoEndsTheThreadAndClosesTheSocket) {
  RtpRecorder svc;
  RtpCommServer srv(0, 300000);
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  int port = srv.GetLocalPort();
  EXPECT_FALSE(PortFree(port));
  auto t0 = steady_clock::now();
  EXPECT_TRUE(srv.Stop());
  EXPECT_LT(steady_clock::now() - t0, milliseconds(1500));
  EXPECT_FALSE(srv.HasSocket());
  EXPECT_TRUE(PortFree(port));
  EXPECT_FALSE(srv.Start());
  // Ready again after the stop.
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  EXPECT_TRUE(srv.Start());
  EXPECT_TRUE(srv.Stop());
}

TEST(RtpCommServer, DestroyingAReadyServerEndsItsThread) {
  RtpCommServer srv(0, 300000);
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  // Leaving scope without Stop must neither hang for the go wait nor leave a thread.
}

// A ready server whose go signal never comes gives its port back; a start then is refused
// and says so, and a new Ready binds the same port again and delivers. A start that comes
// while the wait runs out is either taken or refused, never taken and left unserved.
TEST(RtpCommServer, GiveUpWithoutGoClosesThePortAndReadyBindsItAgain) {
  RtpCommServer::SetGoWaitMsForTest(200);
  RtpRecorder svc;
  RtpCommServer srv(0, 300000);
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
  const int port = srv.GetLocalPort();
  EXPECT_FALSE(srv.GaveUp());
  bool gaveUp = false;
  // Polls for up to 1000 x 10 ms = 10 s, far beyond the 200 ms wait set above, so a slow machine
  // does not fail the test.
  for (int i = 0; i < 1000 && !gaveUp; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    gaveUp = srv.GaveUp();
  }
  ASSERT_TRUE(gaveUp);
  EXPECT_FALSE(srv.HasSocket());
  EXPECT_TRUE(PortFree(port));
  EXPECT_FALSE(srv.Start());
  ASSERT_TRUE(srv.Ready("127.0.0.1", port, false, {}));
  EXPECT_FALSE(srv.GaveUp());
  ASSERT_TRUE(srv.Start());
  UdpPeer peer;
  peer.SendTo("127.0.0.1", port, tltest::Pattern(188, 3));
  EXPECT_TRUE(svc.rec.WaitFor([](auto& c) { return !c.empty(); }, 3000));
  EXPECT_TRUE(srv.Stop());

  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(srv.Ready("127.0.0.1", 0, false, {}));
    // Sleeps 195 to 204 ms against the 200 ms wait, each value twice in 20 rounds, to aim Start at
    // the moment the server gives up.
    std::this_thread::sleep_for(milliseconds(195 + round % 10));
    if (srv.Start()) {
      bool running = false;
      for (int i = 0; i < 300 && !running; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        running = srv.IsRunning();
      }
      EXPECT_TRUE(running) << "a start was taken, and nothing listens";
      EXPECT_TRUE(srv.HasSocket());
    } else {
      EXPECT_TRUE(srv.GaveUp());
    }
    EXPECT_TRUE(srv.Stop());
  }
  RtpCommServer::SetGoWaitMsForTest(0);
}
