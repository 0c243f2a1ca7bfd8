/*
 * Plays one ticker on several PCs within one process and checks that together they show a single
 * picture. Each WallPc runs the whole command on its own screen, sync and locator, but the PCs of
 * a test share one WallClock, so their crawl origins can be compared. The master's sync packet
 * goes through Caster as a real loopback datagram and arrives on another thread, hence WaitFor.
 * Time moves only by hand: first the clock is stepped, then PollHandler is called on each PC.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "TextRig.h"
#include "sync/SyncPacket.h"
#include "text/TextLocator.h"
#include "text/TextSync.h"
#include "text/TickerCommand.h"

namespace {

using namespace texttest;

constexpr int16_t kTickerWall = 12;
constexpr const char* kText =
    "Tilora wall ticker crawling leftward across the whole bottom row of the wall, seam after seam, "
    "long enough to cover both screens at once";

std::string TickerBody() {
  return std::string("TICK-1|1|") + kText +
         "|Liberation Sans|small|true|false|false|FFFF00|000080|NULL|0|bottom|right|normal|10:00:00|600";
}

// 10 s into a ticker that lasts 600 s, so the command finds it running.
plat::SystemTime TenPast() {
  plat::SystemTime t = plat::GetLocalTime();
  t.wHour = 10;
  t.wMinute = 0;
  t.wSecond = 10;
  t.wMilliseconds = 0;
  return t;
}

// One PC of a 2 x 2 wall of 640 x 360 screens, its ticker started by the command.
struct WallPc {
  Screen screen{kW, kH};
  TextSync sync;
  TextLocator loc;
  // Returns false when the sync can't start as well as when the command is refused, so a test that
  // expects a refusal has to check the log line too.
  bool Start(const std::string& vmid, WallClock& wall) {
    sync.SetBuilder(&screen.builder);
    sync.SetCrawlPeriod(-1);
    sync.SetWallID(kTickerWall);
    sync.SetWallClock(wall.Source());
    // Port 0 lets the system choose a free port, so several PCs can run side by side; GetLocalPort
    // tells where to send.
    if (!sync.Start("127.0.0.1", 0)) return false;
    auto tpl = WallTemplate(2, 2, kW, kH, 2 * kW, 2 * kH, 0, kW, kH);
    loc.SetTemplateContent(tpl.get());
    loc.SetTextSync(&sync);
    loc.SetVMIDSource([vmid] { return vmid; });
    loc.SetCaster([](TextSync*) {});
    loc.SetClock(TenPast);
    return Play();
  }
  // Sends the same body again, with the same id, which starts the ticker anew with a later crawl
  // origin.
  bool Play() {
    PlayTickerMsg cmd(&loc, ServerMessage(TickerBody()));
    return cmd.DoProcess(nullptr);
  }
  // The crawl count of this PC at wall time t.
  int CountAt(int64_t t) { return static_cast<int>((t - sync.GetCrawlOrigin()) / TextSync::kCrawlPeriodNs); }
};

class Caster {
 public:
  Caster() { fd_ = ::socket(AF_INET, SOCK_DGRAM, 0); }
  ~Caster() { ::close(fd_); }
  void Send(const wallsync::SyncBytes& b, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// Waits until cond holds (the datagram went through the receive thread).
template <typename F>
bool WaitFor(F cond) {
  // Gives up after about 400 * 5 ms = 2 s, with one last check after the final sleep.
  for (int i = 0; i < 400; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST(WallTicker, OnlyTheBottomRowTakesABottomTicker) {
  Lines lines;
  WallClock wall;
  for (const char* vmid : {"VM0", "VM2"}) {
    lines.Clear();
    WallPc pc;
    EXPECT_FALSE(pc.Start(vmid, wall)) << vmid;
    EXPECT_TRUE(lines.Has("No intersect section for ticker msg")) << vmid;
    EXPECT_EQ(pc.sync.GetState(), TextSync::kIdle);
  }
}

// The bottom row of the wall: VM3 (column 1, the clock master) starts the ticker, VM1
// (column 0) 37 steps later; every 40 steps the master broadcasts its crawl and VM1 moves
// onto it, forward, and back once the master started its ticker again. The two screens
// side by side then show the ticker as one screen twice as wide does.
TEST(WallTicker, TheBottomRowCrawlsInStepAndAcrossTheSeam) {
  WallClock wall;
  WallPc left, right;
  // The master starts first, so its origin is the earlier one and its count the higher one.
  ASSERT_TRUE(right.Start("VM3", wall));
  wall.Steps(37);
  // The extra 3 ms puts the second start between two steps. CountAt drops the fraction, so the
  // difference is still 37.
  wall.now += 3000000;
  ASSERT_TRUE(left.Start("VM1", wall));
  ASSERT_FALSE(left.sync.IsShortMessage());
  EXPECT_EQ(left.sync.GetDeviat(), kW);
  EXPECT_EQ(right.sync.GetDeviat(), 0);
  EXPECT_EQ(right.CountAt(wall.now) - left.CountAt(wall.now), 37) << "started 37 steps later";
  Caster caster;
  const uint32_t master = inet_addr("127.0.0.1");
  int forward = 0, back = 0;
  // Six broadcasts, at steps 40 to 240. The one at 40 moves VM1 forward by 37 steps. The restart
  // at 100 sets the master back to 0, so the one at 120 moves VM1 back from 157 to 20. The other
  // four change nothing.
  for (int step = 1; step <= 240; ++step) {
    wall.Steps(1);
    right.sync.PollHandler();
    left.sync.PollHandler();
    if (step == 100) {
      ASSERT_TRUE(right.Play()) << "the master starts its ticker again";
    }
    if (step % 40 == 0) {
      // Both PCs' casters build on the master's tick; the master's datagram goes out.
      wallsync::SyncBytes b{}, own{};
      left.sync.BuildTextSync(kTickerWall, master, &own);
      ASSERT_TRUE(right.sync.BuildTextSync(kTickerWall, master, &b));
      const int64_t origin = left.sync.GetCrawlOrigin();
      // Read before sending, because the receive thread may count the datagram before the next
      // line here runs.
      const uint32_t heardLeft = left.sync.GetSyncCount(), heardRight = right.sync.GetSyncCount();
      caster.Send(b, left.sync.GetLocalPort());
      caster.Send(b, right.sync.GetLocalPort());
      ASSERT_TRUE(WaitFor([&] {
        return left.sync.GetSyncCount() > heardLeft && right.sync.GetSyncCount() > heardRight;
      })) << "step " << step;
      // The count is the time since the origin, so an earlier origin means a move forward and a
      // later one a move back.
      forward += left.sync.GetCrawlOrigin() < origin ? 1 : 0;
      back += left.sync.GetCrawlOrigin() > origin ? 1 : 0;
      EXPECT_EQ(left.CountAt(wall.now), right.CountAt(wall.now)) << "step " << step;
    }
  }
  EXPECT_EQ(forward, 1);
  EXPECT_EQ(back, 1);
  // The polls of step 240 ran before its broadcast; polling again brings the counts and the
  // screens to the origin held now.
  left.sync.PollHandler();
  right.sync.PollHandler();
  ASSERT_EQ(left.sync.GetCrawlCount(), right.sync.GetCrawlCount());
  const int crawled = right.sync.GetCrawlCount();
  EXPECT_EQ(left.sync.GetAbsPosCount(), right.sync.GetAbsPosCount());
  // VM1 lies one screen further left, so the same point of the text is kW further right in its own
  // pixels.
  EXPECT_EQ(left.sync.GetPosCount(), right.sync.GetPosCount() + kW);

  // Equal counts, equal wall positions: compare the seam with one screen of the whole row.
  Screen whole(2 * kW, kH);
  // A clock of its own, so that the reference can run its steps while the two PCs stand still.
  WallClock refWall;
  TextSync ref;
  ref.SetBuilder(&whole.builder);
  ref.SetCrawlPeriod(-1);
  ref.SetWallClock(refWall.Source());
  ASSERT_TRUE(ref.Start("127.0.0.1", 0));
  auto content = std::make_unique<TlRtTextContent>();
  {
    std::unique_ptr<TlRtTextContent> mine = left.loc.TakeTextContent();
    auto m = std::make_unique<TlRtTextMessage>();
    m->SetID("REF");
    m->SetText(kText);
    m->SetFontName("Liberation Sans");
    // 2 * 360 / 12 = 60 pixels. It is set directly because the reference has a boundary of only
    // one row, whose twelfth would be 30.
    m->SetFontSize(2 * kH / 12);  // the command's "small": boundary height / 12
    m->SetFontStyle(1);
    // Yellow FFFF00 and navy 000080 from the body, with red in the low byte.
    m->SetFontColor(0x0000FFFFu);
    m->SetBkColor(0x00800000u);
    m->SetCrawlDirection(TextSync::kLeft);
    m->SetCrawlSpeed(16);
    m->SetWallColumns(1);
    m->SetWallRows(1);
    m->SetColumn(0);
    m->SetRow(0);
    m->SetScreenWidth(2 * kW);
    m->SetScreenHeight(kH);
    m->SetBoundaryWidth(2 * kW);
    m->SetBoundaryHeight(kH);
    m->SetResolutionWidth(2 * kW);
    m->SetSourceWidth(1);
    m->SetSourceHeight(1);
    m->SetDestinationPositionY(kH - 2 * kH / 12);
    m->SetDestinationWidth(2 * kW);
    m->SetDestinationHeight(2 * kH / 12);
    m->SetDuration(600000);
    content->AddTextMessage(std::move(m));
  }
  ASSERT_TRUE(ref.SetContent(std::move(content)));
  ASSERT_TRUE(ref.Load());
  ASSERT_TRUE(ref.SetOutputRect());
  ASSERT_TRUE(ref.Play(0));
  // The master restarted at step 100, so this is 240 - 100 = 140 steps.
  refWall.Steps(crawled);
  ref.PollHandler();
  ASSERT_EQ(ref.GetPosCount(), left.sync.GetPosCount());

  std::vector<uint8_t> l = left.screen.Frame(), r = right.screen.Frame(), w = whole.Frame();
  const int band = kH - 2 * kH / 12;
  if (const char* dump = std::getenv("TEXTTEST_DUMP")) {
    auto ppm = [&](const std::string& name, const std::vector<uint8_t>& f, int w) {
      FILE* o = std::fopen((std::string(dump) + "/" + name + ".ppm").c_str(), "wb");
      std::fprintf(o, "P6 %d %d 255\n", w, kH);
      for (size_t i = 0; i < f.size(); i += 4) {
        // Frames hold blue, green, red and a fourth byte per pixel, while the picture file wants
        // red first.
        std::fputc(f[i + 2], o);
        std::fputc(f[i + 1], o);
        std::fputc(f[i], o);
      }
      std::fclose(o);
    };
    ppm("left", l, kW);
    ppm("right", r, kW);
    ppm("whole", w, 2 * kW);
  }
  int textPixels = 0, off = 0;
  for (int y = band; y < kH; ++y)
    for (int dx = -32; dx < 32; ++dx) {
      const int x = kW + dx;  // wall column
      // Columns 608 to 639 come from the left PC; from 640 on they are columns 0 to 31 of the
      // right one.
      const uint8_t* s = x < kW ? &l[(static_cast<size_t>(y) * kW + x) * 4] : &r[(static_cast<size_t>(y) * kW + x - kW) * 4];
      const uint8_t* ref = &w[(static_cast<size_t>(y) * 2 * kW + x) * 4];
      // Counts colour channels, not pixels: 60 rows of 64 columns make 11520 comparisons, of which
      // at most 4 may differ by more than 8.
      for (int c = 0; c < 3; ++c)
        if (std::abs(s[c] - ref[c]) > 8) ++off;
      if (s[1] > 0x80) ++textPixels;  // yellow text has green, navy none
    }
  EXPECT_LE(off, 4) << "the stitched seam differs from one wide screen";
  EXPECT_GT(textPixels, 0) << "text crosses the seam at this instant";
}

}  // namespace
