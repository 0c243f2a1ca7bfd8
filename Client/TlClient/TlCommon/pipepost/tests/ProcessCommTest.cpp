/*
 * Checks the pipe channel: a server and a client exchanging whole messages, the ways a waiting
 * receive ends, and the refusal of bad lengths. Opening the server's end blocks until a client
 * connects, so the client has to run in another program or on another thread, and it retries
 * because the server may not be listening yet. One test skips the client class and writes raw
 * bytes to the socket to send a length that Send would refuse.
 */
#include <pipepost/ProcessComm.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "../PipeName.h"
#include "PeerProcess.h"

using namespace std::chrono_literals;

namespace {

class ProcessCommTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "pipe" + std::to_string(getpid());
    setenv("TILORA_BUS_PREFIX", prefix.c_str(), 1);
  }
};

class Collector : public ProcessCommService {
 public:
  // Runs while the test thread polls Count, so both take m. The length is compared before the
  // move, which empties the vector.
  bool ServiceHandler(std::vector<uint8_t>* data, int* len) override {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(static_cast<size_t>(*len), data->size());
    msgs.push_back(std::move(*data));  // takes the block
    data->clear();
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return msgs.size();
  }
  std::mutex m;
  std::vector<std::vector<uint8_t>> msgs;
};

// Checks the condition before the deadline, so a condition that already holds succeeds even with a
// limit of zero.
template <typename F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(ProcessCommTest, ServerReceivesAFullSizeMessageWholeFromAnotherProgram) {
  const std::string name = "\\\\.\\pipe\\TiloraTest";
  // Started before the server, as Start doesn't return without a client. The peer tries to connect
  // 200 times, 50 ms apart, and prints no READY, so there is nothing to wait for here.
  PeerProcess peer({"pipe-client", name, "4096"});
  Collector col;
  ProcessCommServer server;
  server.SetServiceHandler(&col);
  ASSERT_TRUE(server.Start(name));  // waits for the peer to connect
  EXPECT_TRUE(server.IsRunning());
  ASSERT_TRUE(WaitFor([&] { return col.Count() == 2; }));
  // The peer ends by itself after its second message. Its exit code tells the failed step: 2 for
  // connecting, 3 for the first send, 4 for the second.
  int status = peer.Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  {
    std::lock_guard<std::mutex> g(col.m);
    ASSERT_EQ(col.msgs[0].size(), 4096u);
    // The peer's pattern wraps at 256: byte 0 is 3, byte 36 is 255 and byte 37 is 6 (262 - 256).
    for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(col.msgs[0][i], static_cast<uint8_t>(i * 7 + 3)) << i;
    EXPECT_EQ(col.msgs[1], std::vector<uint8_t>{0xEE});
  }
  // The client has gone; the server still stops in order.
  EXPECT_TRUE(server.Stop());
  EXPECT_FALSE(server.IsRunning());
  EXPECT_FALSE(server.Stop());
}

TEST_F(ProcessCommTest, StopEndsAWaitingReceiveAtOnce) {
  const std::string name = "StopPipe";
  ProcessCommServer server;
  ProcessCommClient client;
  std::thread connector([&] {
    for (int i = 0; i < 200 && !client.Connect(name); ++i) std::this_thread::sleep_for(10ms);
  });
  ASSERT_TRUE(server.Start(name));
  // After the join only this thread uses client.
  connector.join();
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // The server's end is gone: the client's receive ends instead of waiting for ever.
  std::vector<uint8_t> data;
  // Starts at -1 to show that a failed Receive sets the length to 0 itself.
  int len = -1;
  EXPECT_FALSE(client.Receive(&data, &len));
  EXPECT_EQ(len, 0);
}

