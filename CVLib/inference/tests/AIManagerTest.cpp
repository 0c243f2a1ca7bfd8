// The analysis pass behind the real engine: scripted face scanners that find the faces the
// test places wherever the work image is not blanked, a recording user table, frames
// handed in through the engine's C interface one at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <inference/AIManager.h>
#include <manager/CUAManager.h>
#include <manager/UAEngine.h>

#include "../../manager/tests/ScriptedCore.h"

using namespace std::chrono_literals;

namespace {

// One user made by the recording table. pass is the pass still running at the time, passes + 1,
// because ObservedPass raises the count only after the inner pass has returned.
struct Created {
  int pass = 0;
  int frameNumber = 0;
  UABox box;
  bool audience = true;
};

// One RunStep call of a scanner. With one entry per call, the list shows how a scan of seven steps
// was spread over the passes.
struct ScanStep {
  int pass = 0;
  int step = 0;
};

// What the engine thread's parts are told to do and what they saw.
struct Script {
  // Guards the whole script once the engine runs, since the test's thread and the engine's thread
  // both use it. It is not recursive: code that holds it must not call into table or pass methods
  // that take it themselves.
  std::mutex m;
  std::condition_variable cv;
  // Script.
  std::vector<UABox> faces;         // for the frontal scanner
  std::vector<UABox> profileFaces;  // for the multi-view scanner
  int probeShift = 3;               // pixels per frame number the probe moves right
  bool dropAll = false;
  // Added both to the frame number handed to the analysis and to the code Feed writes in the
  // frame, so the two stay equal when a test makes a gap.
  int frameNumberOffset = 0;
  // Observations.
  int passes = 0;
  std::vector<ScanStep> frontal;
  std::vector<ScanStep> profile;
  std::vector<Created> created;
  std::vector<int> blankedNonZero;  // per frontal scan start: lit pixels inside user boxes
  std::vector<int> leftWithEstimates;
  std::vector<float> reserved;
  std::vector<int> allowance;
  std::vector<int> frameNumbers;
  // Addresses, not contents: a frame object used again counts once, so the size tells how many
  // different frame objects the passes were given.
  std::set<const UAFrame*> frames;
  int finalAudience = 0;
  int wrappersDestroyed = 0;

  void Clear() {
    std::lock_guard<std::mutex> l(m);
    faces.clear();
    profileFaces.clear();
    probeShift = 3;
    dropAll = false;
    frameNumberOffset = 0;
    passes = 0;
    frontal.clear();
    profile.clear();
    created.clear();
    blankedNonZero.clear();
    leftWithEstimates.clear();
    reserved.clear();
    allowance.clear();
    frameNumbers.clear();
    frames.clear();
    finalAudience = 0;
    wrappersDestroyed = 0;
  }
};

// Global because the engine builds the pass itself through a hook and hands no test object along.
// SetUp clears it, so nothing carries over from one test to the next.
Script g_script;

// Reads the number from the first four luma bytes; memcpy keeps this valid whatever the alignment
// of the buffer.
uint32_t FrameCode(const UAFrame& f) {
  uint32_t code = 0;
  std::memcpy(&code, f.luma.data(), 4);
  return code;
}

class RecordingTable;

// A scan is seven steps. RunStep(n) leaves the state at n + 1, so a finished scan stands at 8 with
// completed set and its boxes ready, until Reset puts it back to 1.
class ScriptedScanner : public IUADetectorAdapter {
 public:
  ScriptedScanner(bool frontal, RecordingTable* table) : frontal_(frontal), table_(table) {}
  bool Initialize(int, int) override { return true; }
  void RunStep(int step, const uint8_t* image, int width, int height) override;
  // Ends at once in the state of a finished scan, without looking at the image or changing the
  // boxes.
  bool SearchRegion(const UABox&, const uint8_t*, int, int) override {
    state_ = 8;
    return true;
  }
  void Reset() override {
    state_ = 1;
    completed_ = false;
    boxes_.clear();
  }
  int State() const override { return state_; }
  bool Completed() const override { return completed_; }
  const std::vector<UABox>& Boxes() const override { return boxes_; }

