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

constexpr int16_t kSyncWall = 7;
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

// One PC's ticker, its tick count and wall clock moved by hand.
struct Pc {
  Pc() {
    sync.SetBuilder(&screen.builder);
    sync.SetTickSource(clock.Source());
    sync.SetWallClock(wall.Source());
    sync.SetCrawlPeriod(-1);
    sync.SetWallID(kSyncWall);
  }
  bool Start() { return sync.Start("127.0.0.1", 0); }
  void Play(const MsgSpec& s, uint32_t playTime = 60000) {
    ASSERT_TRUE(sync.SetContent(Content(s)));
    ASSERT_TRUE(sync.Load());
    ASSERT_TRUE(sync.SetOutputRect());
    sync.SetPlayTime(playTime);
    ASSERT_TRUE(sync.Play(s.duration));
    Tick();
  }
  // The clock caster's work on a tick of kMaster: it builds this PC's datagram.
  wallsync::SyncBytes Tick() {
    wallsync::SyncBytes out{};
    sync.BuildTextSync(kSyncWall, kMaster, &out);
    return out;
  }
  // A poll in the middle of each of the next n crawl periods.
  void Polls(int n) {
    for (int i = 0; i < n; ++i) {
      wall.Steps(1);
      sync.PollHandler();
    }
  }
  // The crawl count the wall clock gives now.
  int CountNow() { return static_cast<int>((wall.now.load() - sync.GetCrawlOrigin()) / TextSync::kCrawlPeriodNs); }
  bool Feed(uint8_t kind, int32_t crawl, int32_t abs, int16_t wallId = kSyncWall, size_t len = wallsync::kSyncPacketSize,
            uint32_t master = kMaster, const char* from = "127.0.0.1") {
    wallsync::_SyncPacket p;
    p.type = kind;
    p.wallId = wallId;
    p.sender = master;
    p.valueA = static_cast<uint32_t>(crawl);
    p.valueB = static_cast<uint64_t>(static_cast<int64_t>(abs));
    wallsync::SyncBytes b = p.Encode();
    std::vector<uint8_t> d(b.begin(), b.end());
    d.resize(len, 0);
    return sync.ServiceHandler(d.data(), static_cast<int>(d.size()), from, 20004);
  }
  // The master's report of crawl count `crawl` (its position as this PC places it).
  bool Report(int32_t crawl, const char* from = "127.0.0.1") {
    return Feed(wallsync::TLC_TEXT_SYNC, crawl, kW - crawl * 8, kSyncWall, wallsync::kSyncPacketSize, kMaster, from);
  }
  Screen screen{kW, kH};
  Clock clock;
  WallClock wall;
  TextSync sync;
};

class TextSyncRig : public ::testing::Test {
 protected:
  void Start() { ASSERT_TRUE(pc_.Start()); }
  void PlaySpec(const MsgSpec& s, uint32_t playTime = 60000) { pc_.Play(s, playTime); }
  void Polls(int n) { pc_.Polls(n); }
  bool Feed(uint8_t kind, int32_t crawl, int32_t abs, int16_t wall = kSyncWall, size_t len = wallsync::kSyncPacketSize,
            uint32_t master = kMaster) {
    return pc_.Feed(kind, crawl, abs, wall, len, master);
  }
  Pc pc_;
  Screen& screen_ = pc_.screen;
  Clock& clock_ = pc_.clock;
  TextSync& sync_ = pc_.sync;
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
      {"48 bytes", wallsync::TLC_TEXT_SYNC, kSyncWall, 48, kMaster, false},
      {"50 bytes", wallsync::TLC_TEXT_SYNC, kSyncWall, 50, kMaster, false},
      {"first byte below 0x80", 0x06, kSyncWall, 49, kMaster, false},
      {"another wall", wallsync::TLC_TEXT_SYNC, kSyncWall + 1, 49, kMaster, false},
      {"another kind", wallsync::TLC_SCENE_SYNC, kSyncWall, 49, kMaster, false},
      {"another clock master", wallsync::TLC_TEXT_SYNC, kSyncWall, 49, 0x0200007F, false},
      {"no clock master", wallsync::TLC_TEXT_SYNC, kSyncWall, 49, 0, false},
      {"a stop naming another clock master", wallsync::TLC_TEXT_STOP_SYNC, kSyncWall, 49, 0x0200007F, false},
      {"text sync", wallsync::TLC_TEXT_SYNC, kSyncWall, 49, kMaster, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Feed(c.kind, 0, 0, c.wall, c.len, c.master), c.acted) << c.what;
  // A stop ends the ticker for good: naming the master is not enough, it must come from it.
  EXPECT_FALSE(pc_.Feed(wallsync::TLC_TEXT_STOP_SYNC, 0, 0, kSyncWall, wallsync::kSyncPacketSize, kMaster, "127.0.0.9"))
      << "a stop naming the master from another host";
  EXPECT_EQ(sync_.GetState(), TextSync::kPlaying);
  EXPECT_EQ(sync_.GetForeignCount(), 4u);
  EXPECT_FALSE(sync_.ServiceHandler(nullptr, 0, "", 0)) << "the listener's empty call after silence";
}

