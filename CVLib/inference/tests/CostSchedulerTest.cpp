// The cost scheduler on its own: the cost table file, admission, due jobs and countdowns,
// the quota frames, the allowance history. A fake clock makes every job take its cost.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <inference/CostScheduler.h>

#include "../../manager/tests/ScriptedCore.h"

namespace {

// Costs are indexed by step, in tenths of a millisecond; entry 0 is a filler, since jobs start at
// step 1. The seven real values add up to 930, and divided by the module's period of 30 they give
// the average of 31 that the admission test counts with, so changing one value moves several
// expectations.
const std::vector<int> kFdCosts = {0, 90, 170, 150, 110, 120, 150, 140};

// The engine's module table, with entries that finish each job at once.
std::vector<UAModuleDef> EngineTable() {
  // The position in this list is the module index the tests pass around: 0 is FaceDetector, 3
  // GenderAgeDetector, 5 PeopleTracker. Inserting or reordering rows breaks those numbers. The
  // second value is the number of queue places.
  std::vector<UAModuleDef> t = {
      {"FaceDetector", 12, kFdCosts, 30, 5, 0, 1, {}},
      {"FaceTracker", 12, {0, 0}, 1, 1, 0, 0, {}},
      {"HeadPoseDetector", 12, {0, 0}, 15, 2, 0, 1, {}},
      {"GenderAgeDetector", 12, {0, 230, 15, 15}, 1, 3, 0, 1, {}},
      {"MVFaceDetector", 12, {0, 5, 30, 20, 15, 10, 7, 15}, 30, 4, 0, 1, {}},
      {"PeopleTracker", 12, {0, 0}, 1, 2, 0, 0, {}},
  };
  return t;
}

// Time advances only when a job says so.
struct FakeClock {
  FakeClock() {
    // The registered function holds this object's address, so the destructor has to take it out
    // again. The tests declare the clock before the scheduler, which makes it outlive the
    // scheduler.
    UASetTimeSource([this] { return now; });
  }
  ~FakeClock() { UASetTimeSource(nullptr); }
  void AdvanceTenthsMs(int units) {
    // One unit is 100 microseconds, so 100 units add 10000 us. The sum is done in 64 bits because
    // the time in microseconds outgrows 32 bits after about 2147 seconds.
    int64_t us = static_cast<int64_t>(now.sec) * 1000000 + now.usec + units * 100;
    now.sec = static_cast<int32_t>(us / 1000000);
    now.usec = static_cast<int32_t>(us % 1000000);
  }
  UATimeValue now{100, 0};
};

TEST(CostTable, FileCases) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
    int module;
    int step;
    int cost;  // expected cost of that step afterwards
  };
  // A row holds five values: the step comes first and the fourth, in milliseconds, becomes the
  // cost, rounded up to tenths: 3.01 gives 30.1 and so 31. Rows before any header go to module 0.
  // An out-of-range step or an unusable average skips just that row, while a malformed line makes
  // the parse return false.
  const std::vector<Case> cases = {
      {"example", "[FaceDetector]\n3 10.0 20.0 14.25 100\n", true, 0, 3, 143},
      {"before any header", "2 1 2 3.01 5\n[GenderAgeDetector]\n", true, 0, 2, 31},
      {"comments and blanks", "// costs\n\n   \n[MVFaceDetector]\n  // 1 1 1 9 9\n1 0.1 0.9 0.5 7\n", true, 4, 1, 5},
      {"fewer than five values", "[FaceDetector]\n3 10.0 20.0 14.25\n", false, 0, 3, 150},
      {"not a number", "[FaceDetector]\nx 1 1 1 1\n", false, 0, 1, 90},
      {"unknown module", "[FaceDetectors]\n1 1 1 1 1\n", false, 0, 1, 90},
      {"header without end", "[FaceDetector\n", false, 0, 1, 90},
      {"step past the table", "[FaceTracker]\n2 1 1 9 1\n1 1 1 0.2 1\n", true, 1, 1, 2},
      {"negative step", "[FaceTracker]\n-1 1 1 9 1\n", true, 1, 1, 0},
      {"empty file", "", true, 3, 1, 230},
      {"unusable average", "[GenderAgeDetector]\n1 1 1 nan 1\n2 1 1 -4 1\n", true, 3, 2, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CostScheduler s;
    ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, EngineTable()));
    EXPECT_EQ(s.ParseCostTable(c.text), c.accepted);
    // The cost is checked for refused files too: there the step must still have its value from the
    // engine table, such as 150 for step 3.
    EXPECT_EQ(s.Get(c.module).stepCosts[static_cast<size_t>(c.step)], c.cost);
  }
}

