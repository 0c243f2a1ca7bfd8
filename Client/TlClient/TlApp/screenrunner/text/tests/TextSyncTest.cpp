#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "TextRig.h"
#include "sync/SyncPacket.h"
#include "text/TextSync.h"

// The ticker and identify overlays draw with pango and fontconfig, whose caches live until
// the process ends and whose font thread syncs out of the thread checker's sight.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libcairo.so\nleak:libglib-2.0.so\n";
}
// glib's reader-writer locks, taken under pango, trip the thread checker's own deadlock
// detector (an internal check failure, which no suppression reaches).
extern "C" const char* __tsan_default_options() { return "detect_deadlocks=0"; }
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libfontconfig.so\ncalled_from_lib:libpangoft2-1.0.so\nrace:libfontconfig.so\n"
         "race:libpango-1.0.so\nrace:libpangoft2-1.0.so\nrace:libpangocairo-1.0.so\nrace:libcairo.so\n"
         "race:libglib-2.0.so\nrace:libgobject-2.0.so\nrace:libharfbuzz.so\nrace:libfreetype.so\n"
         "mutex:libglib-2.0.so\nmutex:libpango-1.0.so\nmutex:libfontconfig.so\ndeadlock:libglib-2.0.so\n";
}

namespace {

using namespace texttest;

constexpr int kW = 640, kH = 360;
constexpr int16_t kWall = 7;
constexpr uint32_t kMaster = 0x0100007F;  // 127.0.0.1, the clock master of the rig's wall

struct MsgSpec {
  std::string text = "A long crawling message, much wider than this small screen of the wall";
  uint16_t direction = TextSync::kLeft;
  int columns = 2, rows = 1, column = 0;
  int screenW = kW, screenH = kH;
  int boundW = 2000, boundH = 500;
  int bezel = 0;
  uint32_t duration = 60000;
};

std::unique_ptr<TlRtTextContent> Content(const MsgSpec& s) {
  auto c = std::make_unique<TlRtTextContent>();
  c->SetID("TEXT-1");
  auto m = std::make_unique<TlRtTextMessage>();
  m->SetID("MSG-1");
  m->SetText(s.text);
  m->SetFontName("Liberation Sans");
  m->SetFontSize(40);
  m->SetFontColor(0x00FFFFFFu);
  m->SetCrawlDirection(s.direction);
  m->SetCrawlSpeed(16);
  m->SetWallColumns(s.columns);
  m->SetWallRows(s.rows);
  m->SetColumn(s.column);
  m->SetRow(0);
  m->SetScreenWidth(s.screenW);
  m->SetScreenHeight(s.screenH);
  m->SetBoundaryWidth(s.boundW);
  m->SetBoundaryHeight(s.boundH);
  m->SetBezelWidth(s.bezel);
  m->SetBezelHeight(s.bezel);
  m->SetResolutionWidth(s.screenW);
  m->SetSourceWidth(1);
  m->SetSourceHeight(1);
  m->SetDestinationPositionY(300);
  m->SetDestinationWidth(kW);
  m->SetDestinationHeight(60);
  m->SetDuration(s.duration);
  c->AddTextMessage(std::move(m));
  return c;
}

class TextSyncRig : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_.SetBuilder(&screen_.builder);
    sync_.SetTickSource(clock_.Source());
    sync_.SetCrawlPeriod(-1);
    sync_.SetWallID(kWall);
  }
  void Start() { ASSERT_TRUE(sync_.Start("127.0.0.1", 0)); }
  void PlaySpec(const MsgSpec& s, uint32_t playTime = 60000) {
    ASSERT_TRUE(sync_.SetContent(Content(s)));
    ASSERT_TRUE(sync_.Load());
    ASSERT_TRUE(sync_.SetOutputRect());
    sync_.SetPlayTime(playTime);
    ASSERT_TRUE(sync_.Play(s.duration));
    Tick();
  }
  // The clock caster's work on a tick of kMaster: it builds this PC's datagram.
  void Tick() {
    wallsync::SyncBytes out{};
    sync_.BuildTextSync(kWall, kMaster, &out);
  }
  void Polls(int n) {
    for (int i = 0; i < n; ++i) sync_.PollHandler();
  }
  bool Feed(uint8_t kind, int32_t crawl, int32_t abs, int16_t wall = kWall, size_t len = wallsync::kSyncPacketSize,
            uint32_t master = kMaster) {
    wallsync::_SyncPacket p;
    p.type = kind;
    p.wallId = wall;
    p.sender = master;
    p.valueA = static_cast<uint32_t>(crawl);
    p.valueB = static_cast<uint64_t>(static_cast<int64_t>(abs));
    wallsync::SyncBytes b = p.Encode();
    std::vector<uint8_t> d(b.begin(), b.end());
    d.resize(len, 0);
    return sync_.ServiceHandler(d.data(), static_cast<int>(d.size()), "127.0.0.1", 20004);
  }
  Screen screen_{kW, kH};
  Clock clock_;
  TextSync sync_;
};

