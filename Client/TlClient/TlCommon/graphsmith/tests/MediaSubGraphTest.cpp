/*
 * Takes one MediaSubGraph at a time through build, run, pause, stop, timing and stream restart.
 * The kind of source decides how each call works: files and streams act on a fake graph, while
 * still and in-memory pictures get their position by counting time on a fake clock, so many tests
 * repeat a step for several kinds. A Rig makes a build a single call. Fake answers needed during
 * the build are set through factory->configure, later ones on Graph(). Durations are given in
 * milliseconds and positions in 100-ns units, so 1 ms is 10,000 units.
 */
#include "graphsmith/MediaSubGraph.h"

#include <gtest/gtest.h>

#include "Fakes.h"
#include "platform/Time.h"

using namespace graphsmith;
using namespace gstest;

namespace {

// One sub-graph with a fake compositor, a fake engine and a clock of its own.
struct Rig {
  // Declared before the sub-graph, so it is destroyed after it and the tick source stays valid for
  // as long as the rig's sub-graph lives.
  FakeClock clock;
  std::shared_ptr<FakeWizard> wizard = std::make_shared<FakeWizard>();
  std::shared_ptr<FakeGraphFactory> factory = std::make_shared<FakeGraphFactory>();
  std::shared_ptr<MediaSubGraph> sg = std::make_shared<MediaSubGraph>();
  // Four by four pixels of three bytes each, 48 bytes, matching the SIZE that Memory() passes.
  std::vector<uint8_t> pixels = std::vector<uint8_t>(4 * 4 * 3, 0x80);
  // The build call takes the address of a pixel pointer, so the pointer needs storage of its own.
  // It must stay below pixels, because members are initialized in the order they are declared.
  uint8_t* pixelPtr = pixels.data();

  // Factory and clock go in before any build, so no test falls back on a real engine or real time.
  Rig() {
    sg->SetGraphFactory(factory);
    sg->SetTickSource(clock.Source());
  }
  // Valid only once a graph has been built. Still pictures make none, so calling this after
  // Picture() alone would read the back of an empty list.
  FakeGraph& Graph() { return *factory->graphs.back(); }
  // The true argument turns off the check that the file exists, which lets made-up names such as
  // clip.mpg build.
  HRESULT File(std::string_view path = "clip.mpg", int volume = 100) {
    return sg->BuildAndRender(path, wizard, wizard->engine->mixer, true, volume);
  }
  // Only the extension sends this down the picture path; the build call is the same as for a film.
  HRESULT Picture() { return File("still.png"); }
  HRESULT Memory() { return sg->BuildAndRender(SIZE{4, 4}, &pixelPtr, wizard); }
  HRESULT Stream(std::string_view protocol = "UDP") {
    return sg->BuildAndRender(std::string_view("239.1.1.1"), protocol, 5000, wizard);
  }
  FakeNetSource& Source() { return *factory->sources.back(); }
  FakePsi& Psi() { return *factory->psis.back(); }
};

TEST(SubGraphBuild, ProtocolNamesAreExactAndCaseSensitive) {
  struct {
    std::string_view text;
    TL_STREAMING_PROTOCOL want;
  } cases[] = {{"UDP", TLP_UDP}, {"RTP", TLP_RTP}, {"udp", TLP_None},       {"Rtp", TLP_None},
               {"", TLP_None},   {{}, TLP_None},   {"UDP ", TLP_None},      {"TCP", TLP_None}};
  // A trailing space or other letter case gives TLP_None, and so do an empty text and a view
  // without data.
  for (const auto& c : cases) EXPECT_EQ(TLPStr2Enum(c.text), c.want) << c.text;
}

TEST(SubGraphBuild, PictureExtensionsGoStraightToTheCompositor) {
  struct {
    const char* path;
    bool picture;
  } cases[] = {{"a.JPG", true},          {"a.jpeg", true},        {"b.Png", true},      {"c.tif", true},
               {"c.TIFF", true},         {"d.gif", true},         {"e.bmp", true},      {"f.mpg", false},
               {"g.jpg.mp4", false},     {"noextension", false},  {"dir.png/clip", false}};
  // A new rig for each name, so the wizard's and the factory's lists hold this one build. The last
  // extension decides, and a dot in a directory name does not count: g.jpg.mp4 and dir.png/clip
  // both go to the engine.
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.File(c.path), S_OK) << c.path;
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Loaded);
    if (c.picture) {
      EXPECT_EQ(r.sg->GetMediaType(), MEDTP_ImageFile) << c.path;
      EXPECT_EQ(r.wizard->images, std::vector<std::string>{c.path});
      EXPECT_TRUE(r.factory->filesBuilt.empty()) << c.path;
    } else {
      EXPECT_EQ(r.sg->GetMediaType(), MEDTP_MediaFile) << c.path;
      EXPECT_TRUE(r.wizard->images.empty()) << c.path;
      EXPECT_EQ(r.factory->filesBuilt, std::vector<std::string>{c.path});
    }
    // The sub-graph has no id of its own here; it takes the one the wizard gave when attaching.
    EXPECT_EQ(r.sg->GetID(), r.wizard->attached.at(0));
    EXPECT_EQ(r.sg->GetPath(), c.path);
  }
}