TEST(CostTable, OutOfRangeStepIsLoggedAndTheRestRead) {
  CostScheduler s;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, EngineTable()));
  uatest::StderrCapture err;
  // Step 7 is far outside PeopleTracker's two entries, and step 8 is the first one past
  // FaceDetector's eight. The last row uses step 7, the highest valid one, and must still be read
  // after both errors.
  EXPECT_TRUE(s.ParseCostTable("[PeopleTracker]\n7 1 1 1 1\n[FaceDetector]\n8 1 1 1 1\n7 1 1 2 1\n"));
  EXPECT_EQ(s.Get(0).stepCosts[7], 20);
  EXPECT_EQ(s.Get(5).stepCosts, (std::vector<int>{0, 0}));
  const std::string text = err.Text();
  EXPECT_NE(text.find("step 7 outside"), std::string::npos) << text;
  EXPECT_NE(text.find("step 8 outside"), std::string::npos) << text;
}

TEST(CostTable, AverageFollowsTheFileAndAMissingFileFails) {
  uatest::WorkFolder work;
  CostScheduler s;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, EngineTable()));
  EXPECT_FLOAT_EQ(s.AverageCost(0), 930.0f / 30.0f);
  EXPECT_FALSE(s.ReadCostTable("./AMData/none.txt"));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read. The last row has no newline on purpose and must count as well.
  std::ofstream("./AMData/c.txt") << "1 0 0 20 1\n[GenderAgeDetector]\n1 0 0 3 1";
  EXPECT_TRUE(s.ReadCostTable("./AMData/c.txt"));
  // Step 1 went from 90 to 200, so the average has to be worked out from the new costs: 1040 / 30.
  EXPECT_FLOAT_EQ(s.AverageCost(0), (930.0f - 90.0f + 200.0f) / 30.0f);
  EXPECT_FLOAT_EQ(s.CostSum(3), 60.0f);
  EXPECT_TRUE(s.ReadCostTable("./AMData/ModuleCost.txt"));  // comment only
}

TEST(Scheduler, AdmissionAgainstCeilingAndReserve) {
  CostScheduler s;
  // FaceDetector's average is 930 / 30 = 31.
  ASSERT_TRUE(s.Initialize(false, 0, 70.0f, EngineTable()));
  EXPECT_TRUE(s.Queue(0, 1, true));   // 31 <= 70
  EXPECT_TRUE(s.Queue(0, 2, true));   // 31 + 31
  EXPECT_FALSE(s.Queue(0, 3, true));  // 31 + 62 > 70
  // This brings the pending sum to 93, above the ceiling of 70, which is what makes the free
  // FaceTracker job fail two lines further on.
  EXPECT_TRUE(s.Queue(0, 3, false));  // a re-queue only needs room
  EXPECT_FALSE(s.Queue(3, 1, true));  // gender/age averages 260
  EXPECT_FALSE(s.Queue(1, 4, true));  // free itself, but 93 is pending
  // Cancelled jobs no longer count against the ceiling.
  EXPECT_TRUE(s.Cancel(0, 2));
  EXPECT_TRUE(s.Cancel(0, 3));
  EXPECT_TRUE(s.Queue(1, 4, true));
  EXPECT_TRUE(s.Queue(0, 5, true));
  // A reserve at the ceiling refuses everything, re-queues included.
  s.SetReserved(70.0f);
  EXPECT_FALSE(s.Queue(1, 4, false));
  EXPECT_FALSE(s.Queue(5, 4, false));
  EXPECT_FALSE(s.Queue(1, 4, true));
  s.SetReserved(69.5f);
  // Key 4 of this module is still queued from before, so a duplicate key is accepted. The 62
  // pending plus 69.5 reserved are over 70, yet a re-queue is measured against the reserve alone.
  EXPECT_TRUE(s.Queue(1, 4, false));
  // Unknown modules are refused.
  EXPECT_FALSE(s.Queue(6, 1, false));
  EXPECT_FALSE(s.Queue(-1, 1, false));
}

