/*
 * Runs the TCP client and server against each other over loopback. The server accepts on its own
 * thread and passes the connection to a service whose script plays the remote side: it answers in
 * pieces, late, too slowly or not at all. A script occupies the accept thread until it returns, so
 * tests close the client before stopping the server. The client side is checked for framed and
 * single reads, for separate connect and receive time-outs, and for holding no socket after a
 * failure.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "platform/LastError.h"
#include "sockhub/NetTcpCommClient.h"
#include "sockhub/NetTcpCommServer.h"

using namespace std::chrono;

namespace {

// Serves each connection with a scripted reply, on the accept thread.
class ScriptedService : public NetTcpService {
 public:
  using Script = std::function<void(int fd)>;
  explicit ScriptedService(Script s) : script_(std::move(s)) {}
  bool ServiceHandler(TcpSocket socket) override {
    {
      // The lock covers only the bookkeeping and is released before the script runs, so a slow
      // script does not block a test that reads the order. The entry is added before the script
      // sends anything, so a client that has its answer can rely on the entry being there.
      std::lock_guard<std::mutex> l(m);
      order.push_back(++served);
    }
    script_(socket.Get());
    return true;
  }
  std::mutex m;
  std::vector<int> order;
  int served = 0;

 private:
  Script script_;
};

// The total is 24 header bytes plus the body, with the length low byte first at offset 14: a body
// of 300 gives 0x2C, 0x01 and 324 bytes in all.
std::vector<uint8_t> TcpEnvelope(uint16_t bodyLen) {
  std::vector<uint8_t> m = tltest::Pattern(24 + bodyLen);
  m[14] = static_cast<uint8_t>(bodyLen);
  m[15] = static_cast<uint8_t>(bodyLen >> 8);
  return m;
}

}  // namespace

TEST(NetTcpCommClient, RequestAndFramedAnswerInChunks) {
  // Declared ahead of the service and the server because the script, on the accept thread, refers
  // to it.
  std::vector<uint8_t> answer = TcpEnvelope(300);
  ScriptedService svc([&](int fd) {
    char req[64];
    ::recv(fd, req, sizeof req, 0);
    for (size_t off : {0, 100, 200}) {
      // The last piece takes the remainder: 100, 100 and then 324 - 200 = 124 bytes. The pause
      // after each one makes the pieces likely to arrive in separate reads.
      size_t n = off == 200 ? answer.size() - 200 : 100;
      ::send(fd, answer.data() + off, n, MSG_NOSIGNAL);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  NetTcpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  NetTcpCommClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.GetLocalPort(), 3000));
  EXPECT_EQ(c.Send("request", 7), 7);
  std::vector<uint8_t> got;
  EXPECT_EQ(c.Receive(got), 324);
  EXPECT_EQ(got, answer);
  c.Close();
  EXPECT_FALSE(c.HasSocket());
  EXPECT_TRUE(srv.Stop());
}

TEST(NetTcpCommClient, ArgumentAndConnectFailures) {
  NetTcpCommClient c;
  EXPECT_FALSE(c.Connect("", 80, 1000));
  EXPECT_FALSE(c.HasSocket());
  int port;
  {
    // Starting and stopping a server yields a port on which nothing listens any more, so the
    // connect is refused.
    NetTcpCommServer gone;
    ASSERT_TRUE(gone.Start("127.0.0.1", 0));
    port = gone.GetLocalPort();
    ASSERT_TRUE(gone.Stop());
  }
  EXPECT_FALSE(c.Connect("127.0.0.1", port, 1000));
  EXPECT_FALSE(c.HasSocket());
  // The failed connect has released its socket, yet the error code must still be available.
  EXPECT_EQ(c.GetLastError(), plat::kWsaEconnrefused);
  EXPECT_EQ(c.Send("x", 0), -1);
  EXPECT_EQ(c.Send(nullptr, 3), -1);
  c.Close();  // never connected: no socket afterwards either
  EXPECT_FALSE(c.HasSocket());
  EXPECT_FALSE(c.NonBlockConnect("", 80, 100));
}

TEST(NetTcpCommClient, AnAnswerSlowerThanTheConnectTimeOutIsReadWhole) {
  // The agent connects with 3000 ms; the server thinks for 3.5 s before it answers.
  std::vector<uint8_t> answer = TcpEnvelope(300);
  ScriptedService svc([&](int fd) {
    char req[64];
    ::recv(fd, req, sizeof req, 0);
    // Longer than the 3000 ms given to Connect, so the read succeeds only if that limit does not
    // carry over to receiving. The default receive time-out, checked below, has to exceed these
    // 3.5 seconds.
    std::this_thread::sleep_for(milliseconds(3500));
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  });
  NetTcpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  NetTcpCommClient c;
  EXPECT_EQ(c.GetReceiveTimeOut(), NetTcpCommClient::kDefaultReceiveTimeoutMs);
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.GetLocalPort(), 3000));
  ASSERT_EQ(c.Send("request", 7), 7);
  std::vector<uint8_t> got;
  EXPECT_EQ(c.Receive(got), 324) << c.GetLastError();
  EXPECT_EQ(got, answer);
  c.Close();
  EXPECT_TRUE(srv.Stop());
}

TEST(NetTcpCommClient, TheFramedReadEndsAtItsOwnTimeOut) {
  // Half a header then silence, and a whole answer dripping a byte every 100 ms: both end
  // at the receive time-out for the whole message, although each single read is quick.
  struct Case {
    const char* what;
    std::function<void(int)> script;
  } cases[] = {
      {"silent",
       [](int fd) {
         ::send(fd, "QRTA\x01\x00", 6, MSG_NOSIGNAL);
         // The client sends nothing, so the socket turns readable only when the client closes. The
         // script then returns well before 8 seconds and frees the accept thread for Stop.
         pollfd p{fd, POLLIN, 0};
         ::poll(&p, 1, 8000);
       }},
      {"dripping",
       [](int fd) {
         std::vector<uint8_t> answer = TcpEnvelope(300);
         for (uint8_t b : answer) {
           // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
           // SIGPIPE would end the test process.
           if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) return;
           // This poll is both the pace and the exit: 0 means 100 ms passed quietly and the next
           // byte is due, anything else ends the script.
           pollfd p{fd, POLLIN, 0};
           if (::poll(&p, 1, 100) != 0) return;  // the client went away
         }
       }},
  };
  for (const auto& c : cases) {
    ScriptedService svc(c.script);
    NetTcpCommServer srv;
    srv.SetServiceHandler(&svc);
    ASSERT_TRUE(srv.Start("127.0.0.1", 0));
    NetTcpCommClient client;
    // The connect limit of 20000 ms is deliberately far from the 800 ms set next, so the upper
    // bound of 10 seconds shows which of the two governs the read.
    ASSERT_TRUE(client.Connect("127.0.0.1", srv.GetLocalPort(), 20000));
    client.SetReceiveTimeOut(800);
    auto t0 = steady_clock::now();
    std::vector<uint8_t> got;
    EXPECT_EQ(client.Receive(got), -1) << c.what;
    auto took = steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(700)) << c.what;
    EXPECT_LT(took, seconds(10)) << c.what;  // the dripping answer would take 32 s
    EXPECT_EQ(client.GetLastError(), plat::kWsaEtimedout) << c.what;
    // Bytes had arrived in both cases, but a partial message is not handed to the caller.
    EXPECT_TRUE(got.empty()) << c.what;
    // Must come before Stop: the closing connection is what makes the script return early.
    client.Close();
    EXPECT_TRUE(srv.Stop()) << c.what;
  }
  NetTcpCommClient reset;
  reset.SetReceiveTimeOut(500);
  // Zero does not mean "no wait" or "wait forever"; it restores the default.
  reset.SetReceiveTimeOut(0);
  EXPECT_EQ(reset.GetReceiveTimeOut(), NetTcpCommClient::kDefaultReceiveTimeoutMs);
}

TEST(NetTcpCommClient, SingleReceiveKeepsToMaxLen) {
  ScriptedService svc([](int fd) {
    std::vector<uint8_t> big(2000, 'a');
    ::send(fd, big.data(), big.size(), MSG_NOSIGNAL);
  });
  NetTcpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  NetTcpCommClient c;
  ASSERT_TRUE(c.NonBlockConnect("127.0.0.1", srv.GetLocalPort(), 1000));
  std::vector<char> buf(300, 'z');
  int len = 0;
  // Lets the data arrive first, so one read can return the full 256 bytes; the marker at index 256
  // then shows that nothing was written beyond them.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(c.Receive(buf.data(), &len, 256), 256);
  EXPECT_EQ(buf[256], 'z');
  // Counts on from the 256 bytes already read. The other 1744 may come in pieces of differing
  // size, so only the sum and the final 0 are checked.
  int total = 256, n;
  while ((n = c.Receive(buf.data(), &len, 256)) > 0) total += n;
  EXPECT_EQ(n, 0);
  EXPECT_EQ(total, 2000);
  c.Close();
  EXPECT_TRUE(srv.Stop());
}

TEST(NetTcpCommServer, HandsConnectionsOverInAcceptOrder) {
  ScriptedService svc([](int fd) { ::send(fd, "hi", 2, MSG_NOSIGNAL); });
  NetTcpCommServer srv;
  srv.SetServiceHandler(&svc);
  ASSERT_TRUE(srv.Start("", 0));
  NetTcpCommClient a, b;
  // The first connect has completed before the second begins, which fixes their order in the
  // accept queue.
  ASSERT_TRUE(a.Connect("127.0.0.1", srv.GetLocalPort(), 2000));
  ASSERT_TRUE(b.Connect("127.0.0.1", srv.GetLocalPort(), 2000));
  char buf[8];
  int len;
  EXPECT_EQ(a.Receive(buf, &len, 8), 2);
  EXPECT_EQ(b.Receive(buf, &len, 8), 2);
  {
    // Both answers have been received by now, so both entries exist; the lock is still needed
    // because the accept thread writes this vector.
    std::lock_guard<std::mutex> l(svc.m);
    EXPECT_EQ(svc.order, (std::vector<int>{1, 2}));
  }
  a.Close();
  b.Close();
  EXPECT_TRUE(srv.Stop());
}

TEST(NetTcpCommServer, StartStopStates) {
  NetTcpCommServer never;
  // Stopping a server that was never started reports failure here, whereas the UDP server reports
  // success.
  EXPECT_FALSE(never.Stop());

  NetTcpCommServer a, b;
  ASSERT_TRUE(a.Start("127.0.0.1", 0));
  EXPECT_FALSE(b.Start("127.0.0.1", a.GetLocalPort()));  // already listening
  EXPECT_FALSE(b.HasSocket());
  EXPECT_EQ(b.GetLastError(), plat::kWsaEaddrinuse);
  int port = a.GetLocalPort();
  auto t0 = steady_clock::now();
  EXPECT_TRUE(a.Stop());
  // The accept thread is idle, with no connection coming in, and still has to end promptly.
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  EXPECT_TRUE(a.Start("127.0.0.1", port));  // started again on the same port
  EXPECT_TRUE(a.Stop());
}

TEST(NetTcpCommServer, AConnectionWithNoHandlerIsClosed) {
  // No service is set, so there is nobody to take over the accepted connection.
  NetTcpCommServer srv;
  ASSERT_TRUE(srv.Start("127.0.0.1", 0));
  NetTcpCommClient c;
  ASSERT_TRUE(c.Connect("127.0.0.1", srv.GetLocalPort(), 2000));
  char buf[8];
  int len;
  // The server closes it: the read sees the end, not a time-out.
  EXPECT_EQ(c.Receive(buf, &len, 8), 0);
  c.Close();
  EXPECT_TRUE(srv.Stop());
}

TEST(NetTcpCommClient, ConnectKeepsToItsTimeOut) {
  // A listener whose queue is full lets further connects hang.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 0);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  int port = ntohs(a.sin_port);
  // Kept alive so that their connections go on filling the queue; whether each one connects or
  // times out does not matter.
  std::vector<std::unique_ptr<NetTcpCommClient>> filler;
  for (int i = 0; i < 3; ++i) {
    filler.push_back(std::make_unique<NetTcpCommClient>());
    filler.back()->Connect("127.0.0.1", port, 300);
  }
  NetTcpCommClient c;
  auto t0 = steady_clock::now();
  EXPECT_FALSE(c.Connect("127.0.0.1", port, 500));
  auto took = steady_clock::now() - t0;
  // The bound sits 50 ms below the limit to tolerate timer differences, while the upper bound
  // catches a connect that falls back on the system's much longer retry time.
  EXPECT_GE(took, milliseconds(450));
  EXPECT_LT(took, seconds(3));
  EXPECT_EQ(c.GetLastError(), plat::kWsaEtimedout);
  EXPECT_FALSE(c.HasSocket());
  for (auto& f : filler) f->Close();
  ::close(fd);
}
