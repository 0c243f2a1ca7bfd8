// Proof-of-play day files: their exact bytes, the day a record belongs to, the closing of
// past days, and the records the media sync queues for what it played.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include <platform/Bytes.h>
#include <platform/Text.h>
#include <platform/WindowBus.h>

#include "MediaRig.h"
#include "mediasync/PopExcuter.h"

namespace {

namespace fs = std::filesystem;
using mediasync::PopExcuter;
using mediasync::PopMessage;

// 2014-03-07 23:59:50 UTC and friends.
constexpr int64_t kEvening = 1394236790;
// The 15 seconds cross midnight (23:59:50 + 15 s), so a record from one to the other touches two
// calendar days and shows which of them names its file.
constexpr int64_t kAfterMidnight = kEvening + 15;  // 2014-03-08 00:00:05

// Pins the process to UTC for each test, because the expected file names and time texts below are
// written in UTC and must not depend on the machine's zone.
class PopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty string stands for an unset variable, in which case TearDown removes TZ instead of
    // restoring it.
    oldTz_ = getenv("TZ") ? getenv("TZ") : "";
    setenv("TZ", "UTC", 1);
    // The C library keeps the zone it read earlier, so it has to be told to read TZ again after
    // each change.
    tzset();
  }
  void TearDown() override {
    if (oldTz_.empty())
      unsetenv("TZ");
    else
      setenv("TZ", oldTz_.c_str(), 1);
    tzset();
  }
  // Only the times and the content name vary; the other fields are fixed and reappear in the
  // expected lines. The duration is fixed at 61.5 s too, whatever start and end say.
  static std::unique_ptr<PopMessage> Msg(int64_t start, int64_t end, std::string name = "Lobby") {
    auto m = std::make_unique<PopMessage>();
    m->contentName = std::move(name);
    m->contentId = "c0ffee00-0000-0000-0000-000000000001";
    m->fileName = "clip.mp4";
    m->fileId = "f1";
    m->startTime = start;
    m->endTime = end;
    m->hostName = "WALLPC";
    m->macText = "00-1a-2b-3c-4d-5e";
    m->localAddress = "10.0.0.1";
    m->sceneIndex = 2;
    m->mediaContentsId = 5;
    m->syncGroup = 1;
    m->monitors = 4;
    m->duration = mediasync::FormatDuration(61500);
    return m;
  }
  // Binary mode keeps the zero bytes and line ends as they are on disk. A file that cannot be
  // opened reads as an empty string.
  static std::string Bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  // Expected text as the UTF-16LE bytes of the file, without a byte-order mark: "T" becomes 54 00.
  static std::string Wide(std::string_view s) {
    std::vector<uint8_t> b = plat::Utf8ToUtf16Le(s);
    return {b.begin(), b.end()};
  }

  mstest::Scratch scratch_;
  std::string oldTz_;
};

// Hundredths are cut, not rounded (999 ms gives .99), and hours run on past 24: 90061010 ms is 25
// h, 1 min, 1 s and 10 ms.
TEST_F(PopTest, DurationText) {
  struct {
    uint32_t ms;
    const char* text;
  } cases[] = {{61500, "00:01:01.50"}, {60000, "00:01:00.00"}, {3600000, "01:00:00.00"},
               {0, "00:00:00.00"},     {999, "00:00:00.99"},   {90061010, "25:01:01.01"}};
  for (const auto& c : cases) EXPECT_EQ(mediasync::FormatDuration(c.ms), c.text) << c.ms;
}