TEST(SubGraphBuild, FileRefusalsComeBeforeAnythingIsAttached) {
  {
    Rig r;  // a missing file, checked
    // The mixer may be null: the answer is about the missing file, and it comes before the wizard
    // or the factory is touched.
    EXPECT_EQ(r.sg->BuildAndRender("/nonexistent/clip.mpg", r.wizard, nullptr, false, 100), VFW_E_NOT_FOUND);
    EXPECT_TRUE(r.wizard->attached.empty());
    EXPECT_TRUE(r.factory->filesBuilt.empty());
  }
  {
    Rig r;
    EXPECT_EQ(r.sg->BuildAndRender("clip.mpg", nullptr, nullptr, true, 100), E_POINTER);
    EXPECT_EQ(r.sg->BuildAndRender("", r.wizard, nullptr, true, 100), E_POINTER);
    EXPECT_EQ(r.sg->BuildAndRender(std::string_view{}, r.wizard, nullptr, true, 100), E_POINTER);
    // Refused builds leave the kind unset, so the object does not pass for a source.
    EXPECT_EQ(r.sg->GetMediaType(), MEDTP_None);
  }
  {
    Rig r;  // no engine: nothing attached, a clear answer
    r.sg->SetGraphFactory(nullptr);
    EXPECT_EQ(r.File(), E_NOTIMPL);
    EXPECT_TRUE(r.wizard->attached.empty());
    // Uses the same sub-graph whose file was just refused, which also shows that a refusal leaves
    // it free for another build.
    EXPECT_EQ(r.Picture(), S_OK);  // pictures need no engine
  }
}

TEST(SubGraphBuild, FailedFileGraphIsDetachedAgain) {
  struct {
    HRESULT engine;
    HRESULT want;
  } cases[] = {{GS_E_NO_VIDEO, E_FAIL}, {E_OUTOFMEMORY, E_OUTOFMEMORY}};
  for (const auto& c : cases) {
    Rig r;
    r.factory->fileAnswer = c.engine;
    // A file without video is reported as plain E_FAIL, while other engine failures keep their own
    // code.
    EXPECT_EQ(r.File(), c.want);
    // The graph failed after the wizard had attached an id, so that id has to be given back or the
    // compositor keeps an empty entry.
    EXPECT_EQ(r.wizard->detached, r.wizard->attached);
    EXPECT_EQ(r.sg->GetMediaType(), MEDTP_None);
    EXPECT_EQ(r.sg->Run(), S_OK);  // nothing built: nothing to run
  }
}

TEST(SubGraphBuild, VolumeInHundredthsOfADecibel) {
  struct {
    int volume;
    long want;
  } cases[] = {{-1, -10000}, {0, -10000}, {10, -5583}, {50, -542}, {99, -31}, {100, 0}, {150, 0}};
  // Volumes outside 0 to 100 are treated as the nearer end: -1 gives -10000, which is -100 dB, and
  // 150 gives 0. Between the ends the scale is not linear, as 50 is just 5.42 dB down.
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.File("clip.mpg", c.volume), S_OK);
    EXPECT_EQ(r.Graph().volume, c.want) << c.volume;
  }
  Rig r;  // a graph without audio still plays
  // Volume is applied during the build, before Graph() can be reached, so the fake has to be
  // prepared in configure.
  r.factory->configure = [](FakeGraph& g) { g.volumeAnswer = GS_E_NO_AUDIO; };
  EXPECT_EQ(r.File(), S_OK);
  LONGLONG stop = 0;
  EXPECT_EQ(r.sg->GetStopPosition(&stop), S_OK);
  // With no other stop set, a new file's stop position is its full length.
  EXPECT_EQ(stop, r.Graph().duration);
}

