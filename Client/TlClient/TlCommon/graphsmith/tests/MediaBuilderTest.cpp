/*
 * Drives a MediaBuilder through a rig whose window, wizard, mixer, engine and graph factory are
 * fakes that record calls and give the answers a test sets. A typical test adds sources, changes
 * one fake's answer, calls the builder, then compares both the returned code and what the fakes
 * recorded. The ids handed out on adding are what deletion, playback, compositing and sync work
 * with afterwards. Still pictures are moved by the rig's clock, while a stream restart moves on
 * with NotifyClock and finishes on another thread, so those tests poll with WaitFor or hold a
 * Gate. The last test leaves the rig and uses a memory output window.
 */
#include "graphsmith/MediaBuilder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BuilderRig.h"
#include "FakeDisplay.h"

using namespace graphsmith;
using namespace gstest;

namespace {

::testing::Environment* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogToScratch);

// Each block has its own rig because the outcome of one Initialize decides what the next may do.
// If no wizard could be made, a later call may succeed; once a wizard exists, working or failed,
// further calls get VFW_E_WRONG_STATE.
TEST(BuilderLifetime, InitializeOnceAndAfterAFailure) {
  {
    BuilderRig r;  // a second call is refused
    EXPECT_EQ(r.b.Initialize(r.window), VFW_E_WRONG_STATE);
    // Both counts staying at 1 show that the refusal comes before a second wizard is made and
    // before the existing one is initialized again.
    EXPECT_EQ(r.wizardsMade, 1);
    EXPECT_EQ(r.wizard->initializeCalls, 1);
    EXPECT_EQ(r.b.GetWindow(), r.window);
  }
  {
    BuilderRig r(false);
    // The null window is turned down before a wizard is asked for, which is why the count below
    // stays 0.
    EXPECT_EQ(r.b.Initialize(nullptr), E_UNEXPECTED);
    EXPECT_EQ(r.wizardsMade, 0);
  }
  {
    BuilderRig r(false);  // no compositor yet: a later call starts afresh
    r.failWizard = true;
    EXPECT_TRUE(FAILED(r.b.Initialize(r.window)));
    EXPECT_EQ(r.b.GetWizard(), nullptr);
    r.failWizard = false;
    EXPECT_EQ(r.b.Initialize(r.window), S_OK);
    // One call, not two: the first attempt ended before there was a wizard to initialize.
    EXPECT_EQ(r.wizard->initializeCalls, 1);
    EXPECT_NE(r.b.GetMixerControl(), nullptr);
  }
  {
    BuilderRig r(false);  // the compositor was made but failed: the builder stays unusable
    r.wizard->initializeAnswer = E_OUTOFMEMORY;
    EXPECT_EQ(r.b.Initialize(r.window), E_OUTOFMEMORY);
    EXPECT_EQ(r.b.Initialize(r.window), VFW_E_WRONG_STATE);
    // The second Initialize was stopped by the builder's own state, since asking the wizard again
    // would have made this 2.
    EXPECT_EQ(r.wizard->initializeCalls, 1);
    EXPECT_EQ(r.b.GetMixerControl(), nullptr);
  }
  {
    BuilderRig r(false);
    // The request comes before any wizard exists, so the builder has to remember it and hand it on
    // during Initialize.
    r.b.SetDisplayOnFPS();
    EXPECT_EQ(r.b.Initialize(r.window), S_OK);
    EXPECT_EQ(r.wizard->showFrameRateCalls, 1);
  }
}

TEST(BuilderLifetime, TerminateDeletesSourcesAndDestroysTheWindow) {
  BuilderRig r;
  DWORD picture = r.AddFile("still.jpg");
  DWORD clip = r.AddFile("clip.mpg");
  EXPECT_EQ(r.b.GetSize(), 2);
  EXPECT_EQ(r.b.Terminate(), S_OK);
  EXPECT_EQ(r.b.GetSize(), 0);
  // The comparison covers order too: sources are detached in the order they were added.
  EXPECT_EQ(r.wizard->detached, (std::vector<DWORD>{picture, clip}));
  EXPECT_EQ(r.wizard->terminateCalls, 1);
  EXPECT_TRUE(r.window->destroyed);
  EXPECT_EQ(r.b.GetWindow(), nullptr);
}

