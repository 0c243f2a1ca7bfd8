/*
 * Checks LogWriter from the bytes of a record up to its delivery. A stand-alone test compares
 * BuildRecord's output byte by byte, while the delivery tests open a bus window under the log
 * sender's title and look at what its callback stored in a Received. Failures are recognised by
 * the false result together with the debug lines that the fixture collects.
 */
#include <eventjournal/LogWriter.h>
#include <platform/Bytes.h>
#include <platform/DebugOut.h>
#include <platform/Spawn.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace {

// What the log sender's window received.
struct Received {
  // Taken by the window callback and by the test body, so the checks don't depend on which thread
  // runs the callback.
  std::mutex m;
  int count = 0;
  // Starts at 99 so that the expected 0 can only come from a delivered message.
  uint64_t dwData = 0, wParam = 99;
  std::vector<uint8_t> block;
};

// The callback keeps a reference to got, so got must outlive the window; the tests declare it
// first, which destroys it last.
std::unique_ptr<plat::BusWindow> LogSender(const std::string& address, Received& got) {
  return plat::BusWindow::Create(address + "\\Lumetra Tilora Log Sender RL", [&got](const plat::WindowMessage& m) {
    std::lock_guard<std::mutex> g(got.m);
    ++got.count;
    got.dwData = m.dwData;
    got.wParam = m.wParam;
    got.block.assign(m.data, m.data + m.size);
    return int64_t{1};
  });
}

class LogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TILORA_BUS_PREFIX", ("logwriter-" + std::to_string(::getpid())).c_str(), 1);
    plat::SetDebugSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(m_);
      lines_.emplace_back(l);
    });
  }
  // The sink captures this, so it has to be removed before the fixture object goes away.
  void TearDown() override { plat::SetDebugSink({}); }
  // Searches all lines since SetUp, so a text already seen earlier in the same test matches again.
  bool Said(const std::string& s) {
    std::lock_guard<std::mutex> g(m_);
    for (const auto& l : lines_)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(LogWriterTest, RecordLayout) {
  // Besides the single bits, the cases cover combined bits and zero, which map to 0, and kind
  // 0x08, which maps to 0 although type 0x08 gives 4.
  struct Case {
    unsigned char type, kind;
    uint8_t storedType, storedKind;
  } cases[] = {
      {0x01, 0x01, 1, 1}, {0x02, 0x02, 2, 2}, {0x04, 0x04, 3, 3}, {0x08, 0x08, 4, 0}, {0x10, 0x03, 5, 0},
      {0x20, 0x00, 6, 0}, {0x40, 0x01, 7, 1}, {0x80, 0x01, 8, 1}, {0x03, 0x01, 0, 1}, {0x00, 0x01, 0, 1},
  };
  // All eight bytes differ, so a swapped word or byte shows up in the comparison below.
  const plat::FileTime t = 0x01D2A3B4C5D6E7F8ULL;
  for (const auto& c : cases) {
    std::vector<uint8_t> r = LogWriter::BuildRecord(c.type, c.kind, "picture stream CRC error", t);
    ASSERT_EQ(r.size(), 2064u);
    EXPECT_EQ(r[4], c.storedType) << int(c.type);
    EXPECT_EQ(r[5], c.storedKind) << int(c.kind);
  }
  std::vector<uint8_t> r = LogWriter::BuildRecord(0x02, 0x01, "ab", t);
  // 22 bytes are the 16 before the text, two units for "ab" and one for the terminator. The high
  // word 0x01D2A3B4 comes first, yet each word is little-endian: B4 A3 D2 01.
  std::vector<uint8_t> head(r.begin(), r.begin() + 22);
  EXPECT_EQ(head, (std::vector<uint8_t>{0, 0, 0, 0, 2, 1, 0, 0, 0xB4, 0xA3, 0xD2, 0x01, 0xF8, 0xE7, 0xD6, 0xC5,
                                        'a', 0, 'b', 0, 0, 0}));
  EXPECT_TRUE(std::all_of(r.begin() + 22, r.end(), [](uint8_t b) { return b == 0; }));

  // 2000 characters: the first 1023 and a terminator; a pair is never cut in half.
  std::vector<uint8_t> longRec = LogWriter::BuildRecord(2, 1, std::string(2000, 'x'), t);
  EXPECT_EQ(plat::Utf16LeToUtf8(longRec.data() + 16, 2048), std::string(1023, 'x'));
  EXPECT_EQ(longRec[16 + 2046], 0);
  EXPECT_EQ(longRec[16 + 2047], 0);
  std::string pairs;
  // Each character takes 4 bytes in UTF-8 and 2 units in UTF-16. With room for 1023 units, 511
  // whole pairs fit, which is 1022 units, and the odd one stays unused.
  for (int i = 0; i < 600; ++i) pairs += "\xF0\x9F\x98\x80";
  std::vector<uint8_t> pairRec = LogWriter::BuildRecord(2, 1, pairs, t);
  EXPECT_EQ(plat::Utf16Units(plat::Utf16LeToUtf8(pairRec.data() + 16, 2048)), 1022u);
}

TEST_F(LogWriterTest, LogSenderReceivesTheRecord) {
  Received got;
  auto window = LogSender("10.77.0.2", got);
  ASSERT_TRUE(window);
  LogWriter writer;
  // The two readings around the call bracket the record's time, which Send takes itself and the
  // test can't know exactly.
  plat::FileTime before = plat::LocalFileTimeNow();
  ASSERT_TRUE(writer.SendLog2LogSender("10.77.0.2", 0x02, 0x01, "CRC error in frame %d of %s", 42, "VM001"));
  plat::FileTime after = plat::LocalFileTimeNow();
  std::lock_guard<std::mutex> g(got.m);
  EXPECT_EQ(got.count, 1);
  EXPECT_EQ(got.dwData, 2u);
  EXPECT_EQ(got.wParam, 0u);
  ASSERT_EQ(got.block.size(), 2064u);
  plat::ByteReader r(got.block);
  r.skip(4);
  EXPECT_EQ(r.u8(), 2);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u16(), 0);
  // Read in a statement of its own: the operands of | have no fixed order of evaluation, so two
  // reads in one expression could swap the words.
  uint64_t high = r.u32();
  uint64_t ft = (high << 32) | r.u32();
  EXPECT_GE(ft, before);
  EXPECT_LE(ft, after);
  EXPECT_EQ(r.wideField(1024), "CRC error in frame 42 of VM001");
}