TEST(SubGraphBuild, NetworkStream) {
  Rig r;
  ASSERT_EQ(r.Stream("udp"), S_OK);
  EXPECT_EQ(r.sg->GetMediaType(), MEDTP_NetworkStream);
  EXPECT_EQ(r.Source().protocol, TLP_None);  // lower case is no protocol name: received as RTP
  EXPECT_EQ(r.Source().group, "239.1.1.1");
  EXPECT_EQ(r.Source().port, 5000);
  EXPECT_EQ(r.Source().readyTimeout, 10000);
  // The second build is turned down before the engine is asked, so the factory still holds one
  // graph.
  EXPECT_EQ(r.Stream(), E_POINTER);  // built once
  EXPECT_EQ(r.factory->graphs.size(), 1u);

  Rig empty;
  EXPECT_EQ(empty.sg->BuildAndRender(std::string_view(""), "UDP", 5000, empty.wizard), E_INVALIDARG);
  EXPECT_EQ(empty.sg->BuildAndRender(std::string_view("239.1.1.1"), "UDP", 5000, nullptr), E_POINTER);

  // The receiver cannot bind: the stream is detached and its graph taken apart.
  struct ReadyFails : FakeGraphFactory {
    // The base call must come first, since it creates the source whose answer is then changed. The
    // build itself succeeds and only the later readiness step fails.
    HRESULT BuildNetworkStream(std::shared_ptr<IVideoSink> sink, NetworkGraph* out) override {
      HRESULT hr = FakeGraphFactory::BuildNetworkStream(sink, out);
      sources.back()->readyAnswer = E_FAIL;
      return hr;
    }
  };
  Rig notReady;
  auto failing = std::make_shared<ReadyFails>();
  notReady.sg->SetGraphFactory(failing);
  EXPECT_EQ(notReady.sg->BuildAndRender(std::string_view("239.1.1.1"), "RTP", 5000, notReady.wizard), E_FAIL);
  EXPECT_EQ(notReady.wizard->detached, notReady.wizard->attached);
  // Torn down once: the failure path has to undo the attachment and the graph, but not do either
  // twice.
  EXPECT_EQ(failing->graphs.back()->tearDowns.load(), 1);
  EXPECT_EQ(notReady.sg->GetMediaType(), MEDTP_None);
}

TEST(SubGraphBuild, DisplayControlChecks) {
  const std::string ip = "127.0.0.1";
  struct {
    std::string ip;
    int port;
    std::string param;
    HRESULT want;
  } cases[] = {
      {ip, 0, "5", E_FAIL},
      {ip, -1, "5", E_FAIL},
      {"", 37001, "5", E_FAIL},
      {"1.2", 37001, "5", E_FAIL},  // too short to be an address
      {ip, 37001, "", E_FAIL},
      {ip, 37001, std::string(19, '1'), S_OK},
      {ip, 37001, std::string(20, '1'), E_INVALIDARG},  // would be cut into another input
  };
  // Both overloads must give the same answers. Neither is handed a wizard or a factory, so a
  // display input is built without a compositor.
  for (const auto& c : cases) {
    MediaSubGraph display;
    EXPECT_EQ(display.BuildAndRender(c.ip, c.port, c.param, false), c.want) << c.ip << " " << c.param;
    EXPECT_EQ(display.GetMediaType(), c.want == S_OK ? MEDTP_InputSource : MEDTP_None);
    MediaSubGraph matrix;
    EXPECT_EQ(matrix.BuildAndRender(c.ip, c.port, c.param, true, 77), c.want) << c.ip << " " << c.param;
    // The caller's id 77 is taken only on success; after a refusal the id stays 0.
    EXPECT_EQ(matrix.GetID(), c.want == S_OK ? 77u : 0u);
  }
}

TEST(SubGraphControl, RunAsksAGraphThatNeverRunsSixTimes) {
  {
    Rig r;
    r.factory->configure = [](FakeGraph& g) {
      g.reachesRunning = false;
      // Seven answers for six attempts: the sixth is S_OK and the seventh S_FALSE, so one attempt
      // too many or too few would change the result.
      g.runAnswers = {S_FALSE, S_FALSE, S_FALSE, S_FALSE, S_FALSE, S_OK, S_FALSE};
    };
    ASSERT_EQ(r.File(), S_OK);
    EXPECT_EQ(r.sg->Run(), S_OK);  // the sixth answer
    EXPECT_EQ(r.Graph().runs.load(), 6);
    // Each run request is followed by one state query with a timeout of 2000 ms, six in all.
    EXPECT_EQ(r.Graph().stateTimeouts, std::vector<int>(6, 2000));
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Running);
  }
  {
    Rig r;
    r.factory->configure = [](FakeGraph& g) { g.runAnswers = {E_FAIL}; };
    ASSERT_EQ(r.Stream(), S_OK);
    EXPECT_EQ(r.sg->Run(), E_FAIL);
    // A failing run is repeated as often as one that does not settle, and the last failure is what
    // the caller gets.
    EXPECT_EQ(r.Graph().runs.load(), 6);
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Loaded);  // a failed run changes nothing
  }
  {
    Rig r;
    ASSERT_EQ(r.Memory(), S_OK);
    EXPECT_EQ(r.sg->Run(), S_OK);
    // This graph reports running at once, so the first request is enough.
    EXPECT_EQ(r.Graph().runs.load(), 1);
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Running);
  }
}