// The crawl count is the number of whole crawl periods since the message's origin on the
// wall clock; the master's report moves this PC's origin onto the master's, whichever way
// it is out, and the next poll shows the step the new origin gives.
TEST(TextSyncReport, TheMastersReportMovesThisPcForwardOrBack) {
  constexpr int64_t kP = TextSync::kCrawlPeriodNs;
  struct Case {
    const char* what;
    int masterAhead;   // the master's count less this PC's at the report's arrival
    int64_t arrivalNs; // how far into a crawl period the report arrives
    int moved;         // steps this PC's count moves
  } const cases[] = {
      {"in step", 0, kP / 2, 0},
      {"ten steps behind: forward", 10, kP / 2, 10},
      {"ten steps ahead: back", -10, kP / 2, -10},
      {"one step behind: forward", 1, kP / 10, 1},
      {"one step ahead late in a period: back", -1, kP * 4 / 5, -1},
      {"one step ahead early in a period: the report left just before this step began", -1, kP / 5, 0},
  };
  for (const Case& c : cases) {
    Pc pc;
    ASSERT_TRUE(pc.Start());
    pc.Play(MsgSpec{});
    const int64_t origin = pc.sync.GetCrawlOrigin();
    EXPECT_EQ(origin % kP, 0) << "the origin lies on the wall grid of the crawl period";
    EXPECT_EQ(pc.sync.GetDeviat(), kW) << "column 0 of 2: the other screen lies to the right";
    EXPECT_EQ(pc.sync.GetAbsPosCount(), kW);
    pc.Polls(90);
    ASSERT_EQ(pc.sync.GetCrawlCount(), 90);
    EXPECT_EQ(pc.sync.GetPosCount(), kW + kW - 90 * 8) << "8 pixels a step at normal speed";
    pc.wall.now = pc.wall.now - pc.wall.now % kP + c.arrivalNs;
    const int own = pc.CountNow();
    EXPECT_TRUE(pc.Report(own + c.masterAhead)) << c.what;
    EXPECT_EQ(pc.CountNow(), own + c.moved) << c.what;
    EXPECT_EQ((pc.sync.GetCrawlOrigin() - origin) % kP, 0) << c.what << ": the origin stays on the grid";
    // The next poll shows it.
    pc.Polls(1);
    EXPECT_EQ(pc.sync.GetCrawlCount(), own + 1 + c.moved) << c.what;
    EXPECT_EQ(pc.sync.GetPosCount(), kW + kW - (own + 1 + c.moved) * 8) << c.what;
    EXPECT_EQ(pc.sync.GetAbsPosCount(), pc.sync.GetPosCount() - kW) << c.what;
  }
}

