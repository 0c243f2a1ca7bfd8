// The media sync's intake over a real loopback socket and its step on a real builder:
// which datagrams start a step, the hold, and hostile input (indexes outside the vote
// histogram, thousands of senders, floods, playlists without length).
#include <cstdlib>

#include <graphsmith/gst/GstMedia.h>

#include "MediaRig.h"

namespace {

using namespace mstest;
using wallsync::TLC_MEDIA_SYNC;
using wallsync::TLC_PAUSE_SYNC;
using wallsync::TLC_SOURCE_SYNC;

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", "127.0.0.1");
    ASSERT_TRUE(player_->Listen());
  }
  void TearDown() override { player_.reset(); }
  void Use(std::unique_ptr<TlRtContent> c) {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    c->GetSceneAt(0)->SetStartedTime(plat::TickCount());
    player_->SetContent(std::move(c));
  }
  uint32_t RenderingId() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID();
  }
  void Send(const wallsync::_SyncPacket& p) { sender_.Send(player_->Port(), p.Encode()); }
  void Settle() { ASSERT_TRUE(player_->sync.WaitIdle(20000)); }

  Scratch scratch_;
  Sender sender_;
  std::unique_ptr<Player> player_;
};

TEST_F(IntakeTest, MediaReportOfThisContentLoadsTheGroupsSourceAnotherContentsDoesNot) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {{}}, 60000));
  auto other = Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2");
  other.contentId[3] ^= 0x55;
  Send(other);
  // Short and long datagrams are not sync datagrams at all.
  auto good = Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2").Encode();
  sender_.Send(player_->Port(), good.data(), 48);
  uint8_t longer[50] = {};
  std::copy(good.begin(), good.end(), longer);
  sender_.Send(player_->Port(), longer, sizeof longer);
  std::this_thread::sleep_for(200ms);
  Settle();
  EXPECT_EQ(player_->builder.GetSize(), 0);
  EXPECT_EQ(RenderingId(), 0u);

  Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return RenderingId() != 0; }));
  EXPECT_TRUE(WaitFor([&] { return Near(player_->At(0.5f, 0.5f), kRed); }));
  EXPECT_EQ(player_->builder.GetSize(), 1);
}

TEST_F(IntakeTest, HoldDropsMediaReportsUntilUnlocked) {
  Use(MakeContent({{1, {{"Image", "green.bmp"}}}}, {{}}, 60000));
  Send(Report(TLC_PAUSE_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return player_->sync.IsHeld(); }));
  Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  std::this_thread::sleep_for(200ms);
  Settle();
  EXPECT_EQ(RenderingId(), 0u);

  // A command's bracket clears the hold when it ends.
  player_->sync.Lock();
  player_->sync.Unlock();
  Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  EXPECT_TRUE(WaitFor([&] { return RenderingId() != 0; }));
}

// A report's sender counts as a player of its group: one naming an address it did not
// come from (another player's, or one outside the wall) is dropped.
TEST_F(IntakeTest, ReportsNamingAnAddressTheyDidNotComeFromAreDropped) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {{}}, 60000));
  for (const char* named : {"127.0.0.2", "10.0.0.2"}) {
    SCOPED_TRACE(named);
    // Sent from this host's first loopback address, naming another.
    for (uint8_t kind : {TLC_SOURCE_SYNC, TLC_MEDIA_SYNC}) {
      const auto bytes = Report(kind, 0, 1, 1, 0, named).Encode();
      sender_.Send(player_->Port(), bytes.data(), bytes.size());
    }
  }
  std::this_thread::sleep_for(200ms);
  Settle();
  EXPECT_EQ(player_->sync.States().SourceCount(), 0u);
  EXPECT_EQ(RenderingId(), 0u);
  // The same report from the address it names.
  Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  EXPECT_TRUE(WaitFor([&] { return RenderingId() != 0; }));
}

