// The agent's request intake over real loopback datagrams and real window-bus blocks.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ldutil/LdLogWriter.h>
#include <platform/DebugOut.h>
#include <platform/EventLoop.h>
#include <platform/WindowBus.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "AgentObject.h"
#include "AgentQueue.h"
#include "AgentReqListener.h"
#include "IpcDataType.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const uint8_t kNode[6] = {1, 2, 3, 4, 5, 6};

// Builds a bare 24-byte wall header: node address from byte 6, message id in bytes 12 and 13, body
// length in 14 and 15, both low byte first. The id 0x1002 is stored as 02 10. The rest is zero,
// and no body is added even if a length is given.
std::vector<uint8_t> Header(uint16_t id, uint16_t bodyLen = 0) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(id),
                            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(bodyLen),
                            static_cast<uint8_t>(bodyLen >> 8)};
  m.resize(24, 0);
  return m;
}

// A State message 0x1001 as the wall server frames it (scrambled body).
std::vector<uint8_t> StateMessage() {
  TiloraParser p;
  // The first value, S-1, is the schedule id that the queue test reads back.
  EXPECT_TRUE(p.SetState("S-1", "S-0", "C-1", "T-1", 2, false, true, false, false, true, false));
  MessageControl mc;
  EXPECT_TRUE(mc.SetMessageHeader(kNode, 2, 2, 0x1001));
  std::vector<uint8_t> out;
  uint16_t len = 0;
  EXPECT_TRUE(mc.GetContent(out, len, &p));
  return out;
}

class AgentReqListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nwlisten." + std::to_string(::getpid()));
    fs::remove_all(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("nwl" + std::to_string(::getpid())).c_str(), 1);
    LdLoggerNew::GetInstance().SetLogPath(root_ / "Log");
    // Trace level lets even the least important line reach the log, so a log file that does not
    // exist proves silence.
    LdLoggerNew::GetInstance().SetLogLevel(LDLOG_LEVEL_TRACE, 0);
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.emplace_back(line);
    });
    // The loop has to run before the request window is created on it.
    ASSERT_TRUE(loop_.Start());
    listener_ = std::make_unique<AgentReqListener>();
    ASSERT_TRUE(listener_->SetDataQueue(&queue_));
    ASSERT_TRUE(listener_->SetControlServerInfo("127.0.0.1", 51002));
    ASSERT_TRUE(listener_->CreateRequestWindow(&loop_));
    // Port 0 lets the system pick a free port, which is read back for the senders.
    ASSERT_TRUE(listener_->StartUnicast("127.0.0.1", 0));
    port_ = listener_->GetUnicastPort();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The listener goes first, while the loop its window was created on still runs.
    listener_.reset();
    loop_.Quit();
    plat::SetDebugSink({});
    fs::remove_all(root_);
  }
  // Sends one datagram from a chosen loopback address, which is how the tests pose as the server
  // or as a stranger.
  void SendFrom(const char* from, const std::vector<uint8_t>& data) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    // The port is still 0 here, so the system picks the source port; the same structure is then
    // refilled as the destination.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    EXPECT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Pops until a request with this code arrived; everything popped on the way.
  std::vector<std::unique_ptr<AgentObject>> PopUntil(uint16_t code) {
    std::vector<std::unique_ptr<AgentObject>> got;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::unique_ptr<ITlObject> o = queue_.Pop();
      // Pop gives null at once when nothing is queued, so the loop sleeps and tries again until
      // the time is up.
      if (!o) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      // Ownership moves from the queue's base pointer to the list. The cast holds because the
      // requests queued here are AgentObjects.
      got.emplace_back(static_cast<AgentObject*>(o.release()));
      if (got.back()->GetCode() == code) break;
    }
    return got;
  }
  // Sends a block from a window of the test's own; the receiver's answer.
  int64_t Copy(uint64_t code, const std::vector<uint8_t>& data) {
    plat::Hwnd to = plat::FindWindow(kAgentRequestWindowTitle);
    EXPECT_NE(to, 0u);
    // Neither of the answers 0 and 1, so a send that fails is not taken for a refusal.
    int64_t result = -1;
    // Without a peer window the sender handle is 0.
    EXPECT_TRUE(plat::SendCopyData(to, peer_ ? peer_->GetHwnd() : 0, code, data.data(), data.size(), 20000, &result));
    return result;
  }
  size_t DebugLines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_.size();
  }

  fs::path root_;
  plat::EventLoop loop_;
  AgentQueue queue_;
  // Declared after the loop and the queue that it holds pointers to, so it is destroyed before
  // them.
  std::unique_ptr<AgentReqListener> listener_;
  std::unique_ptr<plat::BusWindow> peer_;
  int port_ = 0;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Sends three datagrams that must be dropped, then two good ones. The last, 0x1005, marks the end:
