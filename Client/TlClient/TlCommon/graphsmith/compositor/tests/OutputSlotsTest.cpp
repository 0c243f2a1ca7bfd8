// Timed output on the wall-time grid: which video frame each output slot shows, holds across
// a scene change and captures of one slot. Frames are given times relative to the slots and
// read back per slot, so the checks hold however late the machine runs the threads.
#include "SlotReads.h"

#include <unistd.h>

namespace {

using namespace graphsmith;
using scene::Rgb;
using slots::Due;
using slots::kMs;

// For a range of rates, checks that AtOrAfter(t) gives the tightest slot: Time(k) reaches t while
// Time(k - 1) is still short of it. The instants include a slot itself, 1 ns past it and -1, so
// rounding must go upwards on both sides of zero and leave an exact slot alone.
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
      // A rate that does not divide a second evenly has steps that differ by 1 ns: at 24 fps they
      // are 41666666 or 41666667 ns. The remainder must not add up, or slot 24 would miss the
      // whole second.
      EXPECT_TRUE(step == 1000000000LL / fps || step == 1000000000LL / fps + 1) << fps << " fps: " << step;
    }
  }
  // At 60 a second every third slot falls on a whole 50 ms of wall time.
  const sdl::SlotGrid sixty(60);
  // Rounds the slot number down to a multiple of three, then goes to the next one: 100 becomes 99
  // + 3 = 102, and 102 / 60 s is 1.7 s, a whole number of 50 ms steps.
  const int64_t k = sixty.AtOrAfter(now) / 3 * 3 + 3;
  EXPECT_EQ(sixty.Time(k) % (50 * kMs), 0);
}

sdl::ComposeLead LeadAfter(std::initializer_list<int64_t> composes) {
  sdl::ComposeLead lead(20 * kMs);
  for (int64_t c : composes) lead.Add(c);
  return lead;
}

TEST(SlotGrid, ComposeLeadFollowsTheLongestRecentComposeWithinAPeriod) {
  EXPECT_EQ(LeadAfter({}).Ns(), 20 * kMs) << "a period before any compose";
  // The expected values lie 2 ms above the longest compose: 3 ms gives 5 here and 1 ms gives 3
  // below. The shorter second sample must not lower the result.
  EXPECT_EQ(LeadAfter({3 * kMs, 1 * kMs}).Ns(), 5 * kMs);
  EXPECT_EQ(LeadAfter({40 * kMs}).Ns(), 20 * kMs) << "at most a period";
  sdl::ComposeLead lead(20 * kMs);
  lead.Add(12 * kMs);
  // 64 short composes must be enough to push the 12 ms one out of the history; if it still
  // counted, the lead would be 14 ms.
  for (int i = 0; i < 64; ++i) lead.Add(1 * kMs);
  EXPECT_EQ(lead.Ns(), 3 * kMs) << "a long compose long past no longer counts";
}

TEST(SlotGrid, PresentStartsTheMedianPresentBeforeItsSlot) {
  sdl::PresentLead lead(20 * kMs);
  EXPECT_EQ(lead.Ns(), 0) << "before any present";
  // Sorted, the samples are 2, 3 and 30 ms, so the median is 3 ms, where a mean would give almost
  // 12.
  for (int64_t p : {2 * kMs, 30 * kMs, 3 * kMs}) lead.Add(p);
  EXPECT_EQ(lead.Ns(), 3 * kMs) << "one slow present does not move it";
  // These outnumber the three samples above, so the median becomes 15 ms and the limit of half the
  // 20 ms period brings it down to 10.
  for (int i = 0; i < 31; ++i) lead.Add(15 * kMs);
  EXPECT_EQ(lead.Ns(), 10 * kMs) << "at most half a period";
}

