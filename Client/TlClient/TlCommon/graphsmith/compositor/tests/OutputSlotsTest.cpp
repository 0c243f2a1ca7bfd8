// Timed output on the wall-time grid: which video frame each output slot shows, holds across
// a scene change and captures of one slot. Frames are given times relative to the slots and
// read back per slot, so the checks hold however late the machine runs the threads.
#include "Scene.h"

#include <graphsmith/compositor/OutputTiming.h>
#include <platform/Time.h>

#include <future>

#include <unistd.h>

namespace {

using namespace graphsmith;
using scene::Rgb;

constexpr int64_t kMs = 1000000LL;

TEST(SlotGrid, SlotsAreWholePeriodsFromTheWallClocksZero) {
  const int64_t now = plat::WallNs();
  for (int fps : {1, 24, 25, 30, 50, 60, 144}) {
    const sdl::SlotGrid grid(fps);
    EXPECT_EQ(grid.Time(0), 0) << fps;
    EXPECT_EQ(grid.Time(fps), 1000000000LL) << fps;
    EXPECT_EQ(grid.Time(-fps), -1000000000LL) << fps;
    const std::vector<int64_t> instants{0, 1, -1, grid.Time(7), grid.Time(7) + 1, now, now + 1, now - 1,
                                        int64_t{4102444800LL} * 1000000000LL + 123};
    for (int64_t t : instants) {
      const int64_t k = grid.AtOrAfter(t);
      EXPECT_GE(grid.Time(k), t) << fps << " fps at " << t;
      EXPECT_LT(grid.Time(k - 1), t) << fps << " fps at " << t;
      const int64_t step = grid.Time(k + 1) - grid.Time(k);
      EXPECT_TRUE(step == 1000000000LL / fps || step == 1000000000LL / fps + 1) << fps << " fps: " << step;
    }
  }
  // At 60 a second every third slot falls on a whole 50 ms of wall time.
  const sdl::SlotGrid sixty(60);
  const int64_t k = sixty.AtOrAfter(now) / 3 * 3 + 3;
  EXPECT_EQ(sixty.Time(k) % (50 * kMs), 0);
}

sdl::ComposeLead LeadAfter(std::initializer_list<int64_t> composes) {
  sdl::ComposeLead lead(20 * kMs);
  for (int64_t c : composes) lead.Add(c);
  return lead;
}

TEST(SlotGrid, ComposeLeadFollowsTheLongestRecentComposeWithinAPeriod) {
  EXPECT_EQ(LeadAfter({}).Ns(), 10 * kMs) << "half a period before any compose";
  EXPECT_EQ(LeadAfter({3 * kMs, 1 * kMs}).Ns(), 5 * kMs);
  EXPECT_EQ(LeadAfter({40 * kMs}).Ns(), 20 * kMs) << "at most a period";
  sdl::ComposeLead lead(20 * kMs);
  lead.Add(12 * kMs);
  for (int i = 0; i < 64; ++i) lead.Add(1 * kMs);
  EXPECT_EQ(lead.Ns(), 3 * kMs) << "a long compose long past no longer counts";
}

class OutputSlots : public ::testing::Test {
 protected:
  static constexpr int kFps = 20;  // slots 50 ms apart
  static constexpr int64_t kPeriod = 50 * kMs;