// once it is popped, the earlier ones have been dealt with.
TEST_F(AgentReqListenerTest, ServerDatagramsAreQueuedByTheirKind) {
  std::vector<uint8_t> state = StateMessage();
  std::vector<uint8_t> garbled = state;
  // 40 bytes are the 24 of the header and 16 of the body. The length field is set to 16 to match,
  // so the message fails on its body and not on its size.
  garbled.resize(40);  // cut: the body no longer parses
  garbled[14] = 16;
  garbled[15] = 0;
  SendFrom("127.0.0.1", garbled);
  SendFrom("127.0.0.1", Header(0x2001));            // not a wall request
  SendFrom("127.0.0.1", std::vector<uint8_t>(10));  // not a wall message
  SendFrom("127.0.0.1", state);
  SendFrom("127.0.0.1", Header(0x1005));
  auto got = PopUntil(0x1005);
  // Two requests: the three bad datagrams left nothing behind.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->GetCode(), 0x1001);
  ASSERT_NE(got[0]->GetParser(), nullptr);
  std::string schedule;
  EXPECT_TRUE(got[0]->GetParser()->GetScheduleID(schedule));
  EXPECT_EQ(schedule, "S-1");
  EXPECT_EQ(got[1]->GetCode(), 0x1005);
  // A message without a body is queued by its code, with neither parser nor raw bytes.
  EXPECT_EQ(got[1]->GetParser(), nullptr);
  EXPECT_FALSE(got[1]->HasRaw());
}

// The two strangers send first, so whatever they had queued would be popped ahead of the server's
// message, and the count of one would fail.
TEST_F(AgentReqListenerTest, DatagramsOfOtherSendersAreDroppedSilently) {
  size_t before = DebugLines();
  SendFrom("127.0.0.2", StateMessage());
  SendFrom("127.0.0.3", Header(0x1001));
  SendFrom("127.0.0.1", Header(0x1001));
  auto got = PopUntil(0x1001);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetParser(), nullptr);  // the one from the server: no body
  EXPECT_EQ(queue_.Size(), 0u);
  // No debug line and no log file: a stranger's datagram leaves no trace.
  EXPECT_EQ(DebugLines(), before);
  EXPECT_FALSE(fs::exists(LdLoggerNew::GetInstance().CurrentFile()));
}

TEST_F(AgentReqListenerTest, ServerInfoIsChecked) {
  struct Case {
    const char* addr;
    int port;
    bool ok;
  };
  for (const Case& c : {Case{"", 51002, false}, Case{"1.2.3.", 51002, false}, Case{"1.2.3.4", 0, false},
                        Case{"1.2.3.4", -1, false}, Case{"1.2.3.4", 1, true}, Case{"127.0.0.1", 51002, true}})
    EXPECT_EQ(listener_->SetControlServerInfo(c.addr, c.port), c.ok) << c.addr << ":" << c.port;
}