TEST(SubGraphControl, PauseAsksUntilPausedAndCountedKindsOnlyChangeState) {
  Rig r;
  r.factory->configure = [](FakeGraph& g) { g.reachesPaused = false; };
  ASSERT_EQ(r.File(), S_OK);
  EXPECT_EQ(r.sg->Pause(), S_OK);
  EXPECT_EQ(r.Graph().pauses.load(), 6);
  // The state becomes paused although the graph did not confirm it within six requests, so the
  // sub-graph's state tells what was asked of it, not what the graph reached.
  EXPECT_EQ(r.sg->GetMediaState(), MEDST_Paused);

  Rig m;  // an in-memory picture's graph keeps running
  ASSERT_EQ(m.Memory(), S_OK);
  EXPECT_EQ(m.sg->Pause(), S_OK);
  EXPECT_EQ(m.Graph().pauses.load(), 0);
  EXPECT_EQ(m.sg->GetMediaState(), MEDST_Paused);
}

TEST(SubGraphControl, StopWaitsAreBounded) {
  for (bool file : {false, true}) {
    Rig r;  // settles at once: one state query and no pause (a scene change waits on it)
    ASSERT_EQ(file ? r.File() : r.Memory(), S_OK);
    ASSERT_EQ(r.sg->Run(), S_OK);
    // Time slept so far is noted after Run, so the check below covers the stop alone.
    const uint64_t slept = r.clock.slept.load();
    EXPECT_EQ(r.sg->Stop(false), S_OK);
    EXPECT_EQ(r.Graph().stateQueries.load() - 1, 1);  // the run's one, the stop's one
    EXPECT_EQ(r.Graph().waits.load(), file ? 0 : 1);
    EXPECT_EQ(r.clock.slept.load() - slept, 0u) << (file ? "file" : "memory picture");
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Stopped);
  }
  // With a graph that does not settle, the limits on queries and time are what end the stop. The
  // answer is VFW_S_STATE_INTERMEDIATE, a success code, so SUCCEEDED alone does not prove the
  // graph has stopped.
  for (bool file : {true, false}) {
    Rig r;  // never reports stopped
    r.factory->configure = [](FakeGraph& g) { g.reachesStopped = false; };
    ASSERT_EQ(file ? r.File() : r.Stream(), S_OK);
    ASSERT_EQ(r.sg->Run(), S_OK);
    // Taken after Run, whose own state query must not count against the stop.
    int before = r.Graph().stateQueries.load();
    uint32_t start = r.clock.now.load();
    EXPECT_EQ(r.sg->Stop(false), VFW_S_STATE_INTERMEDIATE);
    int queries = r.Graph().stateQueries.load() - before;
    EXPECT_GE(queries, 1);
    EXPECT_LE(queries, MediaSubGraph::kStopStateTries);
    // The 200 ms on top of the budget leaves room for a last step that begins just before the
    // budget is used up.
    EXPECT_LE(r.clock.now.load() - start, MediaSubGraph::kStopWaitBudgetMs + 200);
    // Only graphs with an end to wait for are waited on, and not beyond the budget.
    EXPECT_EQ(r.Graph().waits.load(), file ? 0 : 1);
    for (int t : r.Graph().waitTimeouts) EXPECT_LE(t, static_cast<int>(MediaSubGraph::kStopWaitBudgetMs));
  }
  {
    Rig r;  // a failing stop is answered at once, the state kept
    r.factory->configure = [](FakeGraph& g) { g.stopAnswer = E_UNEXPECTED; };
    ASSERT_EQ(r.File(), S_OK);
    ASSERT_EQ(r.sg->Run(), S_OK);
    int before = r.Graph().stateQueries.load();
    EXPECT_EQ(r.sg->Stop(false), E_UNEXPECTED);
    // No further state query: waiting for a stop that was refused would only hold up the caller.
    EXPECT_EQ(r.Graph().stateQueries.load(), before);
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Running);
  }
}