TEST(Scheduler, FullQueueIsCompactedWhenJobsAreCancelled) {
  CostScheduler s;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, EngineTable()));
  for (int k = 0; k < 11; ++k) ASSERT_TRUE(s.Queue(1, k, false));
  EXPECT_FALSE(s.Queue(1, 11, false));  // 12 places hold 11 jobs
  EXPECT_TRUE(s.Cancel(1, 10));         // the last one
  // The cancelled job must give its place back, or the full queue would refuse this one.
  // Afterwards no cancelled entry may be left in the count.
  EXPECT_TRUE(s.Queue(1, 11, false));
  EXPECT_EQ(s.Get(1).Queued(), 11);
  EXPECT_EQ(s.Get(1).cancelled, 0);
  EXPECT_FALSE(s.Cancel(1, 10));
}

TEST(Scheduler, PeriodThirtyRunsFourJobsThenWaitsForTheCountdown) {
  FakeClock clock;
  std::vector<int> ran;
  // The entry is stored in the table before the scheduler exists, so it reaches the scheduler
  // through this pointer, set before the first run.
  CostScheduler* self = nullptr;
  std::vector<UAModuleDef> t = {{"FaceDetector", 12, {0, 10}, 30, 1, 0, 1, {}}};
  t[0].entry = [&](int key, int, UAFrame&) {
    ran.push_back(key);
    // The module has one real step, so moving to step 2 is past the end of its costs and finishes
    // the job.
    self->SetStep(0, 2);
  };
  CostScheduler s;
  self = &s;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, t));
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(s.Queue(0, k, true));
  UAFrame frame;
  for (int f = 0; f < 6; ++f) s.Run(f, 1000, frame);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(s.Get(0).due, 0);
  EXPECT_EQ(s.Get(0).age, 0);
  // Queued again, they wait for the rest of the period: 27 more frames.
  for (int k = 5; k <= 8; ++k) ASSERT_TRUE(s.Queue(0, k, true));
  int frames = 0;
  // The count includes the frame in which job 5 runs. The limit of 100 turns a countdown that
  // never ends into a failed check instead of a hang.
  while (ran.size() == 4 && frames < 100) {
    s.Run(100 + frames, 1000, frame);
    ++frames;
  }
  EXPECT_EQ(frames, 27);
  for (int f = 0; f < 3; ++f) s.Run(200 + f, 1000, frame);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Scheduler, WaitsZeroTakenAsOneAndShortened) {
  CostScheduler s;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, EngineTable()));
  {
    uatest::StderrCapture err;
    s.SetWait(0, 0);
    EXPECT_NE(err.Text().find("taken as 1"), std::string::npos);
  }
  EXPECT_EQ(s.Get(0).countdown, 1);
  s.SetWait(0, 10);
  s.ShortenWait(0, 4);
  EXPECT_EQ(s.Get(0).countdown, 6);
  // Taking 6 off a countdown of 6 would leave 0, so the call changes nothing.
  s.ShortenWait(0, 6);  // not below the countdown
  EXPECT_EQ(s.Get(0).countdown, 6);
}

TEST(Scheduler, WaitOfZeroStillBecomesDue) {
  FakeClock clock;
  CostScheduler s;
  int ran = 0;
  auto t = EngineTable();
  t[0].entry = [&](int, int step, UAFrame&) {
    ++ran;
    s.SetStep(0, step + 1);
  };
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, t));
  ASSERT_TRUE(s.Queue(0, 1, false));
  s.SetWait(0, 0);
  UAFrame frame;
  // The clock stands still and the budget is ample, so three runs in three frames mean one step
  // per frame, starting with the very first.
  for (int f = 0; f < 3; ++f) s.Run(f, 1000, frame);
  EXPECT_EQ(ran, 3);
}