// Each row must leave the source list empty as well as give its code. The code for a missing
// wizard depends on the overload: files answer E_POINTER, pictures and streams VFW_E_WRONG_STATE.
TEST(BuilderSources, AddSourceRefusals) {
  BuilderRig none(false);
  BuilderRig r;
  DWORD id = 0;
  uint8_t px[12] = {};
  uint8_t* pixels = px;
  uint8_t* nopixels = nullptr;
  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT want;
  } cases[] = {
      {"file null", [&] { return r.b.AddSource(std::string_view{}, id, 0, true, 100); }, E_POINTER},
      {"file empty", [&] { return r.b.AddSource(std::string_view(""), id, 0, true, 100); }, E_POINTER},
      {"file no wizard", [&] { return none.b.AddSource(std::string_view("clip.mpg"), id, 0, true, 100); }, E_POINTER},
      {"file missing", [&] { return r.b.AddSource(std::string_view("/nonexistent/x.mpg"), id, 0, false, 100); },
       VFW_E_NOT_FOUND},
      {"picture size", [&] { return r.b.AddSource(SIZE{0, 4}, &pixels, id, 0); }, E_INVALIDARG},
      {"picture null", [&] { return r.b.AddSource(SIZE{4, 4}, &nopixels, id, 0); }, E_POINTER},
      {"picture no wizard", [&] { return none.b.AddSource(SIZE{4, 4}, &pixels, id, 0); }, VFW_E_WRONG_STATE},
      {"stream null", [&] { return r.b.AddSource(std::string_view{}, 5000, "UDP", id, 0); }, E_POINTER},
      {"stream no wizard", [&] { return none.b.AddSource(std::string_view("239.1.1.1"), 5000, "UDP", id, 0); },
       VFW_E_WRONG_STATE},
      {"display null ip", [&] { return r.b.AddSource(std::string_view{}, 37001, "5", false, id); }, E_POINTER},
      {"display port 0", [&] { return r.b.AddSource(std::string_view("127.0.0.1"), 0, "5", false, id); },
       E_INVALIDARG},
      {"display null param",
       [&] { return r.b.AddSource(std::string_view("127.0.0.1"), 37001, std::string_view{}, false, id); }, E_POINTER},
      {"display empty param", [&] { return r.b.AddSource(std::string_view("127.0.0.1"), 37001, "", false, id); },
       E_FAIL},
      {"matrix port 0", [&] { return r.b.AddSource(std::string_view("127.0.0.1"), 0, "5", false, 0, 9); },
       E_INVALIDARG},
  };
  // The row's name is streamed into both checks, because a failing lambda would not show which
  // refusal it stood for.
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.want) << c.what;
    EXPECT_EQ(r.b.GetSize(), 0) << c.what;
  }
  // Failed builds answer the build's code; a stream answers E_FAIL whatever it was.
  r.factory->fileAnswer = E_OUTOFMEMORY;
  EXPECT_EQ(r.b.AddSource(std::string_view("clip.mpg"), id, 0, true, 100), E_OUTOFMEMORY);
  // The answers set on the factory stay in force, so each overload below is failed through its own
  // field: file, network, then picture.
  r.factory->networkAnswer = E_OUTOFMEMORY;
  EXPECT_EQ(r.b.AddSource(std::string_view("239.1.1.1"), 5000, "UDP", id, 0), E_FAIL);
  r.factory->pictureAnswer = E_OUTOFMEMORY;
  EXPECT_EQ(r.b.AddSource(SIZE{4, 4}, &pixels, id, 0), E_OUTOFMEMORY);
  EXPECT_EQ(r.b.GetSize(), 0);
  // Comparing the two lists instead of fixed ids holds however many of the failed builds got as
  // far as attaching.
  EXPECT_EQ(r.wizard->detached, r.wizard->attached);  // nothing half-built stays attached

  BuilderRig noEngine;
  // Here the wizard is present and only the factory is gone, so the answer is E_NOTIMPL and not
  // one of the missing-wizard codes above.
  noEngine.b.SetGraphFactory(nullptr);
  EXPECT_EQ(noEngine.b.AddSource(std::string_view("clip.mpg"), id, 0, true, 100), E_NOTIMPL);
}