 private:
  bool frontal_;
  // Not owned. The table sits in the same set of parts as the scanner and is asked for its boxes
  // at the first step of each frontal scan.
  RecordingTable* table_;
  int state_ = 1;
  bool completed_ = false;
  std::vector<UABox> boxes_;
};

class StepState : public IUAStepAdapter {
 public:
  int State() const override { return state; }
  void Reset() override { state = 1; }
  int state = 1;
};

// A table with simple rules: it queues and cancels jobs through the engine's services like a real
// one, but users stay at the box where they were created. Serves is not overridden, so the
// interface's own answer applies.
class RecordingTable : public IUAUserTable {
 public:
  struct User {
    bool active = false;
    bool audience = false;
    UABox box;
    // Estimates finished and estimates still queued. Pose keeps their sum at 3 or below, which
    // matches the three shares reserved for a new viewer.
    int estimates = 0;
    int queuedEstimates = 0;
  };

  bool Initialize(IUAJobServices* services, int width, int height) override {
    services_ = services;
    width_ = width;
    height_ = height;
    users_.assign(10, User{});
    return true;
  }
  void Reset() override { users_.assign(10, User{}); }
  // The lists belong to the caller. Leave appends to them without a check, so this call has to
  // come before an active user leaves.
  void BeginStep(std::vector<UAAudienceRecord>* fa, std::vector<UAPedestrianRecord>* fp) override {
    finalAudience_ = fa;
    finalPedestrians_ = fp;
  }
  std::vector<UABox> AudienceBoxes() const override { return Boxes(true); }
  std::vector<UABox> PedestrianBoxes() const override { return Boxes(false); }
  // Moves the box by the distance between the two frame codes: from code 3 to code 5 it goes 2 * 3
  // = 6 pixels right. The cast to int makes a step back in time a move to the left.
  bool TrackProbe(UABox& box, const UAFrame& from, const UAFrame& to) override {
    std::lock_guard<std::mutex> l(g_script.m);
    box.x += g_script.probeShift * static_cast<int>(FrameCode(to) - FrameCode(from));
    return true;
  }
  // A detection belongs to a user when the boxes overlap at all. The inner loop does not stop at
  // the first hit, so with several overlapping users the one with the highest index is taken; -1
  // means none.
  int Match(const std::vector<UABox>& dets, bool, std::vector<int>& matches) override {
    matches.assign(dets.size(), -1);
    int unmatched = 0;
    for (size_t i = 0; i < dets.size(); ++i) {
      for (size_t u = 0; u < users_.size(); ++u) {
        UABox o;
        if (users_[u].active && UAIntersectBox(dets[i], users_[u].box, &o)) matches[i] = static_cast<int>(u);
      }
      if (matches[i] < 0) ++unmatched;
    }
    return unmatched;
  }
  // Works per unmatched detection as all or nothing: reserve, queue tracking, queue pose, and only
  // then fill the entry. The first full table or refused job ends the loop, and the detections
  // after it get no user in this call.
  int CreateAudience(const std::vector<UABox>& dets, const std::vector<int>& matches, UAFrame& frame,
                     int frameNumber) override {
    int made = 0;
    for (size_t i = 0; i < dets.size(); ++i) {
      if (matches[i] >= 0) continue;
      int u = Free();
      if (u < 0) break;
      services_->ReserveForNewAudience();
      const bool t = services_->QueueJob(UA_MOD_FACE_TRACKER, u, true);
      const bool p = t && services_->QueueJob(UA_MOD_HEAD_POSE, u, true);
      // Either job may be the refused one. Cancelling the tracking job covers the case where only
      // the pose job failed; without it a job would stay queued for an entry that was never
      // filled. The reservation made above is taken back as well.
      if (!t || !p) {
        services_->CancelJobs(UA_MOD_FACE_TRACKER, u);
        services_->RestoreNewAudience();
        break;
      }
      users_[static_cast<size_t>(u)] = User{true, true, dets[i], 0, 0};
      Record(dets[i], frameNumber, true);
      ++made;
    }
    (void)frame;
    return made;
  }
  // Takes no match list, so each box handed in becomes a passer-by until the entries or the job
  // queue run out. Nothing is reserved, because passers-by get no gender and age estimates here.
  int CreatePedestrians(const std::vector<UABox>& dets, UAFrame&, int frameNumber) override {
    int made = 0;
    for (const UABox& d : dets) {
      int u = Free();
      if (u < 0 || !services_->QueueJob(UA_MOD_PEOPLE_TRACKER, u, true)) break;
      users_[static_cast<size_t>(u)] = User{true, false, d, 0, 0};
      Record(d, frameNumber, false);
      ++made;
    }
    return made;
  }
  bool Active(int user) const override {
    return user >= 0 && user < static_cast<int>(users_.size()) && users_[static_cast<size_t>(user)].active;
  }
  void Track(int, int step, UAFrame&, int) override { tracker_.state = step + 1; }
  // Asks for at most one estimate per pose step and counts it only when the job was accepted, so a
  // refused one is asked for again at a later step.
  void Pose(int user, int step, UAFrame&) override {
    pose_.state = step + 1;
    User& u = users_[static_cast<size_t>(user)];
    if (u.estimates + u.queuedEstimates < 3 && services_->QueueGenderAge(user)) ++u.queuedEstimates;
  }
  // An estimate is complete at step 3, and only that step returns true. It then moves from the
  // queued count to the finished one; the test for 0 keeps the queued count from going negative.
  bool GenderAge(int user, int step, UAFrame&) override {
    ga_.state = step + 1;
    if (step != 3) return false;
    User& u = users_[static_cast<size_t>(user)];
    ++u.estimates;
    if (u.queuedEstimates > 0) --u.queuedEstimates;
    return true;
  }
  // Order matters: jobs are cancelled first, then the estimate count is used for the release, and
  // the entry is wiped last. Inactive entries return at once, which lets EndStep call this for the
  // whole table.
  void Leave(int user) override {
    User& u = users_[static_cast<size_t>(user)];
    if (!u.active) return;
    if (u.audience) {
      services_->CancelJobs(UA_MOD_FACE_TRACKER, user);
      services_->CancelJobs(UA_MOD_HEAD_POSE, user);
      services_->CancelJobs(UA_MOD_GENDER_AGE, user);
      services_->ReleaseOnLeave(u.estimates);
      UAAudienceRecord r{};
      r.finalRecord = 1;
      finalAudience_->push_back(r);
      std::lock_guard<std::mutex> l(g_script.m);
      g_script.leftWithEstimates.push_back(u.estimates);
      ++g_script.finalAudience;
    } else {
      services_->CancelJobs(UA_MOD_PEOPLE_TRACKER, user);
      finalPedestrians_->push_back(UAPedestrianRecord{});
    }
    u = User{};
    // With the last viewer gone the whole reservation is dropped, so no rounding rest of the
    // thirds stays behind. This also runs when a passer-by leaves and no viewer is left.
    bool anyAudience = false;
    for (const User& o : users_) anyAudience |= o.active && o.audience;
    if (!anyAudience) services_->ClearReservation();
  }
  // Reads the drop request and clears it in one go, so it takes effect in a single pass. The lock
  // ends with the inner block because Leave takes the same mutex. Users dropped here are missing
  // from the live lists filled below.
  void EndStep(int, std::vector<UAAudienceRecord>& liveA, std::vector<UAPedestrianRecord>& liveP) override {
    bool drop;
    {
      std::lock_guard<std::mutex> l(g_script.m);
      drop = g_script.dropAll;
      g_script.dropAll = false;
    }
    if (drop) {
      for (int u = 0; u < static_cast<int>(users_.size()); ++u) Leave(u);
    }
    for (size_t u = 0; u < users_.size(); ++u) {
      if (!users_[u].active) continue;
      if (users_[u].audience) {
        UAAudienceRecord r{};
        r.id = static_cast<uint32_t>(u);
        r.box[0] = users_[u].box.x;
        liveA.push_back(r);
      } else {
        liveP.push_back(UAPedestrianRecord{});
      }
    }
  }
  void AfterCollect(std::vector<UAAudienceRecord>&, std::vector<UAPedestrianRecord>&) override {}
  IUAStepAdapter* Tracker() override { return &tracker_; }
  IUAStepAdapter* HeadPose() override { return &pose_; }
  IUAStepAdapter* GenderAgeAdapter() override { return &ga_; }

