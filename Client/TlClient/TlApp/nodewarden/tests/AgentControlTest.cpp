// The agent's parts that talk to its own wall player, inside the test process: player
// control, capture sync listener, relays, the schedule tracker and play state, the cancel
// handshake and the dispatcher's own actions.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/DebugOut.h>
#include <platform/Time.h>
#include <platform/WindowBus.h>
#include <wireparse/MessageControl.h>
#include <wireparse/TiloraParser.h>

#include "AgentExecuter.h"
#include "AgentJobs.h"
#include "AgentObject.h"
#include "AgentQueue.h"
#include "AgentSupport.h"
#include "CaptureStateChecker.h"
#include "ContentsUpdater.h"
#include "IpcDataType.h"
#include "PlayerControl.h"
#include "TlScheduler.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// One message as the window got it, with dwData as the type. The bytes are a copy, so a test can
// compare them after the handler has returned.
struct Block {
  uint32_t msg = 0;
  uint64_t type = 0;
  std::vector<uint8_t> bytes;
};

// A stand-in for a window of another program: every message it gets, kept.
class FakeWindow {
 public:
  explicit FakeWindow(const std::string& title) {
    window_ = plat::BusWindow::Create(title, [this](const plat::WindowMessage& m) -> int64_t {
      std::lock_guard<std::mutex> g(lock_);
      Block b;
      b.msg = m.msg;
      b.type = m.dwData;
      // A message without data keeps an empty vector but still counts as a block.
      if (m.data != nullptr) b.bytes.assign(m.data, m.data + m.size);
      blocks_.push_back(std::move(b));
      cv_.notify_all();
      return 1;
    });
  }
  bool ok() const { return window_ != nullptr; }
  // Returns a copy, so a test can index it while more messages come in.
  std::vector<Block> Blocks() {
    std::lock_guard<std::mutex> g(lock_);
    return blocks_;
  }
  // True once at least n blocks are there. More than n passes too, so tests that need an exact
  // count compare Blocks().size() afterwards.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, limit, [&] { return blocks_.size() >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Block> blocks_;
  // Declared last and so destroyed first: the handler uses the lock, the condition variable and
  // the list, which must outlive the window.
  std::unique_ptr<plat::BusWindow> window_;
};

// Gives each test an empty root directory and a window bus prefix, both named after the process id
// so that test processes running side by side do not meet. Debug output is gathered in text_,
// which many tests read as the one visible sign of a dropped or ignored request.
class AgentControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nwctl." + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TILORA_ROOT", root_.c_str(), 1);
    ::setenv("TILORA_BUS_PREFIX", ("nwc" + std::to_string(::getpid())).c_str(), 1);
    // The sink may be called from the agent's threads, hence the lock around text_.
    plat::SetDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += line;
      text_ += '\n';
    });
  }
  void TearDown() override {
    // The sink holds this, so it has to go before the fixture does.
    plat::SetDebugSink({});
    fs::remove_all(root_);
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }
  // Polls the gathered debug output. The last look after the deadline catches a line that came
  // during the final sleep.
  bool WaitText(const std::string& what, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Text().find(what) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return Text().find(what) != std::string::npos;
  }
  fs::path root_;
  std::mutex lock_;
  std::string text_;
};

// A received block taken apart. An id of 0xFFFF means the bytes were not accepted as a message.
struct Parsed {
  uint16_t id = 0xFFFF;
  TiloraParser body;
  bool parsed = false;
};
std::unique_ptr<Parsed> Parse(const std::vector<uint8_t>& bytes) {
  auto p = std::make_unique<Parsed>();
  MessageControl mc;
  p->id = mc.SetMessageData(bytes);
  // The body is parsed only when the id is valid and the length is above zero, so a message
  // without a body ends with parsed false.
  p->parsed = p->id != 0xFFFF && mc.GetBodyLength() > 0 && mc.Parse(&p->body);
  return p;
}

// Exactly 36 characters, the length of a full id; the test below cuts off one to get a refused id.
const std::string kContentId = "0123ABCD-0000-1111-2222-333344445555";