  void TearDown() override {
    if (wizard_) wizard_->Terminate();
  }
  void Open(int frameRate) {
    OutputSettings s;
    s.kind = OutputSettings::Kind::Memory;
    s.width = 64;
    s.height = 36;
    s.frameRate = frameRate;
    window_ = CreateCompositorWindow(s);
    ASSERT_TRUE(window_);
    wizard_ = CreateWizard();
    ASSERT_EQ(wizard_->Initialize(0, window_, nullptr), S_OK);
    DWORD id = 0;
    ASSERT_EQ(wizard_->Attach(&sink_, &id), S_OK);
  }
  // A slot of the grid a second or more ahead: time to queue frames and ask for captures
  // before its frame is composed.
  static int64_t SlotAhead() {
    const sdl::SlotGrid grid(kFps);
    return grid.Time(grid.AtOrAfter(plat::WallNs() + 1000 * kMs));
  }
  void Push(Rgb c, int64_t at) {
    VideoFrame f = scene::SolidBgrx(8, 8, c);
    f.presentNs = at;
    sink_->PushFrame(std::move(f));
  }
  // Captures of the output frames of these instants, all asked for at once.
  std::vector<std::future<Rgb>> ReadAt(const std::vector<int64_t>& instants) {
    std::vector<std::future<Rgb>> out;
    for (int64_t at : instants)
      out.push_back(std::async(std::launch::async, [this, at] {
        int w = 0, h = 0;
        std::vector<uint8_t> px;
        if (wizard_->ReadFrameAt(at, &w, &h, &px) != S_OK || w != 64 || h != 36) return Rgb{-1, -1, -1};
        EXPECT_GE(plat::WallNs(), at) << "a slot's frame is handed over once its instant has come";
        return scene::At(px, w, 32, 18);
      }));
    return out;
  }

  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IVideoSink> sink_;
};

namespace colour {
const Rgb red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, yellow{255, 255, 0}, cyan{0, 255, 255},
    white{255, 255, 255};
}  // namespace colour

TEST_F(OutputSlots, EachSlotShowsTheNewestFrameDueAtItsInstant) {
  Open(kFps);
  const int64_t t = SlotAhead();
  Push(colour::red, t - 70 * kMs);      // due before slot -1
  Push(colour::green, t - 30 * kMs);    // due between slots -1 and 0, and overtaken: never shown
  Push(colour::blue, t - 10 * kMs);     // the newest due at slot 0
  Push(colour::yellow, t + 20 * kMs);   // between slots 0 and 1: from slot 1
  Push(colour::cyan, t + 2 * kPeriod);  // exactly at slot 2
  Push(colour::white, t + 3600 * 1000 * kMs);  // far ahead: stays queued
  auto got = ReadAt({t - kPeriod, t, t + kPeriod, t + 2 * kPeriod, t + 3 * kPeriod});
  const Rgb want[] = {colour::red, colour::blue, colour::yellow, colour::cyan, colour::cyan};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(scene::Near(got[i].get(), want[i], 0)) << "slot " << i - 1.0;
  EXPECT_EQ(sink_->FramesDropped(), 1u) << "the frame overtaken before its slot";
  EXPECT_EQ(sink_->FramesShown(), 4u);

  // One millisecond either side of a slot instant: the grid is the wall's, not this thread's.
  const int64_t u = SlotAhead();
  Push(colour::red, u - 1 * kMs);
  Push(colour::green, u + 1 * kMs);
  auto edge = ReadAt({u, u + kPeriod});
  EXPECT_TRUE(scene::Near(edge[0].get(), colour::red, 0));
  EXPECT_TRUE(scene::Near(edge[1].get(), colour::green, 0));

  IMultiVMR9Wizard::OutputStats st;
  ASSERT_EQ(wizard_->GetOutputStats(&st), S_OK);
  EXPECT_GE(st.slotsPresented, 7u);
  EXPECT_GE(st.framesComposed, st.slotsPresented);
}

TEST_F(OutputSlots, HoldShowsTheLastFrameBeforeItUntilItsEnd) {
  Open(kFps);
  const int64_t t = SlotAhead();
  Push(colour::red, t - kPeriod);
  Push(colour::green, t);               // due in the hold: never shown
  Push(colour::blue, t + 2 * kPeriod);  // due after it
  // A hold replaced by a later one; the later one counts.
  ASSERT_EQ(wizard_->HoldOutput(t - 5 * kPeriod, t - 4 * kPeriod), S_OK);
  ASSERT_EQ(wizard_->HoldOutput(t - 10 * kMs, t + 75 * kMs), S_OK);
  auto got = ReadAt({t - kPeriod, t, t + kPeriod, t + 2 * kPeriod});
  const Rgb want[] = {colour::red, colour::red, colour::red, colour::blue};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(scene::Near(got[i].get(), want[i], 0)) << "slot " << i - 1.0;
  IMultiVMR9Wizard::OutputStats st;
  ASSERT_EQ(wizard_->GetOutputStats(&st), S_OK);
  EXPECT_EQ(st.slotsHeld, 2u);

  // A hold cleared before it starts holds nothing.
  const int64_t u = SlotAhead();
  Push(colour::yellow, u);
  ASSERT_EQ(wizard_->HoldOutput(u - 10 * kMs, u + 10 * kPeriod), S_OK);
  ASSERT_EQ(wizard_->HoldOutput(u, u), S_OK);
  EXPECT_TRUE(scene::Near(ReadAt({u})[0].get(), colour::yellow, 0));
}

TEST_F(OutputSlots, HoldWithoutReleaseEndsByItself) {
  Open(kFps);
  const int64_t t = SlotAhead();
  Push(colour::red, t - kPeriod);
  Push(colour::green, t);
  ASSERT_EQ(wizard_->HoldOutput(t - 10 * kMs, t + 3600 * 1000 * kMs), S_OK);
  auto got = ReadAt({t, t + 3100 * kMs});
  EXPECT_TRUE(scene::Near(got[0].get(), colour::red, 0));
  EXPECT_TRUE(scene::Near(got[1].get(), colour::green, 0)) << "a hold lasts 3 s at most";
}

TEST_F(OutputSlots, OnRequestOutputComposesAtTheInstantAsked) {
  Open(0);
  const int64_t t = plat::WallNs() + 300 * kMs;
  Push(colour::red, t - 1 * kMs);
  Push(colour::green, t + 1 * kMs);
  Push(colour::blue, t + 100 * kMs);
  auto got = ReadAt({t, t + 50 * kMs});
  EXPECT_TRUE(scene::Near(got[0].get(), colour::red, 0));
  EXPECT_TRUE(scene::Near(got[1].get(), colour::green, 0));
  // An instant past: composed now.
  while (plat::WallNs() <= t + 100 * kMs) usleep(5000);
  EXPECT_TRUE(scene::Near(ReadAt({t})[0].get(), colour::blue, 0));
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  EXPECT_EQ(wizard_->ReadFrameAt(plat::WallNs() + 3600 * 1000 * kMs, &w, &h, &px), E_INVALIDARG);
  EXPECT_EQ(wizard_->ReadFrameAt(t, nullptr, &h, &px), E_POINTER);

  // During a hold nothing is composed: the capture is the picture shown before it.
  const int64_t u = plat::WallNs() + 200 * kMs;
  Push(colour::yellow, u);
  ASSERT_EQ(wizard_->HoldOutput(u - 100 * kMs, u + 100 * kMs), S_OK);
  EXPECT_TRUE(scene::Near(ReadAt({u})[0].get(), colour::blue, 0));
  EXPECT_TRUE(scene::Near(ReadAt({u + 150 * kMs})[0].get(), colour::yellow, 0));
}

TEST_F(OutputSlots, RefusedBeforeInitialize) {
  auto wizard = CreateWizard();
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  EXPECT_EQ(wizard->ReadFrameAt(plat::WallNs(), &w, &h, &px), VFW_E_WRONG_STATE);
  EXPECT_EQ(wizard->HoldOutput(0, 1), VFW_E_WRONG_STATE);
}

}  // namespace