TEST(SubGraphControl, DestroyGraphWaitIsBounded) {
  Rig r;
  r.factory->configure = [](FakeGraph& g) { g.reachesStopped = false; };
  ASSERT_EQ(r.File(), S_OK);
  ASSERT_EQ(r.sg->Run(), S_OK);
  // Stops the graph directly, not through the sub-graph, so that DestroyGraph itself meets a graph
  // that does not settle.
  r.Graph().Stop();
  int before = r.Graph().stateQueries.load();
  EXPECT_EQ(r.sg->DestroyGraph(), S_OK);
  EXPECT_LE(r.Graph().stateQueries.load() - before, MediaSubGraph::kStopStateTries);
  // The tear-down goes ahead once the queries are used up; a graph that does not report stopped
  // cannot block it.
  EXPECT_EQ(r.Graph().tearDowns.load(), 1);

  Rig picture;
  ASSERT_EQ(picture.Picture(), S_OK);
  // A still picture has no graph to take apart, hence the error and not S_OK.
  EXPECT_EQ(picture.sg->DestroyGraph(), E_POINTER);
}

TEST(SubGraphTiming, CountedPositionIsCappedAtTheDuration) {
  Rig r;
  ASSERT_EQ(r.Picture(), S_OK);
  ASSERT_EQ(r.sg->SetDuration(10000), S_OK);
  // Starts at -1 so that a call which left the output untouched could not pass for position 0.
  LONGLONG pos = -1;
  EXPECT_EQ(r.sg->GetCurrentPosition(&pos), S_OK);
  EXPECT_EQ(pos, 0);  // not run yet
  EXPECT_FALSE(r.sg->IsComplete());
  ASSERT_EQ(r.sg->Run(), S_OK);
  r.clock.Advance(4000);
  EXPECT_EQ(r.sg->GetCurrentPosition(&pos), S_OK);
  // 4000 ms times 10,000 units.
  EXPECT_EQ(pos, 40000000);
  r.clock.Advance(8000);  // ran 12 s ago
  EXPECT_EQ(r.sg->GetCurrentPosition(&pos), S_OK);
  // After 12 s the count is held at the 10 s duration, 100,000,000 units, and the picture is both
  // complete and paused.
  EXPECT_EQ(pos, 100000000);
  EXPECT_TRUE(r.sg->IsComplete());
  EXPECT_EQ(r.sg->GetMediaState(), MEDST_Paused);
  EXPECT_EQ(r.sg->GetDuration(), 100000000);
}

// A timed start on the wall's time: a file's graph gets the wall time on its first run
// request only (the requests after it find it on its way); a counted source counts from
// that time, reading 0 while it lies ahead.
TEST(SubGraphTiming, TimedStartCountsFromItsWallTime) {
  {
    Rig r;
    ASSERT_EQ(r.File(), S_OK);
    // Keeps the graph from settling so that the run is requested again. The list of wall times
    // must still hold a single entry, since later requests go without one.
    r.Graph().reachesRunning = false;
    const int64_t w = plat::WallNs() + 500000000;
    r.sg->RunAt(w);
    EXPECT_EQ(r.Graph().runAts, std::vector<int64_t>{w});
    EXPECT_EQ(r.Graph().runs.load(), MediaSubGraph::kStateTries);
  }
  struct Case {
    int64_t startMs;  // wall time of the start, from now
    uint32_t laterMs;
    LONGLONG pos;     // counted position then, 100-ns units
    bool complete;
  } cases[] = {{-2000, 0, 20000000, false}, {-12000, 0, 100000000, true}, {3000, 0, 0, false},
               {3000, 3500, 5000000, false}, {0, 1000, 10000000, false}};
  for (const Case& c : cases) {
    Rig r;
    ASSERT_EQ(r.Picture(), S_OK);
    ASSERT_EQ(r.sg->SetDuration(10000), S_OK);
    // The table is in milliseconds and RunAt takes nanoseconds. For the row 3000 and 3500, the
    // start lies 3 s ahead and 3.5 s pass, which leaves 0.5 s counted, or 5,000,000 units.
    ASSERT_EQ(r.sg->RunAt(plat::WallNs() + c.startMs * 1000000), S_OK);
    EXPECT_EQ(r.sg->GetMediaState(), MEDST_Running);
    r.clock.Advance(c.laterMs);
    LONGLONG pos = -1;
    EXPECT_EQ(r.sg->GetCurrentPosition(&pos), S_OK);
    // Allows 2 ms, because real wall time passes between the reading here and the one RunAt makes.
    EXPECT_NEAR(static_cast<double>(pos), static_cast<double>(c.pos), 20000.0) << c.startMs << "+" << c.laterMs;
    EXPECT_EQ(r.sg->IsComplete(), c.complete) << c.startMs << "+" << c.laterMs;
  }
}

