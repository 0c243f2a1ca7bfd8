/*
 * Exercises ReqListener over real loopback sockets. EchoListener turns each non-empty datagram
 * into a queued request on the receive thread, SendTo supplies the datagrams and PopWithin
 * collects them on the test's thread. DebugLines captures the debug output, so refusals and
 * failures are checked by their exact message text. The cases run from refused arguments over
 * restarts and failed starts to a listener destroyed while its handler is still busy.
 */
#include "datagramear/ReqListener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestQueue.h"
#include "platform/DebugOut.h"
#include "platform/LdLog.h"

using namespace std::chrono;
using tltest::DatagramRequest;
using tltest::TestQueue;

namespace {

// Pushes every datagram as a request; can block in the handler to hold a stop up.
class EchoListener : public ReqListener {
 public:
  // Stops the servers while this class's ServiceHandler and members still exist; in the base
  // destructor it would be too late for that.
  ~EchoListener() override {
    if (HasUnicastServer()) StopUnicast();
    if (HasMulticastServer()) StopMulticast();
  }
  bool ServiceHandler(unsigned char* data, int len, std::string_view sender, int port) override {
    // Counted before the length test, so the idle calls with length 0 are included.
    calls++;
    if (len <= 0 || GetDataQueue() == nullptr) return false;
    auto r = std::make_unique<DatagramRequest>();
    r->data.assign(data, data + len);
    r->sender = sender;
    r->port = port;
    GetDataQueue()->Push(std::move(r));
    // The push comes before the sleep, so a test can hold the datagram in its hands while the
    // handler still blocks the receive thread.
    if (blockMs > 0) {
      std::this_thread::sleep_for(milliseconds(blockMs.load()));
      returned = true;
    }
    return true;
  }
  // The tests start on port 0 and let the system choose, so the real port has to be read back
  // here. Gives 0 without a server.
  int UnicastPort() const { return m_pUdpUnicastSvr ? m_pUdpUnicastSvr->GetLocalPort() : 0; }
  // Atomic because the receive thread and the test's thread both use them.
  std::atomic<int> calls{0};
  std::atomic<int> blockMs{0};
  std::atomic<bool> returned{false};
};

// The socket is not bound, so the system picks the source port. Results are not checked; a
// datagram that was not sent shows up as a timeout in PopWithin.
void SendTo(int port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Polls every 10 ms and returns null once the time is up. The cast holds only for queues filled
// with DatagramRequest objects, as EchoListener does.
std::unique_ptr<DatagramRequest> PopWithin(ITlQueue& q, int ms) {
  auto end = steady_clock::now() + milliseconds(ms);
  while (steady_clock::now() < end) {
    if (auto item = q.Pop()) return std::unique_ptr<DatagramRequest>(static_cast<DatagramRequest*>(item.release()));
    std::this_thread::sleep_for(milliseconds(10));
  }
  return nullptr;
}

// Collects debug lines for as long as it lives. The sink captures this object, so the destructor
// must remove it before the lines are gone; the lock covers lines printed by other threads.
struct DebugLines {
  DebugLines() {
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m);
      lines.emplace_back(l);
    });
  }
  ~DebugLines() { plat::SetDebugSink({}); }
  // Matches a part of a line, so callers can leave out the end of a message.
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace

TEST(ReqListener, QueueAndArgumentChecks) {
  DebugLines dbg;
  EchoListener l;
  TestQueue q;
  EXPECT_FALSE(l.SetDataQueue(nullptr));
  EXPECT_TRUE(l.SetDataQueue(&q));
  EXPECT_FALSE(l.SetDataQueue(nullptr));  // keeps q

  EXPECT_FALSE(l.StartMulticast("127.0.0.1", 0, "239.7.7.7"));
  EXPECT_TRUE(dbg.Has("ReqListener::StartMulticast()-#113: Invalid nGrpPort"));
  EXPECT_FALSE(l.StartMulticast("127.0.0.1", 51004, ""));
  EXPECT_TRUE(dbg.Has("ReqListener::StartMulticast()-#107: Invalid lpszGroupAddr"));
  // Refused arguments leave no server object behind, unlike a start that fails later.
  EXPECT_FALSE(l.HasMulticastServer());

  EXPECT_FALSE(l.StopUnicast());
  EXPECT_TRUE(dbg.Has("ReqListener::StopUnicast()-#167: Bad pointer at m_pUdpUnicastSvr"));
  EXPECT_FALSE(l.StopMulticast());
  EXPECT_TRUE(dbg.Has("ReqListener::StopMulticast()-#197: Bad pointer at m_pUdpMulticastSvr"));
}

