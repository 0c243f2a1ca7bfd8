// A picture of a playlist that a player loads with no agreed start (the layout's first
// showing: each player gets to it at its own first step after its load; the next picture of
// one that ended here, maybe a tick after the wall's) takes the position of a player further
// on, at its load or at once after it, so that it ends, and the playlist changes, with that
// player's rather than a tick or more later.
#include "MediaRig.h"

namespace first_picture_join_test {
namespace {

using namespace mstest;

constexpr uint32_t kItemMs = 20000;
constexpr uint32_t kSceneMs = 120000;
// How far on the player further on is: more than this test's steps can take on a busy machine.
constexpr uint64_t kPeerMs = 10000;

struct Case {
  const char* what;
  uint32_t firstMs;     // the first picture's time
  bool ownReportFirst;  // the player's own report (no position yet) loads the first picture
  int16_t peerIndex;    // the picture the player further on reports
  Rgb measured;         // the picture whose position is read
  bool joins;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FirstPictureJoinTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", "127.0.0.1");
  }
  void TearDown() override { player_.reset(); }
  void Step(const wallsync::_SyncPacket& p) {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    player_->sync.PlayNextMedia(p);
  }

  Scratch scratch_;
  std::unique_ptr<Player> player_;
};

TEST_P(FirstPictureJoinTest, FirstPictureTakesTheWallsPosition) {
  const Case& c = GetParam();
  auto content = MakeContent(
      {{1, {{"Image", "red.bmp", c.firstMs}, {"Image", "green.bmp", kItemMs}, {"Image", "blue.bmp", kItemMs}}}}, {{}},
      kSceneMs);
  // The scene started a moment ago: a screen shows from the scene's first millisecond on.
  content->GetSceneAt(0)->SetStartedTime(plat::TickCount() - 100);
  player_->SetContent(std::move(content));
  const auto peer =
      Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, c.peerIndex, "127.0.0.2", kPeerMs * 10000);
  auto id = [&] {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID();
  };
  graphsmith::LONGLONG pos = 0;
  auto shows = [&](Rgb colour) {
    return Near(player_->At(0.5f, 0.5f), colour) && player_->builder.GetCurrentPosition(id(), &pos) >= 0 && pos > 0;
  };
  if (c.ownReportFirst) {
    Step(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.1"));
    // The peer's report comes on a later tick, with the picture up.
    ASSERT_TRUE(WaitFor([&] { return shows(kRed); })) << c.what << ": the first picture never showed";
    // A first picture shorter than a tick has played its time by then (read by position:
    // the builder's own completion check would pause it).
    if (c.firstMs < kItemMs)
      ASSERT_TRUE(WaitFor([&] {
        return player_->builder.GetCurrentPosition(id(), &pos) >= 0 && pos >= static_cast<int64_t>(c.firstMs) * 10000;
      })) << c.what;
  }
  Step(peer);
  ASSERT_TRUE(WaitFor([&] { return shows(c.measured); })) << c.what << ": the picture never showed";
  const int64_t posMs = pos / 10000;
  // Taken over, the position only moves on from the peer's; counted from its own load, it
  // is the time this test took since.
  if (c.joins)
    EXPECT_GE(posMs, static_cast<int64_t>(kPeerMs) - 20) << c.what << ": position " << posMs << " ms";
  else
    EXPECT_LT(posMs, static_cast<int64_t>(kPeerMs) - 20) << c.what << ": position " << posMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Loads, FirstPictureJoinTest,
    ::testing::Values(
        // The report of a player further on is the step that loads the picture.
        Case{"loaded at a peer's report", kItemMs, false, 0, kRed, true},
        // Its own report loads it; the peer's comes within the hold-off after a start.
        Case{"loaded at its own report then a peer's", kItemMs, true, 0, kRed, true},
        // A peer on another picture says nothing of this one's position.
        Case{"a peer on another picture", kItemMs, false, 1, kRed, false},
        // The first picture played its time here; the peer is on the next one already.
        Case{"the next picture of one that ended here", 600, true, 1, kGreen, true}),
    [](const ::testing::TestParamInfo<Case>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (ch == ' ' || ch == '\'') ch = '_';
      return n;
    });

}  // namespace
}  // namespace first_picture_join_test