// Idle content or a template's media plays alone, kept at the master's position; a pause
// datagram holds it in place. It has no scene change to end the hold: its next loop does,
// or a finished video would stay on its last frame for good.
TEST_F(IntakeTest, PauseOfASingleMediaEndsWhenTheMediaLoops) {
  if (kThreadChecked) GTEST_SKIP() << "GStreamer under the thread checker";
  const fs::path clip = scratch_.Contents() / "media" / "clip.avi";
  const std::string made = MakeClip(clip, 10, "smpte");
  ASSERT_TRUE(made.empty()) << made;
  player_->builder.SetGraphFactory(graphsmith::CreateGstGraphFactory());
  uint32_t id = 0;
  ASSERT_GE(player_->builder.AddSource(clip.string(), id, 1, false, 0), 0);
  ASSERT_GE(player_->builder.Play(id), 0);
  player_->sync.SetSingleMedia(id, false, 0);
  auto position = [&] { Send(Report(wallsync::TLC_POSITION_SYNC, 0, 0, 0, 0, "127.0.0.2", 0)); };
  // Looping under the master's positions.
  ASSERT_TRUE(WaitFor([&] { return player_->builder.IsComplete(id); }));
  ASSERT_TRUE(WaitFor([&] {
    position();
    return !player_->builder.IsComplete(id);
  }));

  Send(Report(TLC_PAUSE_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  ASSERT_TRUE(WaitFor([&] { return player_->sync.IsHeld(); }));
  ASSERT_TRUE(WaitFor([&] { return player_->builder.IsComplete(id); }));
  // The finished media starts again on the next position, and the hold is over.
  EXPECT_TRUE(WaitFor([&] {
    position();
    std::this_thread::sleep_for(100ms);
    return !player_->builder.IsComplete(id) && !player_->sync.IsHeld();
  }));
  // And it loops on afterwards.
  ASSERT_TRUE(WaitFor([&] { return player_->builder.IsComplete(id); }));
  EXPECT_TRUE(WaitFor([&] {
    position();
    std::this_thread::sleep_for(100ms);
    return !player_->builder.IsComplete(id);
  }));
  player_->sync.SetSingleMedia(0, false, 0);
}

TEST_F(IntakeTest, HostileReportsNeitherCrashNorGrowTheTables) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}, {"Image", "green.bmp"}}}}, {{}}, 60000));
  // A source index of 300 and negative ones go nowhere near the vote histogram.
  for (int16_t idx : {int16_t{300}, int16_t{-5}, int16_t{32767}}) Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, idx, "127.0.0.9"));
  // Scene indexes and groups the content does not have.
  Send(Report(TLC_MEDIA_SYNC, 999, 1, 1, 0, "127.0.0.9"));
  Send(Report(TLC_SOURCE_SYNC, -300, 1, 1, 0, "127.0.0.9"));
  Send(Report(TLC_MEDIA_SYNC, 0, 77, 77, 0, "127.0.0.9"));
  // 5,000 distinct senders as fast as the socket takes them: the queue and the tables
  // stay within their bounds and what does not fit is dropped.
  for (uint32_t i = 0; i < 5000; ++i) {
    std::string a = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    Send(Report(i % 2 ? TLC_SOURCE_SYNC : TLC_MEDIA_SYNC, 0, 1, 1, static_cast<int16_t>(i % 2), a));
  }
  std::this_thread::sleep_for(300ms);
  Settle();
  EXPECT_LE(player_->sync.States().SourceCount(), mediasync::MediaStateChecker::kMaxSources);
  EXPECT_LE(player_->sync.States().VoteCount(), mediasync::MediaStateChecker::kMaxSources);
  // Still working afterwards.
  Send(Report(TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  EXPECT_TRUE(WaitFor([&] { return RenderingId() != 0; }));
}

TEST_F(IntakeTest, FloodBeyondTheQueueIsDroppedNotQueued) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {{}}, 60000));
  // Hold the worker inside a step (it needs the content lock) while datagrams pile up.
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    // The kernel may drop some when the intake thread falls behind: keep sending until the
    // queue itself has refused some.
    ASSERT_TRUE(WaitFor([&] {
      for (int i = 0; i < static_cast<int>(mediasync::MediaSync::kQueueMax); ++i)
        Send(Report(TLC_SOURCE_SYNC, 0, 1, 1, 0, "127.0.0.3"));
      return player_->sync.Dropped() > 0;
    }));
  }
  Settle();
}

class StepTest : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    player_->sync.SetTickSource([this] { return now_.load(); });
  }
  bool Step(int16_t index = 0) {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->sync.PlayNextMedia(Report(TLC_MEDIA_SYNC, 0, 1, 1, index, "127.0.0.2"));
  }
  void Started(uint32_t tick) {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    player_->content->GetSceneAt(0)->SetStartedTime(tick);
  }
  std::atomic<uint32_t> now_{100000};
};

TEST_F(StepTest, NothingLoadsInTheScenesLastSecond) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {{}}, 10000));
  Started(now_ - 9200);  // 800 ms left
  EXPECT_FALSE(Step());
  EXPECT_EQ(player_->builder.GetSize(), 0);
  Started(now_ - 8900);  // 1100 ms left
  EXPECT_TRUE(Step());
  EXPECT_NE(RenderingId(), 0u);
}