TEST(SubGraphTiming, CompleteFromOneMillisecondBeforeTheEnd) {
  struct {
    uint32_t elapsed;
    bool complete;
  } cases[] = {{9998, false}, {9999, true}, {10000, true}, {15000, true}};
  for (const auto& c : cases) {
    Rig r;
    ASSERT_EQ(r.Memory(), S_OK);
    r.sg->SetDuration(10000);
    ASSERT_EQ(r.sg->Run(), S_OK);
    r.clock.Advance(c.elapsed);
    EXPECT_EQ(r.sg->IsComplete(), c.complete) << c.elapsed;
    // Finding the end is what pauses a counted source; before that it stays running.
    EXPECT_EQ(r.sg->GetMediaState(), c.complete ? MEDST_Paused : MEDST_Running);
  }
  struct {
    int64_t behindEnd;
    bool complete;
  } media[] = {{10001, false}, {10000, true}, {0, true}};
  for (const auto& c : media) {
    Rig r;
    ASSERT_EQ(r.File(), S_OK);
    // For a file the graph's own position is compared with its end, with the same 1 ms margin:
    // 10,000 units before it is complete, 10,001 is not.
    r.Graph().current = r.Graph().duration - c.behindEnd;
    EXPECT_EQ(r.sg->IsComplete(), c.complete) << c.behindEnd;
  }
}

TEST(SubGraphTiming, SetCurrentPosition) {
  Rig r;
  ASSERT_EQ(r.File(), S_OK);
  FakeGraph& g = r.Graph();
  // Within the last second nothing moves.
  EXPECT_EQ(r.sg->SetCurrentPosition(g.stopPos - 10000000), S_OK);
  EXPECT_TRUE(g.Seeks().empty());
  // One unit more than a second before the stop, so this request does seek.
  EXPECT_EQ(r.sg->SetCurrentPosition(g.stopPos - 10000001), S_OK);
  ASSERT_EQ(g.Seeks().size(), 1u);
  // The -1 stands in the place of a stop position: a plain seek leaves the stop as it was.
  EXPECT_EQ(g.Seeks()[0], (std::pair<int64_t, int64_t>(g.stopPos - 10000001, -1)));
  // The graph cannot say its stop: the clip end stands in, and that failure is answered.
  g.stopPositionAnswer = E_FAIL;
  // The target is the clip's end, so it is within the last second and nothing moves; the seek
  // count stays at 1.
  EXPECT_EQ(r.sg->SetCurrentPosition(g.duration), E_FAIL);
  EXPECT_EQ(g.Seeks().size(), 1u);

  Rig s;
  ASSERT_EQ(s.Stream(), S_OK);
  EXPECT_EQ(s.sg->SetCurrentPosition(0), E_FAIL);

  Rig p;
  ASSERT_EQ(p.Picture(), S_OK);
  p.sg->SetDuration(60000);
  ASSERT_EQ(p.sg->Run(), S_OK);
  // The position does move, to 25 s. S_FALSE only means that no graph was seeked, so callers
  // should not treat it as a refusal.
  EXPECT_EQ(p.sg->SetCurrentPosition(250000000), S_FALSE);
  LONGLONG pos = 0;
  p.sg->GetCurrentPosition(&pos);
  EXPECT_EQ(pos, 250000000);
}

TEST(SubGraphTiming, SetPositionsAndDurations) {
  Rig r;
  ASSERT_EQ(r.File(), S_OK);
  FakeGraph& g = r.Graph();
  // Start positions past the end or below 0 are refused, while a stop past the end is cut to the
  // duration and accepted.
  EXPECT_EQ(r.sg->SetPositions(g.duration + 1, g.duration), E_FAIL);
  EXPECT_EQ(r.sg->SetPositions(-1, 0), E_FAIL);
  EXPECT_EQ(r.sg->SetPositions(10000000, g.duration + 50000000), S_OK);
  LONGLONG stop = 0;
  EXPECT_EQ(r.sg->GetStopPosition(&stop), S_OK);
  EXPECT_EQ(stop, g.duration);  // cut to the file's length
  // The graph is given the shortened stop, not the one the caller asked for.
  EXPECT_EQ(g.Seeks().back(), std::make_pair(int64_t{10000000}, g.duration));
  EXPECT_EQ(r.sg->SetDuration(5000), E_FAIL);  // a file's length is its own
  EXPECT_EQ(r.sg->GetDuration(), g.duration);

  Rig p;
  ASSERT_EQ(p.Picture(), S_OK);
  EXPECT_EQ(p.sg->SetPositions(0, 1), E_FAIL);
  EXPECT_EQ(p.sg->GetStopPosition(&stop), E_FAIL);
  EXPECT_EQ(p.sg->SetDuration(5000), S_OK);
  // 5000 ms becomes 50,000,000 units. Counted kinds need a duration set from outside because no
  // file supplies one.
  EXPECT_EQ(p.sg->GetDuration(), 50000000);
}