TEST_F(LogWriterTest, NoLogSenderOrBadArguments) {
  LogWriter writer;
  EXPECT_FALSE(writer.SendLog2LogSender("10.77.0.3", 2, 1, "nobody listens"));
  EXPECT_TRUE(Said("Failed to open IPC connection to : [10.77.0.3\\Lumetra Tilora Log Sender RL] \n"));
  EXPECT_FALSE(writer.SendLog2LogSender(static_cast<const char*>(nullptr), 2, 1, "x"));
  EXPECT_TRUE(Said("Empty Bind Address\n"));
  // The format is checked before the address lookup, so this case needs no network adapter.
  EXPECT_FALSE(writer.SendLog2LogSender(2, 1, nullptr));
  EXPECT_TRUE(Said("Bad pointer at lpszFmt \n"));
}

// The first form finds the PC's own address: in a network namespace whose adapter has
// 10.77.0.2, the record reaches "10.77.0.2\Lumetra Tilora Log Sender RL".
TEST_F(LogWriterTest, OwnAddressInOwnNetwork) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // Only the child moves to a new network namespace, so the test process keeps its own network.
  // The child reports through its exit code, with a different number for each step that can fail.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
    for (std::vector<std::string> cmd :
         {std::vector<std::string>{"ip", "link", "add", "veth0", "index", "40", "address", "02:11:22:aa:bb:cc", "type",
                                   "veth", "peer", "name", "veth1", "index", "41"},
          std::vector<std::string>{"ip", "addr", "add", "10.77.0.2/24", "dev", "veth0"}}) {
      plat::SpawnOptions opt;
      opt.searchPath = true;
      pid_t ip = plat::SpawnProcess("ip", cmd, opt);
      if (ip < 0 || plat::WaitProcess(ip, 10000).value_or(-1) != 0) ::_exit(3);
    }
    NetworkMgr net;
    std::string own;
    // Checks the lookup on its own first, so a wrong address ends with 4 and isn't mistaken for a
    // failed send, which ends with 6.
    if (!net.GetLocalIpAddress(&own) || own != "10.77.0.2") ::_exit(4);
    Received got;
    auto window = LogSender("10.77.0.2", got);
    if (!window) ::_exit(5);
    LogWriter writer;
    if (!writer.SendLog2LogSender(0x02, 0x01, "%s", "own address")) ::_exit(6);
    std::lock_guard<std::mutex> g(got.m);
    ::_exit(got.count == 1 && got.block.size() == 2064 ? 0 : 7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit, so a child ended by a signal fails
  // here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
