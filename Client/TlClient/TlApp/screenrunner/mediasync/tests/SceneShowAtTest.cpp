// How the media step starts the sources it loads, on a real builder and real media graphs:
// a scene the wall changed to starts its sources at the change's show instant even when a
// busy PC takes longer than the window after that instant to load them, loads them as soon
// as the change's hold ends, a source loaded after the window starts when it is loaded, and
// a source is placed before it runs.
#include <atomic>
#include <cstdlib>

#include <graphsmith/MediaGraph.h>
#include <graphsmith/gst/GstMedia.h>
#include <platform/Time.h>

#include "MediaRig.h"

namespace scene_show_at_test {
namespace {

using namespace mstest;
using graphsmith::IMediaGraph;

constexpr int64_t kMsNs = 1000000;
// The window after a scene's show instant in which its loads belong to the change.
constexpr int64_t kWindowNs = 2000 * kMsNs;
constexpr uint32_t kClipMs = 10000;

// What the media graphs of one player were asked: when they ran and what happened meanwhile.
struct Watch {
  std::atomic<int64_t> buildAfterNs{0};  // a file's build waits until this wall time
  std::atomic<int> buildMs{0};           // ...and takes this long
  std::mutex m;
  std::vector<int64_t> runs;          // the instant of each RunAt, 0 for a Run
  std::vector<int64_t> ranAt;         // when each run was asked for
  std::function<void()> afterFirstRun;  // on the running thread, right after the first run
};

// A real graph whose runs are recorded.
class WatchedGraph : public IMediaGraph {
 public:
  WatchedGraph(std::shared_ptr<IMediaGraph> real, Watch& w) : real_(std::move(real)), w_(w) {}
  HRESULT Run() override { return Ran(0, real_->Run()); }
  HRESULT RunAt(int64_t wallNs) override {
    HRESULT hr = real_->RunAt(wallNs);
    return Ran(wallNs, hr);
  }
  HRESULT Pause() override { return real_->Pause(); }
  HRESULT Stop() override { return real_->Stop(); }
  HRESULT GetState(int timeoutMs, graphsmith::GraphState* state) override { return real_->GetState(timeoutMs, state); }
  HRESULT GetPositions(int64_t* current, int64_t* stop) override { return real_->GetPositions(current, stop); }
  HRESULT GetStopPosition(int64_t* stop) override { return real_->GetStopPosition(stop); }
  HRESULT GetDuration(int64_t* duration) override { return real_->GetDuration(duration); }
  HRESULT SetPositions(const int64_t* current, const int64_t* stop) override {
    return real_->SetPositions(current, stop);
  }
  HRESULT AdjustClock(int64_t delta) override { return real_->AdjustClock(delta); }
  HRESULT WaitForCompletion(int timeoutMs) override { return real_->WaitForCompletion(timeoutMs); }
  HRESULT SetVolume(long hundredthsDb) override { return real_->SetVolume(hundredthsDb); }
  HRESULT TearDown() override { return real_->TearDown(); }

 private:
  HRESULT Ran(int64_t at, HRESULT hr) {
    bool first = false;
    {
      std::lock_guard<std::mutex> g(w_.m);
      first = w_.runs.empty();
      w_.runs.push_back(at);
      w_.ranAt.push_back(plat::WallNs());
    }
    if (first && w_.afterFirstRun) w_.afterFirstRun();
    return hr;
  }
  std::shared_ptr<IMediaGraph> real_;
  Watch& w_;
};

// The player's media engine, with the file builds of a busy PC: a build ends no earlier
// than the watch says.
class WatchedFactory : public graphsmith::IMediaGraphFactory {
 public:
  explicit WatchedFactory(Watch& w) : w_(w) {}
  HRESULT BuildFile(std::string_view path, std::shared_ptr<graphsmith::IVideoSink> sink,
                    std::shared_ptr<IMediaGraph>* out) override {
    while (plat::WallNs() < w_.buildAfterNs.load()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(w_.buildMs.load()));
    std::shared_ptr<IMediaGraph> real;
    HRESULT hr = real_->BuildFile(path, std::move(sink), &real);
    if (SUCCEEDED(hr)) *out = std::make_shared<WatchedGraph>(std::move(real), w_);
    return hr;
  }
  HRESULT BuildMemoryPicture(int width, int height, const uint8_t* const* pixels, int64_t frameLength,
                             std::shared_ptr<graphsmith::IVideoSink> sink, std::shared_ptr<IMediaGraph>* out) override {
    return real_->BuildMemoryPicture(width, height, pixels, frameLength, std::move(sink), out);
  }
  HRESULT BuildNetworkStream(std::shared_ptr<graphsmith::IVideoSink> sink, graphsmith::NetworkGraph* out) override {
    return real_->BuildNetworkStream(std::move(sink), out);
  }