TEST_F(TextSyncRig, OnlyWholeTextDatagramsOfThisWallAreActedOn) {
  Start();
  PlaySpec(MsgSpec{});
  struct Case {
    const char* what;
    uint8_t kind;
    int16_t wall;
    size_t len;
    uint32_t master;
    bool acted;
  } const cases[] = {
      {"48 bytes", wallsync::TLC_TEXT_SYNC, kWall, 48, kMaster, false},
      {"50 bytes", wallsync::TLC_TEXT_SYNC, kWall, 50, kMaster, false},
      {"first byte below 0x80", 0x06, kWall, 49, kMaster, false},
      {"another wall", wallsync::TLC_TEXT_SYNC, kWall + 1, 49, kMaster, false},
      {"another kind", wallsync::TLC_SCENE_SYNC, kWall, 49, kMaster, false},
      {"another clock master", wallsync::TLC_TEXT_SYNC, kWall, 49, 0x0200007F, false},
      {"no clock master", wallsync::TLC_TEXT_SYNC, kWall, 49, 0, false},
      {"a stop naming another clock master", wallsync::TLC_TEXT_STOP_SYNC, kWall, 49, 0x0200007F, false},
      {"text sync", wallsync::TLC_TEXT_SYNC, kWall, 49, kMaster, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Feed(c.kind, 0, 0, c.wall, c.len, c.master), c.acted) << c.what;
  EXPECT_EQ(sync_.GetState(), TextSync::kPlaying);
  EXPECT_EQ(sync_.GetForeignCount(), 3u);
  EXPECT_FALSE(sync_.ServiceHandler(nullptr, 0, "", 0)) << "the listener's empty call after silence";
}

TEST_F(TextSyncRig, APcAheadOfTheSenderTakesTheSendersPosition) {
  Start();
  PlaySpec(MsgSpec{});
  EXPECT_EQ(sync_.GetDeviat(), kW) << "column 0 of 2: the other screen lies to the right";
  EXPECT_EQ(sync_.GetAbsPosCount(), kW);
  Polls(90);
  ASSERT_EQ(sync_.GetCrawlCount(), 90);
  const int pos90 = sync_.GetPosCount();
  EXPECT_EQ(pos90, kW + kW - 90 * 8) << "8 pixels a poll at normal speed";
  EXPECT_TRUE(Feed(wallsync::TLC_TEXT_SYNC, 100, 0));
  EXPECT_EQ(sync_.GetCrawlCount(), 90) << "behind the sender: nothing changes";
  EXPECT_EQ(sync_.GetPosCount(), pos90);
  Polls(30);
  ASSERT_EQ(sync_.GetCrawlCount(), 120);
  const int abs120 = sync_.GetAbsPosCount();
  EXPECT_TRUE(Feed(wallsync::TLC_TEXT_SYNC, 100, abs120 + 160));
  EXPECT_EQ(sync_.GetCrawlCount(), 100);
  EXPECT_EQ(sync_.GetAbsPosCount(), abs120 + 160);
  EXPECT_EQ(sync_.GetPosCount(), abs120 + 160 + kW);
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, -1, 0)) << "a negative crawl count";
  for (int32_t wild : {INT32_MAX, INT32_MIN, TextSync::kMaxWallPixels + 1}) {
    EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 1, wild)) << wild;
    EXPECT_EQ(sync_.GetCrawlCount(), 100) << "a position off any wall is dropped";
  }
  // A ticker sent back to its start by a datagram naming another clock master: dropped.
  const uint32_t other = wallsync::InetAddr("10.60.0.4");
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW, kWall, wallsync::kSyncPacketSize, other));
  EXPECT_EQ(sync_.GetCrawlCount(), 100);
  // Once this PC's clock follows that master, its datagrams are the wall's.
  wallsync::SyncBytes out{};
  sync_.BuildTextSync(kWall, other, &out);
  EXPECT_TRUE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW, kWall, wallsync::kSyncPacketSize, other));
  EXPECT_EQ(sync_.GetCrawlCount(), 0);
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW)) << "the master before";
}