// Reports a PC does not follow, and reports that say nothing of the master now.
TEST(TextSyncReport, WhichReportsMoveTheCrawl) {
  Lines lines;
  Pc pc;
  ASSERT_TRUE(pc.Start());
  pc.Play(MsgSpec{});
  pc.Polls(100);
  const int64_t origin = pc.sync.GetCrawlOrigin();
  EXPECT_FALSE(pc.Report(-1)) << "a negative crawl count";
  for (int32_t wild : {INT32_MAX, INT32_MIN, TextSync::kMaxWallPixels + 1}) {
    EXPECT_FALSE(pc.Feed(wallsync::TLC_TEXT_SYNC, 1, wild)) << wild;
    EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "a position off any wall is dropped";
  }
  // Sent back to its start by a datagram naming another clock master: dropped.
  const uint32_t other = wallsync::InetAddr("10.60.0.4");
  EXPECT_FALSE(pc.Feed(wallsync::TLC_TEXT_SYNC, 0, kW, kSyncWall, wallsync::kSyncPacketSize, other));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin);

  // This PC's own report, read a few steps late, moves nothing.
  const wallsync::SyncBytes own = pc.Tick();
  pc.wall.Steps(3);
  ASSERT_TRUE(pc.sync.ServiceHandler(const_cast<uint8_t*>(own.data()), static_cast<int>(own.size()), "127.0.0.1",
                                     20004));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "its own report";

  // Every PC reports naming the master; while the master's own reports come, only they move
  // the crawl.
  EXPECT_TRUE(pc.Report(pc.CountNow()));
  EXPECT_TRUE(pc.Report(pc.CountNow() + 20, "127.0.0.2"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "another PC's report while the master reports";
  // With the master silent (its ticker stopped), the PC of the lowest address heard is followed.
  pc.clock.now += TextSync::kReporterHeardMs + 1;
  EXPECT_TRUE(pc.Report(pc.CountNow() + 20, "127.0.0.3"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin - 20 * TextSync::kCrawlPeriodNs) << "the only one heard";
  EXPECT_TRUE(pc.Report(pc.CountNow() + 10, "127.0.0.2"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin - 30 * TextSync::kCrawlPeriodNs) << "a lower address";
  EXPECT_TRUE(pc.Report(pc.CountNow() + 10, "127.0.0.3"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin - 30 * TextSync::kCrawlPeriodNs) << "not the lowest address any more";

  // The followed PC's report read a second late here (this PC's receive thread stopped):
  // its count would take the crawl back though that PC did not start again. Left alone.
  const int64_t now = pc.sync.GetCrawlOrigin();
  pc.wall.Steps(40);
  EXPECT_TRUE(pc.Report(pc.CountNow() - 40, "127.0.0.2"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), now);
  EXPECT_TRUE(lines.Has("read late"));
  // The same PC started its ticker again half a second ago: followed back.
  pc.wall.Steps(40);
  EXPECT_TRUE(pc.Report(20, "127.0.0.2"));
  EXPECT_EQ(pc.CountNow(), 20);
}

// The master's report read between half a period and a period late, in the next period (a
// busy receive thread): it names the step before the one this PC shows and would take the
// crawl back a step, and the next report on time forward again. Left alone.
TEST(TextSyncReport, AReportReadUnderAPeriodLateMovesNothing) {
  constexpr int64_t kP = TextSync::kCrawlPeriodNs;
  Lines lines;
  Pc pc;
  ASSERT_TRUE(pc.Start());
  pc.Play(MsgSpec{});
  pc.Polls(100);
  const int64_t origin = pc.sync.GetCrawlOrigin();
  auto master = [&] { return static_cast<int>((pc.wall.now - origin) / kP); };  // the master's count now
  EXPECT_TRUE(pc.Report(master()));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "in step";
  for (int late : {55, 70, 95}) {
    pc.wall.Steps(40);
    pc.wall.now = pc.wall.now - pc.wall.now % kP + kP * 9 / 10;  // sent late in a period
    const int sent = master();
    pc.wall.now += kP * late / 100;
    EXPECT_TRUE(pc.Report(sent));
    EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "read " << late << " % of a period late";
  }
  EXPECT_TRUE(lines.Has("read late"));
  // The next report on time: in step.
  pc.wall.Steps(40);
  EXPECT_TRUE(pc.Report(master()));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin);
}

// A PC whose ticker starts while another PC reports (the master silent) does not know where
// it stands among the reporters until its own report comes back: two PCs that started
// together and each heard the other first would follow each other and stay apart.
TEST(TextSyncReport, NoOtherPcIsFollowedBeforeThisPcsOwnReportCameBack) {
  Pc pc;
  ASSERT_TRUE(pc.Start());
  pc.Play(MsgSpec{});
  pc.Polls(100);
  const int64_t origin = pc.sync.GetCrawlOrigin();
  EXPECT_TRUE(pc.Report(pc.CountNow() + 3, "127.0.0.6"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "followed before its own report came back";
  // Its own report comes back from an address below the other's: it leads.
  const wallsync::SyncBytes own = pc.Tick();
  ASSERT_TRUE(pc.sync.ServiceHandler(const_cast<uint8_t*>(own.data()), static_cast<int>(own.size()), "127.0.0.5",
                                     20004));
  EXPECT_TRUE(pc.Report(pc.CountNow() + 3, "127.0.0.6"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin) << "a higher address followed";
  // A PC below it is followed.
  EXPECT_TRUE(pc.Report(pc.CountNow() + 3, "127.0.0.4"));
  EXPECT_EQ(pc.sync.GetCrawlOrigin(), origin - 3 * TextSync::kCrawlPeriodNs) << "the lowest address not followed";
}

TEST_F(TextSyncRig, NoTextDatagramIsTakenBeforeThisPcHeardAClock) {
  Start();
  ASSERT_TRUE(sync_.SetContent(Content(MsgSpec{})));
  ASSERT_TRUE(sync_.Load());
  ASSERT_TRUE(sync_.SetOutputRect());
  ASSERT_TRUE(sync_.Play(60000));
  Polls(10);
  const int64_t origin = sync_.GetCrawlOrigin();
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW));
  EXPECT_FALSE(Feed(wallsync::TLC_TEXT_SYNC, 0, kW, kSyncWall, wallsync::kSyncPacketSize, 0));
  EXPECT_EQ(sync_.GetCrawlOrigin(), origin);
  EXPECT_EQ(sync_.GetCrawlCount(), 10);
  EXPECT_EQ(sync_.GetForeignCount(), 2u);
}

// The crawl one step at a time, as a poll every crawl period moves a long message: where it
// stands after each step, and where it starts again once it has run its course.
struct StepByStep {
  uint16_t dir;
  int pos, step, msgW, msgH, left, deviat, screenW, resolW;
  bool Step() {  // true when the message started again
    switch (dir) {
      case TextSync::kLeft:
        if (pos > -(msgW + left)) {
          pos -= step;
          return false;
        }
        pos = screenW + deviat;
        return true;
      case TextSync::kRight:
        if (pos > resolW - deviat) {
          pos = -(msgW + deviat);
          return true;
        }
        pos += step;
        return false;
      case TextSync::kUp:
        if (pos > -msgH) {
          pos -= step;
          return false;
        }
        pos = msgH;
        return true;
      case TextSync::kDown:
        if (pos < msgH) {
          pos += step;
          return false;
        }
        pos = -msgH;
        return true;
      default: return false;
    }
  }
};

// In every direction, on either screen of the row: the step the wall clock gives puts the
// message where crawling step by step puts it, laps included; a PC whose poll came only now
// and then shows the same picture as one polled every period.
TEST(TextCrawl, EveryDirectionGoesStepByStepAndStartsAgainAfterItsLap) {
  Lines lines;
  struct Case {
    uint16_t dir;
    int column;
    int step;
  } const cases[] = {
      {TextSync::kLeft, 0, 8},  {TextSync::kLeft, 1, 8}, {TextSync::kRight, 0, 8},
      {TextSync::kRight, 1, 8}, {TextSync::kUp, 0, 5},   {TextSync::kDown, 1, 5},
  };
  for (const Case& c : cases) {
    MsgSpec msg;
    msg.direction = c.dir;
    msg.column = c.column;
    Pc each, now;  // polled every period; polled now and then
    ASSERT_TRUE(each.Start());
    ASSERT_TRUE(now.Start());
    each.Play(msg);
    now.Play(msg);
    ASSERT_FALSE(each.sync.IsShortMessage());
    const int start = each.sync.GetPosCount();
    const bool vertical = c.dir == TextSync::kUp || c.dir == TextSync::kDown;
    StepByStep ref{c.dir,  start, c.step, each.sync.GetMsgWidth(), std::abs(start), each.sync.GetLeft(),
                   each.sync.GetDeviat(), kW, kW};
    int laps = 0, compared = 0;
    const std::string what = std::to_string(c.dir) + " on column " + std::to_string(c.column);
    for (int i = 1; i <= 1500 && laps < 2; ++i) {
      each.Polls(1);
      laps += ref.Step() ? 1 : 0;
      ASSERT_EQ(each.sync.GetPosCount(), ref.pos) << what << ", step " << i;
      ASSERT_EQ(each.sync.GetCrawlCount(), i) << what;
      if (i % 37 == 0 || i % 41 == 0) {
        now.wall.now = each.wall.now.load();
        now.sync.PollHandler();
        ASSERT_EQ(now.sync.GetPosCount(), ref.pos) << what << ", step " << i;
        ASSERT_EQ(now.sync.GetAbsPosCount(), each.sync.GetAbsPosCount()) << what << ", step " << i;
        if (++compared % 4 == 0) {
          EXPECT_EQ(now.screen.Frame(), each.screen.Frame()) << what << ", step " << i;
        }
      }
    }
    EXPECT_EQ(laps, 2) << what;
    EXPECT_TRUE(vertical || compared >= 8) << what;
  }
  EXPECT_TRUE(lines.Has("LEFT: REPOSITION"));
  EXPECT_TRUE(lines.Has("RIGHT: REPOSITION"));
  EXPECT_TRUE(lines.Has("UP: REPOSITION"));
  EXPECT_TRUE(lines.Has("DOWN: REPOSITION"));
}

TEST_F(TextSyncRig, CompletionStopAndWhatTheCasterSends) {
  const std::string status = (Scratch::root / "status").string();
  fs::create_directories(status);
  std::ofstream(status + "/CurrentPlayStatus.dat") << "[MessageStatus]\r\nMessage_Id=MSG-1\r\n";
  ASSERT_TRUE(sync_.SetStatusFolder(status));
  Start();
  wallsync::SyncBytes out{};
  EXPECT_FALSE(sync_.BuildTextSync(kSyncWall, 0x0100007F, &out)) << "idle: nothing is sent";
  PlaySpec(MsgSpec{}, 20000);
  Polls(3);
  ASSERT_TRUE(sync_.BuildTextSync(kSyncWall, 0x0100007F, &out));
  wallsync::_SyncPacket p;
  ASSERT_TRUE(p.Decode(out.data(), out.size()));
  EXPECT_EQ(p.type, wallsync::TLC_TEXT_SYNC);
  EXPECT_EQ(p.wallId, kSyncWall);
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
  Polls(1);
  EXPECT_EQ(sync_.GetState(), TextSync::kCompleting);
  const int crawled = sync_.GetCrawlCount();
  Polls(1);
  EXPECT_EQ(sync_.GetCrawlCount(), crawled + 1) << "the crawl goes on while completing";
  ASSERT_TRUE(sync_.BuildTextSync(kSyncWall, 0x0100007F, &out));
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
      sync_.BuildTextSync(kSyncWall, 1, &out);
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