 private:
  std::shared_ptr<graphsmith::IMediaGraphFactory> real_ = graphsmith::CreateGstGraphFactory();
  Watch& w_;
};

class SceneShowAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kThreadChecked) GTEST_SKIP() << "GStreamer under the thread checker";
    plat::LdLogWriter::SetLogFolder(scratch_.Dir() / "log");
    // Ten seconds of plain red.
    const fs::path clip = scratch_.Contents() / "media" / "clip.avi";
    const std::string made = MakeClip(clip, 250, "red");
    ASSERT_TRUE(made.empty()) << made;
    player_ = std::make_unique<Player>(scratch_.Contents(), scratch_.Dir() / "pop", "127.0.0.1");
    player_->builder.SetGraphFactory(std::make_shared<WatchedFactory>(watch_));
  }
  void TearDown() override { player_.reset(); }
  // One screen showing the clip; the scene as long as the clip, started sceneAgoMs ago.
  void Use(const ScreenDef& screen, uint32_t sceneAgoMs) {
    auto c = MakeContent({{1, {{"Video", "clip.avi", kClipMs}}}}, {screen}, kClipMs);
    c->GetMediaContents(1)->GetMediaSource(0)->SetClipStart(0);
    c->GetMediaContents(1)->GetMediaSource(0)->SetClipEnd(kClipMs);
    started_ = plat::TickCount() - sceneAgoMs;
    c->GetSceneAt(0)->SetStartedTime(started_);
    player_->SetContent(std::move(c));
  }
  bool Step() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->sync.PlayNextMedia(Report(wallsync::TLC_MEDIA_SYNC, 0, 1, 1, 0, "127.0.0.2"));
  }
  uint32_t RenderingId() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetScreen(0)->GetRenderingID();
  }
  uint32_t SceneStarted() {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    return player_->content->GetSceneAt(0)->GetStartedTime();
  }
  std::vector<int64_t> Runs() {
    std::lock_guard<std::mutex> g(watch_.m);
    return watch_.runs;
  }

  Scratch scratch_;
  Watch watch_;
  std::unique_ptr<Player> player_;
  uint32_t started_ = 0;
};