TEST(BuilderSources, AddedSourcesTakeCompositorIdsAndZOrder) {
  BuilderRig r;
  DWORD a = r.AddFile("clip.mpg", -1);
  DWORD b = r.AddFile("still.PNG", 7);
  uint8_t px[4 * 4 * 3] = {};
  uint8_t* pixels = px;
  DWORD c = 0;
  ASSERT_EQ(r.b.AddSource(SIZE{4, 4}, &pixels, c, 3), S_OK);
  DWORD d = r.AddStream();
  // The ids returned to the caller are the very ones the wizard attached, in the order of adding.
  EXPECT_EQ(r.wizard->attached, (std::vector<DWORD>{a, b, c, d}));
  EXPECT_EQ(r.Mixer().zorders[a], 0xFFFFu);  // widened without sign
  // The builder gives back the signed value, while the mixer holds the same 16 bits as 65535. Code
  // that compares the two sides has to allow for that.
  EXPECT_EQ(r.b.GetZOrder(a), -1);
  EXPECT_EQ(r.b.GetZOrder(b), 7);
  // Each of the four adds sorts the mixer once, so no separate SortZOrder call is needed after
  // adding.
  EXPECT_EQ(r.Mixer().sorts, 4);
  EXPECT_EQ(r.factory->pictureFrameLength, 400000);
  EXPECT_EQ(r.b.GetSize(), 4);
}

TEST(BuilderSources, LookupAndDeletion) {
  BuilderRig empty(false);
  // Lists the ids the caller still wants. Zero entries count as empty slots, and a source whose id
  // is not in the table is deleted.
  DWORD all[MediaBuilder::kUnmanagedIds] = {};
  EXPECT_EQ(empty.b.DeleteAllSource(), VFW_E_WRONG_STATE);
  EXPECT_EQ(empty.b.DeleteUnmanagedSource(all), VFW_E_WRONG_STATE);
  EXPECT_EQ(empty.b.DeleteSource(1, false), VFW_E_WRONG_STATE);

  BuilderRig r;
  MediaSubGraph* sg = nullptr;
  // Id 0 is refused before the lookup, whether or not there are sources. An unknown id gives
  // VFW_E_NOT_FOUND on an empty list but E_FAIL once the list has entries, as id 999 shows below.
  EXPECT_EQ(r.b.GetSubGraph(0, &sg), E_INVALIDARG);
  EXPECT_EQ(r.b.GetSubGraph(5, &sg), VFW_E_NOT_FOUND);
  EXPECT_EQ(r.b.DeleteAllSource(), VFW_E_NOT_FOUND);
  EXPECT_EQ(r.b.DeleteUnmanagedSource(all), VFW_E_NOT_FOUND);
  DWORD a = r.AddFile("a.mpg");
  DWORD b = r.AddFile("b.png");
  DWORD c = r.AddFile("c.mpg");
  EXPECT_EQ(r.b.GetSubGraph(0, &sg), E_INVALIDARG);
  EXPECT_EQ(r.b.GetSubGraph(999, &sg), E_FAIL);
  ASSERT_EQ(r.b.GetSubGraph(b, &sg), S_OK);
  EXPECT_EQ(sg->GetID(), b);
  EXPECT_EQ(r.b.DeleteSource(999, false), E_FAIL);

  // The slots are far apart on purpose: the whole table has to be searched, not just a filled run
  // at its start.
  all[10] = a;
  all[42] = b;
  all[99] = c;
  // Deleting nothing is still S_OK when there are sources and each of them is wanted.
  EXPECT_EQ(r.b.DeleteUnmanagedSource(all), S_OK);
  EXPECT_EQ(r.b.GetSize(), 3);
  all[42] = 0;  // b is no longer wanted
  EXPECT_EQ(r.b.DeleteUnmanagedSource(all), S_OK);
  EXPECT_EQ(r.b.GetSize(), 2);
  EXPECT_EQ(r.wizard->detached, std::vector<DWORD>{b});

  // A stop that fails is answered, the detach skipped, the source gone all the same.
  r.factory->graphs[0]->stopAnswer = E_UNEXPECTED;
  // The first graph belongs to a, the first file added. Its failing stop is the code returned, yet
  // the size drops to 1 and the detached list still holds b alone.
  EXPECT_EQ(r.b.DeleteSource(a, false), E_UNEXPECTED);
  EXPECT_EQ(r.b.GetSize(), 1);
  EXPECT_EQ(r.wizard->detached, std::vector<DWORD>{b});
  // Only c is left now, so its detach decides what DeleteAllSource answers. The list is emptied in
  // spite of the failure.
  r.wizard->detachAnswer = E_FAIL;
  EXPECT_EQ(r.b.DeleteAllSource(), E_FAIL);  // the last detach's answer
  EXPECT_EQ(r.b.GetSize(), 0);
}

