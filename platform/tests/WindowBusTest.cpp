/*
 * Exercises message passing between titled windows over local sockets. Most tests create a
 * BusWindow whose handler writes into a Recorder, find it by title, send or post to it and then
 * compare what was recorded. Others skip the sending functions and write hand-built frames to the
 * window's socket, or run the frame encoder and reader on plain memory. Handlers may run on
 * another thread than the test, so the recorded data is guarded by a mutex, and posted messages
 * have to be waited for.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Bytes.h"
#include "platform/DebugOut.h"
#include "platform/Event.h"
#include "platform/EventLoop.h"
#include "platform/LastError.h"
#include "platform/WindowBus.h"

using namespace plat;
using namespace std::chrono_literals;

namespace {

// Each test run has its own bus so that parallel runs never meet.
class WindowBusTest : public ::testing::Test {
 protected:
  // Runs before each fixture test and overwrites the variable, so a test that changes the prefix
  // half way does not pass its value on to the next one.
  void SetUp() override {
    std::string prefix = "wbt" + std::to_string(getpid());
    setenv("TILORA_BUS_PREFIX", prefix.c_str(), 1);
  }
};

// Window procedure that keeps what it is given. Proc captures this, so a Recorder has to outlive
// the windows that use it; the tests declare it before the window, which makes it the later of the
// two to be destroyed.
struct Recorder {
  std::mutex m;
  std::vector<WindowMessage> msgs;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::thread::id> threads;
  WindowProc Proc(int64_t answer = 7) {
    return [this, answer](const WindowMessage& msg) {
      std::lock_guard<std::mutex> g(m);
      msgs.push_back(msg);
      // The bytes are copied while the handler runs. Tests compare this copy and do not follow the
      // data pointer kept in msgs.
      blocks.emplace_back(msg.data, msg.data + msg.size);
      threads.push_back(std::this_thread::get_id());
      return answer;
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return msgs.size();
  }
};

// Polls every 2 ms until the condition holds. The condition is tested before the clock, so one
// that is already true returns at once; false means the limit passed.
template <typename F>
bool BusWaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(WindowBusTest, TitleWithBackslashAndBlanksIsFoundAndReceivesCopyData) {
  const std::string title = "192.168.0.20\\Lumetra Tilora Log Sender RL";
  Recorder rec;
  auto win = BusWindow::Create(title, rec.Proc(42));
  ASSERT_TRUE(win);
  EXPECT_EQ(win->GetTitle(), title);
  // The endpoint name is a fixed-size hash: no blank, backslash or slash of the title.
  std::string name = BusEndpointName(title);
  EXPECT_EQ(name.find(' '), std::string::npos);
  EXPECT_EQ(name.find('\\'), std::string::npos);
  EXPECT_EQ(name.find("Lumetra"), std::string::npos);

  Hwnd h = FindWindow(title);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(h, win->GetHwnd());
  EXPECT_EQ(FindWindow("192.168.0.21\\Lumetra Tilora Log Sender RL"), 0u);

  auto sender = BusWindow::Create("sender window", [](const WindowMessage&) { return int64_t{0}; });
  ASSERT_TRUE(sender);
  uint8_t one = 0x5A;
  int64_t answer = 0;
  // The send returns only with the handler's answer, so the record can be checked straight
  // afterwards without BusWaitFor.
  ASSERT_TRUE(SendCopyData(h, sender->GetHwnd(), 2, &one, 1, 5000, &answer));
  EXPECT_EQ(answer, 42);
  ASSERT_EQ(rec.Count(), 1u);
  EXPECT_EQ(rec.msgs[0].msg, kWmCopyData);
  EXPECT_EQ(rec.msgs[0].dwData, 2u);
  EXPECT_EQ(rec.msgs[0].size, 1u);
  EXPECT_EQ(rec.blocks[0], std::vector<uint8_t>{0x5A});
  EXPECT_EQ(rec.msgs[0].wParam, sender->GetHwnd());
  EXPECT_FALSE(rec.msgs[0].posted);
  // The receiver can name whom to answer.
  EXPECT_EQ(TitleOfHwnd(rec.msgs[0].wParam).value_or(""), "sender window");
}

TEST_F(WindowBusTest, SecondClaimOfATitleIsRefusedAndFreedAfterDestroy) {
  Recorder rec;
  auto first = BusWindow::Create("Lumetra Tilora Player RL", rec.Proc());
  ASSERT_TRUE(first);
  EXPECT_FALSE(BusWindow::Create("Lumetra Tilora Player RL", rec.Proc()));
  EXPECT_EQ(GetLastError(), kErrorAlreadyExists);
  first.reset();
  EXPECT_EQ(FindWindow("Lumetra Tilora Player RL"), 0u);
  // The title is free again after the reset above. This window is a temporary and goes away at the
  // end of the statement.
  EXPECT_TRUE(BusWindow::Create("Lumetra Tilora Player RL", rec.Proc()));
  EXPECT_FALSE(BusWindow::Create("", rec.Proc()));
  // One character over the limit is refused, just as the empty title is.
  EXPECT_FALSE(BusWindow::Create(std::string(kBusMaxTitle + 1, 'x'), rec.Proc()));
}

TEST_F(WindowBusTest, PrefixSeparatesBuses) {
  Recorder rec;
  auto win = BusWindow::Create("Shared Title", rec.Proc());
  ASSERT_TRUE(win);
  // The first window stays open under the old prefix. The look-up and the second claim run under
  // the new one, so the same title is neither found nor taken.
  setenv("TILORA_BUS_PREFIX", "another-run", 1);
  EXPECT_EQ(FindWindow("Shared Title"), 0u);
  auto other = BusWindow::Create("Shared Title", rec.Proc());
  EXPECT_TRUE(other);
}

TEST_F(WindowBusTest, PlainMessagesSendAndPostOnTheWindowLoop) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Recorder rec;
  auto win = BusWindow::Create("Signage Agent", rec.Proc(5), &loop);
  ASSERT_TRUE(win);
  Hwnd h = FindWindow("Signage Agent");
  ASSERT_NE(h, 0u);
  int64_t answer = 0;
  ASSERT_TRUE(SendMessage(h, 3141, 11, -12, 5000, &answer));
  EXPECT_EQ(answer, 5);
  for (uint32_t msg : {3956u, 3957u, 2034u, 2044u}) ASSERT_TRUE(PostMessage(h, msg, msg, 1));
  // A post carrying a copy of a record: the copy lives on with the queued message.
  const uint8_t record[] = {1, 2, 3};
  ASSERT_TRUE(PostMessageBlock(h, 0x3007, 528, 0, record, sizeof record));
  // One sent message, four plain posts and one post with a block make six. Posts do not wait for
  // the handler, hence the polling.
  ASSERT_TRUE(BusWaitFor([&] { return rec.Count() == 6; }));
  // Taken only after the wait: Count locks the same mutex, which is not recursive.
  std::lock_guard<std::mutex> g(rec.m);
  EXPECT_EQ(rec.msgs[0].msg, 3141u);
  EXPECT_EQ(rec.msgs[0].wParam, 11u);
  EXPECT_EQ(rec.msgs[0].lParam, -12);
  EXPECT_EQ(rec.msgs[0].size, 0u);
  uint32_t expect[] = {3956, 3957, 2034, 2044};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.msgs[i + 1].msg, expect[i]);
    EXPECT_TRUE(rec.msgs[i + 1].posted);
  }
  EXPECT_EQ(rec.msgs[5].msg, 0x3007u);
  EXPECT_EQ(rec.msgs[5].wParam, 528u);
  EXPECT_EQ(rec.blocks[5], std::vector<uint8_t>({1, 2, 3}));
  for (auto id : rec.threads) EXPECT_EQ(id, loop.ThreadId());
}

TEST_F(WindowBusTest, SendWaitsForTheHandlerAndTimesOutOnAHungOne) {
  // A single Set has to let both handler calls through, the one that hangs and the one made after
  // it.
  Event release(true, false);
  std::atomic<int> calls{0};
  auto win = BusWindow::Create("Slow Window", [&](const WindowMessage&) {
    ++calls;
    // The limit lets the handler return even if the test ends early without reaching Set.
    release.Wait(20000);
    return int64_t{1};
  });
  ASSERT_TRUE(win);
  Hwnd h = FindWindow("Slow Window");
  auto begin = std::chrono::steady_clock::now();
  uint8_t b = 1;
  EXPECT_FALSE(SendCopyData(h, 0, 9, &b, 1, 300));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(GetLastError(), kErrorTimeout);
  // The send must use up about its 300 ms, yet return long before the handler's own 20 s wait
  // could end.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  release.Set();
  // The window is usable again once its handler returned.
  EXPECT_TRUE(SendCopyData(h, 0, 9, &b, 1, 10000));
  // The send that timed out still reached the handler. A timeout ends the sender's wait, it does
  // not take the message back.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(WindowBusTest, SendFromTheWindowsOwnLoopRunsInPlace) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Recorder rec;
  auto win = BusWindow::Create("Self", rec.Proc(3), &loop);
  ASSERT_TRUE(win);
  Hwnd h = FindWindow("Self");
  bool ok = false;
  int64_t answer = 0;
  // The lambda runs on the loop's thread, the very thread that must run the handler. A send that
  // queued the message there and waited would block itself until its 2 s limit, so the handler has
  // to be called directly.
  ASSERT_TRUE(loop.Invoke([&] { ok = SendMessage(h, 100, 0, 0, 2000, &answer); }));
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer, 3);
}

TEST_F(WindowBusTest, WindowDestroyedOnItsLoopWhileASendWaitsDoesNotHang) {
  EventLoop loop;
  ASSERT_TRUE(loop.Start());
  Recorder rec;
  auto win = BusWindow::Create("Closing Window", rec.Proc(), &loop);
  ASSERT_TRUE(win);
  Hwnd h = FindWindow("Closing Window");
  // The sleep keeps the loop busy, so the send below arrives while the window exists but cannot be
  // handled. The next task then destroys the window with that send still waiting.
  ASSERT_TRUE(loop.Post([] { std::this_thread::sleep_for(300ms); }));
  ASSERT_TRUE(loop.Post([&] { win.reset(); }));
  auto begin = std::chrono::steady_clock::now();
  uint8_t b = 1;
  // With a limit of 20 s, a return within 10 s shows that the destruction ended the wait and not
  // the timeout.
  EXPECT_FALSE(SendCopyData(h, 0, 3, &b, 1, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  // An empty call queued behind the two tasks: once it returns they have run, and win can be read
  // on this thread.
  ASSERT_TRUE(loop.Invoke([] {}));
  EXPECT_FALSE(win);
  EXPECT_EQ(rec.Count(), 0u);
}

TEST_F(WindowBusTest, UnknownHandleAndGoneWindowFail) {
  EXPECT_FALSE(SendMessage(12345, 1, 0, 0, 1000));
  Recorder rec;
  auto win = BusWindow::Create("Short Lived", rec.Proc());
  Hwnd h = FindWindow("Short Lived");
  ASSERT_NE(h, 0u);
  win.reset();
  // The handle was valid when it was looked up; both calls must notice that its window is gone.
  EXPECT_FALSE(SendMessage(h, 1, 0, 0, 1000));
  EXPECT_FALSE(PostMessage(h, 1));
}

// Raw frames from a hostile or broken peer: each is dropped, the window lives on.
int RawConnect(const std::string& title) {
  std::string name = BusEndpointName(title);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name starts at sun_path[1] and the first byte stays zero, which on Linux selects the
  // abstract namespace: there is no file to create or remove.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length counts the leading zero byte and the name but no terminator. In the abstract
  // namespace extra bytes would be part of the name and the connect would miss.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds a frame by hand in the field order that HeadLayoutAndRoundTrip reads back. The block
// length announced (dataLen) and the zero bytes really appended (dataSent) are separate, so a
// frame can promise more than it carries: 100 and 10 give a block cut after 10 bytes.
std::vector<uint8_t> Frame(uint32_t magic, uint16_t kind, const std::string& target, uint32_t dataLen,
                           size_t dataSent) {
  ByteWriter w;
  w.u32(magic);
  w.u16(1);
  w.u16(kind);
  w.u32(kWmCopyData);
  w.u64(0);
  w.i64(0);
  w.u64(5);
  w.u64(0);
  w.u32(static_cast<uint32_t>(target.size()));
  w.bytes(target);
  // The sender's title has length 0, so no bytes follow it.
  w.u32(0);
  w.u32(dataLen);
  w.zeros(dataSent);
  return w.take();
}

TEST_F(WindowBusTest, BadFramesAreDroppedAndLogged) {
  std::mutex lm;
  std::vector<std::string> lines;
  // The sink can be called from a window's thread while the test runs, so the lines have their own
  // lock.
  SetDebugSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(lm);
    lines.emplace_back(l);
  });
  Recorder rec;
  const std::string title = "Target";
  auto win = BusWindow::Create(title, rec.Proc());
  ASSERT_TRUE(win);
  // Each of the first five cases spoils one field of an otherwise valid frame. "Targex" is as long
  // as the real title, so only comparing the text can tell them apart; the last case is shorter
  // than the fixed part of a head.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"bad magic", Frame(0x12345678, 1, title, 0, 0)},
      {"bad kind", Frame(0x42574C54, 9, title, 0, 0)},
      {"other title", Frame(0x42574C54, 1, "Targex", 0, 0)},
      {"huge block", Frame(0x42574C54, 1, title, 0xFFFFFFFF, 0)},
      {"cut block", Frame(0x42574C54, 1, title, 100, 10)},
      {"garbage", std::vector<uint8_t>(7, 0xEE)},
  };
  for (auto& c : cases) {
    int fd = RawConnect(title);
    ASSERT_GE(fd, 0) << c.what;
    // MSG_NOSIGNAL turns a connection already closed by the window into an error instead of a
    // SIGPIPE that would end the test run. The half close after it marks the end of input, so a
    // short frame is seen as cut and not as still on its way.
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char reply[16];
    // Dropped: the window closes (or resets) without an answer.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << c.what;
    ::close(fd);
  }
  EXPECT_EQ(rec.Count(), 0u);
  uint8_t b = 1;
  EXPECT_TRUE(SendCopyData(FindWindow(title), 0, 1, &b, 1, 5000));
  EXPECT_EQ(rec.Count(), 1u);
  // The sink refers to locals of this test and has to be removed before they go out of scope.
  SetDebugSink({});
  std::lock_guard<std::mutex> g(lm);
  EXPECT_GE(lines.size(), 6u);
}

TEST_F(WindowBusTest, PeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Recorder rec;
  const std::string title = "Guarded";
  auto win = BusWindow::Create(title, rec.Proc());
  ASSERT_TRUE(win);
  // Built before the fork, so the child only has to connect, send and read.
  auto frame = Frame(0x42574C54, 1, title, 4, 4);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. The child
    // leaves through _exit, which keeps it out of the test framework's own exit work. Its codes
    // are 0 refused, 2 user not changed, 3 no connection, 5 answered.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = RawConnect(title);
    if (fd < 0) _exit(3);
    // The window may close the connection before the frame is out: refused just the same.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) _exit(0);
    char reply[16];
    ssize_t r = ::recv(fd, reply, sizeof reply, 0);
    _exit(r <= 0 ? 0 : 5);  // closed without an answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(rec.Count(), 0u);
}

}  // namespace

namespace {

// Reads from a byte buffer the way the receive thread reads from its socket.
BusReadFn FromBuffer(const std::vector<uint8_t>& bytes, size_t& pos) {
  return [&bytes, &pos](uint8_t* p, size_t n) {
    // Compares with what is left instead of adding n to pos, so a huge length cannot overflow. A
    // refused read leaves pos where it was.
    if (n > bytes.size() - pos) return false;
    if (n) std::memcpy(p, bytes.data() + pos, n);
    pos += n;
    return true;
  };
}

TEST(BusFrameTest, HeadLayoutAndRoundTrip) {
  BusFrame f;
  f.kind = kBusFrameSend;
  f.msg = kWmCopyData;
  f.wParam = 0x1122334455667788ull;
  f.lParam = -2;
  f.dwData = 3948;
  f.senderHwnd = HwndOfTitle("Lumetra Tilora Agent RL");
  f.target = "Lumetra Tilora Player RL";
  f.sender = "Lumetra Tilora Agent RL";
  std::vector<uint8_t> bytes = EncodeBusFrameHead(f, 3);
  // The fixed part is 4 + 2 + 2 + 4 + 4 * 8 = 44 bytes. With titles of 24 and 23 characters and
  // three length fields the head has 103 bytes; the block is announced here but not included.
  ASSERT_EQ(bytes.size(), 44u + 4 + f.target.size() + 4 + f.sender.size() + 4);
  ByteReader r(bytes);
  EXPECT_EQ(r.u32(), 0x42574C54u);  // "TLWB"
  EXPECT_EQ(r.u16(), 1u);
  EXPECT_EQ(r.u16(), kBusFrameSend);
  EXPECT_EQ(r.u32(), kWmCopyData);
  EXPECT_EQ(r.u64(), f.wParam);
  EXPECT_EQ(r.i64(), -2);
  EXPECT_EQ(r.u64(), 3948u);
  EXPECT_EQ(r.u64(), f.senderHwnd);
  EXPECT_EQ(r.u32(), f.target.size());
  ASSERT_TRUE(r.skip(f.target.size()));
  EXPECT_EQ(r.u32(), f.sender.size());
  ASSERT_TRUE(r.skip(f.sender.size()));
  EXPECT_EQ(r.u32(), 3u);
  bytes.insert(bytes.end(), {7, 8, 9});

  size_t pos = 0;
  BusFrame got;
  // An empty string means the frame was accepted, other text that it was refused.
  EXPECT_EQ(ReadBusFrame(FromBuffer(bytes, pos), f.target, &got), "");
  EXPECT_EQ(pos, bytes.size());
  EXPECT_EQ(got.kind, f.kind);
  EXPECT_EQ(got.wParam, f.wParam);
  EXPECT_EQ(got.lParam, f.lParam);
  EXPECT_EQ(got.dwData, f.dwData);
  EXPECT_EQ(got.senderHwnd, f.senderHwnd);
  EXPECT_EQ(got.target, f.target);
  EXPECT_EQ(got.sender, f.sender);
  EXPECT_EQ(got.block, std::vector<uint8_t>({7, 8, 9}));

  // Every cut of a good frame is refused, and nothing is read past what was given.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    size_t p = 0;
    BusFrame g;
    EXPECT_NE(ReadBusFrame(FromBuffer(part, p), f.target, &g), "") << cut;
  }
  // Addressed to another title, or a block on a plain message.
  pos = 0;
  EXPECT_NE(ReadBusFrame(FromBuffer(bytes, pos), "Lumetra Tilora Player RM", &got), "");
  BusFrame plain = f;
  plain.msg = 3956;
  std::vector<uint8_t> withBlock = EncodeBusFrameHead(plain, 1);
  // The announced byte is really there, so the refusal comes from the message number and not from
  // a cut.
  withBlock.push_back(0);
  pos = 0;
  EXPECT_NE(ReadBusFrame(FromBuffer(withBlock, pos), f.target, &got), "");
}

TEST_F(WindowBusTest, WindowClosesPromptlyWhileAPeerHoldsACutFrame) {
  Recorder rec;
  auto win = BusWindow::Create("Stalled", rec.Proc());
  ASSERT_TRUE(win);
  int fd = RawConnect("Stalled");
  ASSERT_GE(fd, 0);
  // Unlike in the bad frame test, the sending side stays open, so the window cannot see an end of
  // input and keeps waiting for the other 90 bytes.
  auto frame = Frame(0x42574C54, 1, "Stalled", 100, 10);
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  std::this_thread::sleep_for(100ms);  // the receive thread now waits for the rest
  auto begin = std::chrono::steady_clock::now();
  win.reset();
  // Without the close ending that wait it would take the full 10 s frame time.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  ::close(fd);
  EXPECT_EQ(rec.Count(), 0u);
}

}  // namespace