// Checks the refusals first, then sends four commands one by one and takes each block apart. The
// steps keep the order the control needs: addresses, then Start, then commands.
TEST_F(AgentControlTest, PlayerControlSendsEachCommandAndRefusesBadOnes) {
  FakeWindow player(kPlayerRequestWindowTitle);
  ASSERT_TRUE(player.ok());
  PlayerControl pc;
  const uint8_t node[6] = {2, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_FALSE(pc.SetAddresses("10.1.2.3", nullptr));
  ASSERT_TRUE(pc.SetAddresses("10.1.2.3", node));
  EXPECT_FALSE(pc.Play("VM001", kContentId, "a.tll", 1));  // no thread yet
  ASSERT_TRUE(pc.Start());

  // Refused commands send nothing.
  EXPECT_FALSE(pc.Play("VM01", kContentId, "a.tll", 1));
  // The accepted id VM001 has five characters; the refused ones have four and six, one to either
  // side.
  EXPECT_FALSE(pc.Play("VM0001", kContentId, "a.tll", 1));
  EXPECT_FALSE(pc.Play("VM001", kContentId.substr(0, 35), "a.tll", 1));
  EXPECT_FALSE(pc.Play("VM001", kContentId, "", 1));
  EXPECT_FALSE(pc.Stop("id", ""));

  // A command to give, the message id expected in its block, and a check of the parsed body.
  struct Case {
    std::function<bool()> give;
    uint16_t id;
    std::function<void(TiloraParser&)> check;
  };
  const Case cases[] = {
      {[&] { return pc.Play("VM001", kContentId, "a.tll", 1); }, 0x1010,
       [](TiloraParser& b) {
         // Preset to 99, so a getter that leaves the value alone cannot pass. The last argument of
         // Play arrives one lower: 1 as scene 0 here, and 0 as scene -1 in the next case.
         int16_t scene = 99;
         std::string vmid, file;
         EXPECT_TRUE(b.GetSceneNumber(scene));
         EXPECT_EQ(scene, 0);
         EXPECT_TRUE(b.GetVMID(vmid) && vmid == "VM001");
         EXPECT_TRUE(b.GetFilename(file) && file == "a.tll");
       }},
      {[&] { return pc.Play("VM001", kContentId, "b.tll", 0); }, 0x1010,
       [](TiloraParser& b) {
         int16_t scene = 99;
         EXPECT_TRUE(b.GetSceneNumber(scene));
         EXPECT_EQ(scene, -1);
       }},
      {[&] { return pc.Stop(kContentId, "tll"); }, 0x1011,
       [](TiloraParser& b) {
         std::string type, id;
         EXPECT_TRUE(b.GetStopObjectType(type) && type == "tll");
         EXPECT_TRUE(b.GetStopObjectID(id) && id == kContentId);
       }},
      {[&] { return pc.PlayIdle(); }, 0x1013,
       [](TiloraParser& b) {
         std::string file;
         EXPECT_TRUE(b.GetFilename(file) && file == "IDLE");
       }},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(c.give());
    // Waiting for block n before the next command is given ties block n - 1 in the list to this
    // case.
    ASSERT_TRUE(player.WaitCount(++n)) << c.id;
    Block b = player.Blocks()[n - 1];
    EXPECT_EQ(b.type, DT_PLAY_CONTENTS);
    auto p = Parse(b.bytes);
    EXPECT_EQ(p->id, c.id);
    ASSERT_TRUE(p->parsed);
    // Bytes 4 and 5 both hold 2, and bytes 6 to 11 hold the node address given to SetAddresses.
    EXPECT_EQ(b.bytes[4], 2);
    EXPECT_EQ(b.bytes[5], 2);
    EXPECT_EQ(std::vector<uint8_t>(b.bytes.begin() + 6, b.bytes.begin() + 12), std::vector<uint8_t>(node, node + 6));
    c.check(p->body);
  }
  // Leaves time for a late extra block to show up before the exact count of four is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(player.Blocks().size(), n);  // nothing else, refused ones included
}

// No player window is made here, so each look for it fails and the drop shows in the debug output.
TEST_F(AgentControlTest, PlayerControlDropsACommandAfterFiveLooksForAMissingPlayer) {
  PlayerControl pc;
  const uint8_t node[6] = {};
  ASSERT_TRUE(pc.SetAddresses("10.1.2.3", node));
  pc.SetRetryPause(50);
  ASSERT_TRUE(pc.Start());
  auto start = Clock::now();
  // True means that the command was taken, not that it was delivered.
  ASSERT_TRUE(pc.PlayIdle());
  EXPECT_TRUE(WaitText("player window not found: command 0x1013 dropped"));
  // Four pauses of 50 ms make 200 ms; the limit of 190 leaves a little room for the clock.
  EXPECT_GE(Clock::now() - start, 190ms);  // four pauses between five looks
  EXPECT_NE(Text().find("Sending PlayIdle Message to Lumetra Tilora Player RL"), std::string::npos);
}

// Builds a sync packet of zeros with the type in byte 0 and the wall id in bytes 17 and 18, low
// byte first: 0x0102 gives 02 01. A packet too short for a field goes without it.
std::vector<uint8_t> Sync(uint8_t type, uint16_t wallId, size_t len = kSyncPacketSize) {
  std::vector<uint8_t> d(len, 0);
  if (len > 0) d[0] = type;
  if (len > 18) {
    d[17] = static_cast<uint8_t>(wallId);
    d[18] = static_cast<uint8_t>(wallId >> 8);
  }
  return d;
}

// Feeds packets straight to ServiceHandler, with no socket. A packet that is ignored must send
// nothing and must leave the command tick as it was.
TEST_F(AgentControlTest, CaptureSyncForwardsOnlyItsOwnWallsCaptureAndPause) {
  FakeWindow player(kPlayerRequestWindowTitle);
  ASSERT_TRUE(player.ok());
  CaptureStateChecker checker;
  checker.SetWallID(0x0102);
  struct Case {
    std::vector<uint8_t> data;
    uint64_t type;  // 0: ignored
    const char* log;
  };
  const Case cases[] = {
      {Sync(0x83, 0x0102, 48), 0, "Invalid Sync Data Length [48, 49]"},
      {Sync(0x03, 0x0102), 0, "Invalid Sync Command ID [0x03]"},
      {Sync(0x83, 0x0103), 0, nullptr},  // another wall
      {Sync(0x85, 0x0102), 0, nullptr},  // not capture or pause
      {Sync(0x83, 0x0102), DT_KSGN2KTLR_CAPTURE_SCREEN, "TLC_SCREEN_CAPTURE_SYNC RECVED"},
      {Sync(0x84, 0x0102), DT_KSGN2KTLR_PAUSE_SCREEN, "TLC_SCREEN_PAUSE_SYNC RECVED"},
      {Sync(0x83, 0x0102), DT_KSGN2KTLR_CAPTURE_SCREEN, nullptr},  // a second one at once passes too
  };
  // Counts the forwarded packets, so that sent - 1 is the index of the newest block.
  size_t sent = 0;
  for (const Case& c : cases) {
    uint32_t before = checker.GetLastCommandTick();
    std::vector<uint8_t> d = c.data;
    // The handler returns false for forwarded and ignored packets alike, so the result is no sign
    // of success; the tick and the player's blocks are.
    EXPECT_FALSE(checker.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.9", 20007));
    // Text() keeps the lines of earlier cases as well. The repeated capture therefore has no log
    // to look for, since the line of the first one would satisfy the check.
    if (c.log != nullptr) EXPECT_NE(Text().find(c.log), std::string::npos) << c.log;
    if (c.type == 0) {
      EXPECT_EQ(checker.GetLastCommandTick(), before);
      continue;
    }
    EXPECT_NE(checker.GetLastCommandTick(), 0u);
    ASSERT_TRUE(player.WaitCount(++sent));
    Block b = player.Blocks()[sent - 1];
    EXPECT_EQ(b.type, c.type);
    // The player gets a fixed command header, the same for capture and pause, and not the packet;
    // the block type tells the two apart.
    auto expect = BuildCaptureCommandHeader();
    EXPECT_EQ(b.bytes, std::vector<uint8_t>(expect.begin(), expect.end()));
  }
  EXPECT_EQ(player.Blocks().size(), sent);
  // The letters R, E and Q stand two bytes apart, while the GUID follows from byte 6 as 36 single
  // bytes, up to byte 41.
  std::vector<uint8_t> h = player.Blocks()[0].bytes;
  EXPECT_EQ(h[0], 'R');
  EXPECT_EQ(h[2], 'E');
  EXPECT_EQ(h[4], 'Q');
  EXPECT_EQ(std::string(h.begin() + 6, h.begin() + 42), kCaptureCommandGuid);
  // Null data of length 0 has to be survived as well.
  EXPECT_FALSE(checker.ServiceHandler(nullptr, 0, "0.0.0.0", 0));
}

TEST_F(AgentControlTest, CaptureSyncWithoutPlayerStillTakesTheTick) {
  CaptureStateChecker checker;
  // SetWallID was not called, so the packet carries wall id 0, which a fresh checker accepts as
  // its own.
  std::vector<uint8_t> d = Sync(0x83, 0);
  checker.ServiceHandler(d.data(), static_cast<int>(d.size()), "10.0.0.9", 20007);
  EXPECT_NE(checker.GetLastCommandTick(), 0u);
}

// Builds a message filled with 0x77 whose body length stands in bytes 42 to 45, low byte first: 40
// gives 28 00 00 00 and -1 gives FF FF FF FF. The total must be at least 46, because these bytes
// are written without a check.
std::vector<uint8_t> Corvex(int32_t bodyLen, size_t total) {
  std::vector<uint8_t> m(total, 0x77);
  // The cast to unsigned keeps the shift of a negative length from spreading the sign.
  for (int i = 0; i < 4; ++i) m[42 + i] = static_cast<uint8_t>(static_cast<uint32_t>(bodyLen) >> (8 * i));
  return m;
}

TEST_F(AgentControlTest, RelaysSendTheMessageAsLongAsItsHeaderSays) {
  FakeWindow player(kPlayerRequestWindowTitle);
  ASSERT_TRUE(player.ok());
  // A command with a 40-byte body and bytes after it: 92 bytes go.
  std::vector<uint8_t> conf = Corvex(40, 100);
  EXPECT_TRUE(TransferCommand2Player(3925, conf).DoProcess(nullptr));
  ASSERT_TRUE(player.WaitCount(1));
  EXPECT_EQ(player.Blocks()[0].type, 3925u);
  EXPECT_EQ(player.Blocks()[0].bytes, std::vector<uint8_t>(conf.begin(), conf.begin() + 92));
  // A body length beyond the bytes, or negative: nothing goes.
  EXPECT_FALSE(TransferCommand2Player(3925, Corvex(60, 100)).DoProcess(nullptr));
  // The call before claims 60 bytes of body, 112 with the header, where 100 exist.
  EXPECT_FALSE(TransferCommand2Player(3925, Corvex(-1, 100)).DoProcess(nullptr));
  // 30 bytes end before the length field at 42, so the length must not even be read.
  EXPECT_FALSE(TransferCommand2Player(3925, std::vector<uint8_t>(30, 0)).DoProcess(nullptr));
  // The playlist block goes whole, as laid out.
  std::vector<uint8_t> playlist(kPlaylistBlockSize);
  // Neighbouring bytes differ, and the pattern repeats after 256 bytes, so a block shifted by a
  // few bytes does not compare equal.
  for (size_t i = 0; i < playlist.size(); ++i) playlist[i] = static_cast<uint8_t>(i * 13);
  EXPECT_TRUE(TransferCommand2Player(3948, playlist).DoProcess(nullptr));
  ASSERT_TRUE(player.WaitCount(2));
  // Written as a number, so that a change to the size of the block shows up here.
  EXPECT_EQ(player.Blocks()[1].bytes.size(), 687276u);
  EXPECT_TRUE(player.Blocks()[1].bytes == playlist);
  // Still two: the three refused messages sent nothing.
  EXPECT_EQ(player.Blocks().size(), 2u);
}

TEST_F(AgentControlTest, RelayWithoutPlayerLooksFiveTimesAndStillSucceeds) {
  // The pause is static and so holds for each relay in the process, which is why the test sets it
  // to 1000 at its end.
  TransferCommand2Player::SetRetryPause(20);
  auto start = Clock::now();
  // A header of 52 bytes with no body is a complete message. The job reports success although
  // nobody received it.
  EXPECT_TRUE(TransferCommand2Player(3925, Corvex(0, 52)).DoProcess(nullptr));
  // Five looks have four pauses of 20 ms between them, 80 ms in all; 75 leaves room for the clock.
  EXPECT_GE(Clock::now() - start, 75ms);
  TransferCommand2Player::SetRetryPause(1000);
}

// Walks the scheduler through its setters with no player control set, so SetScheduleFile skips the
// stop. The second half checks how the idle mark guards a play state record.
TEST_F(AgentControlTest, ScheduleTrackerAndIdlePlayState) {
  TlScheduler s;
  s.SetRepositDir("");
  EXPECT_NE(Text().find("Empty repository path"), std::string::npos);
  s.SetRepositDir("D:\\Repository");
  EXPECT_EQ(s.GetScheduleFolder(), "D:\\Repository\\schedule");
  EXPECT_EQ(s.GetScheduleID(), "");
  EXPECT_FALSE(s.SetScheduleFile(""));
  // The refused empty id left the path untouched.
  EXPECT_EQ(s.GetScheduleFile(), "");
  EXPECT_TRUE(s.SetScheduleFile("SCH1"));
  EXPECT_EQ(s.GetScheduleFile(), "D:\\Repository\\schedule\\SCH1\\Schedule.sch");
  EXPECT_TRUE(s.ClearSchedule());
  // Clearing leaves the bare schedule folder as the file path, not an empty string.
  EXPECT_EQ(s.GetScheduleFile(), "D:\\Repository\\schedule");
  EXPECT_TRUE(s.SetVmID("VM0012345"));
  EXPECT_EQ(s.GetVmID(), "VM00123");
  EXPECT_TRUE(s.IsSceneControl());
  s.SetOperMode(false);
  EXPECT_FALSE(s.IsSceneControl());

  AgentPlayState rec;
  // The id written at 74 is the one that ContentId() reads back.
  rec.SetId(74, "SOMECONT-ENT0-0000-0000-000000000000");
  rec.SetScene(3);
  SetIdlePlayState(rec);
  EXPECT_EQ(rec.ScheduleId(), kIdleScheduleId);
  EXPECT_EQ(rec.ContentId(), kIdleContentId);
  EXPECT_EQ(rec.TextId(), kIdleTextId);
  EXPECT_EQ(rec.Scene(), -1);
  EXPECT_EQ(rec.IdleMark(), 1);
  // A second SetIdlePlayState must find the mark and change nothing, so an id written in between
  // survives it.
  rec.SetId(74, "LATER");
  SetIdlePlayState(rec);  // the mark set: left as the first call made it, but for our change
  EXPECT_EQ(rec.ContentId(), "LATER");
  // Init clears the mark but puts the idle ids back, so an idle content id alone does not mean
  // that the mark is set.
  InitPlayStateRecord(rec);
  EXPECT_EQ(rec.IdleMark(), 0);
  EXPECT_EQ(rec.ContentId(), kIdleContentId);
}

// An update that runs until it is cancelled (or released), as the downloads will.
class HeldUpdater : public ContentsUpdater {
 public:
  // The test thread and the updating thread share these three, hence the atomics.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // When false, the update ignores a cancel and ends only by release.
  std::atomic<bool> takeCancel{true};

 protected:
  // Counts the run, then looks at both flags every 10 ms. A release ends it with true; a cancel is
  // taken by clearing the flag and ends it with false.
  bool UpdateFiles(UpdateKind, const std::string&) override {
    ++runs;
    while (!release.load()) {
      if (takeCancel.load() && CancelFlag().load()) {
        CancelFlag().store(false);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

// Runs a contents update on a second thread and cancels it from this one. The checks between
// depend on the update being held, since release stays false throughout.
TEST_F(AgentControlTest, CancelHandshake) {
  HeldUpdater u;
  EXPECT_FALSE(u.RequestCancel(UPDATE_CONTENTS, {}));  // nothing runs: refused at once
  // The refused request must not leave the flag up, or the next update would be cancelled as it
  // starts.
  EXPECT_FALSE(u.CancelFlag().load());
  std::thread update([&] { u.Update(UPDATE_CONTENTS, {}); });
  // The busy mark comes a moment before the kind's own.
  while (!u.IsUpdating(UPDATE_CONTENTS)) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(u.IsUpdating(UPDATE_ANY));
  EXPECT_FALSE(u.IsUpdating(UPDATE_TEXT));
  EXPECT_FALSE(u.Update(UPDATE_TEXT, "x"));  // one update at a time
  EXPECT_TRUE(u.RequestCancel(UPDATE_SCHEDULE, "SCH9"));
  // The kind and id kept are those given with the cancel, here a schedule, not those of the
  // contents update that was running.
  EXPECT_EQ(u.GetCancelKind(), UPDATE_SCHEDULE);
  EXPECT_EQ(u.GetCancelId(), "SCH9");
  // Release is never set, so this join returns only if the update took the cancel.
  update.join();
  EXPECT_FALSE(u.IsUpdating(UPDATE_ANY));
  // One run shows that the refused text update never reached UpdateFiles.
  EXPECT_EQ(u.runs.load(), 1);
  EXPECT_FALSE(u.IsUpdating(7));
  EXPECT_NE(Text().find("Unknown Type of Updating"), std::string::npos);
}

// Adds the queue the dispatcher reads. The executers are locals of the tests and so are gone
// before this queue is.
class DispatcherTest : public AgentControlTest {
 protected:
  void Push(uint16_t code) { queue_.Push(std::make_unique<AgentObject>(code)); }
  void Push(uint16_t code, std::vector<uint8_t> raw) { queue_.Push(std::make_unique<AgentObject>(code, std::move(raw))); }
  AgentQueue queue_;
};

// Pushes bare codes and watches the player's window and the number of update runs. The one update
// is held from the first request to the end, so the second 0x1002 meets a busy updater.
TEST_F(DispatcherTest, UpdateRequestsNoticesAndIgnoredCodes) {
  FakeWindow player(kPlayerRequestWindowTitle);
  ASSERT_TRUE(player.ok());
  // The updater and the scheduler are declared before the executer, which holds pointers to them,
  // and so outlive it.
  HeldUpdater u;
  u.takeCancel = false;
  TlScheduler sched;
  AgentExecuter ex;
  ex.SetUpdater(&u);
  ex.SetScheduler(&sched);
  ASSERT_TRUE(ex.Start(&queue_));
  EXPECT_FALSE(ex.IsEditMode());

  Push(0x1002);  // first update starts, and the player is put in edit mode
  ASSERT_TRUE(player.WaitCount(1));
  EXPECT_EQ(player.Blocks()[0].type, DT_EVENT_MODE_CHANGE);
  ASSERT_EQ(player.Blocks()[0].bytes.size(), 25u);
  // Bytes 12 and 13 hold the message id, low byte first: 01 30 reads as 0x3001.
  EXPECT_EQ(player.Blocks()[0].bytes[12], 0x01);
  EXPECT_EQ(player.Blocks()[0].bytes[13], 0x30);
  while (u.runs.load() < 1) std::this_thread::sleep_for(5ms);
  Push(0x3002);  // the player answers: edit mode off
  Push(0x1002);  // while it runs: no second update, but the notice again
  ASSERT_TRUE(player.WaitCount(2));
  EXPECT_EQ(player.Blocks()[1].bytes[12], 0x01);
  EXPECT_EQ(player.Blocks()[1].bytes[13], 0x30);
  Push(0x1014);  // edit flag set now: cleared, 0x3002
  ASSERT_TRUE(player.WaitCount(3));
  // 02 30 reads as 0x3002, the notice that ends edit mode.
  EXPECT_EQ(player.Blocks()[2].bytes[12], 0x02);
  EXPECT_EQ(player.Blocks()[2].bytes[13], 0x30);
  EXPECT_FALSE(ex.IsEditMode());

  // Never to the player.
  Push(DT_KSGN2KTLR_INVOKE_KTLR);
  Push(DT_KSGN2KTLR_TERMINATE_KTLR);
  Push(0x5002);
  Push(0x1010);
  EXPECT_TRUE(WaitText("DT_KSGN2KTLR_TERMINATE_KTLR is ignored"));
  // INVOKE was pushed before TERMINATE, so its line is looked for without a further wait.
  EXPECT_NE(Text().find("DT_KSGN2KTLR_INVOKE_KTLR is ignored"), std::string::npos);
  while (queue_.Size() > 0) std::this_thread::sleep_for(10ms);
  // An empty queue says only that the last request was taken out; the pause gives its handling
  // time to send something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(player.Blocks().size(), 3u);
  EXPECT_EQ(u.runs.load(), 1);

  // This update ignores cancels, so it has to be released before the executer is stopped.
  u.release = true;
  ex.Stop();
}

TEST_F(DispatcherTest, BusyPoolLogsTheJobItDrops) {
  // A player that holds every block until released: ten relays hold the ten workers, the
  // eleventh finds none idle and is dropped, with a log line.
  std::mutex hold;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> got{0};
  auto player = plat::BusWindow::Create(kPlayerRequestWindowTitle, [&](const plat::WindowMessage& m) -> int64_t {
    // Other messages are answered at once and not counted.
    if (m.msg != plat::kWmCopyData) return 0;
    ++got;
    std::unique_lock<std::mutex> g(hold);
    // The limit of 20 s keeps a failing test from hanging, and the predicate lets a handler that
    // starts after the release pass straight through.
    cv.wait_for(g, 20s, [&] { return released; });
    return 1;
  });
  ASSERT_TRUE(player);
  AgentExecuter ex;
  ASSERT_TRUE(ex.Start(&queue_));
  for (int i = 0; i < 11; ++i) Push(3925, Corvex(0, 52));
  // 0x0F55 is 3925, the code that was pushed, in hex.
  EXPECT_TRUE(WaitText("No idle worker: request 0x0F55 (3925) dropped unrun"));
  {
    std::lock_guard<std::mutex> g(hold);
    // Set under the lock, so that a handler between its check and its wait cannot miss the
    // wake-up.
    released = true;
  }
  cv.notify_all();
  ex.Stop();
  // Ten relays arrived; the dropped one was not sent later, when workers became free.
  EXPECT_EQ(got.load(), 10);
}

// Writes a play state file, waits until the executer reports its content, then removes the file
// and waits for the idle state.
TEST_F(DispatcherTest, PlayStateFollowsThePlayersFileAndFallsBackToIdle) {
  fs::path base = root_ / "base";
  fs::create_directories(base / "log");
  AgentPlayState rec;
  InitPlayStateRecord(rec);
  rec.SetId(74, "PLAYING0-CONT-ENT0-0000-000000000000");
  rec.SetScene(2);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the executer starts.
  std::ofstream(base / "log" / "playstate.log", std::ios::binary)
      .write(reinterpret_cast<const char*>(rec.bytes.data()), static_cast<std::streamsize>(rec.bytes.size()));
  AgentExecuter ex;
  ASSERT_TRUE(ex.SetDirs(base.string(), (base / "contents").string()));
  // A refused call must leave the first directories in force, as the file under base is still
  // found below.
  EXPECT_FALSE(ex.SetDirs("short", (base / "contents").string()));
  ASSERT_TRUE(ex.Start(&queue_));
  // Polls every 20 ms and asks once more after the limit, so the result is the state at the end.
  auto until = [&](auto pred, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return ex.GetPlayState().ContentId() == "PLAYING0-CONT-ENT0-0000-000000000000"; }, 10s));
  EXPECT_EQ(ex.GetPlayState().Scene(), 2);
  fs::remove(base / "log" / "playstate.log");
  // Two misses, 3 s apart: the idle identifiers and scene -1.
  ASSERT_TRUE(until([&] { return ex.GetPlayState().ContentId() == kIdleContentId; }, 15s));
  // The scene was 2 while the file was there, so -1 shows that the whole state was replaced and
  // not just the content id.
  EXPECT_EQ(ex.GetPlayState().Scene(), -1);
  EXPECT_EQ(ex.GetPlayState().IdleMark(), 1);
  ex.Stop();
}

}  // namespace
