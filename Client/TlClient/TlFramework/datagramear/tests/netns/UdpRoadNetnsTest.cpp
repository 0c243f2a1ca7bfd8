// The UDP road between two simulated wall PCs: broadcast, group and RTP reception.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../TestQueue.h"
#include "Netns.h"
#include "datagramear/ReqListener.h"
#include "sockhub/NetUdpCommClient.h"
#include "sockhub/NetUdpCommServer.h"
#include "sockhub/RtpCommServer.h"

using namespace std::chrono;
using tltest::NetnsPair;

namespace {

// One handler call as it came in; the time lets a test measure the gaps between idle calls.
struct Call {
  int len;
  std::string sender;
  int port;
  steady_clock::time_point at;
};

// Record of handler calls shared by the receive thread, which adds, and the test's thread, which
// waits or takes a copy. The mutex guards the list.
class Calls {
 public:
  void Add(int len, std::string_view sender, int port) {
    std::lock_guard<std::mutex> l(m_);
    // The sender is copied into a string, so the record does not depend on the view's buffer after
    // the handler returns.
    calls_.push_back({len, std::string(sender), port, steady_clock::now()});
    cv_.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred, int ms) {
    std::unique_lock<std::mutex> l(m_);
    // The predicate is tested before the first wait, so calls that came earlier count too. It runs
    // with the lock held and must not call Add or Get. False means the time ran out.
    return cv_.wait_for(l, milliseconds(ms), [&] { return pred(calls_); });
  }
  std::vector<Call> Get() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Accepts and records each call, idle ones included, and ignores the bytes.
class Service : public NetUdpService {
 public:
  bool ServiceHandler(unsigned char*, int len, std::string_view sender, int port) override {
    calls.Add(len, sender, port);
    return true;
  }
  Calls calls;
};

// A plain socket of one namespace that sends from a chosen port.
void SendFrom(const char* from, int fromPort, const char* to, int toPort, size_t size) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // Without SO_BROADCAST the system refuses to send to an address such as 10.77.0.255.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(fromPort));
  inet_pton(AF_INET, from, &a.sin_addr);
  // A failed ASSERT leaves only this helper, not the test that called it. A source port of 0 lets
  // the system choose one.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The same structure now becomes the destination; bind has already taken the source from it.
  a.sin_port = htons(static_cast<uint16_t>(toPort));
  inet_pton(AF_INET, to, &a.sin_addr);
  std::vector<uint8_t> data(size, 0x5a);
  EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(size));
  ::close(fd);
}

// Tests give each datagram its own length, such as 49 and 48, so the length alone tells it from
// the others and from idle calls with 0.
bool HasData(const std::vector<Call>& c, int len) {
  for (auto& x : c)
    if (x.len == len) return true;
  return false;
}

class UdpRoad : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so the tests can use pair_ without a null check.
  // The first reason is that namespaces cannot be used at all, the second that this pair could not
  // be made.
  void SetUp() override {
    std::string why = NetnsPair::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    pair_ = std::make_unique<NetnsPair>();
    if (!pair_->Error().empty()) GTEST_SKIP() << pair_->Error();
  }
  std::unique_ptr<NetnsPair> pair_;
};

// Queues non-empty datagrams and returns false for idle calls. Its destructor stops the group
// server while this ServiceHandler still exists.
class GroupListener : public ReqListener {
 public:
  ~GroupListener() override {
    if (HasMulticastServer()) StopMulticast();
  }
  bool ServiceHandler(unsigned char* data, int len, std::string_view sender, int port) override {
    if (len <= 0 || GetDataQueue() == nullptr) return false;
    auto r = std::make_unique<tltest::DatagramRequest>();
    r->data.assign(data, data + len);
    r->sender = sender;
    r->port = port;
    GetDataQueue()->Push(std::move(r));
    return true;
  }
};

}  // namespace