// Sends blocks one at a time and checks the answer and the queued request together: an answer of 1
// goes with one queued request, 0 with none.
TEST_F(AgentReqListenerTest, BlocksAreQueuedByTheCodeTable) {
  peer_ = plat::BusWindow::Create("Lumetra Player E - Agent", [](const plat::WindowMessage&) -> int64_t { return 0; });
  ASSERT_TRUE(peer_);
  std::vector<uint8_t> corvex(52 + 8, 0x41);
  struct Case {
    uint64_t code;
    std::vector<uint8_t> data;
    int64_t answer;
    int queuedCode;  // -1: nothing queued
    bool raw;
  };
  std::vector<uint8_t> playlist(kPlaylistBlockSize, 7);
  // The large codes queue the block raw under the block's own code. The small ones carry a wall
  // message and queue its id, so code 2 with 0x1002 gives 0x1002. Around the refused 0x3000,
  // 0x3003 and 0x3FFF, the neighbours 0x2FFF and 0x4000 pass, and 0x3001 and 0x3002 pass under
  // code 15.
  const std::vector<Case> cases = {
      {3940, corvex, 1, 3940, true},  // no name, still queued raw
      {3924, corvex, 1, 3924, true},
      {3959, {}, 1, 3959, true},
      {3948, playlist, 1, 3948, true},
      {3948, std::vector<uint8_t>(100, 1), 0, -1, false},  // a playlist block of another size
      {2, Header(0x1002), 1, 0x1002, false},
      {15, Header(0x3001), 1, 0x3001, false},
      {15, Header(0x3002), 1, 0x3002, false},
      {4, Header(0x6001), 1, 0x6001, false},
      {11, Header(0x5002), 1, 0x5002, false},
      {1, Header(0x0001), 1, 0x0001, false},
      {1, Header(0x2FFF), 1, 0x2FFF, false},
      {1, Header(0x4000), 1, 0x4000, false},
      {1, Header(0x3000), 0, -1, false},
      {1, Header(0x3003), 0, -1, false},
      {1, Header(0x3FFF), 0, -1, false},
      {1, Header(0x7007), 0, -1, false},
      {1, Header(0x8001), 0, -1, false},
      {1, Header(0xFFFE), 0, -1, false},
      {1, std::vector<uint8_t>(10, 0), 0, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Copy(c.code, c.data), c.answer) << "code " << c.code;
    // No waiting here: the request has to be in the queue by the time the sender has its answer.
    std::unique_ptr<ITlObject> o = queue_.Pop();
    if (c.queuedCode < 0) {
      EXPECT_EQ(o, nullptr) << "code " << c.code;
      continue;
    }
    ASSERT_NE(o, nullptr) << "code " << c.code;
    auto* a = static_cast<AgentObject*>(o.get());
    EXPECT_EQ(a->GetCode(), c.queuedCode);
    EXPECT_EQ(a->HasRaw(), c.raw);
    if (c.raw) {
      EXPECT_EQ(a->GetRaw(), c.data);
    }
    EXPECT_EQ(a->GetParser(), nullptr);
  }
  EXPECT_EQ(queue_.Size(), 0u);
}

// Pushes three and pops two, so that one is left for Close to discard.
TEST(AgentQueueTest, FirstInFirstOutUntilClosed) {
  AgentQueue q;
  // A null push is ignored; it would otherwise look like an empty queue to whoever pops it.
  q.Push(nullptr);
  EXPECT_EQ(q.Size(), 0u);
  for (uint16_t i = 1; i <= 3; ++i) q.Push(std::make_unique<AgentObject>(i));
  for (uint16_t i = 1; i <= 2; ++i) {
    auto o = q.Pop();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(static_cast<AgentObject*>(o.get())->GetCode(), i);
  }
  q.Close();
  EXPECT_EQ(q.Pop(), nullptr);  // what was left is deleted unhandled
  // A push after Close is dropped, so the queue stays empty.
  q.Push(std::make_unique<AgentObject>(uint16_t{9}));
  EXPECT_EQ(q.Size(), 0u);
}

// Checks the names and both edges of the logged codes: 3934 and 3952 are logged, while 3935 and
// 3953, one above each, are not. The code 3940 has no name, though the listener still queues it.
TEST(IpcDataTypeTest, NamesOfTheCodes) {
  EXPECT_STREQ(IpcDataTypeName(3924), "DT_KSGN2KTLR_LAYOUT_CONF_START");
  EXPECT_STREQ(IpcDataTypeName(3948), "DT_KSGN2KTLR_SCHEDULE_PUBLISH_PLAYLIST");
  EXPECT_STREQ(IpcDataTypeName(3957), "DT_KTLR2KSGN_HEARTBEAT");
  EXPECT_STREQ(IpcDataTypeName(3940), "DT_UNKNOWN");
  EXPECT_STREQ(IpcDataTypeName(1), "DT_PLAY_CONTENTS");
  EXPECT_TRUE(IsLoggedSignageCode(3934));
  EXPECT_FALSE(IsLoggedSignageCode(3935));
  EXPECT_TRUE(IsLoggedSignageCode(3952));
  EXPECT_FALSE(IsLoggedSignageCode(3953));
  EXPECT_FALSE(IsLoggedSignageCode(3959));
}

}  // namespace
