/*
 * Drives IPCHandler as sender and receiver of window messages, with the other end in a spawned
 * peer program or in a window of the test's own process. A peer's handler leaves what it received
 * as files in a folder both programs know, and the test reads them once Send has come back. That
 * works because Send returns only after the receiving handler has finished, or with a failure
 * after its time-out. Peers take over the test's environment, so the bus prefix has to be set
 * before one is started.
 */
#include <pipepost/IPCHandler.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <platform/EventLoop.h>
#include <platform/WindowBus.h>

#include "PeerProcess.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class IPCHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string prefix = "ipc" + std::to_string(getpid());
    setenv("TILORA_BUS_PREFIX", prefix.c_str(), 1);
    dir_ = fs::temp_directory_path() / ("ipctest-" + std::to_string(getpid()));
    // The process id is the same for tests that run in one process, so files left by an earlier
    // one, such as "done", would satisfy the next one's checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// A file that can't be opened gives an empty vector, which then fails the comparison with the sent
// block.
std::vector<uint8_t> ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(IPCHandlerTest, LargeBlockReachesAnotherProgramWholeAndSendWaitsForItsHandler) {
  PeerProcess peer({"window", "Lumetra Tilora Player RL", "300", dir_.string()});
  ASSERT_TRUE(peer.WaitReady());

  std::vector<uint8_t> block(687276);
  // The fixed seed gives the same bytes on each run, and their irregular pattern makes a lost or
  // shifted piece show up in the comparison.
  std::mt19937 rng(7);
  for (auto& b : block) b = static_cast<uint8_t>(rng());

  IPCHandler ipc;
  ASSERT_TRUE(ipc.Open(0, "Lumetra Tilora Player RL", 3948));
  EXPECT_EQ(ipc.GetDataType(), 3948);
  EXPECT_EQ(ipc.GetMode(), IPCHandler::kWindowMessage);
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(ipc.Send(block.data(), static_cast<int>(block.size())));
  auto took = std::chrono::steady_clock::now() - begin;
  // The handler finished (its sleep included) before Send came back.
  EXPECT_TRUE(fs::exists(dir_ / "done"));
  // The peer sleeps 300 ms in its handler; the bound leaves 10 ms of slack.
  EXPECT_GE(took, 290ms);
  ipc.Close();
  EXPECT_EQ(ipc.GetMode(), IPCHandler::kClosed);

  EXPECT_EQ(ReadFile(dir_ / "block"), block);
  std::ifstream meta(dir_ / "meta");
  int type = 0, len = 0, ok = 0;
  // Starts at 1 because 0 is expected: if the meta file is missing, the reads leave the variable
  // alone and the check fails.
  unsigned long long wParam = 1;
  meta >> type >> len >> wParam >> ok;
  EXPECT_EQ(type, 3948);
  EXPECT_EQ(len, 687276);
  EXPECT_EQ(wParam, 0u);  // sent with no own window
  EXPECT_EQ(ok, 1);
}

TEST_F(IPCHandlerTest, OpenOfUnknownTitleFailsAndKeepsState) {
  IPCHandler ipc;
  EXPECT_FALSE(ipc.Open(0, "Nobody Here", 5));
  EXPECT_EQ(ipc.GetMode(), IPCHandler::kClosed);
  // The 5 passed to the failed Open must not stick as the data type.
  EXPECT_EQ(ipc.GetDataType(), 0);
  EXPECT_FALSE(ipc.Open(0, "", 5));
  uint8_t b = 1;
  EXPECT_FALSE(ipc.Send(&b, 1));
  ipc.Close();
  ipc.Close();  // closing a closed channel does nothing
  EXPECT_EQ(ipc.GetMode(), IPCHandler::kClosed);
}

TEST_F(IPCHandlerTest, SendRefusesDataTypeZeroEmptyBlockAndNullData) {
  PeerProcess peer({"window", "Receiver", "0", dir_.string()});
  ASSERT_TRUE(peer.WaitReady());
  IPCHandler ipc;
  // Opening with data type 0 succeeds; it is the Send after it that refuses. The same handler is
  // then opened again with type 2, with no Close between.
  ASSERT_TRUE(ipc.Open(0, "Receiver", 0));
  uint8_t b = 1;
  EXPECT_FALSE(ipc.Send(&b, 1));
  ASSERT_TRUE(ipc.Open(0, "Receiver", 2));
  EXPECT_FALSE(ipc.Send(&b, 0));
  EXPECT_FALSE(ipc.Send(nullptr, 1));
  // The peer writes meta for each WM_COPYDATA it handles, so a missing file shows that none of the
  // three refused sends reached it.
  EXPECT_FALSE(fs::exists(dir_ / "meta"));
  EXPECT_TRUE(ipc.Send(&b, 1));
  EXPECT_TRUE(fs::exists(dir_ / "meta"));
}