TEST_F(UdpRoad, SubnetBroadcastReachesTheOtherPcWithItsSender) {
  // Declared before the server, so it is destroyed after it and the receive thread cannot outlive
  // its handler.
  Service svc;
  NetUdpCommServer server;
  server.SetServiceHandler(&svc);
  // Started inside B, so the socket and the receive thread belong to that namespace, though the
  // object lives in the test.
  pair_->InB([&] { ASSERT_TRUE(server.Start(NetnsPair::kAddrB, 20002)); });

  NetUdpCommClient client;
  pair_->InA([&] {
    ASSERT_TRUE(client.Open(NetnsPair::kAddrA, 20002, false, {}, false, 1, true));
    std::vector<uint8_t> sync(49, 0x81);
    EXPECT_EQ(client.Send(sync.data(), 49), 49);
  });
  ASSERT_TRUE(svc.calls.WaitFor([](auto& c) { return HasData(c, 49); }, 5000));
  for (auto& c : svc.calls.Get()) {
    // Idle calls can stand between the datagrams, so only entries with the expected length are
    // checked.
    if (c.len == 49) {
      EXPECT_EQ(c.sender, NetnsPair::kAddrA);
    }
  }

  // Sent from port 20002, the handler reads 8782: the two bytes in network order.
  pair_->InA([&] { SendFrom(NetnsPair::kAddrA, 20002, NetnsPair::kBroadcast, 20002, 48); });
  ASSERT_TRUE(svc.calls.WaitFor([](auto& c) { return HasData(c, 48); }, 5000));
  for (auto& c : svc.calls.Get())
    if (c.len == 48) {
      EXPECT_EQ(c.sender, NetnsPair::kAddrA);
      // 20002 is 0x4E22; with its two bytes swapped, as a little-endian machine reads them, it is
      // 0x224E, which is 8782.
      EXPECT_EQ(c.port, 8782);
    }
  client.Close();
  EXPECT_TRUE(server.Stop());
}

TEST_F(UdpRoad, IdleCallsOversizeDropAndStop) {
  Service svc;
  NetUdpCommServer server;
  server.SetServiceHandler(&svc);
  pair_->InB([&] { ASSERT_TRUE(server.Start(NetnsPair::kAddrB, 20002)); });
  // Sent before the idle calls are collected, so a wrong delivery would show up in the list with
  // length 3000.
  pair_->InA([&] { SendFrom(NetnsPair::kAddrA, 0, NetnsPair::kBroadcast, 20002, 3000); });

  // With no traffic the handler is called with length 0 and "0.0.0.0" about every 2 s.
  auto idle = [](const std::vector<Call>& c) {
    int n = 0;
    for (auto& x : c) n += x.len == 0 ? 1 : 0;
    // Three calls give two gaps to measure. At about 2 s each they need some 6 s, half of the 12 s
    // allowed.
    return n >= 3;
  };
  ASSERT_TRUE(svc.calls.WaitFor(idle, 12000));
  std::vector<steady_clock::time_point> at;
  for (auto& c : svc.calls.Get()) {
    EXPECT_EQ(c.len, 0) << "the 3000-byte datagram must not be delivered";
    EXPECT_EQ(c.sender, "0.0.0.0");
    EXPECT_EQ(c.port, 0);
    at.push_back(c.at);
  }
  for (size_t i = 1; i < at.size(); ++i) {
    auto gap = at[i] - at[i - 1];
    // The limits are wide around 2 s to allow for a busy machine.
    EXPECT_GE(gap, milliseconds(1500));
    EXPECT_LE(gap, milliseconds(4000));
  }

  // Stop returns within about 2 s and no handler call follows it.
  auto t0 = steady_clock::now();
  ASSERT_TRUE(server.Stop());
  EXPECT_LE(steady_clock::now() - t0, milliseconds(2500));
  // The count is taken after Stop. The wait that follows is longer than one idle period, so both a
  // delivered datagram and a further idle call would change it.
  size_t n = svc.calls.Get().size();
  pair_->InA([&] { SendFrom(NetnsPair::kAddrA, 0, NetnsPair::kBroadcast, 20002, 10); });
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(svc.calls.Get().size(), n);
}