TEST_F(PopTest, DayFilesAcrossMidnightHaveTheirExactBytes) {
  std::atomic<int64_t> now{kAfterMidnight + 5};
  fs::path folder = scratch_.Dir() / "not" / "yet" / "ProofOfPlay";
  PopExcuter pop(folder, [&] { return now.load(); }, 0);
  ASSERT_TRUE(fs::is_directory(folder)) << "the writer makes its folder";

  pop.PushPopMessage(Msg(kEvening - 100, kEvening));
  // The end time picks the day, so this record goes into the file of the 8th though it started at
  // 23:58:50 on the 7th. The comma in its name would split the column; it is written as a space,
  // which leaves two spaces in "Lobby  east".
  pop.PushPopMessage(Msg(kEvening - 60, kAfterMidnight, "Lobby, east"));  // ended after midnight
  pop.PushPopMessage(Msg(kAfterMidnight - 3, kAfterMidnight));
  pop.Step();
  EXPECT_EQ(pop.Queued(), 0u);

  // The evening's file was closed in the same step: its date is past.
  fs::path closed = folder / "EXT_TLL_2014-03-07_00-1a-2b-3c-4d-5e.csv";
  // The extension tells the state: .dat is still being added to, .csv is closed.
  fs::path open = folder / "EXT_TLL_2014-03-08_00-1a-2b-3c-4d-5e.dat";
  ASSERT_TRUE(fs::exists(closed));
  ASSERT_TRUE(fs::exists(open));
  EXPECT_FALSE(fs::exists(folder / "EXT_TLL_2014-03-07_00-1a-2b-3c-4d-5e.dat"));

  const std::string tail = ",c0ffee00-0000-0000-0000-000000000001,f1,10.0.0.1,2,5,1,4,00:01:01.50,00-1a-2b-3c-4d-5e\r\n";
  EXPECT_EQ(Bytes(closed), Wide("TLL,Lobby,clip.mp4,WALLPC,2014-03-07 23:58:10,2014-03-07 23:59:50" + tail));
  EXPECT_EQ(Bytes(open), Wide("TLL,Lobby  east,clip.mp4,WALLPC,2014-03-07 23:58:50,2014-03-08 00:00:05" + tail +
                              "TLL,Lobby,clip.mp4,WALLPC,2014-03-08 00:00:02,2014-03-08 00:00:05" + tail));
  std::string raw = Bytes(open);
  ASSERT_GE(raw.size(), 4u);
  EXPECT_NE(raw.substr(0, 2), std::string("\xFF\xFE", 2)) << "no byte-order mark";
  // The length is given because the literal contains zero bytes, which would otherwise end the
  // string early.
  EXPECT_EQ(raw.substr(raw.size() - 4), std::string("\r\0\n\0", 4));

  // At the next day's first step the file of the 8th closes too.
  now = kAfterMidnight + 86400;
  pop.Step();
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_2014-03-08_00-1a-2b-3c-4d-5e.csv"));
}

TEST_F(PopTest, ClosingChangesOnlyTheExtensionAndNeverOverwrites) {
  fs::path folder = scratch_.Dir() / "data" / "ProofOfPlay";
  int64_t now = kAfterMidnight;
  // Comes before the files below are written, since the constructor creates the folder they go
  // into.
  PopExcuter pop(folder, [&] { return now; }, 0);
  std::ofstream(folder / "EXT_TLL_2014-03-01_aa.dat") << "x";
  std::ofstream(folder / "EXT_TLL_2014-03-02_aa.dat") << "new";
  std::ofstream(folder / "EXT_TLL_2014-03-02_aa.csv") << "old";
  std::ofstream(folder / "EXT_TLL_nodate.dat") << "y";  // reads as year 0
  std::ofstream(folder / "EXT_TLL_2014-03-08_aa.dat") << "today";
  pop.Step();
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_2014-03-01_aa.csv"));
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_nodate.csv"));
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_2014-03-08_aa.dat"));
  // With a .csv of the same date already there, both files keep their place and the older content
  // survives.
  EXPECT_EQ(Bytes(folder / "EXT_TLL_2014-03-02_aa.csv"), "old");
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_2014-03-02_aa.dat"));
}

TEST_F(PopTest, RecordsStillQueuedAreWrittenAtTheEnd) {
  fs::path folder = scratch_.Dir() / "pop";
  {
    // No Step is called: the destructor at the end of this block has to write the queued record.
    // The clock is still on the record's day, so the file stays a .dat.
    PopExcuter pop(folder, [] { return kAfterMidnight; }, 0);
    pop.PushPopMessage(Msg(kAfterMidnight - 10, kAfterMidnight));
  }
  EXPECT_TRUE(fs::exists(folder / "EXT_TLL_2014-03-08_00-1a-2b-3c-4d-5e.dat"));
}

class PopSyncTest : public PopTest {
 protected:
  void SetUp() override {
    PopTest::SetUp();
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<mstest::Player>(scratch_.Contents(), scratch_.Dir() / "pop", "10.0.0.1");
    player_->sync.SetTimeSource([this] { return now_.load(); });
  }
  void TearDown() override {
    // The player goes first, while UTC is still set, as its writer may still have records to put
    // into day files.
    player_.reset();
    PopTest::TearDown();
  }
  std::atomic<int64_t> now_{kAfterMidnight};
  std::unique_ptr<mstest::Player> player_;
};