TEST_F(StepTest, PictureEndingInTheLastSecondStaysUntilTheSceneRunsAgain) {
  Use(MakeContent({{1, {{"Image", "red.bmp", 300}, {"Image", "green.bmp", 300}}}}, {{}}, 10000));
  Started(now_ - 8500);
  EXPECT_TRUE(Step());
  const uint32_t first = RenderingId();
  ASSERT_NE(first, 0u);
  std::this_thread::sleep_for(400ms);  // the picture has played its time
  // 900 ms before the scene's end, then after it (the wall has not changed the scene yet):
  // nothing loads, and the ended picture stays on screen.
  for (uint32_t step : {600u, 1000u}) {
    now_ += step;
    Step();
    EXPECT_EQ(RenderingId(), 0u);
    EXPECT_EQ(player_->builder.GetSize(), 1);
    EXPECT_TRUE(Near(player_->At(0.5f, 0.5f), kRed));
  }
  // The scene changes: its playlist starts again from its first source, which replaces the
  // held picture once it runs.
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    TlRtScene* scene = player_->content->GetSceneAt(0);
    mediasync::MediaPlayControl::StopSceneMedia(&player_->effecters, &player_->builder, scene,
                                                player_->content.get(), false, false);
    EXPECT_EQ(player_->content->GetMediaContents(1)->GetCurrentSourcePosition(), 0);
  }
  Started(now_ - 100);
  EXPECT_TRUE(Step());
  EXPECT_NE(RenderingId(), 0u);
  EXPECT_NE(RenderingId(), first);
  EXPECT_EQ(player_->builder.GetSize(), 1);
}

TEST_F(StepTest, HiddenScreensAndScreensOutsideTheirTimeAreNotLoaded) {
  ScreenDef hidden;
  hidden.z = -1;
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {hidden}, 60000));
  Started(now_ - 1000);
  EXPECT_FALSE(Step());
  EXPECT_EQ(player_->builder.GetSize(), 0);

  ScreenDef late;
  late.durationMs = 500;  // its time within the scene is over
  Use(MakeContent({{1, {{"Image", "red.bmp"}}}}, {late}, 60000));
  Started(now_ - 1000);
  Step();
  EXPECT_EQ(player_->builder.GetSize(), 0);
}

TEST_F(StepTest, PlaylistWithoutLengthPlaysItsCurrentSourceAndNeverDividesByZero) {
  Use(MakeContent({{1, {{"Image", "red.bmp", 0}, {"Image", "green.bmp", 0}}}}, {{}}, 60000));
  Started(now_ - 1000);
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  TlRtMediaContents* group = player_->content->GetMediaContents(1);
  TlRtScene* scene = player_->content->GetSceneAt(0);
  EXPECT_FALSE(player_->sync.IsNotCorrectTimeToPlay(group, scene));
  player_->sync.ReCalMedPos(group, scene);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 0);
  Step();
  EXPECT_NE(RenderingId(), 0u);
}