TEST(SubGraphTiming, ResetMediaPosition) {
  Rig r;
  ASSERT_EQ(r.File(), S_OK);
  ASSERT_EQ(r.sg->Run(), S_OK);
  r.Graph().current = 30000000;
  // Rewinding pauses the graph, seeks to 0 and returns the state to loaded, so another Run is
  // needed to go on.
  EXPECT_TRUE(r.sg->ResetMediaPosition());
  EXPECT_EQ(r.Graph().pauses.load(), 1);
  EXPECT_EQ(r.Graph().current, 0);
  EXPECT_EQ(r.sg->GetMediaState(), MEDST_Loaded);
  r.Graph().seekAnswer = S_FALSE;
  // The seek's answer has to be S_OK exactly; S_FALSE counts as failure here although SUCCEEDED
  // would accept it.
  EXPECT_FALSE(r.sg->ResetMediaPosition());

  Rig p;
  ASSERT_EQ(p.Picture(), S_OK);
  p.sg->SetDuration(10000);
  ASSERT_EQ(p.sg->Run(), S_OK);
  p.clock.Advance(5000);
  EXPECT_TRUE(p.sg->ResetMediaPosition());
  LONGLONG pos = -1;
  p.sg->GetCurrentPosition(&pos);
  // The count itself is set back: 5 s had passed on the clock, yet the position reads 0.
  EXPECT_EQ(pos, 0);
}

TEST(SubGraphTiming, ClockDeltaPerKind) {
  {
    Rig r;  // a media file's own clock moves
    ASSERT_EQ(r.File(), S_OK);
    EXPECT_EQ(r.sg->SetClockDelta(490000), S_OK);
    EXPECT_EQ(r.sg->SetClockDelta(-20000), S_OK);
    // Both directions reach the graph unchanged and in order, with no threshold at this level.
    EXPECT_EQ(r.Graph().ClockDeltas(), (std::vector<int64_t>{490000, -20000}));
    r.Graph().adjustAnswer = E_FAIL;
    EXPECT_EQ(r.sg->SetClockDelta(1), E_FAIL);
  }
  {
    Rig r;  // a picture ran 1 s ago: 25 ms more
    ASSERT_EQ(r.Picture(), S_OK);
    r.sg->SetDuration(10000);
    ASSERT_EQ(r.sg->Run(), S_OK);
    r.clock.Advance(1000);
    EXPECT_EQ(r.sg->SetClockDelta(250000), S_FALSE);
    LONGLONG pos = 0;
    r.sg->GetCurrentPosition(&pos);
    // 1000 ms run plus a shift of 25 ms makes 1025 ms.
    EXPECT_EQ(pos, 10250000);
    // A shift past the duration is not made.
    r.clock.Advance(8965);  // 9990 ms on the count
    // The count stands at 1000 + 25 + 8965 = 9990 ms. Another 25 ms would make 10015, past the
    // 10000 ms duration, so the position stays as it is.
    EXPECT_EQ(r.sg->SetClockDelta(250000), S_FALSE);
    r.sg->GetCurrentPosition(&pos);
    EXPECT_EQ(pos, 99900000);
    // Ahead of the wall: the count waits.
    EXPECT_EQ(r.sg->SetClockDelta(-500000), S_FALSE);
    r.sg->GetCurrentPosition(&pos);
    // 50 ms back from 9990 leaves 9940 ms.
    EXPECT_EQ(pos, 99400000);
  }
  {
    Rig r;  // just started and further behind than it has run: caught up all the same
    ASSERT_EQ(r.Picture(), S_OK);
    r.sg->SetDuration(10000);
    ASSERT_EQ(r.sg->Run(), S_OK);
    r.clock.Advance(100);
    // Has run for 100 ms and is moved 200 ms on, which puts the counted start before the real one;
    // the position reads 300 ms.
    EXPECT_EQ(r.sg->SetClockDelta(2000000), S_FALSE);
    LONGLONG pos = 0;
    r.sg->GetCurrentPosition(&pos);
    EXPECT_EQ(pos, 3000000);
  }
  {
    Rig r;  // a UDP stream asks for one restart per run
    ASSERT_EQ(r.Stream("UDP"), S_OK);
    ASSERT_EQ(r.sg->Run(), S_OK);
    std::string address;
    int port = 0;
    EXPECT_FALSE(r.sg->CheckRtpSync(&address, &port));
    EXPECT_EQ(r.sg->SetClockDelta(400000), S_FALSE);
    EXPECT_TRUE(r.sg->CheckRtpSync(&address, &port));
    EXPECT_EQ(address, "239.1.1.1");
    EXPECT_EQ(port, 5000);
    // Reading the request also clears it, so a caller that drops the answer loses the restart.
    EXPECT_FALSE(r.sg->CheckRtpSync(&address, &port));
    EXPECT_EQ(r.sg->SetClockDelta(400000), S_FALSE);  // noted already this run
    EXPECT_FALSE(r.sg->CheckRtpSync(&address, &port));
    // A new Run allows the stream to ask again.
    ASSERT_EQ(r.sg->Run(), S_OK);
    // The sub-graph asks for a restart whichever way it is off. Leaving alone a stream that is
    // ahead is decided by the builder in SyncPosition.
    EXPECT_EQ(r.sg->SetClockDelta(-400000), S_FALSE);
    EXPECT_TRUE(r.sg->CheckRtpSync(&address, &port));
    // A stream's graph clock is not moved; the restart is its means of correction.
    EXPECT_TRUE(r.Graph().ClockDeltas().empty());
  }
  {
    Rig r;  // an RTP stream is left alone
    ASSERT_EQ(r.Stream("RTP"), S_OK);
    ASSERT_EQ(r.sg->Run(), S_OK);
    EXPECT_EQ(r.sg->SetClockDelta(400000), S_FALSE);
    std::string address;
    int port = 0;
    EXPECT_FALSE(r.sg->CheckRtpSync(&address, &port));
    // A changed stream asks all the same.
    r.Psi().flag = 1;
    // This request comes from the changed stream flag and not from drift, so the protocol does not
    // hold it back.
    EXPECT_TRUE(r.sg->CheckRtpSync(&address, &port));
  }
}

