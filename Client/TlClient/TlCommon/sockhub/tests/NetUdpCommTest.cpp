/*
 * Tests the UDP server and client with real datagrams on loopback. The server's thread passes each
 * accepted datagram to a handler that records it, and after about two seconds of silence it calls
 * the same handler with length 0. Tests wait on the recorder for a condition rather than for a
 * fixed time, and skip the idle calls when they look at data. The rest concerns stopping: no call
 * may follow a successful stop, and a stop that fails because the handler is busy leaves the
 * server to be stopped again or destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <thread>

#include "TestUtil.h"
#include "sockhub/NetUdpCommClient.h"
#include "sockhub/NetUdpCommServer.h"

using namespace std::chrono;
using tltest::Received;
using tltest::Recorder;
using tltest::UdpPeer;

namespace {

// Copies what it is given, because the receive buffer belongs to the caller. The call is recorded
// before the optional sleep, so a test can see the datagram arrive while the handler is still
// busy. Idle calls have length 0 and do not sleep. The two atomics are shared between the test and
// the server's thread.
class RecordingService : public NetUdpService {
 public:
  bool ServiceHandler(unsigned char* data, int len, std::string_view sender, int port) override {
    Received r;
    r.data.assign(data, data + len);
    r.len = len;
    r.sender = sender;
    r.port = port;
    rec.Add(std::move(r));
    if (len > 0 && blockMs > 0) {
      std::this_thread::sleep_for(milliseconds(blockMs.load()));
      returned = true;
    }
    return true;
  }
  Recorder rec;
  std::atomic<int> blockMs{0};
  std::atomic<bool> returned{false};
};

}  // namespace

TEST(NetUdpCommServer, DeliversDatagramsWithTheSenderPortInNetworkOrder) {
  RecordingService svc;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  EXPECT_TRUE(srv.IsRunning());
  UdpPeer peer;
  auto dgram = tltest::Pattern(49);
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), dgram);
  ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
  for (const auto& r : svc.rec.Calls()) {
    // Idle calls may be mixed in with the data, and their sender and port are placeholders.
    if (r.len == 0) continue;
    EXPECT_EQ(r.data, dgram);
    EXPECT_EQ(r.sender, "127.0.0.1");
    // The handler gets the port in network byte order, so the peer's own number has to be swapped
    // before comparing.
    EXPECT_EQ(r.port, tltest::Swap16(static_cast<uint16_t>(peer.Port())));
  }
  EXPECT_TRUE(srv.Stop());
  EXPECT_FALSE(srv.IsRunning());
}

TEST(NetUdpCommServer, DropsOversizeDatagramsAndCallsEveryTwoSecondsOfSilence) {
  RecordingService svc;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  UdpPeer peer;
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(3000));
  // Two idle calls come, and never the oversize datagram.
  auto idle = [](const std::vector<Received>& c) {
    int n = 0;
    for (auto& r : c) n += (r.len == 0 && r.sender == "0.0.0.0" && r.port == 0) ? 1 : 0;
    return n >= 2;
  };
  auto t0 = steady_clock::now();
  ASSERT_TRUE(svc.rec.WaitFor(idle, 10000));
  // Two silent periods of about two seconds take some four seconds in all; 3000 ms leaves a margin
  // but still rules out idle calls that come in quick succession.
  EXPECT_GE(steady_clock::now() - t0, milliseconds(3000));
  EXPECT_FALSE(Recorder::AnyData(svc.rec.Calls()));
  // Shows that 2048 bytes still pass, and that the server goes on receiving after it has dropped a
  // datagram.
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(2048));
  ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
  EXPECT_TRUE(srv.Stop());
}

TEST(NetUdpCommServer, NoHandlerCallFollowsASuccessfulStop) {
  RecordingService svc;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  int port = srv.GetLocalPort();
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    // The flood outlasts the stop on purpose: datagrams keep coming to the port for 300 ms more,
    // so a handler call made after Stop would raise the count taken below.
    UdpPeer peer;
    while (sending) {
      peer.SendTo("127.0.0.1", port, tltest::Pattern(100));
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
  auto t0 = steady_clock::now();
  ASSERT_TRUE(srv.Stop());
  EXPECT_LT(steady_clock::now() - t0, milliseconds(2500));
  size_t calls = svc.rec.Calls().size();
  std::this_thread::sleep_for(milliseconds(300));
  // The flag has to be cleared before the join, or the loop would never end.
  sending = false;
  flood.join();
  EXPECT_EQ(svc.rec.Calls().size(), calls);
}

TEST(NetUdpCommServer, StopStates) {
  NetUdpCommServer never;
  EXPECT_TRUE(never.Stop());  // nothing to stop

  // A handler that blocks past the stop's wait: the stop fails, the server is kept, and a
  // later stop finishes once the handler returned.
  RecordingService svc;
  // Set before Start and longer than Stop is willing to wait, so the first Stop must return false.
  svc.blockMs = 6500;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  UdpPeer peer;
  peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(10));
  ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
  EXPECT_FALSE(srv.Stop());
  EXPECT_FALSE(srv.Start("127.0.0.1", 0));  // its thread still runs
  // Waits up to 10 seconds for the handler to finish. The 200 ms after it lets the server's thread
  // get from the handler's return to its own end.
  for (int i = 0; i < 100 && !svc.returned; ++i) std::this_thread::sleep_for(milliseconds(100));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(srv.Stop());
  EXPECT_FALSE(srv.IsRunning());
}

TEST(NetUdpCommServer, DestroyingAServerWhoseStopFailedWaitsForItsThread) {
  RecordingService svc;
  // Just long enough to outlast Stop's wait. The service is declared outside the inner scope, so
  // it is still there when the destructor waits for the thread that uses it.
  svc.blockMs = 5600;
  {
    NetUdpCommServer srv;
    srv.SetServiceHandler(&svc);
    ASSERT_TRUE(srv.Start("127.0.0.1", 0));
    UdpPeer peer;
    peer.SendTo("127.0.0.1", srv.GetLocalPort(), tltest::Pattern(10));
    ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
    EXPECT_FALSE(srv.Stop());
  }
  // The flag is set only after the handler's sleep, so finding it true right after the scope ends
  // shows that the destructor did not return early.
  EXPECT_TRUE(svc.returned);
}

TEST(NetUdpCommServer, TwoServersShareOnePortAndAnUnknownAddressFails) {
  NetUdpCommServer a, b, bad;
  ASSERT_TRUE(a.Start("127.0.0.1", 0));
  // A second server may bind the same address and port, unlike the TCP server, whose second start
  // fails.
  EXPECT_TRUE(b.Start("127.0.0.1", a.GetLocalPort()));
  EXPECT_FALSE(bad.Start("203.0.113.77", 0));
  // A failed start leaves nothing running, and stopping in that state counts as success.
  EXPECT_TRUE(bad.Stop());
  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Stop());
  // A stopped server starts again.
  EXPECT_TRUE(a.Start("127.0.0.1", 0));
  EXPECT_TRUE(a.Stop());
}

TEST(NetUdpCommServer, AFailedGroupJoinFailsTheStart) {
  NetUdpCommServer srv;
  // The adapter address is no address of this machine: the join cannot succeed.
  EXPECT_FALSE(srv.Start("203.0.113.77", 0, true, "239.7.7.7"));
  EXPECT_FALSE(srv.IsRunning());
  EXPECT_TRUE(srv.Stop());
}

TEST(NetUdpCommClient, SendsToItsDestinationAndNotAfterClose) {
  RecordingService svc;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  NetUdpCommClient c;
  ASSERT_TRUE(c.Open("127.0.0.1", srv.GetLocalPort(), false, {}, false, 1, false));
  auto d = tltest::Pattern(49);
  EXPECT_EQ(c.Send(d.data(), 49), 49);
  EXPECT_EQ(c.Send(nullptr, 49), -1);
  ASSERT_TRUE(svc.rec.WaitFor(Recorder::AnyData, 5000));
  c.Close();
  EXPECT_EQ(c.Send(d.data(), 49), -1);
  // Sending on a closed client fails without a system error behind it, so the code is 0 and only
  // the -1 tells the caller.
  EXPECT_EQ(c.GetLastError(), 0u);
  EXPECT_TRUE(srv.Stop());
}

TEST(NetUdpCommClient, BroadcastNeedsALocalAdapterHoldingTheAddress) {
  NetUdpCommClient c;
  EXPECT_FALSE(c.Open("203.0.113.77", 20002, false, {}, false, 1, true));
  // The loopback interface is no adapter.
  EXPECT_FALSE(c.Open("127.0.0.1", 20002, false, {}, false, 1, true));
  // No mask is found for the loopback address; the result is an empty string, and a caller has to
  // test for that.
  EXPECT_TRUE(GetAdapterSubnetMask("127.0.0.1").empty());
  c.Close();
}

TEST(NetUdpCommServer, InstancesOnTwoLoopbackAddressesKeepTheirOwnDatagrams) {
  RecordingService one, two;
  NetUdpCommServer a, b;
  a.SetServiceHandler(&one);
  b.SetServiceHandler(&two);
  ASSERT_TRUE(a.Start("127.0.0.2", 0));
  ASSERT_TRUE(b.Start("127.0.0.3", a.GetLocalPort()));
  UdpPeer peer;
  peer.SendTo("127.0.0.2", a.GetLocalPort(), tltest::Pattern(10, 1));
  peer.SendTo("127.0.0.3", a.GetLocalPort(), tltest::Pattern(20, 2));
  ASSERT_TRUE(one.rec.WaitFor(Recorder::AnyData, 5000));
  ASSERT_TRUE(two.rec.WaitFor(Recorder::AnyData, 5000));
  for (auto& r : one.rec.Calls()) EXPECT_TRUE(r.len == 0 || r.len == 10);
  for (auto& r : two.rec.Calls()) EXPECT_TRUE(r.len == 0 || r.len == 20);
  EXPECT_TRUE(a.Stop());
  EXPECT_TRUE(b.Stop());
}

// Oversized datagrams from anyone cost no pause: datagrams of the normal size that come
// between them are delivered as they arrive, even at 50 oversized datagrams a second.
TEST(NetUdpCommServer, OversizeDatagramsDoNotHoldUpTheOthers) {
  RecordingService svc;
  NetUdpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  const int port = srv.GetLocalPort();
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    UdpPeer big;
    auto dgram = tltest::Pattern(3000);
    while (flooding) {
      big.SendTo("127.0.0.1", port, dgram);
      std::this_thread::sleep_for(milliseconds(20));
    }
  });
  UdpPeer peer;
  // Thirty sends 100 ms apart last about three seconds, during which the other thread sends an
  // oversized datagram every 20 ms, or about 150.
  constexpr int kSmall = 30;
  std::vector<steady_clock::time_point> sent;
  for (int i = 0; i < kSmall; ++i) {
    // Taken before the send, so the measured delay includes it. The index is passed to Pattern and
    // read back from the first byte on arrival to find this entry, so the count must stay within
    // one byte.
    sent.push_back(steady_clock::now());
    peer.SendTo("127.0.0.1", port, tltest::Pattern(100, static_cast<uint8_t>(i)));
    std::this_thread::sleep_for(milliseconds(100));
  }
  auto all = [](const std::vector<Received>& c) {
    int n = 0;
    for (auto& r : c) n += r.len == 100 ? 1 : 0;
    return n >= kSmall;
  };
  // The result is kept and asserted only after the join: an ASSERT that returned here would
  // destroy a thread still joinable, which terminates the process.
  bool delivered = svc.rec.WaitFor(all, 5000);
  flooding = false;
  flood.join();
  EXPECT_TRUE(srv.Stop());
  ASSERT_TRUE(delivered);
  long long worst = 0;
  for (const auto& r : svc.rec.Calls()) {
    if (r.len != 100) continue;
    EXPECT_NE(r.len, 3000);
    auto late = duration_cast<milliseconds>(r.at - sent[r.data[0]]).count();
    worst = std::max(worst, static_cast<long long>(late));
  }
  std::printf("worst delivery of a small datagram among oversized ones: %lld ms\n", worst);
  // With a pause per oversized datagram the backlog grows by seconds every second.
  EXPECT_LT(worst, 1000);
}
