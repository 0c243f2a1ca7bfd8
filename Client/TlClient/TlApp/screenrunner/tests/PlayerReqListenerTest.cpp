#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/WindowBus.h>

#include "PlayerObject.h"
#include "PlayerQueue.h"
#include "PlayerReqListener.h"

namespace {

using namespace std::chrono_literals;

// A wall message: the 24-byte header and the body, written field by field.
std::vector<uint8_t> WallMessage(uint16_t id, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6};
  m.push_back(static_cast<uint8_t>(id & 0xFF));
  m.push_back(static_cast<uint8_t>(id >> 8));
  m.push_back(static_cast<uint8_t>(body.size() & 0xFF));
  m.push_back(static_cast<uint8_t>(body.size() >> 8));
  m.resize(24, 0);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A relayed server message: the 52-byte header (command, GUID, body length) and the body.
std::vector<uint8_t> ServerMessage(int32_t bodyLength, size_t actualBody) {
  std::vector<uint8_t> m(52, 0);
  m[0] = 'P';
  m[2] = 'S';
  m[4] = 'E';
  for (int i = 0; i < 36; ++i) m[6 + i] = 'a';
  for (int i = 0; i < 4; ++i) m[42 + i] = static_cast<uint8_t>(static_cast<uint32_t>(bodyLength) >> (8 * i));
  m.resize(52 + actualBody, 0);
  return m;
}

int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

void SendUdp(int port, const std::vector<uint8_t>& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::close(fd);
}

struct Taken {
  uint32_t type;
  bool tilora, sceneCtrl, corvex;
  size_t raw;
};

std::vector<Taken> Collect(PlayerQueue& q, size_t expected) {
  std::vector<Taken> out;
  for (int i = 0; i < 250 && out.size() < expected; ++i) {
    while (auto item = q.Pop()) {
      auto* r = static_cast<PlayerObject*>(item.get());
      PlayerPayload* p = r->GetPayload();
      out.push_back({r->GetMessageType(), p && p->tilora, p && p->sceneCtrl, p && p->corvex, p ? p->raw.size() : 0});
    }
    if (out.size() < expected) std::this_thread::sleep_for(20ms);
  }
  // Anything that should have been dropped has had its time to arrive as well.
  std::this_thread::sleep_for(200ms);
  while (auto item = q.Pop()) out.push_back({static_cast<PlayerObject*>(item.get())->GetMessageType(), 0, 0, 0, 0});
  return out;
}

class IntakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("TILORA_BUS_PREFIX", ("intake" + std::to_string(::getpid())).c_str(), 1); }
  void SetUp() override {
    ASSERT_TRUE(listener_.SetDataQueue(&queue_));
    port_ = FreeUdpPort();
    ASSERT_TRUE(listener_.StartUnicast("127.0.0.1", port_));
    ASSERT_TRUE(listener_.CreateRequestWindow(nullptr));
  }
  void TearDown() override {
    listener_.StopUnicast();
    listener_.DestroyRequestWindow();
  }
  bool Send(uint64_t dwData, const std::vector<uint8_t>& data) {
    plat::Hwnd to = plat::FindWindow(kPlayerRequestWindowTitle);
    return to != 0 && plat::SendCopyData(to, 0, dwData, data.data(), data.size(), 10000);
  }
  PlayerQueue queue_;
  PlayerReqListener listener_;
  int port_ = 0;
};

TEST_F(IntakeTest, DatagramsOfTheSceneControlPort) {
  const std::vector<uint8_t> junkXml = {'<', 0, 'x', 0};
  SendUdp(port_, WallMessage(0x3004, junkXml));  // body fails to parse: queued without payload
  SendUdp(port_, WallMessage(0x5001));           // agent-only ids: dropped here
  SendUdp(port_, WallMessage(0x6001));
  SendUdp(port_, {1, 2, 3});                     // not a wall message
  SendUdp(port_, WallMessage(0x3101));
  SendUdp(port_, WallMessage(0x1010, junkXml));  // wall id range: queued without payload
  std::vector<Taken> got = Collect(queue_, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, 0x3004u);
  EXPECT_FALSE(got[0].sceneCtrl);
  EXPECT_EQ(got[1].type, 0x3101u);
  EXPECT_EQ(got[2].type, 0x1010u);
  EXPECT_FALSE(got[2].tilora);
}

TEST_F(IntakeTest, BlocksOfTheRequestWindow) {
  EXPECT_TRUE(Send(3958, ServerMessage(4, 4)));             // pause: carries the server message
  EXPECT_TRUE(Send(3945, ServerMessage(400, 4)));           // body longer than received: dropped
  EXPECT_TRUE(Send(3946, std::vector<uint8_t>(20, 0)));     // shorter than the header: dropped
  EXPECT_TRUE(Send(3948, std::vector<uint8_t>(kLmMsgScheduleObjSize + 52, 7)));  // one raw copy
  EXPECT_TRUE(Send(3948, std::vector<uint8_t>(1000, 7)));   // cannot hold the record: dropped
  EXPECT_TRUE(Send(1, WallMessage(0x5001)));
  EXPECT_TRUE(Send(1, WallMessage(0x6001)));
  EXPECT_TRUE(Send(1, WallMessage(0x1010, {'<', 0})));      // play body that does not parse: dropped
  EXPECT_TRUE(Send(1, WallMessage(0x3004)));                // not taken by this road
  std::vector<Taken> got = Collect(queue_, 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, 3958u);
  EXPECT_TRUE(got[0].corvex);
  EXPECT_EQ(got[1].type, 3948u);
  EXPECT_EQ(got[1].raw, kLmMsgScheduleObjSize + 52);
  EXPECT_EQ(got[2].type, 0x5001u);
  EXPECT_EQ(got[3].type, 0x6001u);
}

}  // namespace
