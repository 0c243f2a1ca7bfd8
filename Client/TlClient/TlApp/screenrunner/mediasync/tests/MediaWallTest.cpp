// Three players of one wall in one process, each with its own media builder and media
// sync on a loopback port, fed every 500 ms with every player's media reports as the
// clock casters send them: a three-picture playlist advances together, a player whose
// group voted another index follows only after the hold-offs, and no change leaves a
// black frame.
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>

#include "MediaRig.h"

// SDL keeps a few small blocks of each software renderer to the end of the process; the
// leak checker would report them for every builder these tests make. GStreamer (the video of
// the single-media tests) keeps its type and registry blocks in GLib's memory likewise, as the
// player itself does.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libSDL2-2.0.so\nleak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\n";
}
// Pictures converted at once by the compositors of two players share SDL's pixel-format
// cache, which SDL guards with its own atomic lock, out of the thread checker's sight.
extern "C" const char* __tsan_default_suppressions() { return "race:SdlCompositor::LoadPicture\nrace:libSDL2-2.0.so\n"; }

namespace {

using namespace mstest;
using Clock = std::chrono::steady_clock;

class WallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    for (int i = 0; i < 3; ++i) {
      players_.push_back(std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / ("pop" + std::to_string(i)),
                                                  "127.0.0." + std::to_string(i + 1)));
      ASSERT_TRUE(players_.back()->Listen());
    }
  }
  void TearDown() override {
    StopTicks();
    players_.clear();
  }
  // The playlist of three pictures of ms each; every player's scene started `elapsed` ms ago.
  void Play(uint32_t elapsed, int16_t startIndexOfC, uint32_t ms = 6000) {
    uint32_t started = plat::TickCount() - elapsed;
    for (size_t i = 0; i < players_.size(); ++i) {
      auto c = MakeContent({{1, {{"Image", "red.bmp", ms}, {"Image", "green.bmp", ms}, {"Image", "blue.bmp", ms}}}},
                           {{}}, 600000);
      c->GetSceneAt(0)->SetStartedTime(started);
      if (i == 2) c->GetMediaContents(1)->SetCurrentSourcePosition(startIndexOfC);
      players_[i]->SetContent(std::move(c));
    }
  }
  void StartTicks() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      Sender s;
      std::vector<Player*> all;
      for (auto& p : players_) all.push_back(p.get());
      while (ticking_) {
        for (auto& p : players_) CasterTick(*p, all, s);
        for (int i = 0; i < 50 && ticking_; ++i) std::this_thread::sleep_for(10ms);
      }
    });
  }
  void StopTicks() {
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }
  // When player i first shows colour c, waiting up to limit.
  std::optional<Clock::time_point> WhenShows(size_t i, Rgb c, std::chrono::milliseconds limit = 20s) {
    if (WaitFor([&] { return Near(players_[i]->At(0.5f, 0.5f), c); }, limit)) return Clock::now();
    return std::nullopt;
  }

  Scratch scratch_;
  std::vector<std::unique_ptr<Player>> players_;
  std::atomic<bool> ticking_{false};
  std::thread ticker_;
};

TEST_F(WallTest, PlaylistAdvancesTogetherAndTheOddPlayerFollowsAfterTheHoldOffs) {
  // 3 s into the cycle: both the first and the second source are inside their windows,
  // so only the vote can move the third player, which starts on the second source.
  Play(3000, 1);
  StartTicks();
  ASSERT_TRUE(WhenShows(0, kRed));
  ASSERT_TRUE(WhenShows(1, kRed));
  ASSERT_TRUE(WhenShows(2, kGreen));

  // The hold-offs count on the player's own clock from the start its media sync stamped
  // on the source; the test may see the picture a good while later on a busy machine, so
  // the frames are judged against that stamp, not against when the test first saw them.
  mediasync::MediaStateChecker& states = players_[2]->sync.States();
  ASSERT_TRUE(WaitFor([&] { return states.GetMediaSyncTime(1) != 0; }, 5s));
  const uint32_t started = states.GetMediaSyncTime(1);
  // Nothing moves it during the first 2.5 s after its source started; then it follows the
  // majority. Every frame is watched until the change, each read between two ticks.
  std::optional<uint32_t> redSeen;  // tick after the read of the first red frame
  uint32_t lastGreen = 0;           // tick before the read of the last green frame
  for (auto end = Clock::now() + 20s; Clock::now() < end && !redSeen;) {
    const uint32_t before = plat::TickCount();
    const Rgb c = players_[2]->At(0.5f, 0.5f);
    if (Near(c, kRed)) redSeen = plat::TickCount();
    else if (Near(c, kGreen)) lastGreen = before;
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(redSeen) << "the odd player did not follow the majority";
  EXPECT_GE(*redSeen - started, 2500u) << "changed before the hold-off";
  EXPECT_GT(states.GetMediaChangedTime(1) - started, 2500u) << "the change was forced before the hold-off";
  std::printf("source started at tick %u; last seen green %d ms, first red %d ms after it\n", started,
              static_cast<int>(lastGreen - started), static_cast<int>(*redSeen - started));
  EXPECT_EQ(players_[2]->CurrentIndex(1), 0);

  // The first two change to the second picture together when the first has played its 6 s;
  // the third follows the vote within the hold-offs and its source's last second.
  auto aGreen = WhenShows(0, kGreen);
  auto bGreen = WhenShows(1, kGreen);
  ASSERT_TRUE(aGreen && bGreen);
  auto gap = *aGreen > *bGreen ? *aGreen - *bGreen : *bGreen - *aGreen;
  EXPECT_LT(gap, 1500ms);
  auto cGreen2 = WhenShows(2, kGreen, 15s);
  ASSERT_TRUE(cGreen2);
  EXPECT_LT(*cGreen2 - *aGreen, 8000ms);
  EXPECT_EQ(players_[0]->CurrentIndex(1), 1);
  EXPECT_EQ(players_[1]->CurrentIndex(1), 1);
}

TEST_F(WallTest, NextPictureStartsBeforeThePreviousIsDeleted) {
  // At the start of the first picture's span: it loads now and changes after its 2 s.
  Play(0, 0, 2000);
  StartTicks();
  ASSERT_TRUE(WhenShows(0, kRed));
  // Watch every composed frame of the first player across the change.
  std::atomic<int> black{0}, frames{0};
  auto until = Clock::now() + 20s;
  bool changed = false;
  while (Clock::now() < until) {
    Rgb c = players_[0]->At(0.5f, 0.5f);
    ++frames;
    if (Near(c, kBlack)) ++black;
    if (Near(c, kGreen)) {
      changed = true;
      break;
    }
  }
  ASSERT_TRUE(changed);
  EXPECT_GT(frames.load(), 10);
  EXPECT_EQ(black.load(), 0) << "a black frame between the two pictures";
  // The red picture was deleted once the green one ran: one source in the builder.
  EXPECT_TRUE(WaitFor([&] { return players_[0]->builder.GetSize() == 1; }, 5s));
}

}  // namespace