// Drives one sink on a 64 x 36 output in memory. The tests push frames with due times, capture
// chosen instants and compare counters read before and after. Threads may run late, so an exact
// slot is demanded just when no slot was missed and the requests came in time; the colour is
// judged by the instant a frame was composed for, which holds either way.
class OutputSlots : public ::testing::Test {
 protected:
  static constexpr int kFps = 20;  // slots 50 ms apart
  // Must stay one second divided by kFps, since ExpectByRule tests compose instants against
  // multiples of it.
  static constexpr int64_t kPeriod = 50 * kMs;

  void TearDown() override {
    // wizard_ is still null if Open stopped at its window check.
    if (wizard_) wizard_->Terminate();
  }
  // Creates the wizard and the sink, so it has to run before Push, ReadAt or Stats. A rate of 0
  // gives an output that composes on request, without a grid.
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
  void Push(const std::vector<Due>& frames) {
    for (const Due& d : frames) slots::Push(*sink_, d);
  }
  std::vector<slots::Shot> ReadAt(const std::vector<int64_t>& instants) {
    // (32, 18) is the centre of the 64 x 36 output.
    return slots::ReadAt(*wizard_, instants, 32, 18);
  }
  IMultiVMR9Wizard::OutputStats Stats() {
    IMultiVMR9Wizard::OutputStats st;
    EXPECT_EQ(wizard_->GetOutputStats(&st), S_OK);
    return st;
  }

  std::shared_ptr<ICompositorWindow> window_;
  std::shared_ptr<IMultiVMR9Wizard> wizard_;
  std::shared_ptr<IVideoSink> sink_;
};

namespace colour {
const Rgb black{0, 0, 0}, red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, yellow{255, 255, 0},
    cyan{0, 255, 255}, white{255, 255, 255};
}  // namespace colour

// With nothing late, the slots from t - 50 ms to t + 150 ms show red, blue, yellow, cyan and cyan
// again: the last has no new frame and keeps the picture before it.
TEST_F(OutputSlots, EachSlotShowsTheNewestFrameDueAtItsInstant) {
  Open(kFps);
  const uint64_t missed = Stats().slotsMissed;
  const int64_t t = slots::SlotAhead(kFps);
  const std::vector<Due> frames{
      {colour::red, t - 70 * kMs},              // due before slot -1
      {colour::green, t - 30 * kMs},            // due between slots -1 and 0, and overtaken: never shown
      {colour::blue, t - 10 * kMs},             // the newest due at slot 0
      {colour::yellow, t + 20 * kMs},           // between slots 0 and 1: from slot 1
      {colour::cyan, t + 2 * kPeriod},          // exactly at slot 2
      {colour::white, t + 3600 * 1000 * kMs}};  // far ahead: stays queued
  Push(frames);
  auto shots = ReadAt({t - kPeriod, t, t + kPeriod, t + 2 * kPeriod, t + 3 * kPeriod});
  slots::ExpectByRule(shots, frames, colour::black, kPeriod, Stats().slotsMissed == missed);
  // The white frame is still an hour away, so the other five are counted, as shown or as dropped.
  EXPECT_EQ(sink_->FramesShown() + sink_->FramesDropped(), 5u) << "every frame due was taken, once";
  EXPECT_GE(sink_->FramesDropped(), 1u) << "the frame overtaken before its slot";

  // One millisecond either side of a slot instant: the grid is the wall's, not this thread's.
  const uint64_t edgeMissed = Stats().slotsMissed;
  const int64_t u = slots::SlotAhead(kFps);
  // White is still queued, so these frames are pushed after one with a later time and must show
  // regardless. Slot u shows red; green, 1 ms too late for it, waits for u + 50 ms.
  const std::vector<Due> edge{{colour::red, u - 1 * kMs}, {colour::green, u + 1 * kMs}};
  Push(edge);
  shots = ReadAt({u - kPeriod, u, u + kPeriod});
  // Cyan is the picture left by the first part, so it is what shows until red falls due.
  slots::ExpectByRule(shots, edge, colour::cyan, kPeriod, Stats().slotsMissed == edgeMissed);

  const IMultiVMR9Wizard::OutputStats st = Stats();
  EXPECT_GE(st.framesComposed, st.slotsPresented);
  EXPECT_GE(st.slotsPresented, 1u);
}