 private:
  std::vector<UABox> Boxes(bool audience) const {
    std::vector<UABox> out;
    for (const User& u : users_) {
      if (u.active && u.audience == audience) out.push_back(u.box);
    }
    return out;
  }
  // Gives the lowest free index, or -1 when all entries are taken. The entry is not marked, so it
  // stays free until the caller fills it.
  int Free() const {
    for (size_t u = 0; u < users_.size(); ++u) {
      if (!users_[u].active) return static_cast<int>(u);
    }
    return -1;
  }
  void Record(const UABox& box, int frameNumber, bool audience) {
    std::lock_guard<std::mutex> l(g_script.m);
    g_script.created.push_back({g_script.passes + 1, frameNumber, box, audience});
  }

  IUAJobServices* services_ = nullptr;
  int width_ = 0;
  int height_ = 0;
  std::vector<User> users_;
  std::vector<UAAudienceRecord>* finalAudience_ = nullptr;
  std::vector<UAPedestrianRecord>* finalPedestrians_ = nullptr;
  StepState tracker_;
  StepState pose_;
  StepState ga_;
};

// Holds the script's mutex throughout; that works because AudienceBoxes does not take it. Step 1
// measures the blanking and step 7 gives the result, each on the image passed to that very step.
void ScriptedScanner::RunStep(int step, const uint8_t* image, int width, int height) {
  std::lock_guard<std::mutex> l(g_script.m);
  (frontal_ ? g_script.frontal : g_script.profile).push_back({g_script.passes + 1, step});
  if (step == 1) {
    boxes_.clear();
    completed_ = false;
    if (frontal_) {
      int lit = 0;
      for (const UABox& b : table_->AudienceBoxes()) {
        // The box is clipped to the image, since a box moved by the probe may reach past the
        // border. Rows are width bytes apart, without padding.
        for (int y = std::max(b.y, 0); y < std::min(b.y + b.height, height); ++y) {
          for (int x = std::max(b.x, 0); x < std::min(b.x + b.width, width); ++x) lit += image[y * width + x] != 0;
        }
      }
      g_script.blankedNonZero.push_back(lit);
    }
  }
  state_ = step + 1;
  completed_ = step == 7;
  if (completed_) {
    // A face is found where its centre is not blanked.
    for (const UABox& f : frontal_ ? g_script.faces : g_script.profileFaces) {
      // Only the centre pixel decides, so a scripted face needs its centre inside the work image.
      // The face at 200, 150 of size 60 is looked up at 230, 180.
      const int cx = f.x + f.width / 2;
      const int cy = f.y + f.height / 2;
      if (image[cy * width + cx] != 0) boxes_.push_back(f);
    }
  }
}

// The analysis core as the engine builds it, with the scripted parts, observed after each pass.
class ObservedPass : public IUAPass {
 public:
  // The scanners get the table's address before the table is moved into the parts. Moving a
  // unique_ptr leaves the object where it is, so their pointers stay good.
  ObservedPass() : inner_([] {
      UAInferenceParts p;
      auto table = std::make_unique<RecordingTable>();
      p.frontalScanner = std::make_unique<ScriptedScanner>(true, table.get());
      p.profileScanner = std::make_unique<ScriptedScanner>(false, table.get());
      p.users = std::move(table);
      return p;
    }) {}
  // Lets a test see that stopping the engine destroys the pass. It takes the script's mutex, so
  // the engine must not be stopped by a thread that holds it.
  ~ObservedPass() override {
    std::lock_guard<std::mutex> l(g_script.m);
    ++g_script.wrappersDestroyed;
  }
  bool Initialize(const UAPassInit& init) override { return inner_.Initialize(init); }
  // The mutex is taken twice and free in between, because the scanners and the table lock it
  // during the inner pass. Results are stored and the count raised under one lock, so a test woken
  // by the count finds all of this pass's entries.
  bool Pass(UAFrame& frame, const uint8_t* raw, int budgetUs, int frameNumber) override {
    {
      std::lock_guard<std::mutex> l(g_script.m);
      frameNumber += g_script.frameNumberOffset;
    }
    const bool ok = inner_.Pass(frame, raw, budgetUs, frameNumber);
    std::lock_guard<std::mutex> l(g_script.m);
    ++g_script.passes;
    g_script.reserved.push_back(inner_.Scheduler().Reserved());
    g_script.allowance.push_back(inner_.LastAllowance());
    g_script.frameNumbers.push_back(frameNumber);
    g_script.frames.insert(&frame);
    g_script.cv.notify_all();
    return ok;
  }
  void ResetKeepTotals() override { inner_.ResetKeepTotals(); }
  void SetTrafficRect(const int32_t rect[4]) override { inner_.SetTrafficRect(rect); }