TEST(BuilderSources, ForwardersResolveTheIdFirst) {
  BuilderRig r;
  DWORD id = r.AddFile("still.png");
  _MediaState st = MEDST_Stopped;
  // The bool calls turn a failed lookup into false, so a caller cannot tell an unknown id from a
  // source that is not running. The HRESULT calls further down pass on the lookup's code.
  EXPECT_FALSE(r.b.IsRunning(0));
  EXPECT_FALSE(r.b.IsLoaded(999));
  EXPECT_FALSE(r.b.GetMediaState(0, &st));
  EXPECT_FALSE(r.b.IsComplete(999));
  EXPECT_EQ(r.b.Play(999), E_FAIL);
  EXPECT_EQ(r.b.Play(0), E_INVALIDARG);
  EXPECT_TRUE(r.b.IsLoaded(id));
  ASSERT_EQ(r.b.SetDuration(id, 1000), S_OK);
  ASSERT_EQ(r.b.Play(id), S_OK);
  EXPECT_TRUE(r.b.IsRunning(id));
  // The duration was given as 1000 ms and 1500 ms now pass, so the position stops at the end: 1000
  // ms times 10,000 units of 100 ns is 10,000,000.
  r.clock.Advance(1500);
  LONGLONG pos = 0, duration = 0;
  EXPECT_EQ(r.b.GetCurrentPosition(id, &pos), S_OK);
  EXPECT_EQ(pos, 10000000);
  EXPECT_EQ(r.b.GetDuration(id, &duration), S_OK);
  EXPECT_EQ(duration, 10000000);
  EXPECT_TRUE(r.b.IsComplete(id));
  EXPECT_TRUE(r.b.GetMediaState(id, &st));
  // Asking IsComplete past the end moves a picture to paused, so the state is read after that
  // call. Read before it, the state might still be running.
  EXPECT_EQ(st, MEDST_Paused);
  EXPECT_EQ(r.b.ResetMediaPosition(id), S_OK);
  EXPECT_TRUE(r.b.IsLoaded(id));
  EXPECT_EQ(r.b.Stop(id), S_OK);
  EXPECT_EQ(r.b.GetStopPosition(id, &pos), E_FAIL);  // not a media file
}

TEST(BuilderCompositor, PassThroughs) {
  BuilderRig none(false);
  _NORMALIZEDRECT rc;
  // The null rectangle is found before the id is looked up. With both rectangles given, the same
  // builder answers VFW_E_NOT_FOUND.
  EXPECT_EQ(none.b.SetVideoPosition(1, nullptr, &rc, 1920, 1080), E_POINTER);
  EXPECT_EQ(none.b.SetVideoPosition(1, &rc, &rc, 1920, 1080), VFW_E_NOT_FOUND);
  EXPECT_EQ(none.b.Show(1, true), VFW_E_NOT_FOUND);
  EXPECT_EQ(none.b.SetAlpha(1, 50), VFW_E_NOT_FOUND);
  EXPECT_EQ(none.b.SetZOrder(1, 3), VFW_E_NOT_FOUND);
  EXPECT_EQ(none.b.SortZOrder(), VFW_E_NOT_FOUND);
  // Unknown sources read -2 because -1 is a z-order a real source can have.
  EXPECT_EQ(none.b.GetZOrder(1), -2);
  EXPECT_EQ(none.b.DoInEffect(1, 0), VFW_E_NOT_FOUND);
  EXPECT_FALSE(none.b.SetInEffect("Fx::Push", "L2R", "0", 1000, 1, 0));
  EXPECT_EQ(none.b.SetColor(0x00FF00), E_FAIL);
  EXPECT_EQ(none.b.GetFrameRate(), 30);
  EXPECT_FALSE(none.b.IsDeviceFail());
  long w = 0, h = 0;
  EXPECT_EQ(none.b.GetVideoSize(1, &w, &h), E_POINTER);
  // Rotation is kept in the builder itself, so it can be set and read back before Initialize.
  none.b.SetContentRotation(90);
  EXPECT_EQ(none.b.GetContentRotationAngle(), 90);

  BuilderRig r;
  DWORD id = r.AddFile();
  EXPECT_EQ(r.b.SetVideoPosition(id, &rc, &rc, 1920, 1080), S_OK);
  EXPECT_EQ(r.b.SetAlpha(id, 50), S_OK);
  // The builder takes alpha in percent and the mixer gets a fraction: 50 becomes 0.5.
  EXPECT_FLOAT_EQ(r.Mixer().alphas[id], 0.5f);
  EXPECT_EQ(r.b.GetAlpha(id), 100);
  EXPECT_EQ(r.b.DoInEffect(id, 5), 1);  // 1, not S_OK
  r.Mixer().effectAnswer = false;
  // The effect calls return the mixer's yes or no as 1 or 0. Both pass SUCCEEDED, and 0 equals
  // S_OK, so callers must compare with 1 to learn whether the effect was taken.
  EXPECT_EQ(r.b.DoOutEffect(id, 5), 0);
  EXPECT_EQ(r.b.GetZOrder(12345), -2);
  EXPECT_EQ(r.b.SetColor(0x00112233), S_OK);
  EXPECT_EQ(r.Mixer().background, 0x00112233u);
  // With a wizard the rate is no longer the 30 that an uninitialized builder answers.
  EXPECT_EQ(r.b.GetFrameRate(), 60);
  r.wizard->engine->lost = true;
  EXPECT_TRUE(r.b.IsDeviceFail());
  r.b.SetContentRotation(270);
  EXPECT_EQ(r.wizard->rotation, 270u);
  EXPECT_EQ(r.b.GetVideoSize(id, &w, &h), S_OK);
  EXPECT_EQ(w, 640);
}