TEST_F(OutputSlots, HoldShowsTheLastFrameBeforeItUntilItsEnd) {
  Open(kFps);
  const IMultiVMR9Wizard::OutputStats before = Stats();
  const int64_t t = slots::SlotAhead(kFps);
  // The hold covers t - 10 ms up to but not including t + 75 ms. Slots t and t + 50 ms fall inside
  // it, and t + 100 ms is the first after it, by which time blue has overtaken green.
  const int64_t freeze = t - 10 * kMs, show = t + 75 * kMs;
  const std::vector<Due> frames{
      {colour::red, t - kPeriod}, {colour::green, t}, {colour::blue, t + 2 * kPeriod}};
  Push(frames);
  // A hold replaced by a later one; the later one counts.
  ASSERT_EQ(wizard_->HoldOutput(t - 5 * kPeriod, t - 4 * kPeriod), S_OK);
  ASSERT_EQ(wizard_->HoldOutput(freeze, show), S_OK);
  // The first slot captured is t - 50 ms and its compose may start up to a period earlier, so the
  // strict checks need the hold in place before t - 100 ms.
  const bool holdInTime = plat::WallNs() < t - 2 * kPeriod;
  auto shots = ReadAt({t - kPeriod, t, t + kPeriod, t + 2 * kPeriod});
  const IMultiVMR9Wizard::OutputStats after = Stats();
  bool inTime = holdInTime;
  for (const slots::Shot& s : shots) inTime &= s.InTime(kPeriod);
  const bool noneMissed = after.slotsMissed == before.slotsMissed && inTime;
  for (const slots::Shot& s : shots) {
    EXPECT_FALSE(s.at >= freeze && s.at < show) << "nothing is composed during a hold";
    EXPECT_FALSE(scene::Near(s.colour, colour::green, 0)) << "the frame due only during the hold";
    EXPECT_TRUE(scene::Near(s.colour, slots::Rule(frames, s.at, colour::black), 0));
    if (s.asked >= freeze && s.asked < show) {
      EXPECT_LT(s.at, freeze) << "a held slot shows the frame before";
    }
  }
  if (noneMissed) {
    // Held slots are counted apart from missed ones; t and t + 50 ms make two.
    EXPECT_EQ(after.slotsHeld - before.slotsHeld, 2u);
    const Rgb want[] = {colour::red, colour::red, colour::red, colour::blue};
    for (size_t i = 0; i < shots.size(); ++i) EXPECT_TRUE(scene::Near(shots[i].colour, want[i], 0)) << i;
  }

  // A hold cleared before it starts holds nothing.
  const uint64_t missed = Stats().slotsMissed;
  const int64_t u = slots::SlotAhead(kFps);
  const std::vector<Due> later{{colour::yellow, u}};
  Push(later);
  ASSERT_EQ(wizard_->HoldOutput(u - 10 * kMs, u + 10 * kPeriod), S_OK);
  // An empty interval, its end equal to its start, clears the hold set above. Otherwise slot u
  // would still show blue.
  ASSERT_EQ(wizard_->HoldOutput(u, u), S_OK);
  const bool clearedInTime = plat::WallNs() < u - 2 * kPeriod;
  shots = ReadAt({u, u + kPeriod});
  slots::ExpectByRule(shots, later, colour::blue, kPeriod, Stats().slotsMissed == missed && clearedInTime);
}