TEST_F(TextSyncRig, NoTextDatagramIsTakenBeforeThisPcHeardAClock) {
  Start();
  ASSERT_TRUE(sync_.SetContent(Content(MsgSpec{})));
  ASSERT_TRUE(sync_.Load());
  ASSERT_TRUE(sync_.SetOutputRect());
  ASSERT_TRUE(sync_.Play(60000));
  Polls(10);
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW));
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW, kWall, wallsync::kSyncPacketSize, 0));
  EXPECT_EQ(sync_.GetCrawlCount(), 10);
  EXPECT_EQ(sync_.GetForeignCount(), 2u);
}

TEST_F(TextSyncRig, ALeftwardLongMessageReentersAtTheRightOfTheWall) {
  Lines lines;
  Start();
  PlaySpec(MsgSpec{});
  const int width = sync_.GetMsgWidth();
  ASSERT_GT(width, kW);
  int last = sync_.GetPosCount();
  bool reentered = false;
  for (int i = 0; i < 2000 && !reentered; ++i) {
    sync_.PollHandler();
    const int pos = sync_.GetPosCount();
    if (pos > last) {
      EXPECT_LE(last, -width) << "only once the message left by its whole width";
      EXPECT_EQ(pos, kW + sync_.GetDeviat());
      reentered = true;
    }
    last = pos;
  }
  EXPECT_TRUE(reentered);
  EXPECT_TRUE(lines.Has("LEFT: REPOSITION"));
}

TEST_F(TextSyncRig, CompletionStopAndWhatTheCasterSends) {
  const std::string status = (Scratch::root / "status").string();
  fs::create_directories(status);
  std::ofstream(status + "/CurrentPlayStatus.dat") << "[MessageStatus]\r\nMessage_Id=MSG-1\r\n";
  ASSERT_TRUE(sync_.SetStatusFolder(status));
  Start();
  wallsync::SyncBytes out{};
  EXPECT_FALSE(sync_.BuildTextSync(kWall, 0x0100007F, &out)) << "idle: nothing is sent";
  PlaySpec(MsgSpec{}, 20000);
  Polls(3);
  ASSERT_TRUE(sync_.BuildTextSync(kWall, 0x0100007F, &out));
  wallsync::_SyncPacket p;
  ASSERT_TRUE(p.Decode(out.data(), out.size()));
  EXPECT_EQ(p.type, wallsync::TLC_TEXT_SYNC);
  EXPECT_EQ(p.wallId, kWall);
  EXPECT_EQ(p.sender, 0x0100007Fu);
  EXPECT_EQ(p.CrawlCount(), 3);
  EXPECT_EQ(static_cast<int64_t>(p.valueB), sync_.GetAbsPosCount());
  // The port's buffer started zeroed: the bytes no text kind writes stay 0.
  for (size_t i = 1; i < wallsync::kSyncPacketSize; ++i) {
    if ((i < wallsync::kOffWallId || i >= wallsync::kOffWallId + 2) &&
        (i < wallsync::kOffSender || i >= wallsync::kOffValueA + 4) && i < wallsync::kOffValueB) {
      EXPECT_EQ(out[i], 0) << "byte " << i;
    }
  }

  clock_.now += 20000;  // the whole play time
  sync_.PollHandler();
  EXPECT_EQ(sync_.GetState(), TextSync::kCompleting);
  const int crawled = sync_.GetCrawlCount();
  sync_.PollHandler();
  EXPECT_EQ(sync_.GetCrawlCount(), crawled + 1) << "the crawl goes on while completing";
  ASSERT_TRUE(sync_.BuildTextSync(kWall, 0x0100007F, &out));
  EXPECT_EQ(out[0], wallsync::TLC_TEXT_STOP_SYNC);

  // The stop datagram: play time over, so idle, and the message id is cleared.
  EXPECT_TRUE(Feed(wallsync::TLC_TEXT_STOP_SYNC, 0, 0));
  EXPECT_EQ(sync_.GetState(), TextSync::kIdle);
  EXPECT_FALSE(screen_.HasTMLayer());
  std::stringstream file;
  file << std::ifstream(status + "/CurrentPlayStatus.dat").rdbuf();
  EXPECT_NE(file.str().find("Message_Id="), std::string::npos);
  EXPECT_EQ(file.str().find("MSG-1"), std::string::npos);
  sync_.Stop();  // nothing left to stop
  EXPECT_EQ(sync_.GetState(), TextSync::kIdle);
}