TEST(BuilderCompositor, TickerAndIdentifyLayers) {
  BuilderRig none(false);
  std::shared_ptr<IMultiVMR9TMLayer> tm;
  EXPECT_EQ(none.b.CreateTMLayer(&tm), E_POINTER);
  EXPECT_EQ(none.b.DeleteTMLayer(), E_FAIL);
  std::shared_ptr<IMultiVMR9IdentifyLayer> ident;
  EXPECT_EQ(none.b.CreateIdentLayer(&ident), E_POINTER);
  EXPECT_EQ(ident, nullptr);

  BuilderRig r;
  // There is a compositor but no layer, which gets a different code from the E_FAIL of a builder
  // without a compositor.
  EXPECT_EQ(r.b.DeleteTMLayer(), VFW_E_NOT_FOUND);
  r.tmLayerFailures = 1;  // the first creation fails: made once more
  EXPECT_EQ(r.b.CreateTMLayer(&tm), S_OK);
  ASSERT_NE(tm, nullptr);
  EXPECT_EQ(r.wizard->engine->tm, tm);
  std::shared_ptr<IMultiVMR9TMLayer> again;
  EXPECT_EQ(r.b.CreateTMLayer(&again), S_OK);  // the installed one
  EXPECT_EQ(again, tm);
  // Still 1 after two successful calls: the second handed out the installed layer instead of
  // making another.
  EXPECT_EQ(r.tmLayersMade, 1);
  EXPECT_EQ(r.b.DeleteTMLayer(), S_OK);
  EXPECT_EQ(r.wizard->engine->tm, nullptr);
  r.wizard->engine->setTMAnswer = E_FAIL;  // refused twice: none handed out
  EXPECT_EQ(r.b.CreateTMLayer(&tm), E_FAIL);
  EXPECT_EQ(tm, nullptr);
  // The four calls are one for the first install, one for the removal and two for the refused
  // attempts. Handing out the installed layer again sets nothing.
  EXPECT_EQ(r.wizard->engine->setTMCalls, 4);

  EXPECT_EQ(r.b.CreateIdentLayer(&ident), S_OK);
  EXPECT_EQ(r.wizard->engine->ident, ident);
  EXPECT_EQ(r.b.DeleteIdentLayer(), S_OK);
  EXPECT_EQ(r.wizard->engine->ident, nullptr);
  EXPECT_EQ(r.b.SetTMLayer(nullptr), E_POINTER);
}