TEST_F(StepTest, PlaylistWindowFollowsTheScenesElapsedTime) {
  // Two 6 s pictures and a 6 s video: a cycle of 18 s; each source's window reaches 4 s
  // either side.
  Use(MakeContent({{1, {{"Image", "red.bmp"}, {"Image", "green.bmp"}, {"Video", "clip.mp4"}}}}, {{}}, 60000));
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  TlRtMediaContents* group = player_->content->GetMediaContents(1);
  TlRtScene* scene = player_->content->GetSceneAt(0);
  struct Case {
    uint32_t elapsed;
    int16_t current;
    bool wrong;
  } cases[] = {{1000, 0, false}, {10000, 0, false}, {10001, 0, true}, {1000, 1, true},
               {2000, 1, false}, {16000, 1, false}, {16001, 1, true}, {18000 + 13000, 2, false}};
  for (const Case& c : cases) {
    scene->SetStartedTime(now_ - c.elapsed);
    group->SetCurrentSourcePosition(c.current);
    EXPECT_EQ(player_->sync.IsNotCorrectTimeToPlay(group, scene), c.wrong) << c.elapsed << " " << c.current;
  }
  // 13.2 s into the cycle the video plays; the scene start moves 700 ms later so it runs
  // from 500 ms into its span.
  scene->SetStartedTime(now_ - 13200);
  group->SetCurrentSourcePosition(1);
  EXPECT_EQ(player_->sync.ReCalMedPos(group, scene), 0u);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 2);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 12500u);
  EXPECT_TRUE(scene->IsSkipSendSceneSync());
  // 7.2 s in, the second picture: it starts 1.2 s into its time, and the scene time stays.
  scene->SetStartedTime(now_ - 7200);
  group->SetCurrentSourcePosition(0);
  EXPECT_EQ(player_->sync.ReCalMedPos(group, scene), 1200u);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 1);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 7200u);
  EXPECT_FALSE(scene->IsSkipSendSceneSync());
  // Within 500 ms of its span's start a picture starts from its beginning.
  scene->SetStartedTime(now_ - 6400);
  group->SetCurrentSourcePosition(0);
  EXPECT_EQ(player_->sync.ReCalMedPos(group, scene), 0u);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 1);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 6400u);
  // The first picture played its whole time here and the wall showed it too, 1.2 s into the
  // second's span by this scene's time (the wall's first step came that late): the second
  // starts from its beginning, not cut short, and the scene time moves 700 ms later. When
  // the group's vote had already moved on to it, this player is the late one and joins.
  scene->SetStartedTime(now_ - 7200);
  group->SetCurrentSourcePosition(0);
  EXPECT_EQ(player_->sync.ReCalMedPos(group, scene, 0), 0u);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 1);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 6500u);
  EXPECT_TRUE(scene->IsSkipSendSceneSync());
  scene->SetStartedTime(now_ - 7200);
  group->SetCurrentSourcePosition(1);
  EXPECT_EQ(player_->sync.ReCalMedPos(group, scene, 0), 1200u);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 7200u);

  // The first source ended 1.5 s before its span by this scene's time (its position was
  // moved on to the wall's): the second follows, and the scene time moves to its span.
  scene->SetStartedTime(now_ - 4500);
  group->SetCurrentSourcePosition(0);
  player_->sync.ReCalMedPos(group, scene, 0);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 1);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 6000u);
  // Without an ended source the time alone decides: the first plays on.
  scene->SetStartedTime(now_ - 4500);
  group->SetCurrentSourcePosition(0);
  player_->sync.ReCalMedPos(group, scene);
  EXPECT_EQ(group->GetCurrentSourcePosition(), 0);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 4500u);
}

// Steps come once per clock tick. A picture of whole seconds falls due within milliseconds
// of a step: at that step every player changes it, whatever its load took, not some of them
// a tick later.
TEST_F(StepTest, PictureDueWithinHalfATickChangesAtThisStep) {
  Use(MakeContent({{1, {{"Image", "red.bmp", 1000}, {"Image", "green.bmp", 1000}}}}, {{}}, 60000));
  Started(now_ - 100);
  Step();
  const uint32_t first = RenderingId();
  ASSERT_NE(first, 0u);
  // 650 ms on (the picture's own time runs on the real clock), 350 ms of it left.
  std::this_thread::sleep_for(650ms);
  now_ += 650;
  Step();
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  EXPECT_EQ(player_->content->GetMediaContents(1)->GetCurrentSourcePosition(), 1);
  EXPECT_NE(player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID(), first);
  EXPECT_EQ(player_->sync.StepPeriod(), mediasync::MediaSync::kDefaultStepPeriod);
}

// A player that changes picture late (it was a tick behind, or lost the clock for a while)
// starts the picture where the wall's time is in it, so that it ends with the wall's.
TEST_F(StepTest, LatePictureStartsWhereTheWallIsInIt) {
  Use(MakeContent({{1, {{"Image", "red.bmp"}, {"Image", "green.bmp"}, {"Image", "blue.bmp"}}}}, {{}}, 60000));
  Started(now_ - 100);
  Step();
  ASSERT_NE(RenderingId(), 0u);
  // 10.5 s into the scene: the first picture's window is over, the second's time began
  // 4.5 s ago.
  now_ += 10400;
  Step();
  std::lock_guard<std::recursive_mutex> g(player_->lock);
  TlRtScene* scene = player_->content->GetSceneAt(0);
  EXPECT_EQ(player_->content->GetMediaContents(1)->GetCurrentSourcePosition(), 1);
  EXPECT_EQ(now_ - scene->GetStartedTime(), 10500u);
  graphsmith::LONGLONG pos = 0;
  ASSERT_GE(player_->builder.GetCurrentPosition(scene->GetScreen(0)->GetRenderingID(), &pos), 0);
  EXPECT_GE(pos, 45000000);
  EXPECT_LT(pos, 50000000);
}

}  // namespace
