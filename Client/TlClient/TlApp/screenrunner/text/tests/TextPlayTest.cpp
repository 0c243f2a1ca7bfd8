/*
 * Tests text playback and the pattern picture commands on a composed screen. In TextPlay a layout
 * is written to a scratch repository and parsed, TextLocator works out which message is due at a
 * given time, and TextSync takes the content over and plays it. The tests advance the clocks and
 * send the sync datagrams themselves, so they decide when a message change is due. Pattern goes
 * through MakeTextCommand and LayoutLocator instead, and tells the pictures apart by the colour of
 * the centre pixel.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <layoutcore/RtTllHelper.h>
#include <layoutcore/TlRtMonitor.h>
#include <layoutcore/TlRtScene.h>

#include "TextRig.h"
#include "locator/LayoutLocator.h"
#include "sync/SyncPacket.h"
#include "text/TextCommands.h"
#include "text/TextLocator.h"
#include "text/TextSync.h"

namespace {

using namespace texttest;

// A text layout of two messages, 60 s then 30 s, from 10:00:00 of 15 December 2026.
std::unique_ptr<TlRtTextContent> TwoMessages() {
  // Each message file lies in a folder named after its message id, beside the layout that lists
  // it. The two durations add up to 90 s, so the content runs until 10:01:30.
  const fs::path repo = Scratch::root / "repo";
  Write(repo / "ticker.tlx",
        "<?xml version=\"1.0\"?><textcontent id=\"TEXT-2\" version=\"1\"><starttime>2026:12:15-10:00:00</starttime>"
        "<messagefiles><filename id=\"m1\">one.xml</filename><filename id=\"m2\">two.xml</filename></messagefiles>"
        "</textcontent>");
  Write(repo / "m1" / "one.xml", MessageFile("m1", "First message", 60000));
  Write(repo / "m2" / "two.xml", MessageFile("m2", "Second message", 30000));
  RtTllHelper helper;
  helper.SetRepositDirectroy(repo.string());
  auto content = std::make_unique<TlRtTextContent>();
  EXPECT_TRUE(helper.ParseTLX("ticker.tlx", "VM001", content.get()));
  EXPECT_EQ(content->GetMessageSize(), 2);
  return content;
}

plat::SystemTime At(int h, int m, int s) {
  plat::SystemTime t;
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = 15;
  t.wHour = static_cast<uint16_t>(h);
  t.wMinute = static_cast<uint16_t>(m);
  t.wSecond = static_cast<uint16_t>(s);
  return t;
}

class TextPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_.SetBuilder(&screen_.builder);
    sync_.SetTickSource(clock_.Source());
    sync_.SetWallClock(wall_.Source());
    sync_.SetCrawlPeriod(-1);
    sync_.SetWallID(3);
    ASSERT_TRUE(sync_.Start("127.0.0.1", 0));
    loc_.SetTextSync(&sync_);
    // Counts the hand-overs instead of casting, which leaves sending datagrams to the tests.
    loc_.SetCaster([this](TextSync*) { ++handed_; });
  }
  bool Dispose(plat::SystemTime now) {
    // A new content is needed for each call, because a successful DisposeText passes the previous
    // one on to the text sync.
    loc_.SetTextContent(TwoMessages());
    // The time is captured by value, so the locator sees the same moment at each reading.
    loc_.SetClock([now] { return now; });
    return loc_.DisposeText();
  }
  // A datagram of this PC's own clock caster on the master's tick (127.0.0.1).
  bool Datagram(uint8_t kind) {
    const uint32_t master = wallsync::InetAddr("127.0.0.1");
    // The bytes built into own are not sent. The packet below is filled by hand so that the caller
    // can choose its type, a stop sync included.
    wallsync::SyncBytes own{};
    sync_.BuildTextSync(3, master, &own);
    wallsync::_SyncPacket p;
    p.type = kind;
    p.wallId = 3;
    p.sender = master;
    // Both counts are read from the sync itself at this moment, so the packet agrees with the
    // crawl it reaches. A negative position travels as its 64-bit two's complement: -1 becomes
    // 0xFFFFFFFFFFFFFFFF.
    p.valueA = static_cast<uint32_t>(sync_.GetCrawlCount());
    p.valueB = static_cast<uint64_t>(static_cast<int64_t>(sync_.GetAbsPosCount()));
    wallsync::SyncBytes b = p.Encode();
    return sync_.ServiceHandler(b.data(), static_cast<int>(b.size()), "127.0.0.1", 20004);
  }
  // The screen and both clocks come before sync_, and sync_ before loc_, so whatever is used is
  // destroyed after its user.
  Screen screen_{kW, kH};
  Clock clock_;
  WallClock wall_;
  TextSync sync_;
  TextLocator loc_;
  int handed_ = 0;
};

TEST_F(TextPlay, TheMessageDueNowStartsWithWhatIsLeftOfIt) {
  Lines lines;
  // The left column is the rest of the current message, playTime the rest of the whole content. 30
  // s in, m1 has 60000 - 30000 = 30000 ms left, and m2 adds 30000 to make 60000. 70 s in, m2 has
  // run for 10 s, so both are 20000. Before the start nothing has been used up.
  struct Case {
    const char* what;
    plat::SystemTime now;
    const char* message;
    uint32_t left, playTime;
  } const cases[] = {
      {"before the start", At(9, 59, 0), "m1", 60000, 90000},
      {"30 s in", At(10, 0, 30), "m1", 30000, 60000},
      {"70 s in", At(10, 1, 10), "m2", 20000, 20000},
  };
  for (const Case& c : cases) {
    lines.Clear();
    ASSERT_TRUE(Dispose(c.now)) << c.what;
    EXPECT_EQ(sync_.GetCurrentMessageID(), c.message) << c.what;
    EXPECT_EQ(sync_.GetMessageDuration(), c.left) << c.what;
    EXPECT_TRUE(lines.Has("Play Time: " + std::to_string(c.playTime))) << c.what;
    EXPECT_EQ(sync_.GetState(), TextSync::kPlaying);
    EXPECT_FALSE(loc_.HasTextContent()) << "the text sync owns the content now";
  }
  // One hand-over for each of the three cases.
  EXPECT_EQ(handed_, 3);
  lines.Clear();
  // 10:01:40 is 100 s after the start, past the 90 s of both messages, as the logged 100000 and
  // 90000 show. Nothing is handed over, so the content stays with the locator.
  EXPECT_FALSE(Dispose(At(10, 1, 40)));
  EXPECT_TRUE(lines.Has("Play Time has passed[100000. 90000(2)]"));
  EXPECT_TRUE(loc_.HasTextContent());
  EXPECT_TRUE(loc_.StopText());
  EXPECT_EQ(sync_.GetState(), TextSync::kStoppedEarly);
}

TEST_F(TextPlay, TwoMessagesPlayInTimeOrder) {
  // Starting 30 s in leaves m1 30000 ms, which the steps of 29000 and 1000 below use up exactly.
  ASSERT_TRUE(Dispose(At(10, 0, 30)));
  ASSERT_EQ(sync_.GetCurrentMessageID(), "m1");
  wall_.Steps(200);
  sync_.PollHandler();
  const std::vector<uint8_t> first = screen_.Frame();

  // Before its time is up a text sync only aligns the crawl.
  clock_.now += 29000;
  EXPECT_TRUE(Datagram(wallsync::TLC_TEXT_SYNC));
  EXPECT_EQ(sync_.GetCurrentMessageID(), "m1");
  // Once it is, the next message follows with its whole duration.
  clock_.now += 1000;
  EXPECT_TRUE(Datagram(wallsync::TLC_TEXT_SYNC));
  EXPECT_EQ(sync_.GetCurrentMessageID(), "m2");
  EXPECT_EQ(sync_.GetMessageDuration(), 30000u);
  // The crawl starts over with the new message, so the same 200 steps bring it as far as the first
  // frame was.
  EXPECT_EQ(sync_.GetCrawlCount(), 0);
  wall_.Steps(200);
  sync_.PollHandler();
  EXPECT_NE(screen_.Frame(), first) << "the second text is on screen";

  // The play time of the content ends with the second message.
  clock_.now += 30000;
  sync_.PollHandler();
  EXPECT_EQ(sync_.GetState(), TextSync::kCompleting);
  EXPECT_FALSE(Datagram(wallsync::TLC_TEXT_SYNC)) << "completing: no next message";
  EXPECT_TRUE(Datagram(wallsync::TLC_TEXT_STOP_SYNC));
  EXPECT_EQ(sync_.GetState(), TextSync::kIdle);
  EXPECT_FALSE(screen_.HasTMLayer());
}

TEST_F(TextPlay, NothingStartsWithoutTextSyncCasterOrStartTime) {
  Lines lines;
  // Receives its parts one at a time. Each refusal logs the first part still lacking, which pins
  // the order of the checks: content, text sync, caster, then the busy claim.
  TextLocator bare;
  EXPECT_FALSE(bare.DisposeText());
  EXPECT_TRUE(lines.Has("m_pText == NULL, return false"));
  bare.SetTextContent(TwoMessages());
  EXPECT_FALSE(bare.DisposeText());
  EXPECT_TRUE(lines.Has("m_pTxtSync == NULL, return false"));
  bare.SetTextSync(&sync_);
  EXPECT_FALSE(bare.DisposeText());
  EXPECT_TRUE(lines.Has("m_pCaster == NULL, return false"));
  bare.SetCaster([](TextSync*) {});
  bare.SetBusyClaim([] { return false; }, [] {});
  EXPECT_FALSE(bare.DisposeText());
  EXPECT_TRUE(lines.Has("m_bBusy == 1, return false"));
}

// A text layout read on a PC that none of its messages places gives that PC nothing to
// play: it says so, instead of finding the play time passed.
TEST_F(TextPlay, APcNoMessagePlacesLogsThatItDoesNotIntersect) {
  TwoMessages();  // writes the layout, whose messages place VM001 only
  // VM001 is the control: the same file at the same time must play there, so the refusal for VM003
  // can only come from the placement.
  for (const char* vmid : {"VM001", "VM003"}) {
    const bool placed = std::string(vmid) == "VM001";
    Lines lines;
    RtTllHelper helper;
    helper.SetRepositDirectroy((Scratch::root / "repo").string());
    auto content = std::make_unique<TlRtTextContent>();
    ASSERT_TRUE(helper.ParseTLX("ticker.tlx", vmid, content.get())) << vmid;
    loc_.SetTextContent(std::move(content));
    loc_.SetClock([] { return At(10, 0, 30); });
    EXPECT_EQ(loc_.DisposeText(), placed) << vmid;
    // The line must appear exactly when the PC is not placed, so this also fails if VM001 logs it.
    EXPECT_EQ(lines.Has("No intersect section for ticker msg: text layout [TEXT-2] has no message for [" +
                        std::string(vmid) + "]"),
              !placed);
    EXPECT_FALSE(lines.Has("Play Time has passed")) << vmid;
  }
}

// Pattern pictures ship beside the program; start and change show one, stop plays the
// idle content again.
class Pattern : public ::testing::Test {
 protected:
  // Writes a 4 by 4 bitmap of one colour at 24 bits per pixel. The pixels take 16 * 3 = 48 bytes
  // after 54 bytes of headers. A row is 12 bytes, already a multiple of four, so no padding is
  // needed; another width could need some.
  static void Bmp(const fs::path& file, uint8_t r, uint8_t g, uint8_t b) {
    std::string d = "BM";
    // Bitmap headers are little-endian, so the low byte goes first whatever the host's byte order.
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
      d.push_back(static_cast<char>(v));
      d.push_back(static_cast<char>(v >> 8));
    };
    u32(54 + 48);
    u32(0);
    u32(54);
    u32(40);
    u32(4);
    u32(4);
    u16(1);
    u16(24);
    u32(0);
    u32(48);
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    // Bitmap pixels are stored blue first, the reverse of the parameter order.
    for (int i = 0; i < 16; ++i) d += {static_cast<char>(b), static_cast<char>(g), static_cast<char>(r)};
    Write(file, d);
  }
  void SetUp() override {
    // A picture file is read by what it holds, whatever its name says.
    Bmp(ShowPatternImage::PatternPath(0), 255, 255, 255);
    Bmp(ShowPatternImage::PatternPath(3), 0, 255, 0);
    Bmp(ShowPatternImage::PatternPath(5), 255, 0, 0);
    idle_ = (Scratch::root / "idle" / "idle.bmp").string();
    Bmp(idle_, 0, 0, 255);
    locator_.SetBuilder(&screen_.builder);
    locator_.SetPauseScale(20);
  }
  // The centre pixel as red, green, blue.
  std::array<int, 3> Centre() {
    std::vector<uint8_t> f = screen_.Frame();
    // Four bytes per pixel, blue first, so red is read from offset 2.
    const uint8_t* p = &f[(static_cast<size_t>(kH / 2) * kW + kW / 2) * 4];
    return {p[2], p[1], p[0]};
  }
  bool Run(uint32_t type, const char* body) {
    CommandRequest req;
    req.type = type;
    req.idlePath = idle_;
    req.payload = std::make_unique<PlayerPayload>();
    // A null body leaves the payload without a message, which stop accepts and start refuses.
    if (body != nullptr) req.payload->corvex = ServerMessage(body);
    std::unique_ptr<ServiceObject> cmd = MakeTextCommand(req, &locator_, nullptr);
    return cmd && cmd->DoProcess(nullptr);
  }
  Screen screen_{kW, kH};
  LayoutLocator locator_;
  std::string idle_;
};

TEST_F(Pattern, StartChangeAndStop) {
  Lines lines;
  // A stop while no pattern shows still plays the idle content.
  ASSERT_TRUE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP, nullptr));
  EXPECT_TRUE(lines.Has("Failed to stop pattern image displaying"));
  EXPECT_EQ(Centre(), (std::array<int, 3>{0, 0, 255}));

  // Placed like the wall template's first screen: the whole of this screen.
  TlRtContent tpl;
  auto scene = std::make_unique<TlRtScene>();
  auto screen = std::make_unique<TlRtScreen>();
  // The destination and the monitor resolution both match the test screen, so the picture covers
  // the centre pixel that is read.
  screen->SetSourceWidth(1);
  screen->SetSourceHeight(1);
  screen->SetDestinationWidth(kW);
  screen->SetDestinationHeight(kH);
  scene->AddScreen(std::move(screen));
  tpl.AddScene(std::move(scene));
  auto monitor = std::make_unique<TlRtMonitor>();
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(kW);
  model->SetResolutionHeight(kH);
  monitor->SetModel(std::move(model));
  tpl.SetMonitor(std::move(monitor));
  locator_.SetTemplateContent(&tpl);

  lines.Clear();
  ASSERT_TRUE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START, "3"));
  EXPECT_EQ(Centre(), (std::array<int, 3>{0, 255, 0}));
  std::string last;
  // The locator remembers the path of the pattern shown, here the one with index 3.
  ASSERT_TRUE(locator_.GetLastPatternImage(&last));
  EXPECT_EQ(fs::path(last).filename(), "fine_tuning_pattern_3.jpg");
  ASSERT_TRUE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE, "5"));
  EXPECT_EQ(Centre(), (std::array<int, 3>{255, 0, 0}));
  // Text without a leading number still succeeds and selects pattern 0.
  ASSERT_TRUE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_CHANGE, "not a number"));
  EXPECT_EQ(Centre(), (std::array<int, 3>{255, 255, 255})) << "index 0";
  EXPECT_FALSE(lines.Has("Failed to start pattern image displaying"));
  ASSERT_TRUE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_STOP, nullptr));
  EXPECT_EQ(Centre(), (std::array<int, 3>{0, 0, 255})) << "the idle content again";
  EXPECT_FALSE(Run(DT_KSGN2KTLR_LAYOUT_CONF_DISP_PATTERN_START, nullptr)) << "no body";
}

}  // namespace
