// playstate.log: the record's bytes, the updates that fall back to the placeholders, the
// path rule, and the lock the agent shares with the writer.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <platform/Bytes.h>
#include <platform/Text.h>

#include "sync/StateLogger.h"

namespace fs = std::filesystem;

namespace wallsync {
namespace {

// The two halves differ, so a record that swapped them would not match the bytes expected below.
constexpr plat::FileTime kStamp = 0x01DB1234ABCD5678ULL;

// Each test gets a temporary folder of its own as TILORA_ROOT, with the log folder made
// beforehand. The logger's D:\Lumetra then lies at d/Lumetra under that folder, and the fixed time
// source makes the written stamp predictable.
class StateLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/statelogXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("TILORA_ROOT", root.c_str(), 1);
    fs::create_directories(root / "d" / "Lumetra" / "log");
    logger.SetTimeSource([] { return kStamp; });
    ASSERT_TRUE(logger.SetPath("D:\\Lumetra"));
    file = root / "d" / "Lumetra" / "log" / "playstate.log";
  }
  // The logger stops first, so its periodic write cannot run while the folder is being removed.
  void TearDown() override {
    logger.Stop();
    fs::remove_all(root);
  }
  // A file that does not exist yet gives an empty vector, so callers look at the size or at what
  // Decode returns.
  std::vector<uint8_t> Read() {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Waits for the next write of the logger (it runs every 3 s).
  PlayStateRecord NextWrite(int32_t wantScene) {
    // The limit is five write periods. When it runs out, the test is marked failed but goes on
    // with the record decoded last.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    PlayStateRecord r;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<uint8_t> b = Read();
      // Matching on the scene passes over a record from an earlier update. A record already in the
      // file with that scene is taken at once.
      if (b.size() >= kPlayStateRecordSize && r.Decode(b.data(), b.size()) && r.sceneIndex == wantScene) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no write with scene " << wantScene;
    return r;
  }
  fs::path root;
  fs::path file;
  StateLogger logger;
};

TEST(PlayStateRecordTest, BytesOfTheRecord) {
  PlayStateRecord r;
  r.contentId = "0123ABCD-0000-1111-2222-333344445555";
  r.sceneIndex = 2;
  r.written = kStamp;
  r.editMode = 1;
  auto b = r.Encode();
  // Three ids of 37 two-byte units take 222 bytes. Then come two zero bytes, the scene at 224, the
  // stamp at 228 to 235 and four single bytes, which makes 240.
  ASSERT_EQ(b.size(), 240u);
  EXPECT_EQ(plat::ReadWideField(b.data(), 37), kIdleScheduleId);
  EXPECT_EQ(plat::ReadWideField(b.data() + 74, 37), "0123ABCD-0000-1111-2222-333344445555");
  EXPECT_EQ(plat::ReadWideField(b.data() + 148, 37), kIdleTextId);
  // Each id: 36 UTF-16 units and a terminating zero.
  EXPECT_EQ(b[2 * 36], 0);
  EXPECT_EQ(b[74 + 2 * 36], 0);
  EXPECT_EQ(b[0], 'I');
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(plat::LoadU16(b.data() + 222), 0u);
  EXPECT_EQ(static_cast<int32_t>(plat::LoadU32(b.data() + 224)), 2);
  EXPECT_EQ(plat::LoadU32(b.data() + 228), 0x01DB1234u);  // high dword first
  EXPECT_EQ(plat::LoadU32(b.data() + 232), 0xABCD5678u);
  EXPECT_EQ(b[236], 0);
  EXPECT_EQ(b[237], 1);
  EXPECT_EQ(b[238], 0);
  EXPECT_EQ(b[239], 0);
}

TEST_F(StateLoggerTest, StartWritesPlaceholdersThenUpdatesFollow) {
  // The refused update must leave no trace: the first record read after the start has scene 0 and
  // the placeholder ids, not scene 2.
  EXPECT_FALSE(logger.Update("0123ABCD-0000-1111-2222-333344445555", nullptr, 2, false));  // not started
  ASSERT_TRUE(logger.Start());
  PlayStateRecord r = NextWrite(0);
  EXPECT_EQ(r.scheduleId, kIdleScheduleId);
  EXPECT_EQ(r.contentId, kIdleContentId);
  EXPECT_EQ(r.textId, kIdleTextId);
  EXPECT_EQ(r.written, kStamp);

  // An id counts only with exactly 36 characters. A content id of 35 or 37 gives the placeholder
  // and scene -1, whatever scene was passed, while a missing text id replaces the text alone. The
  // order matters: each refused id follows an update with valid ones, so values left over from
  // that update would show.
  struct Case {
    const char* name;
    const char* content;
    const char* text;
    int16_t scene;
    const char* wantContent;
    int32_t wantScene;
    const char* wantText;
  } cases[] = {
      {"valid ids", "0123ABCD-0000-1111-2222-333344445555", "AAAABBBB-0000-1111-2222-333344445555", 2,
       "0123ABCD-0000-1111-2222-333344445555", 2, "AAAABBBB-0000-1111-2222-333344445555"},
      {"35 characters", "0123ABCD-0000-1111-2222-33334444555", nullptr, 3, kIdleContentId, -1, kIdleTextId},
      {"valid, no text", "0123ABCD-0000-1111-2222-333344445555", nullptr, 4, "0123ABCD-0000-1111-2222-333344445555",
       4, kIdleTextId},
      {"37 characters", "0123ABCD-0000-1111-2222-3333444455556", "short", 5, kIdleContentId, -1, kIdleTextId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(logger.Update(c.content, c.text, c.scene, true));
    logger.PollHandler();  // the periodic write, now
    std::vector<uint8_t> b = Read();
    ASSERT_TRUE(r.Decode(b.data(), b.size()));
    EXPECT_EQ(r.sceneIndex, c.wantScene);
    EXPECT_EQ(r.contentId, c.wantContent);
    EXPECT_EQ(r.textId, c.wantText);
    // The edit flag passed to Update reaches the record even when the content id was refused.
    EXPECT_EQ(r.editMode, 1);
  }
}

TEST_F(StateLoggerTest, LongerFileKeepsItsTailAndAHeldLockSkipsTheWrite) {
  // 300 bytes are 60 more than a record, and the filler makes any byte the logger touches visible.
  std::vector<uint8_t> old(300, 0xEE);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
  }
  // The agent holds the file: nothing is written meanwhile.
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // An flock lock belongs to the open file description, so this one shuts out the logger's own
  // descriptor although both are in the same process.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Start succeeds although the file is locked: a write that cannot be made is no reason to refuse
  // the start.
  ASSERT_TRUE(logger.Start());
  // Half a second leaves time for a write at the start to show, yet is well short of the 3 s
  // period.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Read(), old);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // With the lock released, the write is made by hand instead of waiting for the next period.
  logger.PollHandler();
  std::vector<uint8_t> now = Read();
  ASSERT_EQ(now.size(), 300u);
  // The record replaces bytes 0 to 239 in place and the file is not truncated, so the last 60
  // bytes keep the filler.
  EXPECT_EQ(std::vector<uint8_t>(now.begin() + 240, now.end()), std::vector<uint8_t>(60, 0xEE));
}

TEST(StateLoggerPathTest, DriveLetterAndAbsoluteFoldersAreTaken) {
  StateLogger logger;
  EXPECT_FALSE(logger.Start());  // no path yet
  // Refused are an empty path, a drive without a folder part, a relative folder, network shares in
  // both slash styles, the bare root and a digit as drive letter.
  for (const char* bad : {"", "C:", "Lumetra\\x", "\\\\server\\share", "//server/share", "/", "1:\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(logger.SetPath(bad));
  }
  EXPECT_TRUE(logger.GetPath().empty());
  EXPECT_TRUE(logger.SetPath("C:\\"));
  fs::path kept = logger.GetPath();
  EXPECT_EQ(kept.filename(), "playstate.log");
  std::string tooLong = "C:\\";
  // This makes 253 characters in all. The refusal must leave the path set before in force, which
  // the comparison with kept shows.
  tooLong.append(250, 'a');
  EXPECT_FALSE(logger.SetPath(tooLong));
  EXPECT_EQ(logger.GetPath(), kept);
  // The folder a PC set up here names: the file lies where the agent reads it.
  EXPECT_TRUE(logger.SetPath("/var/lib/tilora"));
  EXPECT_EQ(logger.GetPath(), fs::path("/var/lib/tilora/log/playstate.log"));
}

// A player whose folder is an absolute one writes its play state there.
TEST(StateLoggerPathTest, AnAbsoluteFolderGetsThePlayState) {
  char tmpl[] = "/tmp/statelogXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "log");
  {
    // The inner scope ends the logger's life before the folder is removed.
    StateLogger logger;
    logger.SetTimeSource([] { return kStamp; });
    ASSERT_TRUE(logger.SetPath(root.string()));
    ASSERT_TRUE(logger.Start());
    // PollHandler is not called here, so the record can reach the file only through the logger's
    // own periodic write.
    ASSERT_TRUE(logger.Update("0123ABCD-0000-1111-2222-333344445555", nullptr, 1, false));
    PlayStateRecord r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(root / "log" / "playstate.log", std::ios::binary);
      std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
      // Waiting for scene 1 passes over the placeholder record of the start, which has scene 0.
      if (b.size() >= kPlayStateRecordSize && r.Decode(b.data(), b.size()) && r.sceneIndex == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(r.sceneIndex, 1);
    EXPECT_EQ(r.contentId, "0123ABCD-0000-1111-2222-333344445555");
    logger.Stop();
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace wallsync