TEST_F(ProcessCommTest, ChannelEndsExchangeMessagesAndRefuseOversizeOnes) {
  const std::string name = "Duplex";
  IPCHandler serverEnd;
  std::atomic<bool> opened{false};
  std::thread server([&] { opened = serverEnd.Open(name, 4096, 4096, 3, 6, 255, 0, nullptr); });
  ProcessCommClient client;
  bool connected = false;
  for (int i = 0; i < 200 && !connected; ++i) {
    connected = client.Connect(name);
    if (!connected) std::this_thread::sleep_for(10ms);
  }
  server.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(opened.load());
  EXPECT_EQ(serverEnd.GetMode(), IPCHandler::kNamedPipe);

  // One byte more than the 4096 the pipe was opened with.
  std::vector<uint8_t> big(4097, 1);
  EXPECT_FALSE(client.Send(big.data(), 4097));
  EXPECT_FALSE(client.Send(big.data(), 0));
  EXPECT_FALSE(client.Send(nullptr, 4));

  uint8_t a[3] = {1, 2, 3}, b[2] = {9, 8};
  // Both messages are sent before the first is read, so the receives below must give 3 and then 2
  // bytes, not 5 at once.
  ASSERT_TRUE(serverEnd.Send(a, 3));
  ASSERT_TRUE(serverEnd.Send(b, 2));
  std::vector<uint8_t> data;
  int len = 0;
  ASSERT_TRUE(client.Receive(&data, &len));
  EXPECT_EQ(len, 3);
  EXPECT_EQ(data, std::vector<uint8_t>({1, 2, 3}));
  // The block left from the first message is released, not appended to.
  ASSERT_TRUE(client.Receive(&data, &len));
  EXPECT_EQ(len, 2);
  EXPECT_EQ(data, std::vector<uint8_t>({9, 8}));

  uint8_t c = 5;
  ASSERT_TRUE(client.Send(&c, 1));
  std::vector<uint8_t> got;
  ASSERT_TRUE(serverEnd.Receive(&got, &len));
  EXPECT_EQ(got, std::vector<uint8_t>{5});

  serverEnd.Close();
  // data still holds {9, 8} from the last message; the failed receive must empty it.
  EXPECT_FALSE(client.Receive(&data, &len));
  EXPECT_EQ(len, 0);
  EXPECT_TRUE(data.empty());
}

// A peer that writes a length no sender of ours would write: the receive gives the
// pipe up instead of allocating or waiting for gigabytes.
TEST_F(ProcessCommTest, OversizeLengthFromAPeerGivesThePipeUp) {
  const std::string name = "Hostile";
  IPCHandler serverEnd;
  std::atomic<bool> opened{false};
  std::thread server([&] { opened = serverEnd.Open(name, 4096, 4096, 3, 6, 255, 0, nullptr); });
  sockaddr_un addr;
  socklen_t alen;
  ASSERT_TRUE(pipepost_detail::PipeAddress(name, addr, alen));
  int fd = -1;
  for (int i = 0; i < 200; ++i) {
    // Each try takes a new socket, and a failed one is closed. If all 200 fail, fd stays -1 and
    // the check after the join reports it.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), alen) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(10ms);
  }
  server.join();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(opened.load());
  // One honest message, then a length of 4 GiB.
  const uint8_t frames[] = {2, 0, 0, 0, 'o', 'k', 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3};
  // A frame is a four-byte length, lowest byte first, then the data: 2, 0, 0, 0 announces the two
  // bytes of "ok". All 13 bytes go out together, so the first Receive must stop exactly at its
  // frame's end. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE.
  ASSERT_EQ(::send(fd, frames, sizeof frames, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof frames));
  std::vector<uint8_t> got;
  int len = 0;
  ASSERT_TRUE(serverEnd.Receive(&got, &len));
  EXPECT_EQ(got, std::vector<uint8_t>({'o', 'k'}));
  EXPECT_FALSE(serverEnd.Receive(&got, &len));
  EXPECT_EQ(len, 0);
  // The stream has no frame boundary to resume from after a bad length, so the end counts as
  // broken from here on.
  EXPECT_TRUE(serverEnd.IsBroken());
  ::close(fd);
}

TEST_F(ProcessCommTest, ConnectWithoutServerAndStopWithoutStartFail) {
  ProcessCommClient client;
  EXPECT_FALSE(client.Connect("Nobody"));
  EXPECT_FALSE(client.Connect(""));
  ProcessCommServer server;
  EXPECT_FALSE(server.Stop());
  EXPECT_FALSE(server.IsRunning());
  uint8_t b = 1;
  EXPECT_FALSE(client.Send(&b, 1));
}

}  // namespace