TEST(BuilderSync, MediaFileThresholds) {
  struct {
    // Target minus current position in 100-ns units, so a positive value means the file lags and a
    // negative one means it is ahead.
    LONGLONG behind;
    const char* does;  // "advance", "jump" or "nothing"
    bool holdWhenAhead = false;
  } cases[] = {
      {49990000, "advance"},   // 4,999 ms
      {50000000, "advance"},   // 5 s exactly
      {50000001, "jump"},      // 5,000.0001 ms
      {30000, "nothing"},      // 3 ms exactly
      {30001, "advance"},
      {-20000000, "nothing"},  // ahead of a peer's report
      // Ahead of a target every player shares: the file waits (the graph rounds to whole
      // frames), but never jumps back.
      {-30000, "nothing", true},
      {-30001, "advance", true},
      {-20000000, "advance", true},
      {-60000000, "advance", true},
      {30001, "advance", true},
  };
  for (const auto& c : cases) {
    BuilderRig r;
    DWORD id = r.AddFile();
    FakeGraph& g = *r.factory->graphs.back();
    // Starts at 10 s so that the row furthest ahead, by 6 s, still has a target of 4 s and not a
    // negative one.
    g.current = 100000000;
    LONGLONG target = g.current + c.behind;
    EXPECT_EQ(r.b.SyncPosition(id, target, c.holdWhenAhead), S_OK) << c.behind;
    // What happened is read from the fake graph's records: a clock delta counts as an advance, a
    // seek as a jump, and neither as nothing.
    std::string does = "nothing";
    if (!g.ClockDeltas().empty()) {
      does = "advance";
      // The clock is moved by the full difference in one step, not by a part of it.
      EXPECT_EQ(g.ClockDeltas(), std::vector<int64_t>{c.behind});
    }
    if (!g.Seeks().empty()) {
      does = "jump";
      EXPECT_EQ(g.Seeks().back().first, target);
    }
    EXPECT_EQ(does, c.does) << c.behind << (c.holdWhenAhead ? " holding when ahead" : "");
  }
  BuilderRig r;
  EXPECT_EQ(r.b.SyncPosition(0, 1), E_INVALIDARG);
  // A well-formed id on an empty list gets the lookup's code, unlike id 0 on the line before.
  EXPECT_EQ(r.b.SyncPosition(7, 1), VFW_E_NOT_FOUND);
  DWORD id = r.AddFile();
  r.factory->graphs.back()->adjustAnswer = E_FAIL;
  EXPECT_EQ(r.b.SyncPosition(id, 40000000), S_OK);  // a failed correction is no failure
}

TEST(BuilderSync, StreamDriftAgainstTheSyncDelay) {
  BuilderRig r;
  EXPECT_EQ(r.b.GetMpeg2SyncDelay(), 300000);
  // Zero and negative delays are ignored and the former value stays. The setter takes milliseconds
  // and the getter answers 100-ns units, so 20 reads back as 200000.
  r.b.SetMpeg2SyncDelay(0);
  r.b.SetMpeg2SyncDelay(-3);
  EXPECT_EQ(r.b.GetMpeg2SyncDelay(), 300000);
  r.b.SetMpeg2SyncDelay(20);
  EXPECT_EQ(r.b.GetMpeg2SyncDelay(), 200000);
  r.b.SetMpeg2SyncDelay(30);

  // Only a stream behind the reporting player asks for the restart; one ahead, or one that
  // does not play (position 0), only records its drift.
  struct {
    LONGLONG current, drift;
    bool restart;
  } cases[] = {{50000000, 300000, false}, {50000000, -300000, false}, {50000000, 300001, true},
               {50000000, -300001, false}, {50000000, -40000000, false}, {0, 50000000, false}};
  // Each case has a new builder with the default delay of 300000 units, or 30 ms. A drift of
  // exactly 300000 is within it, and 300001 asks for a restart.
  for (const auto& c : cases) {
    BuilderRig s;
    DWORD id = s.AddStream("UDP");
    ASSERT_EQ(s.b.Play(id), S_OK);
    FakeGraph& g = *s.factory->graphs.back();
    g.current = c.current;
    EXPECT_EQ(s.b.SyncPosition(id, g.current + c.drift), S_OK);
    std::vector<std::string> addresses;
    std::vector<int> ports;
    EXPECT_EQ(s.b.GetReservedRTPSyncInfo(addresses, ports), c.restart) << c.drift;
    if (c.restart) {
      EXPECT_EQ(addresses, std::vector<std::string>{"239.1.1.1"});
      EXPECT_EQ(ports, std::vector<int>{5000});
    }
    MediaSubGraph* sg = nullptr;
    ASSERT_EQ(s.b.GetSubGraph(id, &sg), S_OK);
    // The drift is kept as a magnitude, and also when no restart is asked for: -40000000 is
    // recorded as 40000000.
    EXPECT_EQ(sg->GetMaxPlayPosDiff(), c.drift < 0 ? -c.drift : c.drift);
  }
}