TEST_F(OutputSlots, HoldWithoutReleaseEndsByItself) {
  Open(kFps);
  const uint64_t missed = Stats().slotsMissed;
  const int64_t t = slots::SlotAhead(kFps);
  // The release asked for is an hour away, so the output has to end the hold itself, 3000 ms after
  // its start, at t + 2990 ms.
  const int64_t freeze = t - 10 * kMs, cap = freeze + 3000 * kMs;
  const std::vector<Due> frames{{colour::red, t - kPeriod}, {colour::green, t}};
  Push(frames);
  ASSERT_EQ(wizard_->HoldOutput(freeze, t + 3600 * 1000 * kMs), S_OK);
  // The second instant is t + 3040 ms, between two slots, so the checks look at the frame shown
  // and do not ask for s.at to equal it.
  auto shots = ReadAt({t, cap + kPeriod});
  for (const slots::Shot& s : shots) {
    EXPECT_FALSE(s.at >= freeze && s.at < cap) << "nothing is composed during a hold";
    EXPECT_TRUE(scene::Near(s.colour, slots::Rule(frames, s.at, colour::black), 0));
  }
  if (Stats().slotsMissed == missed && shots[0].InTime(kPeriod)) {
    EXPECT_TRUE(scene::Near(shots[0].colour, colour::red, 0));
    // Green fell due during the hold and nothing newer replaced it, so it shows once the hold is
    // over.
    EXPECT_TRUE(scene::Near(shots[1].colour, colour::green, 0)) << "a hold lasts 3 s at most";
  }
}

TEST_F(OutputSlots, OnRequestOutputComposesAtTheInstantAsked) {
  Open(0);
  const int64_t t = plat::WallNs() + 300 * kMs;
  const std::vector<Due> frames{
      {colour::red, t - 1 * kMs}, {colour::green, t + 1 * kMs}, {colour::blue, t + 100 * kMs}};
  Push(frames);
  // Red and green lie 1 ms either side of t, so the capture of t must be red and that of t + 50 ms
  // green.
  auto shots = ReadAt({t, t + 50 * kMs});
  for (const slots::Shot& s : shots) {
    EXPECT_EQ(s.at, s.asked);
    EXPECT_TRUE(scene::Near(s.colour, slots::Rule(frames, s.asked, colour::black), 0));
  }
  // An instant long past: composed now.
  while (plat::WallNs() <= t + 100 * kMs) usleep(5000);
  shots = ReadAt({t - 2000 * kMs});
  // Blue has fallen due by now, so a frame composed for the present is blue, while one composed
  // for the instant asked would show none of the three.
  EXPECT_GT(shots[0].at, t + 100 * kMs);
  EXPECT_TRUE(scene::Near(shots[0].colour, colour::blue, 0));
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // An instant an hour ahead is refused as an argument error instead of being waited for.
  EXPECT_EQ(wizard_->ReadFrameAt(plat::WallNs() + 3600 * 1000 * kMs, &w, &h, &px), E_INVALIDARG);
  EXPECT_EQ(wizard_->ReadFrameAt(t, nullptr, &h, &px), E_POINTER);

  // During a hold nothing is composed: the capture is the picture shown before it.
  const int64_t u = plat::WallNs() + 200 * kMs;
  slots::Push(*sink_, Due{colour::yellow, u});
  ASSERT_EQ(wizard_->HoldOutput(u - 100 * kMs, u + 100 * kMs), S_OK);
  shots = ReadAt({u, u + 150 * kMs});
  // The hold began at u - 100 ms, so the capture of u must carry an earlier instant. Yellow, due
  // at u, first appears in the capture taken after the hold ends.
  EXPECT_LT(shots[0].at, u - 100 * kMs);
  EXPECT_TRUE(scene::Near(shots[0].colour, colour::blue, 0));
  EXPECT_EQ(shots[1].at, u + 150 * kMs);
  EXPECT_TRUE(scene::Near(shots[1].colour, colour::yellow, 0));
}

TEST_F(OutputSlots, RefusedBeforeInitialize) {
  auto wizard = CreateWizard();
  int w = 0, h = 0;
  std::vector<uint8_t> px;
  // The arguments are valid, so the refusal comes from the missing Initialize alone.
  EXPECT_EQ(wizard->ReadFrameAt(plat::WallNs(), &w, &h, &px), VFW_E_WRONG_STATE);
  EXPECT_EQ(wizard->HoldOutput(0, 1), VFW_E_WRONG_STATE);
}

}  // namespace
