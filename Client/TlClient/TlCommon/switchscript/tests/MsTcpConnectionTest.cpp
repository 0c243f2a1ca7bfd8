/*
 * Runs MsTcpConnection against a FakeSwitcher on the loopback: refused connects, a read that times
 * out and one full exchange.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <switchscript/MsTcpConnection.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace {

using Clock = std::chrono::steady_clock;

TEST(MsTcpConnectionTest, RefusesBadAddressesAndClosedPorts) {
  MsTcpConnection c;
  EXPECT_FALSE(c.NonBlockConnect("", 23, 30));
  EXPECT_FALSE(c.NonBlockConnect("switcher.local", 23, 30));
  EXPECT_FALSE(c.NonBlockConnect("127.0.0.1", 0, 30));
  // A port nobody listens on: the loopback answers with a reset at once.
  int port;
  {
    // The listener is closed at the end of this block, which leaves the number of a port that was
    // in use a moment ago.
    FakeSwitcher gone({});
    port = gone.Port();
  }
  EXPECT_FALSE(c.NonBlockConnect("127.0.0.1", port, 30));
  EXPECT_FALSE(c.IsOpen());
}

TEST(MsTcpConnectionTest, ReceiveEndsAfterTheTimeOutWhenThePeerIsSilent) {
  // An empty script accepts the connection but sends no greeting, so the read has nothing to
  // return.
  FakeSwitcher silent({});
  MsTcpConnection c;
  ASSERT_TRUE(c.NonBlockConnect("127.0.0.1", silent.Port(), 50));
  uint8_t buf[16];
  auto start = Clock::now();
  EXPECT_EQ(c.Receive(buf, sizeof buf), -1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  c.Close();
}

TEST(MsTcpConnectionTest, SendsAndReceivesOneExchange) {
  FakeSwitcher::Script s;
  s.greeting = "hello\r\n";
  s.reply = "ok\r\n";
  FakeSwitcher peer(s);
  MsTcpConnection c;
  ASSERT_TRUE(c.NonBlockConnect("127.0.0.1", peer.Port(), 2000));
  uint8_t buf[64];
  ASSERT_EQ(c.Receive(buf, sizeof buf), 7);
  const uint8_t cmd[] = {'1', '*', '2', '!'};
  EXPECT_EQ(c.Send(cmd, sizeof cmd), 4);
  EXPECT_EQ(c.Send(nullptr, 0), -1);
  ASSERT_EQ(c.Receive(buf, sizeof buf), 4);
  // Needed before Sessions: the peer records a dialogue only after its reads end, and without the
  // close it would first wait out a 5-second poll.
  c.Close();
  auto sessions = peer.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].command, "1*2!");
}

}  // namespace