TEST(SubGraphRestart, StopOnTheSecondTickRunOnTheThird) {
  Rig r;
  ASSERT_EQ(r.Stream(), S_OK);
  ASSERT_EQ(r.sg->Run(), S_OK);
  FakeGraph& g = r.Graph();
  LONGLONG tick = 1;
  // The notice by itself stops nothing. It has to arrive while the stream runs, and the ticks then
  // carry the restart through.
  r.sg->RTPSyncArrived("239.1.1.1", 5000);
  r.sg->ClockArrived(tick);
  EXPECT_EQ(g.stops.load(), 0);
  tick = 2;
  r.sg->ClockArrived(tick);
  // Called directly, ClockArrived has finished the stop by the time it returns, so no waiting is
  // needed here as it is in the builder's tests.
  EXPECT_EQ(g.stops.load(), 1);
  EXPECT_EQ(r.sg->GetMediaState(), MEDST_Stopped);
  EXPECT_EQ(g.runs.load(), 1);
  tick = 3;
  r.sg->ClockArrived(tick);
  EXPECT_EQ(g.runs.load(), 2);
  EXPECT_EQ(r.sg->GetMediaState(), MEDST_Running);
  tick = 4;
  r.sg->ClockArrived(tick);
  // The fourth tick does nothing: one notice gives one stop and one start.
  EXPECT_EQ(g.stops.load(), 1);
  EXPECT_EQ(g.runs.load(), 2);
}

TEST(SubGraphRestart, OnlyAnExactNoticeReservesAndFailuresRepeat) {
  Rig r;
  ASSERT_EQ(r.Stream(), S_OK);
  // Notices are compared with the group the source reports, so changing it here is enough to test
  // a name with mixed letter case.
  r.Source().group = "mcast.Wall.local";
  FakeGraph& g = r.Graph();
  LONGLONG tick = 0;
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) r.sg->ClockArrived(++tick);
  };
  r.sg->RTPSyncArrived("mcast.Wall.local", 5000);  // not running: ignored
  ASSERT_EQ(r.sg->Run(), S_OK);
  r.sg->RTPSyncArrived("MCAST.wall.local", 5000);  // letter case differs
  r.sg->RTPSyncArrived("mcast.Wall.local", 5001);  // port differs
  // Four ticks would be enough for a full stop and start, so an unchanged count shows that none of
  // the three notices was taken.
  ticks(4);
  EXPECT_EQ(g.stops.load(), 0);

  g.stopAnswer = E_FAIL;
  r.sg->RTPSyncArrived("mcast.Wall.local", 5000);
  ticks(3);  // reserve, stop fails, stop again
  EXPECT_EQ(g.stops.load(), 2);
  // There is no start while the stop keeps failing; the restart stays at the stop step and tries
  // again on the next tick.
  EXPECT_EQ(g.runs.load(), 1);
  g.stopAnswer = S_OK;
  // The first of these ticks makes the stop that succeeds, the third in all, and the second makes
  // the start.
  ticks(2);
  EXPECT_EQ(g.stops.load(), 3);
  EXPECT_EQ(g.runs.load(), 2);
}

}  // namespace