TEST(BuilderSync, CountedSourcesFromTheirStart) {
  BuilderRig r;
  DWORD id = r.AddFile("still.gif");
  r.b.SetDuration(id, 60000);
  EXPECT_EQ(r.b.SyncPosition(id, 50000000), S_OK);  // not started: nothing
  ASSERT_EQ(r.b.Play(id), S_OK);
  r.clock.Advance(1000);
  LONGLONG pos = 0;
  // The picture has counted 1000 ms, which is 10,000,000 units. A target 10,000 units further is 1
  // ms away, too little to act on.
  EXPECT_EQ(r.b.SyncPosition(id, 10000000 + 10000), S_OK);  // 1 ms: nothing
  r.b.GetCurrentPosition(id, &pos);
  EXPECT_EQ(pos, 10000000);
  // Being 25 ms behind is made up at once, so the position read next is the target itself,
  // 10,250,000.
  EXPECT_EQ(r.b.SyncPosition(id, 10000000 + 250000), S_OK);
  r.b.GetCurrentPosition(id, &pos);
  EXPECT_EQ(pos, 10250000);
}

TEST(BuilderSync, LoopSourcesRewindsNearTheEnd) {
  BuilderRig r;
  r.AddFile("a.mpg");
  r.AddFile("b.mpg");
  FakeGraph& a = *r.factory->graphs[0];
  FakeGraph& b = *r.factory->graphs[1];
  // The limit is 100 ms, or 1,000,000 units, before the stop position. One unit inside it rewinds
  // to 0; exactly on it stays where it is.
  a.current = a.stopPos - 999999;
  b.current = b.stopPos - 1000000;
  r.b.LoopSources();
  EXPECT_EQ(a.current, 0);
  EXPECT_EQ(b.current, b.stopPos - 1000000);
}

TEST(BuilderSync, RestartCycleOnClockTicksRunsOffTheTickThread) {
  BuilderRig r;
  DWORD id = r.AddStream("UDP");
  r.AddFile("still.png");  // other kinds take no part
  ASSERT_EQ(r.b.Play(id), S_OK);
  // The picture added after the stream made no graph in the factory, so the last graph is still
  // the stream's.
  FakeGraph& g = *r.factory->graphs.back();
  LONGLONG tick = 1000;
  r.b.NotifyRTPSync("239.1.1.1", 5000);
  r.b.NotifyClock(tick);
  // The first tick after the notice only reserves the restart. The stop belongs to the second tick
  // and the start to a later one.
  EXPECT_EQ(g.stops.load(), 0);
  tick += 1000;
  r.b.NotifyClock(tick);
  ASSERT_TRUE(WaitFor([&] { return g.stops.load() == 1; }));
  // Waited for separately, because the graph counts the stop before the source's own state has
  // changed.
  ASSERT_TRUE(WaitFor([&] { return !r.b.IsRunning(id); }));

  // The start is held inside the graph: the tick returns all the same. The stop's own step
  // may still be ending when a tick comes (that tick passes by), so ticks come until one
  // takes the start.
  auto gate = std::make_shared<Gate>();
  // Set only after the stop, so that Play ran freely and just the restart's start is caught here.
  g.runGate = gate;
  ASSERT_TRUE(WaitFor([&] {
    tick += 1000;
    r.b.NotifyClock(tick);
    return gate->Waiting() > 0;
  }));
  // The 1 is from Play: a run held at the gate has not been counted yet.
  EXPECT_EQ(g.runs.load(), 1);
  EXPECT_EQ(r.b.GetSize(), 2);  // the list is not held by the start either
  tick += 1000;
  r.b.NotifyClock(tick);  // a tick while the start is on its way does nothing
  gate->Open();
  ASSERT_TRUE(WaitFor([&] { return r.b.IsRunning(id); }));
  EXPECT_EQ(g.runs.load(), 2);
  EXPECT_EQ(g.stops.load(), 1);
}

