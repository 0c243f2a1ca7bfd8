// A player that loaded a playlist scene after the rest of the wall counts the scene's time
// from its own load until the wall's scene reports move it on (the real scene sync: the
// peers' elapsed times, then the player's own report). The media step after that move shows
// the picture the wall's time gives; a move that keeps the picture reloads nothing.
#include "MediaRig.h"
#include "sync/ClockCaster.h"
#include "sync/SceneSync.h"

namespace {

using namespace mstest;

constexpr uint32_t kItemMs = 10000;  // each picture's time: a loaded machine's load fits in it
constexpr uint32_t kSceneMs = 60000;
constexpr const char* kOwn = "10.0.0.4";
constexpr const char* kPeer = "10.0.0.1";

// The scene sync's view of the player's content, under the player's content lock.
class PlayerScenes : public wallsync::ISceneSource {
 public:
  explicit PlayerScenes(Player& p) : p_(p) {}
  int GetSceneCount() override {
    std::lock_guard<std::recursive_mutex> g(p_.lock);
    return p_.content ? p_.content->GetSceneCount() : 0;
  }
  int GetCurrentScenePosition() override {
    std::lock_guard<std::recursive_mutex> g(p_.lock);
    return p_.content ? p_.content->GetCurrentScenePosition() : -1;
  }
  bool GetScene(int index, wallsync::SceneInfo* out) override {
    std::lock_guard<std::recursive_mutex> g(p_.lock);
    TlRtScene* s = p_.content ? p_.content->GetSceneAt(static_cast<short>(index)) : nullptr;
    if (s == nullptr) return false;
    out->index = index;
    out->number = s->GetNo();
    out->playTimeMs = s->GetPlayTime();
    out->startedTick = s->GetStartedTime();
    return true;
  }
  void SetSceneStartedTime(int index, uint32_t tick) override {
    std::lock_guard<std::recursive_mutex> g(p_.lock);
    if (TlRtScene* s = p_.content ? p_.content->GetSceneAt(static_cast<short>(index)) : nullptr) s->SetStartedTime(tick);
  }
  bool IsServerPlaylist() override { return false; }
  std::string GetContentID() override { return kContentId; }

 private:
  Player& p_;
};

struct CatchUp {
  const char* what;
  // The wall's elapsed time of the scene when its report goes out; the player's own count
  // is passed in (it started its scene half a second before it loaded the first picture).
  std::function<uint32_t(uint32_t own)> wall;
  // The picture the peer reports; by default the one the wall's time gives. A peer whose
  // first load was late shows its picture past the span the scene's time gives it.
  int16_t peerShows = -1;
};
void PrintTo(const CatchUp& c, std::ostream* os) { *os << c.what; }

class SceneCatchUpTest : public ::testing::TestWithParam<CatchUp> {
 protected:
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", kOwn);
    source_ = std::make_unique<PlayerScenes>(*player_);
    caster_.SetOwnAddress(kOwn);
    scenes_.SetClockCaster(&caster_);
  }
  void TearDown() override {
    scenes_.SetContent(nullptr, nullptr);
    source_.reset();
    player_.reset();
  }
  void Step(const wallsync::_SyncPacket& p) {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    player_->sync.PlayNextMedia(p);
  }
  void SceneReport(const char* from, uint32_t elapsed) {
    wallsync::_SyncPacket p;
    p.type = wallsync::TLC_SCENE_SYNC;
    p.wallId = wallsync::kUnsetWallId;
    p.sceneIndex = 0;
    p.valueA = elapsed;
    p.valueB = kSceneMs - elapsed;
    p.sender = wallsync::InetAddr(from);  // a player names itself
    wallsync::SyncBytes b = p.Encode();
    scenes_.ServiceHandler(b.data(), static_cast<int>(b.size()), from, wallsync::kDefaultSceneSyncPort);
  }
  uint32_t Elapsed() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return plat::TickCount() - player_->content->GetSceneAt(0)->GetStartedTime();
  }
  uint32_t RenderingId() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID();
  }

  Scratch scratch_;
  std::unique_ptr<Player> player_;
  std::unique_ptr<PlayerScenes> source_;
  wallsync::ClockCaster caster_;
  wallsync::SceneSync scenes_;
};

TEST_P(SceneCatchUpTest, TheStepAfterTheWallMovedTheSceneShowsTheWallsPicture) {
  const CatchUp& c = GetParam();
  auto content = MakeContent(
      {{1, {{"Image", "red.bmp", kItemMs}, {"Image", "green.bmp", kItemMs}, {"Image", "blue.bmp", kItemMs}}}}, {{}},
      kSceneMs);
  content->GetSceneAt(0)->SetStartedTime(plat::TickCount() - 500);
  player_->SetContent(std::move(content));
  scenes_.SetContent(source_.get(), nullptr);

  // Its own count chooses the first picture.
  Step(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, 0, kOwn));
  ASSERT_TRUE(WaitFor([&] { return Near(player_->At(0.5f, 0.5f), kRed); })) << "the first picture never showed";
  const uint32_t first = RenderingId();
  ASSERT_NE(first, 0u);

  // The wall's report, then the player's own: the scene sync moves the scene's start.
  const uint32_t own = Elapsed();
  ASSERT_LT(own + 4000, kItemMs) << "the first picture's time passed before the test got here";
  const uint32_t wall = c.wall(own);
  const uint32_t sent = plat::TickCount();
  SceneReport(kPeer, wall);
  SceneReport(kOwn, Elapsed());
  const uint32_t moved = Elapsed();
  const uint32_t wallNow = wall + (plat::TickCount() - sent);
  ASSERT_LE(std::abs(static_cast<int>(moved) - static_cast<int>(wallNow)), 1000)
      << "the scene sync did not move the scene to the wall's time: " << moved << " ms, the wall's " << wallNow;
  const int16_t index = c.peerShows != -1 ? c.peerShows : static_cast<int16_t>((moved / kItemMs) % 3);
  const Rgb colour = index == 0 ? kRed : index == 1 ? kGreen : kBlue;

  // One media step: a peer's report of the picture it shows.
  Step(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, index, kPeer, 1500ULL * 10000));
  EXPECT_EQ(player_->CurrentIndex(1), index) << c.what << ": own count " << own << " ms, the wall's " << wall << " ms";
  if (index == 0)
    EXPECT_EQ(RenderingId(), first) << c.what << ": the picture the wall shows was loaded again";
  else
    EXPECT_NE(RenderingId(), first) << c.what;
  EXPECT_TRUE(WaitFor([&] { return Near(player_->At(0.5f, 0.5f), colour); }))
      << c.what << ": the wall's picture did not show";
}

INSTANTIATE_TEST_SUITE_P(
    Joins, SceneCatchUpTest,
    ::testing::Values(
        // Within the time window the first picture keeps before it counts as misplaced.
        CatchUp{"a picture behind", [](uint32_t) { return kItemMs + kItemMs / 4; }},
        CatchUp{"two pictures behind", [](uint32_t) { return 2 * kItemMs + kItemMs / 2; }},
        // Behind by more than the scene sync's margin, on the same picture, seconds from its end.
        CatchUp{"the same picture", [](uint32_t own) { return std::min(own + 2000, kItemMs - 3000); }},
        // The wall's time is past the first picture, but the wall shows it still: the player
        // keeps it with the wall rather than change a picture ahead of it.
        CatchUp{"the picture the wall still shows", [](uint32_t) { return kItemMs + 300; }, 0}),
    [](const ::testing::TestParamInfo<CatchUp>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

}  // namespace