 private:
  AIManager inner_;
};

// Polls with 1 ms pauses, at least 20 seconds in all, and asks for the instance anew each time;
// having none yet counts as not idle.
bool WaitEngineIdle() {
  for (int i = 0; i < 20000; ++i) {
    auto inst = UASingleInstance();
    if (inst && inst->IsWaiting()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class InferencePass : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script.Clear();
    UAConfigRestoreDefaults();
    UAEngineHooks h;
    h.makePass = [] { return std::make_unique<ObservedPass>(); };
    UASetEngineHooks(h);
  }
  // The engine is stopped before the hooks are taken away. A test may have stopped it already, so
  // this can be a second stop.
  void TearDown() override {
    OPSE_UAStop();
    UASetEngineHooks({});
  }
  void Start(uint32_t mode, const std::string& extra = "") {
    work_.WriteConfig(uatest::StandardConfig(extra));
    UAStartParam p{};
    p.width = uatest::kWidth;
    p.height = uatest::kHeight;
    p.mode = mode;
    p.gaFlagA = 1;
    p.gaFlagB = 1;
    p.reportPeriod = 1000;
    ASSERT_EQ(OPSE_UAStart(&p), 0);
    ASSERT_TRUE(WaitEngineIdle());
  }
  // Hands in n frames, each after the previous pass; the frame code is its frame number.
  void Feed(int n) {
    for (int i = 0; i < n; ++i) {
      int before, code;
      {
        std::lock_guard<std::mutex> l(g_script.m);
        // Read before the frame is handed in. The wait below asks for a higher count, so a pass
        // that ends before the wait begins is still noticed.
        before = g_script.passes;
        code = static_cast<int>(fed_ + 1) + g_script.frameNumberOffset;
      }
      std::vector<uint8_t> frame = uatest::MakeFrame(static_cast<uint32_t>(code));
      ++fed_;
      ASSERT_EQ(OPSE_CallBackCamera(frame.data(), uatest::kFrameBytes), 0);
      std::unique_lock<std::mutex> l(g_script.m);
      ASSERT_TRUE(g_script.cv.wait_for(l, 20s, [&] { return g_script.passes > before; })) << "pass " << before + 1;
      // The mutex is given back before polling, so the engine's thread cannot be blocked on it
      // while this thread waits for it to become idle.
      l.unlock();
      // A frame that comes while a pass ends is left for the next one: hand it to an idle engine.
      ASSERT_TRUE(WaitEngineIdle());
    }
  }
  // Returns a copy made under the lock, so the test can look at it while the engine lives on.
  std::vector<ScanStep> Frontal() {
    std::lock_guard<std::mutex> l(g_script.m);
    return g_script.frontal;
  }
  std::vector<Created> CreatedUsers() {
    std::lock_guard<std::mutex> l(g_script.m);
    return g_script.created;
  }

  uatest::WorkFolder work_;
  int fed_ = 0;
};

// A list shorter than asked for gives a shorter result, which then fails the comparison instead of
// reading past the end.
std::vector<int> Passes(const std::vector<ScanStep>& steps, int from, int count) {
  std::vector<int> out;
  for (int i = from; i < from + count && i < static_cast<int>(steps.size()); ++i) {
    out.push_back(steps[static_cast<size_t>(i)].pass);
  }
  return out;
}

// The scan runs one step per pass, from pass 3 to pass 9. Its result belongs to frame 3 and is
// carried on to frame 9: 6 frames * 3 pixels = 18, so the user is created at x = 218.
TEST_F(InferencePass, AudienceScanCarriedForwardThenBlanked) {
  const UABox face{200, 150, 60, 60};
  g_script.faces = {face};
  Start(UA_MODE_AUDIENCE);
  Feed(9);
  auto steps = Frontal();
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(Passes(steps, 0, 7), (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(steps[static_cast<size_t>(i)].step, i + 1);
  auto made = CreatedUsers();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].pass, 9);
  // Kept frames 3, 5, 7 and 9: the face moved 3 px per frame number from frame 3 on.
  EXPECT_EQ(made[0].box, (UABox{face.x + 3 * 6, face.y, face.width, face.height}));
  {
    std::lock_guard<std::mutex> l(g_script.m);
    EXPECT_EQ(g_script.allowance[0], 300);  // 33,000 µs = 330, capped for a step of 90
    // Index 8 is pass 9, the one that made the viewer: three estimates at 260 / 60 each are 13.
    EXPECT_FLOAT_EQ(g_script.reserved[8], 13.0f);
  }
  // The next scan starts when the period of 30 ends and sees the user's box blanked.
  Feed(31);
  steps = Frontal();
  ASSERT_EQ(steps.size(), 14u);
  EXPECT_EQ(steps[7].pass, 33);
  EXPECT_EQ(steps[7].step, 1);
  EXPECT_EQ(steps[13].pass, 39);
  // The user's box covers x from 218 to 277, and the scripted face's centre at 230 lies in it.
  // With that area blanked the second scan finds nothing, so no second user appears.
  EXPECT_EQ(CreatedUsers().size(), 1u);
  std::lock_guard<std::mutex> l(g_script.m);
  // The first entry is 0 simply because there were no users yet; only the second one says
  // something about blanking.
  ASSERT_EQ(g_script.blankedNonZero.size(), 2u);
  EXPECT_EQ(g_script.blankedNonZero[1], 0);
}

TEST_F(InferencePass, ReservationFollowsUsersInAndOut) {
  g_script.faces = {{100, 100, 50, 50}, {400, 100, 50, 50}};
  Start(UA_MODE_AUDIENCE);
  Feed(9);
  {
    std::lock_guard<std::mutex> l(g_script.m);
    ASSERT_EQ(g_script.created.size(), 2u);
    EXPECT_FLOAT_EQ(g_script.reserved.back(), 26.0f);
  }
  // Pose jobs run one a frame and each queues a gender/age job: 260 / 60 off per job.
  Feed(1);
  {
    std::lock_guard<std::mutex> l(g_script.m);
    EXPECT_NEAR(g_script.reserved.back(), 26.0f - 260.0f / 60.0f, 1e-4);
  }
  Feed(1);
  {
    std::lock_guard<std::mutex> l(g_script.m);
    EXPECT_NEAR(g_script.reserved.back(), 26.0f - 2 * 260.0f / 60.0f, 1e-4);
    // Set while the engine is idle, so the whole next pass sees it and both viewers leave at its
    // end.
    g_script.dropAll = true;
  }
  Feed(1);
  std::lock_guard<std::mutex> l(g_script.m);
  EXPECT_EQ(g_script.finalAudience, 2);
  // Compared exactly, not nearly: the table clears the reservation when the last viewer goes, so
  // no rounding error may remain.
  EXPECT_EQ(g_script.reserved.back(), 0.0f);
}

// Calls the job services directly, without the engine or its thread, so each change of the
// reservation can be checked alone.
TEST(Reservation, ArithmeticOfTheGenderAgeShare) {
  uatest::WorkFolder work;
  UAPassInit init;
  init.moduleSet = 7;
  init.allowedCostPerFrame = 10000.0f;
  init.costTableFile = "./AMData/ModuleCost.txt";
  init.width = 64;
  init.height = 48;
  init.reportPeriodMs = 1000;
  init.config = UAConfigValues{};
  // Static, so the lambda can use it without a capture.
  static int delivered = 0;
  init.route = UAReportRoute{nullptr, [](void*, UAReport*) { ++delivered; }};
  AIManager ai;
  ASSERT_TRUE(ai.Initialize(init));
  const float share = 260.0f / 60.0f;
  ai.ReserveForNewAudience();
  EXPECT_FLOAT_EQ(ai.Scheduler().Reserved(), 13.0f);
  ai.ReserveForNewAudience();
  EXPECT_FLOAT_EQ(ai.Scheduler().Reserved(), 26.0f);
  EXPECT_TRUE(ai.QueueGenderAge(0));
  EXPECT_FLOAT_EQ(ai.Scheduler().Reserved(), 26.0f - share);
  // One of three estimates was made, so two shares go back: 26 - 4.33 for the queued job is 21.67,
  // and 21.67 - 8.67 leaves 13. The thirds are not exact in float, hence the tolerance.
  ai.ReleaseOnLeave(1);  // two estimates never made
  EXPECT_NEAR(ai.Scheduler().Reserved(), 13.0f, 1e-4);
  ai.ReleaseOnLeave(3);  // nothing missing
  EXPECT_NEAR(ai.Scheduler().Reserved(), 13.0f, 1e-4);
  ai.ReleaseOnLeave(0);  // not below 0
  EXPECT_EQ(ai.Scheduler().Reserved(), 0.0f);
  ai.ReserveForNewAudience();
  ai.RestoreNewAudience();
  EXPECT_EQ(ai.Scheduler().Reserved(), 0.0f);
  // A refused gender/age job puts its share back.
  ai.Scheduler().SetReserved(20000.0f);
  // The reservation was set to twice the 10,000 allowed per frame, which leaves no room for the
  // job.
  EXPECT_FALSE(ai.QueueGenderAge(1));
  EXPECT_FLOAT_EQ(ai.Scheduler().Reserved(), 20000.0f);
  ai.ClearReservation();
  EXPECT_EQ(ai.Scheduler().Reserved(), 0.0f);
}

// Two passers-by; the first becomes a viewer during its first tracking step, which cancels its
// tracking job while the scheduler runs it.
class ConvertingUsers : public IUAUserTable {
 public:
  struct Step : IUAStepAdapter {
    int state = 1;
    int State() const override { return state; }
    void Reset() override { state = 1; }
  };
  IUAJobServices* services = nullptr;
  bool converted = false;
  std::vector<int> tracked;
  bool Initialize(IUAJobServices* s, int, int) override {
    services = s;
    return true;
  }
  void Reset() override {}
  void BeginStep(std::vector<UAAudienceRecord>*, std::vector<UAPedestrianRecord>*) override {}
  std::vector<UABox> AudienceBoxes() const override { return {}; }
  std::vector<UABox> PedestrianBoxes() const override { return {}; }
  bool TrackProbe(UABox&, const UAFrame&, const UAFrame&) override { return true; }
  int Match(const std::vector<UABox>& d, bool, std::vector<int>& m) override {
    m.assign(d.size(), -1);
    return static_cast<int>(d.size());
  }
  int CreateAudience(const std::vector<UABox>&, const std::vector<int>&, UAFrame&, int) override { return 0; }
  int CreatePedestrians(const std::vector<UABox>&, UAFrame&, int) override { return 0; }
  // Both users stay active throughout, so this answer cannot show that user 0 changed kind; only
  // Serves does.
  bool Active(int user) const override { return user == 0 || user == 1; }
  // Before the change user 0 belongs to the people tracker, afterwards to the other modules
  // instead. User 1 belongs to the people tracker throughout.
  bool Serves(int module, int user) const override {
    if (module != UA_MOD_PEOPLE_TRACKER) return user == 0 && converted;
    return user == 1 || (user == 0 && !converted);
  }
  // The cancel removes the job whose step is being run at this moment. The state is set first, so
  // the adapter already shows the step as done when the scheduler gets control back.
  void Track(int user, int step, UAFrame&, int) override {
    tracker.state = step + 1;
    tracked.push_back(user);
    if (user == 0 && !converted) {
      converted = true;
      services->CancelJobs(UA_MOD_PEOPLE_TRACKER, 0);
    }
  }
  void Pose(int, int step, UAFrame&) override { pose.state = step + 1; }
  bool GenderAge(int, int step, UAFrame&) override {
    ga.state = step + 1;
    return false;
  }
  void Leave(int) override {}
  void EndStep(int, std::vector<UAAudienceRecord>&, std::vector<UAPedestrianRecord>&) override {}
  void AfterCollect(std::vector<UAAudienceRecord>&, std::vector<UAPedestrianRecord>&) override {}
  IUAStepAdapter* Tracker() override { return &tracker; }
  IUAStepAdapter* HeadPose() override { return &pose; }
  IUAStepAdapter* GenderAgeAdapter() override { return &ga; }
  Step tracker, pose, ga;
};

TEST(UserJobs, AUserWhoChangesKindMidStepLeavesTheNextUsersJobAlone) {
  uatest::WorkFolder work;
  UAPassInit init;
  init.moduleSet = 15;
  init.allowedCostPerFrame = 10000.0f;
  init.costTableFile = "./AMData/ModuleCost.txt";
  init.width = 64;
  init.height = 48;
  init.reportPeriodMs = 1000;
  init.config = UAConfigValues{};
  init.route = UAReportRoute{nullptr, [](void*, UAReport*) {}};
  // Declared before the engine part because the factory writes to it by reference. The object
  // belongs to the parts, so the pointer is good only as long as ai lives.
  ConvertingUsers* users = nullptr;
  AIManager ai([&users] {
    UAInferenceParts p = UAMakeStandInParts();
    auto u = std::make_unique<ConvertingUsers>();
    users = u.get();
    p.users = std::move(u);
    return p;
  });
  ASSERT_TRUE(ai.Initialize(init));
  ASSERT_TRUE(ai.QueueJob(UA_MOD_PEOPLE_TRACKER, 0, false));
  ASSERT_TRUE(ai.QueueJob(UA_MOD_PEOPLE_TRACKER, 1, false));
  UAFrame frame;
  ASSERT_TRUE(UAFrameAllocate(frame, 64, 48));
  // 4,608 bytes: a luma plane of 64 * 48 and half as much again for colour.
  std::vector<uint8_t> raw(64 * 48 * 3 / 2, 0);
  for (int i = 1; i <= 3; ++i) {
    // The bit is set for the length of the call and cleared afterwards; the masks leave other
    // holds on the frame as they are.
    frame.hold |= UA_HOLD_PASS;
    ai.Pass(frame, raw.data(), 33333, i);
    frame.hold &= ~UA_HOLD_PASS;
  }
  // The second passer-by is tracked in every pass, the first only until it turned.
  EXPECT_EQ(users->tracked, (std::vector<int>{0, 1, 1, 1}));
}

// The wait is counted in frame numbers, not passes. Frame 1 is followed by 6, so frame 10 arrives
// in pass 6, where the first scan step is expected; without the gap it would be pass 10.
TEST_F(InferencePass, FrameGapShortensTheWait) {
  Start(UA_MODE_AUDIENCE, "AIE_NUM_FRAME_FOR_WAITING_INIT_FD = 10\n");
  Feed(1);
  {
    std::lock_guard<std::mutex> l(g_script.m);
    g_script.frameNumberOffset = 4;  // frame 6 follows frame 1
  }
  Feed(5);
  std::lock_guard<std::mutex> l(g_script.m);
  EXPECT_EQ(g_script.frameNumbers, (std::vector<int>{1, 6, 7, 8, 9, 10}));
  ASSERT_EQ(g_script.frontal.size(), 1u);
  EXPECT_EQ(g_script.frontal[0].pass, 6);  // 10 frames of wait, 4 of them skipped
}

TEST_F(InferencePass, WaitOfZeroFromTheSettingsScansAtOnce) {
  // Capturing starts before the engine does, so that the message about the setting is caught.
  uatest::StderrCapture err;
  Start(UA_MODE_AUDIENCE, "AIE_NUM_FRAME_FOR_WAITING_INIT_FD = 0\n");
  Feed(2);
  auto steps = Frontal();
  // Two passes give two steps, the first already in pass 1, because a wait of 0 is treated as 1.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].pass, 1);
  EXPECT_NE(err.Text().find("taken as 1"), std::string::npos);
}

TEST_F(InferencePass, DualModeScansFrontallyOnlyAfterACameraLoss) {
  g_script.profileFaces = {{300, 100, 40, 40}};
  Start(UA_MODE_DUAL);
  Feed(40);
  {
    std::lock_guard<std::mutex> l(g_script.m);
    EXPECT_TRUE(g_script.frontal.empty());
    // 14 steps are two full scans. The table makes a passer-by of each box it is handed, so a
    // single creation means the same face was not handed over twice.
    ASSERT_GE(g_script.profile.size(), 14u);
    EXPECT_EQ(g_script.profile[0].pass, 3);
    ASSERT_EQ(g_script.created.size(), 1u);
    EXPECT_FALSE(g_script.created[0].audience);
  }
  // A null frame reports the loss of the camera. The wait of 3 frames then starts again, which
  // puts the frontal scan at pass 40 + 3.
  ASSERT_EQ(OPSE_CallBackCamera(nullptr, 0), UA_CAMERA_LOST);
  Feed(3);
  std::lock_guard<std::mutex> l(g_script.m);
  ASSERT_EQ(g_script.frontal.size(), 1u);
  EXPECT_EQ(g_script.frontal[0].pass, 43);
}

// UA_INFERENCE_SOAK_SECONDS sets the length; 600 is the long run under ASan.
TEST_F(InferencePass, FramesAreSharedNotCopiedAndThePoolStopsGrowing) {
  const char* env = std::getenv("UA_INFERENCE_SOAK_SECONDS");
  // Without the variable the run lasts 2 seconds. Text that is no number is read as 0 and raised
  // to 1.
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 2;
  g_script.faces = {{100, 100, 50, 50}, {400, 100, 50, 50}};
  g_script.profileFaces = {{600, 200, 40, 40}};
  Start(UA_MODE_DUAL);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int round = 0;
  // At least the rounds that drop every user and lose the camera once, however slow the build.
  while (std::chrono::steady_clock::now() < end || round < 8) {
    Feed(50);
    // An ASSERT inside Feed leaves only Feed. Without this check the loop would go on and wait for
    // its timeout again and again.
    if (::testing::Test::HasFatalFailure()) return;
    ++round;
    // Rounds 3 and 6 drop all users and round 7 loses the camera, so the minimum of 8 rounds
    // includes passes after each event.
    if (round % 3 == 0) {
      std::lock_guard<std::mutex> l(g_script.m);
      g_script.dropAll = true;
    }
    if (round % 7 == 0) {
      ASSERT_EQ(OPSE_CallBackCamera(nullptr, 0), UA_CAMERA_LOST);
    }
  }
  size_t distinct;
  {
    // The lock must end with this block: stopping the engine below destroys the pass, whose
    // destructor takes the same mutex.
    std::lock_guard<std::mutex> l(g_script.m);
    distinct = g_script.frames.size();
    EXPECT_GE(g_script.created.size(), 2u);
  }
  // The history, the two pending lists and the pass's own frame at most.
  EXPECT_LE(distinct, 25u);
  OPSE_UAStop();
  std::lock_guard<std::mutex> l(g_script.m);
  // Exactly one pass was built and destroyed: 0 would mean it outlived the stop, and more would
  // mean it was built anew along the way, for example at a camera loss.
  EXPECT_EQ(g_script.wrappersDestroyed, 1);
}

}  // namespace