TEST_F(TextSyncRig, StopWithPlayTimeLeftCanBeRepeated) {
  Start();
  PlaySpec(MsgSpec{});
  sync_.Stop();
  EXPECT_EQ(sync_.GetState(), TextSync::kStoppedEarly);
  sync_.Stop();  // runs again, finds no ticker
  EXPECT_EQ(sync_.GetState(), TextSync::kStoppedEarly);
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, 0)) << "a stopped ticker starts no next message";
}

TEST_F(TextSyncRig, PlayNeedsThePollThread) {
  Lines lines;
  ASSERT_TRUE(sync_.SetContent(Content(MsgSpec{})));
  ASSERT_TRUE(sync_.Load());
  ASSERT_TRUE(sync_.SetOutputRect());
  EXPECT_FALSE(sync_.Play(1000));
  EXPECT_TRUE(lines.Has("No Polling Thread"));
  EXPECT_EQ(sync_.GetState(), TextSync::kIdle);
  EXPECT_FALSE(sync_.SetContent(nullptr));
}

TEST_F(TextSyncRig, AStillMessageIsPlacedOnceAndNeverMoved) {
  Start();
  MsgSpec s;
  s.text = "Hi";
  s.direction = 0;
  PlaySpec(s);
  Polls(5);
  EXPECT_EQ(sync_.GetCrawlCount(), 0);
}

TEST_F(TextSyncRig, AWallGeometryOfZerosIsRefusedNotDividedBy) {
  Lines lines;
  Start();
  MsgSpec s;
  s.columns = 0;
  s.rows = 0;
  ASSERT_TRUE(sync_.SetContent(Content(s)));
  EXPECT_TRUE(sync_.Load());
  EXPECT_TRUE(lines.Has("bezels taken as 0"));
  MsgSpec narrow;
  narrow.boundW = 20;
  narrow.bezel = 5;  // screens no wider than their bezels: 0 physical units each
  lines.Clear();
  ASSERT_TRUE(sync_.SetContent(Content(narrow)));
  EXPECT_TRUE(sync_.Load());
  EXPECT_TRUE(lines.Has("bezels taken as 0"));
  ASSERT_TRUE(sync_.SetOutputRect());
  EXPECT_EQ(sync_.GetDeviat(), kW) << "no bezel pixels between the screens";
  MsgSpec blind;
  blind.screenW = 0;
  ASSERT_TRUE(sync_.SetContent(Content(blind)));
  EXPECT_FALSE(sync_.Load()) << "no message texture for a screen without width";
  EXPECT_FALSE(sync_.SetOutputRect());
}

// The clock caster reads the ticker on its own thread while the crawl runs and datagrams
// arrive: every read goes through the lock.
TEST_F(TextSyncRig, TheCastersReadsMeetTheCrawlUnderTheLock) {
  sync_.SetCrawlPeriod(1);
  Start();
  PlaySpec(MsgSpec{});
  std::atomic<bool> done{false};
  std::thread caster([&] {
    wallsync::SyncBytes out{};
    while (!done.load()) {
      sync_.BuildTextSync(kWall, 1, &out);
      std::string id;
      sync_.GetPlayingTextID(&id);
    }
  });
  for (int i = 0; i < 200; ++i) Feed(wallsync::TLC_TEXT_SYNC, i, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  done = true;
  caster.join();
  sync_.Stop();
  EXPECT_EQ(sync_.GetState(), TextSync::kStoppedEarly);
}

}  // namespace