TEST_F(SceneShowAtTest, SourcesOfASceneChangeStartAtItsInstantHoweverLongTheirLoadTakes) {
  struct Case {
    const char* what;
    int64_t showFromStepMs;   // the scene change's show instant, from the step's start
    int64_t buildEndsAfterMs;  // the file's build ends this long after the show instant (0: at once)
    bool atTheInstant;
  } cases[] = {
      // A busy PC: the 3840 x 2160 file's load ran seconds past the window.
      {"a load begun before the instant and ending past the window", 300, 2000 + 500, true},
      // A playlist's next item or a reload, well after the scene changed.
      {"a load begun past the window", -(2000 + 500), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(ScreenDef{}, 100);
    {
      std::lock_guard<std::mutex> g(watch_.m);
      watch_.runs.clear();
    }
    const int64_t showAt = plat::WallNs() + c.showFromStepMs * kMsNs;
    watch_.buildAfterNs = c.buildEndsAfterMs != 0 ? showAt + c.buildEndsAfterMs * kMsNs : 0;
    player_->sync.SetSceneShowAt(showAt);
    ASSERT_TRUE(Step());
    const uint32_t id = RenderingId();
    ASSERT_NE(id, 0u);
    std::vector<int64_t> runs = Runs();
    ASSERT_FALSE(runs.empty()) << "the clip never ran";
    // The file's first frame is due at the show instant on every PC, or it starts now.
    EXPECT_EQ(runs.front(), c.atTheInstant ? showAt : 0);
    // Where the running clip stands: the time since the show instant, or since its start.
    std::this_thread::sleep_for(300ms);
    graphsmith::LONGLONG pos = 0;
    ASSERT_EQ(player_->builder.GetCurrentPosition(id, &pos), S_OK);
    const int64_t sinceShowNs = plat::WallNs() - showAt;
    if (c.atTheInstant)
      EXPECT_LT(std::llabs(pos * 100 - sinceShowNs), 1000 * kMsNs)
          << "at " << pos / 10000 << " ms, " << sinceShowNs / kMsNs << " ms after the show instant";
    else
      EXPECT_LT(pos * 100, sinceShowNs - 1000 * kMsNs)
          << "at " << pos / 10000 << " ms, " << sinceShowNs / kMsNs << " ms after the show instant";
    // A scene as long as its video keeps the change's start; one loaded late counts from
    // its load.
    if (c.atTheInstant)
      EXPECT_EQ(SceneStarted(), started_);
    else
      EXPECT_NE(SceneStarted(), started_);
    player_->SetContent(nullptr);
    player_->builder.DeleteAllSource();
  }
}

// The tick's media reports come a report gap (300 ms) after the change: a file that takes
// longer than what is left to the show instant to load (the 3840 x 2160 one on a one-core
// PC) loads from the end of the change's hold instead, without a report.
TEST_F(SceneShowAtTest, SceneChangedToLoadsItsSourcesWhenTheHoldEndsWithoutAReport) {
  struct Case {
    const char* what;
    int64_t showFromChangeMs;  // 0: the change came too late to be held to an instant
    bool loads;
  } cases[] = {
      {"a change held to its show instant", 600, true},
      {"a change without a show instant", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The scene starts at the tick; its hold ends at the freeze, 100 ms later.
    Use(ScreenDef{}, 100);
    {
      std::lock_guard<std::mutex> g(watch_.m);
      watch_.runs.clear();
    }
    const int64_t showAt = c.showFromChangeMs != 0 ? plat::WallNs() + c.showFromChangeMs * kMsNs : 0;
    // A slow load that still ends before the show instant.
    watch_.buildAfterNs = plat::WallNs() + 350 * kMsNs;
    player_->sync.SetHold(true);
    player_->sync.SetSceneShowAt(showAt);
    player_->sync.SetHold(false);
    ASSERT_TRUE(player_->sync.WaitIdle(20000));
    std::vector<int64_t> runs = Runs();
    if (!c.loads) {
      EXPECT_TRUE(runs.empty()) << "a change without an instant loads at the reports";
      EXPECT_EQ(RenderingId(), 0u);
    } else {
      ASSERT_EQ(runs.size(), 1u) << "the new scene's file did not load before any report";
      EXPECT_EQ(runs.front(), showAt);
      EXPECT_NE(RenderingId(), 0u);
      // The tick's report after it finds the file loaded.
      Step();
      EXPECT_EQ(Runs().size(), 1u);
    }
    watch_.buildAfterNs = 0;
    player_->SetContent(nullptr);
    player_->builder.DeleteAllSource();
  }
}

// A file that a busy PC loads for longer than a change's lead (the 3840 x 2160 one beside
// three more players on two cores) is loaded near the end of the scene before it: the
// change starts it before its show instant, so its first frame shows there, rather than
// late and then the file's first frame while the other PCs show a later one.
TEST_F(SceneShowAtTest, NextScenesFileLoadedAheadRunsBeforeTheChangesInstant) {
  const std::string made = MakeClip(scratch_.Contents() / "media" / "next.avi", 250, "blue");
  ASSERT_TRUE(made.empty()) << made;
  constexpr uint32_t kSceneMs = 3000;
  auto c = MakeContent({{1, {{"Video", "clip.avi", kClipMs}}}, {2, {{"Video", "next.avi", kClipMs}}}}, {ScreenDef{}},
                       kSceneMs);
  for (int16_t g : {1, 2}) {
    TlRtMediaSource* s = c->GetMediaContents(g)->GetMediaSource(0);
    s->SetClipStart(0);
    s->SetClipEnd(kClipMs);
  }
  {
    // The scene after it: the other file on the same screen.
    auto scene = std::make_unique<TlRtScene>();
    scene->SetIndex(1);
    scene->SetNo(2);
    scene->SetPlayTime(kSceneMs);
    auto screen = std::make_unique<TlRtScreen>();
    screen->CloneFrom(*c->GetSceneAt(0)->GetScreen(0));
    screen->SetMediaContentsID(2);
    screen->SetSyncGroupID(2);
    screen->SetRenderingID(0);
    scene->AddSyncGroupId(2);
    scene->AddScreen(std::move(screen));
    scene->SetScreenSize(1);
    c->AddScene(std::move(scene));
  }
  TlRtScene* first = c->GetSceneAt(0);
  TlRtScene* second = c->GetSceneAt(1);
  first->SetStartedTime(plat::TickCount() - 100);
  player_->SetContent(std::move(c));
  ASSERT_TRUE(Step());
  ASSERT_NE(RenderingId(), 0u);
  // Nothing is loaded ahead while the scene's own file has its first frames to show.
  {
    const std::vector<int64_t> runs = Runs();
    ASSERT_FALSE(runs.empty());
    const int64_t started = std::max(runs.front(), plat::WallNs());
    while (plat::WallNs() < started + 600 * kMsNs) std::this_thread::sleep_for(10ms);
  }
  // The tick before the scene's last one, on a busy PC: a file takes 900 ms to load, longer
  // than the change's lead.
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    first->SetStartedTime(plat::TickCount() - 1100);
  }
  watch_.buildMs = 900;
  Step();
  // As the worker does after each step, without the content lock.
  player_->sync.LoadAhead();
  {
    std::lock_guard<std::mutex> g(watch_.m);
    watch_.runs.clear();
    watch_.ranAt.clear();
  }
  // The change, as the wall makes it: held, the old scene's media stopped, the new scene's
  // sources loaded when the hold ends and started at the show instant, 500 ms on.
  player_->sync.SetHold(true);
  const int64_t showAt = plat::WallNs() + 500 * kMsNs;
  player_->sync.SetSceneShowAt(showAt);
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    mediasync::MediaPlayControl::StopSceneMedia(nullptr, &player_->builder, first, player_->content.get(), false,
                                                 false);
    player_->content->SetCurrentScenePosition(1);
    second->SetStartedTime(plat::TickCount() - 100);  // the tick it was changed on
  }
  player_->sync.SetHold(false);
  ASSERT_TRUE(player_->sync.WaitIdle(20000));
  uint32_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> g(player_->lock);
    id = second->GetScreen(0)->GetRenderingID();
  }
  ASSERT_NE(id, 0u) << "the new scene's file did not load";
  std::vector<int64_t> runs, ranAt;
  {
    std::lock_guard<std::mutex> g(watch_.m);
    runs = watch_.runs;
    ranAt = watch_.ranAt;
  }
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.front(), showAt);
  EXPECT_LT(ranAt.front(), showAt) << "run " << (ranAt.front() - showAt) / kMsNs << " ms after the show instant";
  watch_.buildMs = 0;
  player_->SetContent(nullptr);
  player_->builder.DeleteAllSource();
}