TEST_F(IPCHandlerTest, HungReceiverMakesSendFailAfterTheTimeOut) {
  PeerProcess peer({"hang", "Hung Window"});
  ASSERT_TRUE(peer.WaitReady());
  IPCHandler ipc;
  ipc.SetSendTimeout(1000);
  ASSERT_TRUE(ipc.Open(0, "Hung Window", 2));
  uint8_t b = 1;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(ipc.Send(&b, 1));
  auto took = std::chrono::steady_clock::now() - begin;
  // The lower bound shows that Send waited for its 1000 ms time-out instead of failing at once;
  // the upper one only rules out an endless wait.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);
}

// A window of another user is not there for us: no block of ours reaches it.
TEST_F(IPCHandlerTest, WindowOfAnotherUserIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  // The peer runs with 65534 as both user and group id, from a copy of its files in a folder
  // others can read.
  PeerProcess peer({"hang", "Foreign Window"}, 65534);
  if (!peer.WaitReady()) GTEST_SKIP() << "the peer can't run as another user here";
  IPCHandler ipc;
  EXPECT_FALSE(ipc.Open(0, "Foreign Window", 2));
  EXPECT_EQ(ipc.GetMode(), IPCHandler::kClosed);
  // Nor can anyone take its title while it holds it.
  EXPECT_FALSE(plat::BusWindow::Create("Foreign Window", [](const plat::WindowMessage&) { return int64_t{0}; }));
}

// Each network namespace is a PC of its own: a window there is not seen here, and
// its title stays free here.
TEST_F(IPCHandlerTest, WindowInAnotherNetworkNamespaceIsNotSeen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  PeerProcess peer({"hang", "Other PC Window"}, -1, {"/usr/bin/unshare", "--net"});
  // If unshare fails, it exits without printing READY; its output pipe ends and WaitReady returns
  // false.
  if (!peer.WaitReady()) GTEST_SKIP() << "no network namespace can be made here";
  IPCHandler ipc;
  EXPECT_FALSE(ipc.Open(0, "Other PC Window", 2));
  auto here = plat::BusWindow::Create("Other PC Window", [](const plat::WindowMessage&) { return int64_t{1}; });
  ASSERT_TRUE(here);
  EXPECT_TRUE(ipc.Open(0, "Other PC Window", 2));
  uint8_t b = 1;
  EXPECT_TRUE(ipc.Send(&b, 1));
}

TEST_F(IPCHandlerTest, ReceiveInsideTheHandlerSeesBlockTypeAndSender) {
  plat::EventLoop loop;
  ASSERT_TRUE(loop.Start());
  // The starting values differ from the expected ones, so a handler that never ran can't pass the
  // checks below.
  struct Seen {
    int type = -1;
    std::vector<uint8_t> bytes;
    uint64_t sender = 0;
    bool zeroTypeReceive = true;
    int zeroTypeLen = -1;
  } seen;
  // Declared after loop and seen, so it is destroyed before them; its handler refers to seen.
  std::unique_ptr<plat::BusWindow> receiver;
  receiver = plat::BusWindow::Create(
      "In Process Receiver",
      [&](const plat::WindowMessage& msg) -> int64_t {
        IPCHandler ipc;
        EXPECT_TRUE(ipc.Open(plat::HwndOfTitle("In Process Receiver"), msg.wParam, &msg));
        seen.type = ipc.GetDataType();
        seen.sender = msg.wParam;
        std::vector<uint8_t> copy;
        int len = 0;
        EXPECT_TRUE(ipc.Receive(&copy, &len));
        seen.bytes = copy;
        // A message of data type 0 gives nothing.
        plat::WindowMessage zero = msg;
        // dwData carries the data type. It is cleared in a copy, so the message being handled
        // stays as it came.
        zero.dwData = 0;
        IPCHandler z;
        z.Open(0, 0, &zero);
        const uint8_t* p = nullptr;
        seen.zeroTypeReceive = z.Receive(&p, &seen.zeroTypeLen);
        return 1;
      },
      &loop);
  ASSERT_TRUE(receiver);
  auto own = plat::BusWindow::Create("Sender Window", [](const plat::WindowMessage&) { return int64_t{0}; });
  ASSERT_TRUE(own);
  IPCHandler ipc;
  // The first argument is the sender's own window, which the receiver finds in wParam; 0 there
  // means no window.
  ASSERT_TRUE(ipc.Open(own->GetHwnd(), "In Process Receiver", 2));
  uint8_t one = 0x11;
  ASSERT_TRUE(ipc.Send(&one, 1));
  EXPECT_EQ(seen.type, 2);
  EXPECT_EQ(seen.bytes, std::vector<uint8_t>{0x11});
  EXPECT_EQ(seen.sender, own->GetHwnd());
  EXPECT_FALSE(seen.zeroTypeReceive);
  EXPECT_EQ(seen.zeroTypeLen, 0);

  IPCHandler none;
  EXPECT_FALSE(none.Open(0, 0, nullptr));
  EXPECT_EQ(none.GetMode(), IPCHandler::kClosed);
}

}  // namespace