TEST_F(UdpRoad, RequestListenerQueuesGroupDatagrams) {
  tltest::TestQueue queue;
  GroupListener listener;
  listener.SetDataQueue(&queue);
  // The group is joined inside B; the queue itself is plain memory and is read from the test's
  // thread.
  pair_->InB([&] { ASSERT_TRUE(listener.StartMulticast(NetnsPair::kAddrB, 51004, "239.7.7.7")); });

  NetUdpCommClient client;
  pair_->InA([&] {
    ASSERT_TRUE(client.Open(NetnsPair::kAddrA, 51004, true, "239.7.7.7", false, 1, false));
    std::vector<uint8_t> req(64, 0x31);
    EXPECT_EQ(client.Send(req.data(), 64), 64);
    // A unicast datagram to the same port is not the group's.
    SendFrom(NetnsPair::kAddrA, 0, NetnsPair::kAddrB, 51004, 20);
  });
  std::unique_ptr<ITlObject> item;
  // Up to 500 tries of 10 ms, so about 5 s.
  for (int i = 0; i < 500 && !item; ++i) {
    item = queue.Pop();
    if (!item) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(item);
  auto* r = static_cast<tltest::DatagramRequest*>(item.get());
  // 64 bytes is the group datagram; the unicast one has 20.
  EXPECT_EQ(r->data.size(), 64u);
  EXPECT_EQ(r->sender, NetnsPair::kAddrA);
  std::this_thread::sleep_for(milliseconds(300));
  // The pause gives the 20-byte datagram time to turn up, so an empty queue shows that it was not
  // accepted.
  EXPECT_EQ(queue.Pop(), nullptr);
  client.Close();
  EXPECT_TRUE(listener.StopMulticast());
}

namespace {
// Counts deliveries and keeps the latest length. Both are atomic because the test reads them while
// the receiver is running.
class RtpCount : public RtpService {
 public:
  bool ServiceHandler(unsigned char*, int len, bool) override {
    count++;
    last = len;
    return true;
  }
  std::atomic<int> count{0};
  std::atomic<int> last{0};
};
}  // namespace

TEST_F(UdpRoad, RtpReceiverDeliversGroupDatagramsOnlyAfterGo) {
  RtpCount svc;
  RtpCommServer rtp(0, 300000);
  rtp.SetServiceHandler(&svc);
  // Ready sets up the reception but must deliver nothing before Start.
  pair_->InB([&] { ASSERT_TRUE(rtp.Ready(NetnsPair::kAddrB, 5004, true, "239.7.7.8")); });

  std::atomic<bool> sending{true};
  // The sending loop goes on until the flag is cleared, so it needs a thread of its own beside the
  // test.
  std::thread sender([&] {
    pair_->InA([&] {
      NetUdpCommClient c;
      ASSERT_TRUE(c.Open(NetnsPair::kAddrA, 5004, true, "239.7.7.8", false, 1, false));
      std::vector<uint8_t> ts(1316, 0x47);
      while (sending) {
        c.Send(ts.data(), static_cast<int>(ts.size()));
        std::this_thread::sleep_for(milliseconds(20));
      }
      c.Close();
    });
  });
  // At one datagram per 20 ms, about 25 are sent in this time, so a count of 0 means that they
  // were held back.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(svc.count.load(), 0);
  ASSERT_TRUE(rtp.Start());
  // Waits at most about 3 s for five datagrams.
  for (int i = 0; i < 300 && svc.count < 5; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(svc.count.load(), 5);
  EXPECT_EQ(svc.last.load(), 1316);
  sending = false;
  // The thread uses the test's local variables by reference, so it must have ended before they go.
  sender.join();
  auto t0 = steady_clock::now();
  EXPECT_TRUE(rtp.Stop());
  EXPECT_LE(steady_clock::now() - t0, milliseconds(1500));
  int n = svc.count;
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(svc.count.load(), n);
}