TEST(ReqListener, PushesRequestsAndRestartsOnAnotherPort) {
  EchoListener l;
  TestQueue q;
  l.SetDataQueue(&q);
  // Port 0 is fine for unicast, while StartMulticast refuses it.
  ASSERT_TRUE(l.StartUnicast("127.0.0.1", 0));
  EXPECT_NE(l.GetUnicastStartTick(), 0u);
  int first = l.UnicastPort();
  SendTo(first, "hello");
  auto r = PopWithin(q, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "hello");
  EXPECT_EQ(r->sender, "127.0.0.1");

  ASSERT_TRUE(l.StopUnicast());
  EXPECT_FALSE(l.HasUnicastServer());
  // The tick returns to 0 with the stop, so it tells a stopped listener from a started one.
  EXPECT_EQ(l.GetUnicastStartTick(), 0u);
  ASSERT_TRUE(l.StartUnicast("127.0.0.1", 0));
  SendTo(l.UnicastPort(), "again");
  r = PopWithin(q, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "again");
}

TEST(ReqListener, StartingAgainReplacesTheRunningServerAfterStoppingIt) {
  EchoListener l;
  TestQueue q;
  l.SetDataQueue(&q);
  ASSERT_TRUE(l.StartUnicast("127.0.0.1", 0));
  int first = l.UnicastPort();
  ASSERT_TRUE(l.StartUnicast("127.0.0.1", 0));
  // The system may hand out the same port again. "old" would then rightly reach the new server, so
  // the check below needs two different ports.
  int second = l.UnicastPort();
  // The first server is gone: its port is free and nothing there reaches the queue.
  if (first != second) {
    SendTo(first, "old");
    // Gives a wrongly delivered datagram time to arrive before the queue is found empty.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(q.Pop(), nullptr);
  }
  SendTo(second, "new");
  auto r = PopWithin(q, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->data.begin(), r->data.end()), "new");
}

TEST(ReqListener, AFailedStartKeepsTheServerUntilStopped) {
  DebugLines dbg;
  EchoListener l;
  // The address comes from a range reserved for documentation, so no local interface should have
  // it and the bind fails. 10049 is the Winsock number for an address that is not available.
  EXPECT_FALSE(l.StartUnicast("203.0.113.77", 0));
  EXPECT_TRUE(dbg.Has("ReqListener::StartUnicast()-#82: Failed to start unicast-server : [ERROR:10049]"));
  EXPECT_TRUE(l.HasUnicastServer());
  EXPECT_EQ(l.GetUnicastStartTick(), 0u);
  // Stopping works on a server that never got going, and this is what frees it.
  EXPECT_TRUE(l.StopUnicast());
  EXPECT_FALSE(l.HasUnicastServer());
}

TEST(ReqListener, DestroyingAListenerWhoseStopFailedWaitsForTheHandler) {
  TestQueue q;
  auto l = std::make_unique<EchoListener>();
  l->SetDataQueue(&q);
  // Must be longer than Stop is willing to wait, or the stop below would succeed.
  l->blockMs = 5600;
  ASSERT_TRUE(l->StartUnicast("127.0.0.1", 0));
  SendTo(l->UnicastPort(), "slow");
  ASSERT_TRUE(PopWithin(q, 5000));
  EXPECT_FALSE(l->StopUnicast());  // the handler holds the thread past the wait
  EXPECT_TRUE(l->HasUnicastServer());
  l.reset();  // must wait for the handler, not free the server under it
  // Getting here without a crash or a hang is the check.
  SUCCEED();
}

TEST(ReqListener, DestroyingAListenerThatNeverStartedDoesNothing) {
  auto l = std::make_unique<EchoListener>();
  l.reset();
  SUCCEED();
}

TEST(ReqListener, AFailedGroupStartIsWrittenToTheLog) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's folder.
  fs::path root = fs::temp_directory_path() / ("tl_reqlog_" + std::to_string(getpid()));
  fs::remove_all(root);
  setenv("TILORA_ROOT", root.c_str(), 1);
  plat::LdLogWriter::SetLogName("reqlistener");
  DebugLines dbg;
  {
    // The inner scope destroys the listener, and with it the failed server, before the log is
    // read; dbg outlives it and still captures its messages.
    EchoListener l;
    EXPECT_FALSE(l.StartMulticast("203.0.113.77", 51004, "239.7.7.7"));
    EXPECT_TRUE(l.HasMulticastServer());
    EXPECT_EQ(l.GetMulticastStartTick(), 0u);
  }
  EXPECT_TRUE(dbg.Has("ReqListener::StartMulticast()-#133: Failed to start multicast-server : [ERROR:"));
  std::ifstream in(root / "log" / "reqlistener.log");
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("|ERROR|ReqListener-#135|ReqListener::StartMulticast()-#133: Failed to start multicast-server"),
            std::string::npos)
      << line;
  // Log name, environment variable and folder are put back, since they would otherwise carry over
  // into later tests of this process.
  plat::LdLogWriter::SetLogName({});
  unsetenv("TILORA_ROOT");
  fs::remove_all(root);
}