TEST_F(PopSyncTest, AnItemThatPlayedMoreThanTwoSecondsLeavesOneRecord) {
  mstest::ScreenDef a, b;
  b.mcId = 1;
  player_->SetContent(mstest::MakeContent({{1, {{"Image", "red.bmp", 7000}}}}, {a, b}, 60000));
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  TlRtScene* scene = player_->content->GetSceneAt(0);
  TlRtMediaSource* src = player_->content->GetMediaContents(1)->GetMediaSource(0);
  // Exactly 2 s of play leaves no record; the 3 s set further down does.
  src->SetMediaStartTime(now_ - 2);
  player_->sync.QueuePopMessage(src, scene, scene->GetScreen(0));
  EXPECT_EQ(player_->sync.Pop().Queued(), 0u);
  src->SetMediaStartTime(now_ - 3);
  player_->sync.QueuePopMessage(src, scene, scene->GetScreen(0));
  ASSERT_EQ(player_->sync.Pop().Queued(), 1u);
  player_->sync.Pop().Step();
  // The writer's own clock is today's: the 2014 file is closed in the same step.
  std::string raw = Bytes(scratch_.Dir() / "pop" / "EXT_TLL_2014-03-08_00-1a-2b-3c-4d-5e.csv");
  std::string line = plat::Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
  // The times span the 3 s played, while the duration column holds the source's configured 7000
  // ms.
  EXPECT_EQ(line, "TLL,Test,red.bmp,wallpc,2014-03-08 00:00:02,2014-03-08 00:00:05,c0ffee00-0000-0000-0000-000000000001,"
                  "media,10.0.0.1,0,1,1,2,00:00:07.00,00-1a-2b-3c-4d-5e\r\n");
}

TEST_F(PopSyncTest, PlaylistItemNoticeCarriesThe632ByteRecord) {
  // The process id keeps test processes running at the same time from sharing window names.
  setenv("TILORA_BUS_PREFIX", ("mediasync-pop-" + std::to_string(::getpid())).c_str(), 1);
  std::mutex m;
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> got;
  // Copies the bytes out, so they can be checked after the handler has returned; the mutex covers
  // the list on both sides.
  auto agent = plat::BusWindow::Create(kSignageAgentTitle, [&](const plat::WindowMessage& w) -> int64_t {
    std::lock_guard<std::mutex> g(m);
    if (w.msg == plat::kWmCopyData) got.push_back({w.dwData, std::vector<uint8_t>(w.data, w.data + w.size)});
    return 1;
  });
  ASSERT_TRUE(agent);
  player_->SetContent(mstest::MakeContent({{1, {{"Image", "spring.sale.bmp", 7000, "{1234-GUID}"}}}}, {{}}, 60000,
                                          RT_CONTENT_PLAYLIST));
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  TlRtMediaSource* src = player_->content->GetMediaContents(1)->GetMediaSource(0);
  // Without the helper window nothing is sent.
  EXPECT_FALSE(player_->sync.SendPopNotice(src));
  // The notice goes to the agent window, yet it is sent only while this second window exists too.
  auto helper = plat::BusWindow::Create(kSignageAgentHelperTitle, [](const plat::WindowMessage&) { return 0; });
  ASSERT_TRUE(helper);
  plat::SystemTime started = player_->content->GetTLLStartedTime();
  EXPECT_TRUE(player_->sync.SendPopNotice(src));
  std::lock_guard<std::mutex> l(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, kProofOfPlayDataType);
  const std::vector<uint8_t>& r = got[0].second;
  // 632 bytes are 40 wide characters of id (80), 260 of name (520) and two 16-byte system times,
  // at 600 and 616.
  ASSERT_EQ(r.size(), 632u);
  EXPECT_EQ(plat::ReadWideField(r.data(), 40), "{1234-GUID}");
  // The name is cut at its first dot, not at the extension.
  EXPECT_EQ(plat::ReadWideField(r.data() + 80, 260), "spring");
  EXPECT_EQ(plat::LoadU16(r.data() + 600), started.wYear);
  // The day is the fourth 16-bit field of a system time, hence 600 + 6.
  EXPECT_EQ(plat::LoadU16(r.data() + 606), started.wDay);
  // The second time comes from the real clock, not from now_, which stands in 2014.
  EXPECT_GE(plat::LoadU16(r.data() + 616), 2024);
  // The id has 11 characters, 22 bytes; the rest of its 80-byte field must be zero, with no
  // leftover memory sent along.
  for (size_t i = 2 * 11; i < 80; ++i) EXPECT_EQ(r[i], 0) << i;
}

}  // namespace