TEST(Scheduler, QuotaFramesLetAWaitingModuleRunFirst) {
  FakeClock clock;
  CostScheduler s;
  std::string order;
  // A: a self-renewing job of cost 100 that clears its due jobs every frame.
  // B: lower priority, four jobs of cost 100; only one job fits a frame.
  std::vector<UAModuleDef> t = {{"A", 12, {0, 100}, 1, 1, 0, 1, {}}, {"B", 12, {0, 100}, 1, 5, 0, 1, {}}};
  t[0].entry = [&](int key, int, UAFrame&) {
    order += 'A';
    clock.AdvanceTenthsMs(100);
    s.SetStep(0, 2);
    // The job finishes and queues itself again under the same key, so A has work in every frame
    // and could keep B waiting for good without the quota.
    s.Queue(0, key, false);
  };
  t[1].entry = [&](int, int, UAFrame&) {
    order += 'B';
    clock.AdvanceTenthsMs(100);
    s.SetStep(1, 2);
  };
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, t));
  ASSERT_TRUE(s.Queue(0, 1, true));
  for (int k = 0; k < 4; ++k) ASSERT_TRUE(s.Queue(1, k, true));
  UAFrame frame;
  std::vector<int> phases;
  for (int f = 0; f < 6; ++f) {
    // The phase is read before the run, because running a frame moves it on. B gets its turn in
    // phase 2.
    phases.push_back(s.QuotaPhase());
    int used = -1;
    s.Run(f, 100, frame, &used);
    EXPECT_EQ(used, 100);
  }
  EXPECT_EQ(phases, (std::vector<int>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(order, "AABAAB");
}

TEST(Scheduler, AStepThatDoesNotFitEndsTheFrame) {
  FakeClock clock;
  CostScheduler s;
  std::vector<int> steps;
  auto t = EngineTable();
  t[0].entry = [&](int, int step, UAFrame&) {
    steps.push_back(step);
    clock.AdvanceTenthsMs(s.Get(0).stepCosts[static_cast<size_t>(step)]);
    s.SetStep(0, step + 1);
  };
  // Lifts the limit on runs per frame, so that the budget alone decides where the frame stops.
  t[0].runLimit = 0;
  ASSERT_TRUE(s.Initialize(false, 0, 10000.0f, t));
  ASSERT_TRUE(s.Queue(0, 1, false));
  UAFrame frame;
  int used = 0;
  s.Run(1, 300, frame, &used);  // 90 + 170 fit, 150 does not
  EXPECT_EQ(steps, (std::vector<int>{1, 2}));
  EXPECT_EQ(used, 260);
  int cost = 0;
  EXPECT_TRUE(s.NextCost(&cost));
  EXPECT_EQ(cost, 150);
  // The unfinished job keeps its place and its step. With 100 left for a step of 150 it has to
  // wait, and the scheduler does not look for something cheaper.
  s.Run(2, 100, frame, &used);  // the head step costs 150: nothing runs
  EXPECT_EQ(steps.size(), 2u);
  // Reset drops the waiting job, so there is no next cost to report, and puts the countdown back
  // to 1.
  s.Reset();
  EXPECT_FALSE(s.NextCost(&cost));
  EXPECT_EQ(s.Get(0).countdown, 1);
}

TEST(Allowance, RingsOverTheLast150Steps) {
  UAAllowanceHistory h;
  h.Clear();
  EXPECT_EQ(h.Allowance(330), 330);
  // The first 50 entries are overwritten, leaving 150 of each: 15000 budgeted and 6000 used. The
  // allowance is the unspent 9000 plus the current budget of 100.
  for (int i = 0; i < 200; ++i) h.Add(100, 40);
  EXPECT_EQ(h.BudgetSum(), 15000);
  EXPECT_EQ(h.UsedSum(), 6000);
  EXPECT_EQ(h.Allowance(100), 9100);
  for (int i = 0; i < 150; ++i) h.Add(100, 400);
  EXPECT_EQ(h.UsedSum(), 60000);
  // 15000 - 60000 + 331 is far below zero, so the floor applies: 331 / 2 is 165 in whole numbers.
  EXPECT_EQ(h.Allowance(331), 165);  // half the budget at least
  h.Add(333, 0);
  EXPECT_EQ(h.BudgetSum(), 15000 - 100 + 333);
}

}  // namespace