// The layout's first showing has no change behind it, so no show instant: the PCs of the wall
// load its video on the same tick's reports, each for as long as it takes, and a later
// tick's reports may be held up (a command holds the media sync). The video starts on the
// tick after the one the step acted on, however long this PC's load took, so the PCs
// start it together rather than a load's length apart.
TEST_F(SceneShowAtTest, LayoutsFirstShowingOfAVideoStartsOnTheNextTick) {
  constexpr int64_t kTickNs = 1000 * kMsNs;
  struct Case {
    const char* what;
    int buildMs;
  } cases[] = {
      {"a PC quick to load the file", 0},
      {"a PC that loads it for a third of a tick", 330},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Use(ScreenDef{}, 100);
    {
      std::lock_guard<std::mutex> g(watch_.m);
      watch_.runs.clear();
    }
    watch_.buildMs = c.buildMs;
    // The tick's reports come early in it.
    while (plat::WallNs() % kTickNs > 200 * kMsNs) std::this_thread::sleep_for(10ms);
    const int64_t stepAt = plat::WallNs();
    const int64_t tick = stepAt - stepAt % kTickNs;
    ASSERT_TRUE(Step());
    const uint32_t id = RenderingId();
    ASSERT_NE(id, 0u);
    std::vector<int64_t> runs = Runs();
    ASSERT_FALSE(runs.empty()) << "the clip never ran";
    EXPECT_EQ(runs.front(), tick + kTickNs) << "started " << (runs.front() - tick) / kMsNs << " ms after the tick";
    // Where it stands once it plays: the time since that tick, whatever the load took.
    while (plat::WallNs() < tick + kTickNs + 300 * kMsNs) std::this_thread::sleep_for(10ms);
    graphsmith::LONGLONG pos = 0;
    ASSERT_EQ(player_->builder.GetCurrentPosition(id, &pos), S_OK);
    const int64_t sinceNs = plat::WallNs() - (tick + kTickNs);
    EXPECT_LT(std::llabs(pos * 100 - sinceNs), 100 * kMsNs)
        << "at " << pos / 10000 << " ms, " << sinceNs / kMsNs << " ms after the next tick";
    watch_.buildMs = 0;
    player_->SetContent(nullptr);
    player_->builder.DeleteAllSource();
  }
}