TEST(BuilderSync, DeletedStreamIsNotRestarted) {
  BuilderRig r;
  DWORD id = r.AddStream("UDP");
  ASSERT_EQ(r.b.Play(id), S_OK);
  FakeGraph& g = *r.factory->graphs.back();
  auto gate = std::make_shared<Gate>();
  // Play has already run, so the gate catches the restart's stop and nothing earlier.
  g.stopGate = gate;
  LONGLONG tick = 1;
  r.b.NotifyRTPSync("239.1.1.1", 5000);
  r.b.NotifyClock(tick);
  r.b.NotifyClock(++tick);  // the restart's stop waits inside the graph
  // Deletes on a thread of its own, because the call may have to wait for the held stop and would
  // then keep this thread from opening the gate.
  std::thread deleter([&] { EXPECT_EQ(r.b.DeleteSource(id, false), S_OK); });
  // Either order of the delete and the held stop must end without a start.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this lets the delete get under way while the stop is still held, which is the
  // overlap under test.
  gate->Open();
  deleter.join();
  // Three ticks are enough for a start that was still reserved to show up in the run count. The
  // graph is read after its source is gone, so the factory has to keep it alive.
  for (int i = 0; i < 3; ++i) r.b.NotifyClock(++tick);
  EXPECT_EQ(g.runs.load(), 1);
  EXPECT_EQ(r.b.GetSize(), 0);
}

TEST(BuilderConcurrency, PauseRenderingWhileSourcesComeAndGo) {
  BuilderRig r;
  for (int i = 0; i < 4; ++i) r.AddFile();
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (int i = 0; i < 200; ++i) {
      DWORD id = r.AddFile();
      r.b.DeleteSource(id, false);
    }
    done = true;
  });
  int rounds = 0;
  // Goes on while the other thread works and for at least 10 rounds in case that thread ends
  // early. Each round finishes with rendering resumed. Coming to an end at all is part of the
  // test, since a lock conflict would hang it.
  while (!done.load() || rounds < 10) {
    r.b.PauseRendering(true);
    r.b.PauseRendering(false);
    ++rounds;
  }
  churn.join();
  EXPECT_EQ(r.b.GetSize(), 4);
}

TEST(BuilderMisc, PublishedNamesAndCapture) {
  // No Initialize here: the published name and id are plain builder state, and a capture without a
  // compositor answers 0.
  BuilderRig r(false);
  EXPECT_EQ(r.b.GetPublishedMediaFileName(), "");
  r.b.SetPublishedMediaFileName("Lobby loop");
  r.b.SetPublishedMediaFileID("F-77");
  EXPECT_EQ(r.b.GetPublishedMediaFileName(), "Lobby loop");
  EXPECT_EQ(r.b.GetPublishedMediaFileID(), "F-77");
  EXPECT_EQ(r.b.CapturePlayerScreen("/tmp/none.jpg"), 0);
}

}  // namespace

namespace {

TEST(BuilderOnCompositor, InitializesTheCompositorOfAMemoryOutput) {
  OutputSettings out;
  out.kind = OutputSettings::Kind::Memory;
  out.width = 64;
  out.height = 36;
  out.frameRate = 0;
  // The window comes from CreateCompositorWindow, so Initialize has to bring up the compositor
  // that belongs to it and no fake wizard answers in its place.
  std::shared_ptr<ICompositorWindow> window = CreateCompositorWindow(out);
  ASSERT_NE(window, nullptr);
  MediaBuilder b;
  ASSERT_EQ(b.Initialize(window), S_OK);
  ASSERT_NE(b.GetMixerControl(), nullptr);
  // A display input takes a fresh id from the compositor.
  FakeDisplay display;
  DWORD id = 0;
  EXPECT_EQ(b.AddSource(std::string_view("127.0.0.1"), display.Port(), "7", false, id), S_OK);
  EXPECT_NE(id, 0u);
  // Well below kOwnIdFirst, so an id given by the compositor cannot be mistaken for one counted
  // from that constant.
  EXPECT_LT(id, MediaBuilder::kOwnIdFirst / 2);
  EXPECT_EQ(b.SetColor(0x00FF0000), S_OK);
  EXPECT_EQ(b.Terminate(), S_OK);
  EXPECT_EQ(b.GetSize(), 0);
}

}  // namespace