// A load that ends more than a tick after that instant (a very busy PC; on a wall of such PCs
// every one of them) starts the video as it ends rather than joining a timeline seconds old:
// that would pass over the video's first seconds, or all of a short one.
TEST_F(SceneShowAtTest, LayoutsFirstShowingOfAVideoLoadedTicksLateStartsFromItsBeginning) {
  constexpr int64_t kTickNs = 1000 * kMsNs;
  Use(ScreenDef{}, 100);
  watch_.buildMs = 2300;
  while (plat::WallNs() % kTickNs > 200 * kMsNs) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(Step());
  const uint32_t id = RenderingId();
  ASSERT_NE(id, 0u);
  const int64_t loaded = plat::WallNs();
  while (plat::WallNs() < loaded + 300 * kMsNs) std::this_thread::sleep_for(10ms);
  graphsmith::LONGLONG pos = 0;
  ASSERT_EQ(player_->builder.GetCurrentPosition(id, &pos), S_OK);
  // From its beginning: at most the time since the load ended, and a little.
  EXPECT_LT(pos * 100, plat::WallNs() - loaded + 300 * kMsNs) << "at " << pos / 10000 << " ms";
  watch_.buildMs = 0;
  player_->SetContent(nullptr);
  player_->builder.DeleteAllSource();
}

TEST_F(SceneShowAtTest, SourceIsPlacedBeforeItsFirstFrameShows) {
  // The left half of the monitor; nothing drawn on the right.
  ScreenDef left;
  left.w = 960;
  Use(left, 100);
  player_->sync.SetSceneShowAt(0);
  auto wizard = player_->builder.GetWizard();
  ASSERT_TRUE(wizard);
  auto at = [&](float fx) {
    wizard->Redraw();
    int width = 0, height = 0;
    std::vector<uint8_t> px;
    if (wizard->ReadFrame(&width, &height, &px) != S_OK || width <= 0 || height <= 0) return kBlack;
    size_t o = (static_cast<size_t>(0.5f * (height - 1)) * width + static_cast<size_t>(fx * (width - 1))) * 4;
    return Rgb{px[o + 2], px[o + 1], px[o]};
  };
  // A busy PC's player thread is slow to go on from the start of the clip: what the screen
  // shows once the clip's first frame is there.
  bool shown = false, wholeScreen = false;
  watch_.afterFirstRun = [&] {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!shown && std::chrono::steady_clock::now() < end) {
      wholeScreen = Near(at(0.75f), kRed);
      shown = wholeScreen || Near(at(0.25f), kRed);
      if (!shown) std::this_thread::sleep_for(5ms);
    }
  };
  ASSERT_TRUE(Step());
  ASSERT_TRUE(shown) << "the clip's first frame never showed";
  EXPECT_FALSE(wholeScreen) << "the first frame filled the whole screen before the clip was placed";
  EXPECT_TRUE(WaitFor([&] { return Near(at(0.25f), kRed) && Near(at(0.75f), kBlack); }));
}

}  // namespace
}  // namespace scene_show_at_test
