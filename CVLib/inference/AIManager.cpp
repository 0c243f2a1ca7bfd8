/*
 * Analyses one video frame at a time within a time budget. Pass puts the frame into a ring of
 * recent frames and calls Step, which turns the budget into an allowance and lets the scheduler
 * run queued job steps. Those arrive at ScanJob, for face scans spread over several frames, or at
 * UserJob, for the work on one user; the user table queues and cancels jobs through this same
 * object. Hold bits on a frame say who still needs it, and each holder clears only its own.
 * Nothing is analysed until Initialize has succeeded.
 */
#include "AIManager.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <manager/UALog.h>

#include "UserTable.h"

namespace {

// Budget of a frame that was never analysed, in 0.1 ms.
constexpr int kSkippedBudget = 333;
// In 0.1 ms, so 30 ms. Step rounds larger allowances to multiples of it.
constexpr int kStepCap = 300;

// Walks through the scan states without looking at the picture. Step 7 leads to state 8, which
// ScanJob reads as the end of the scan, and the scan completes with no boxes.
class StandInDetector : public IUADetectorAdapter {
 public:
  bool Initialize(int, int) override { return true; }
  void RunStep(int step, const uint8_t*, int, int) override {
    state_ = step + 1;
    // Worked out anew at each step, so step 1 of the next scan clears it without a Reset.
    completed_ = step >= 7;
  }
  bool SearchRegion(const UABox&, const uint8_t*, int, int) override {
    state_ = 8;
    return true;
  }
  void Reset() override {
    state_ = 1;
    completed_ = false;
  }
  int State() const override { return state_; }
  bool Completed() const override { return completed_; }
  const std::vector<UABox>& Boxes() const override { return none_; }

 private:
  int state_ = 1;
  bool completed_ = false;
  // Boxes returns a reference, so the empty list has to live in the object.
  std::vector<UABox> none_;
};

class StandInStep : public IUAStepAdapter {
 public:
  int State() const override { return state; }
  void Reset() override { state = 1; }
  int state = 1;
};

// A table that never holds a user: the stand-in detectors find nobody.
class StandInUsers : public IUAUserTable {
 public:
  bool Initialize(IUAJobServices*, int, int) override { return true; }
  void Reset() override {}
  void BeginStep(std::vector<UAAudienceRecord>*, std::vector<UAPedestrianRecord>*) override {}
  std::vector<UABox> AudienceBoxes() const override { return {}; }
  std::vector<UABox> PedestrianBoxes() const override { return {}; }
  bool TrackProbe(UABox&, const UAFrame&, const UAFrame&) override { return true; }
  int Match(const std::vector<UABox>& d, bool, std::vector<int>& m) override {
    // -1 marks a box that belongs to no user, and here that is every box.
    m.assign(d.size(), -1);
    return static_cast<int>(d.size());
  }
  int CreateAudience(const std::vector<UABox>&, const std::vector<int>&, UAFrame&, int) override { return 0; }
  int CreatePedestrians(const std::vector<UABox>&, UAFrame&, int) override { return 0; }
  bool Active(int) const override { return false; }
  void Track(int, int step, UAFrame&, int) override { tracker_.state = step + 1; }
  void Pose(int, int step, UAFrame&) override { pose_.state = step + 1; }
  bool GenderAge(int, int step, UAFrame&) override {
    ga_.state = step + 1;
    return false;
  }
  void Leave(int) override {}
  void EndStep(int, std::vector<UAAudienceRecord>&, std::vector<UAPedestrianRecord>&) override {}
  void AfterCollect(std::vector<UAAudienceRecord>&, std::vector<UAPedestrianRecord>&) override {}
  IUAStepAdapter* Tracker() override { return &tracker_; }
  IUAStepAdapter* HeadPose() override { return &pose_; }
  IUAStepAdapter* GenderAgeAdapter() override { return &ga_; }

 private:
  StandInStep tracker_;
  StandInStep pose_;
  StandInStep ga_;
};

}  // namespace

UAInferenceParts UAMakeStandInParts() {
  UAInferenceParts p;
  p.frontalScanner = std::make_unique<StandInDetector>();
  p.profileScanner = std::make_unique<StandInDetector>();
  p.users = std::make_unique<StandInUsers>();
  return p;
}

std::unique_ptr<IUAPass> UAMakeAnalysisPass(std::function<UAInferenceParts()> makeParts) {
  return std::make_unique<AIManager>(std::move(makeParts));
}

std::unique_ptr<IUAPass> UAMakeDefaultPass() { return UAMakeAnalysisPass(UAMakeEngineParts); }

// Only the fixed identity of the two scans is set here; the parts are made in Initialize. The
// scans have separate hold bits, so a frame pending in both stays held until both let go.
AIManager::AIManager(std::function<UAInferenceParts()> makeParts) : makeParts_(std::move(makeParts)) {
  frontal_.module = UA_MOD_FACE_DETECTOR;
  frontal_.holdBit = UA_HOLD_FRONTAL_PENDING;
  profile_.module = UA_MOD_MV_FACE_DETECTOR;
  profile_.holdBit = UA_HOLD_PROFILE_PENDING;
}

// The frames belong to the engine's pool, which frees them itself.
AIManager::~AIManager() = default;

// The callbacks carry the module numbers 0 to 5 in table order, so an entry's position and its
// number must change together.
void AIManager::BuildModuleTable(std::vector<UAModuleDef>& table) {
  const int q = cfg_.NUM_MAX_USER + 2;
  // The callback keeps a pointer to this object. The scheduler that receives the table is a
  // member, so it does not outlive it.
  auto entry = [this](int module) {
    return [this, module](int key, int step, UAFrame& frame) {
      if (module == UA_MOD_FACE_DETECTOR) {
        ScanJob(frontal_, step, frame);
      } else if (module == UA_MOD_MV_FACE_DETECTOR) {
        ScanJob(profile_, step, frame);
      } else {
        UserJob(module, key, step, frame);
      }
    };
  };
  table.clear();
  // Costs are indexed by step and steps count from 1, so the first cost belongs to no step. The
  // length of the list is also the state that ends a job: 8 for the scans, 4 for gender and age, 2
  // for the others.
  table.push_back({"FaceDetector", q, {0, 90, 170, 150, 110, 120, 150, 140}, 30, 5, 0, 1, entry(0)});
  table.push_back({"FaceTracker", q, {0, 0}, 1, 1, 0, 0, entry(1)});
  table.push_back({"HeadPoseDetector", q, {0, 0}, cfg_.HPE_PROCESS_PERIOD, 2, 0, 1, entry(2)});
  table.push_back({"GenderAgeDetector", q, {0, 230, 15, 15}, 1, 3, 0, 1, entry(3)});
  table.push_back({"MVFaceDetector", q, {0, 5, 30, 20, 15, 10, 7, 15}, 30, 4, 0, 1, entry(4)});
  table.push_back({"PeopleTracker", q, {0, 0}, 1, 2, 0, 0, entry(5)});
}

bool AIManager::Initialize(const UAPassInit& init) {
  // Stays false until the last step has succeeded, so after any failure on the way Pass refuses
  // frames.
  ready_ = false;
  cfg_ = init.config;
  if (cfg_.AIE_NUM_GA_REDUNDANT_DETECTION > kUAMaxEstimates) {
    // A user keeps at most this many estimates.
    UA_LOG("AIE_NUM_GA_REDUNDANT_DETECTION %d taken as %d\n", cfg_.AIE_NUM_GA_REDUNDANT_DETECTION, kUAMaxEstimates);
    cfg_.AIE_NUM_GA_REDUNDANT_DETECTION = kUAMaxEstimates;
  }
  parts_ = makeParts_ ? makeParts_() : UAMakeStandInParts();
  if (!parts_.frontalScanner || !parts_.profileScanner || !parts_.users) {
    UA_LOG("analysis parts missing !!!\n");
    return false;
  }
  // These plain pointers look into parts_, so they must be taken again whenever the parts are
  // replaced.
  frontal_.adapter = parts_.frontalScanner.get();
  profile_.adapter = parts_.profileScanner.get();
  frontal_.adapter->UseConfig(cfg_);
  profile_.adapter->UseConfig(cfg_);
  // Bit 0 switches on the audience, bits 1 and 2 gender and age, bit 3 traffic. A set of 6 alone
  // switches nothing on, because gender and age need the audience; 9 gives dual mode.
  audienceOn_ = (init.moduleSet & 1) != 0;
  genderAgeOn_ = audienceOn_ && (init.moduleSet & 6) != 0;
  trafficOn_ = (init.moduleSet & 8) != 0;
  width_ = init.width;
  height_ = init.height;
  if (width_ <= 0 || height_ <= 0) return false;
  // The table receives this object as its job services and may ask for the configuration or the
  // modes, so those are set before this call.
  if (!parts_.users->Initialize(this, width_, height_)) {
    UA_LOG("user table cannot be initialised !!!\n");
    return false;
  }
  try {
    // Widened before multiplying, so that a large picture does not overflow int.
    const size_t pixels = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    frontal_.work.assign(pixels, 0);
    profile_.work.assign(pixels, 0);
    // A negative limit turned into size_t would ask for an enormous reserve.
    const size_t most = static_cast<size_t>(std::max(cfg_.NUM_MAX_USER, 0));
    liveAudience_.reserve(most);
    finalAudience_.reserve(most);
    livePedestrians_.reserve(most);
    finalPedestrians_.reserve(most);
  } catch (const std::bad_alloc&) {
    UA_LOG("no memory for the work images !!!\n");
    return false;
  }
  allowance_.Clear();
  std::vector<UAModuleDef> table;
  BuildModuleTable(table);
  // The module table has to be in place before costs are read or jobs are queued.
  if (!scheduler_.Initialize(init.carryOver, init.maxSavedCost, init.allowedCostPerFrame, table)) return false;
  if (!scheduler_.ReadCostTable(init.costTableFile)) {
    UA_LOG("cost table (%s) cannot be read !!!\n", init.costTableFile.c_str());
    return false;
  }
  QueueInitialJobs();
  if (!frontal_.adapter->Initialize(width_, height_) || !profile_.adapter->Initialize(width_, height_)) {
    UA_LOG("face detector cannot be initialised !!!\n");
    return false;
  }
  if (!collector_.Initialize(init.moduleSet, init.reportPeriodMs, init.route, width_, height_,
                             cfg_.AIA_NUM_MAX_USER_FOR_AMREPORT, cfg_.NUM_MAX_USER)) {
    return false;
  }
  ready_ = true;
  return true;
}

void AIManager::QueueInitialJobs() {
  // With traffic on, in dual mode too, the first job is the profile scan alone.
  if (audienceOn_ && !trafficOn_) {
    scheduler_.Queue(UA_MOD_FACE_DETECTOR, 1, false);
    scheduler_.SetWait(UA_MOD_FACE_DETECTOR, cfg_.AIE_NUM_FRAME_FOR_WAITING_INIT_FD);
  }
  if (trafficOn_) {
    scheduler_.Queue(UA_MOD_MV_FACE_DETECTOR, 1, false);
    scheduler_.SetWait(UA_MOD_MV_FACE_DETECTOR, cfg_.AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD);
  }
}

bool AIManager::Pass(UAFrame& frame, const uint8_t* raw, int budgetUs, int frameNumber) {
  if (raw == nullptr || !ready_ || frame.width != width_ || frame.height != height_) return false;
  frameNumber_ = frameNumber;
  // The ring holds eight frames: the frame of pass n is let go in pass n + 8.
  Pending& slot = history_[static_cast<size_t>(historySlot_)];
  // Cleared before the new frame's bit is set; the other way round, a slot naming this same frame
  // would lose the bit just given.
  if (slot.used && slot.frame != nullptr) slot.frame->hold &= ~UA_HOLD_HISTORY;
  slot = Pending{true, frameNumber, &frame};
  frame.hold &= ~UA_HOLD_PASS;
  frame.hold |= UA_HOLD_HISTORY;
  historySlot_ = (historySlot_ + 1) % kHistory;

  const bool stepped = Step(frame, frameNumber, budgetUs);
  // The records only point into the lists, which must not change until Collect has returned.
  UAPassRecords records;
  // The collector takes no null lists, empty ones included.
  records.liveAudience = liveAudience_.empty() ? &noAudience_ : liveAudience_.data();
  records.liveAudienceCount = static_cast<int>(liveAudience_.size());
  records.finalAudience = finalAudience_.empty() ? &noAudience_ : finalAudience_.data();
  records.finalAudienceCount = static_cast<int>(finalAudience_.size());
  records.livePedestrians = livePedestrians_.empty() ? &noPedestrian_ : livePedestrians_.data();
  records.livePedestrianCount = static_cast<int>(livePedestrians_.size());
  records.finalPedestrians = finalPedestrians_.empty() ? &noPedestrian_ : finalPedestrians_.data();
  records.finalPedestrianCount = static_cast<int>(finalPedestrians_.size());
  const bool collected = collector_.Collect(&records, frameNumber, UATimeNow());
  // Comes after Collect, so whatever the table changes in the live lists no longer affects this
  // frame's report.
  parts_.users->AfterCollect(liveAudience_, livePedestrians_);
  ++passes_;
  return stepped && collected;
}

bool AIManager::Step(UAFrame& frame, int frameNumber, int budgetUs) {
  const UATimeValue t0 = UATimeNow();
  liveAudience_.clear();
  finalAudience_.clear();
  livePedestrians_.clear();
  finalPedestrians_.clear();
  // The final lists are handed over before the jobs run, the live ones are filled by EndStep after
  // them.
  parts_.users->BeginStep(&finalAudience_, &finalPedestrians_);

  // The engine thread's budget is in µs, the history in 0.1 ms.
  const int budget = budgetUs / 100;
  // 1 for consecutive frames. Going from frame 10 to 14 gives 4, so three frames were skipped. In
  // 64 bits the difference cannot overflow.
  const int64_t gap = static_cast<int64_t>(frameNumber) - previousFrameNumber_;
  if (gap > 1) {
    // More than a window of skipped frames adds nothing the window would keep.
    const int64_t skipped = std::min<int64_t>(gap - 1, UAAllowanceHistory::kSlots);
    // A skipped frame counts as a budget of which nothing was used.
    for (int64_t i = 0; i < skipped; ++i) allowance_.Add(kSkippedBudget, 0);
  }
  int allowance = allowance_.Allowance(budget);
  int next = 0;
  // A large allowance is recut to the multiple of 300 just above the next step's cost: 100 gives
  // 300, 450 gives 600, and exactly 300 gives 600. This can also raise it, as when 310 meets a
  // step of 700 and becomes 900.
  if (scheduler_.NextCost(&next) && allowance > kStepCap) {
    allowance = next < kStepCap ? kStepCap : (next / kStepCap) * kStepCap + kStepCap;
  }
  if (gap > 1) {
    // Waits are counted in frames, so skipped ones count as waited: three in the example above.
    const int shorten = gap - 1 > INT32_MAX ? INT32_MAX : static_cast<int>(gap - 1);
    for (int m = 0; m < UA_MOD_COUNT; ++m) scheduler_.ShortenWait(m, shorten);
  }
  previousFrameNumber_ = frameNumber;
  lastAllowance_ = static_cast<int>(allowance * 1.0);
  scheduler_.Run(frameNumber, lastAllowance_, frame);
  // Taken after the jobs have run, so the live records show this frame's results.
  parts_.users->EndStep(width_, liveAudience_, livePedestrians_);

  const UATimeValue d = UATimeDiff(UATimeNow(), t0);
  // Microseconds to 0.1 ms: 12345 becomes 123. The limits below cover a clock that went backwards
  // and a value too large for int.
  int64_t used = (static_cast<int64_t>(d.sec) * 1000000 + d.usec) / 100;
  if (used < 0) used = 0;
  if (used > INT32_MAX) used = INT32_MAX;
  // The history gets the budget as it was given, not the allowance cut from it.
  allowance_.Add(budget, static_cast<int>(used));
  ++steps_;
  return true;
}

// The first seven frames of a scan keep their slots. From the eighth on, each new one takes the
// last slot, so the frame where the scan began is never pushed out.
void AIManager::AddPending(Scan& scan, UAFrame& frame) {
  Pending& e = scan.pending[static_cast<size_t>(scan.count)];
  // An entry written over lets go of its frame, or the frame would stay held for good.
  if (e.used && e.frame != nullptr && e.frame != &frame) e.frame->hold &= ~scan.holdBit;
  frame.hold |= scan.holdBit;
  e = Pending{true, frameNumber_, &frame};
  // Set before count moves on, since count stops growing at the end of the array and would no
  // longer tell which entry is newest.
  scan.last = scan.count;
  scan.count = std::min(scan.count + 1, kPending - 1);
}

void AIManager::ClearPending(Scan& scan) {
  for (Pending& e : scan.pending) {
    if (e.used && e.frame != nullptr) e.frame->hold &= ~scan.holdBit;
    e = Pending{};
  }
  scan.count = 0;
  scan.last = -1;
}

// Moves each box from the frame that was scanned towards the present, probing from one pending
// frame to the next. The result has as many boxes as found, in the same order; a box whose probe
// fails is not dropped, its walk just ends there.
std::vector<UABox> AIManager::CarryForward(const Scan& scan, const std::vector<UABox>& found) {
  std::vector<UABox> carried;
  carried.reserve(found.size());
  for (const UABox& det : found) {
    // A copy, because the probe moves the box in place.
    UABox box = det;
    if (scan.count > 0 && scan.pending[0].frame != nullptr) {
      // Each step starts from the frame the box was last placed on.
      const UAFrame* from = scan.pending[0].frame;
      for (int i = 0; i < scan.count; ++i) {
        const Pending& e = scan.pending[static_cast<size_t>(i)];
        if (!e.used || e.frame == nullptr) break;
        if (!parts_.users->TrackProbe(box, *from, *e.frame)) break;
        from = e.frame;
      }
    }
    carried.push_back(box);
  }
  return carried;
}

void AIManager::ScanJob(Scan& scan, int step, UAFrame& frame) {
  const bool frontal = scan.module == UA_MOD_FACE_DETECTOR;
  if (step == 1) {
    // The scan spreads over several frames but must see one unchanging picture, so it works on a
    // copy taken at step 1.
    std::memcpy(scan.work.data(), frame.luma.data(), scan.work.size());
    std::vector<UABox> boxes = parts_.users->AudienceBoxes();
    // The profile scan creates pedestrians, so those already known are blanked out as well.
    if (!frontal) {
      std::vector<UABox> more = parts_.users->PedestrianBoxes();
      boxes.insert(boxes.end(), more.begin(), more.end());
    }
    const UABox whole{0, 0, width_, height_};
    for (const UABox& b : boxes) {
      UABox clip;
      // Users are blanked to 0 so that the scan does not find them again. Clipping keeps memset
      // inside the image: x = -10 with width 30 becomes x = 0 with width 20, and a box wholly
      // outside is passed over.
      if (!UAIntersectBox(b, whole, &clip)) continue;
      for (int y = clip.y; y < clip.y + clip.height; ++y) {
        std::memset(scan.work.data() + static_cast<size_t>(y) * width_ + clip.x, 0, static_cast<size_t>(clip.width));
      }
    }
    // Lets go of the frames of the previous scan before this one begins its own list.
    ClearPending(scan);
    AddPending(scan, frame);
  } else if (scan.last >= 0 && scan.pending[static_cast<size_t>(scan.last)].used &&
             frameNumber_ >= scan.pending[static_cast<size_t>(scan.last)].frameNumber + 2) {
    // At least two frame numbers lie between entries, so of frames 10, 11, 12 and 13 only 10 and
    // 12 are kept. That stretches the few slots over a longer scan.
    AddPending(scan, frame);
  }
  scan.adapter->RunStep(step, scan.work.data(), width_, height_);
  const int next = scan.adapter->State();
  scheduler_.SetStep(scan.module, next);
  // The next scan is queued as soon as one ends, so scanning goes on by itself.
  if (next == kScanDone) scheduler_.Queue(scan.module, 1, false);
  if (!scan.adapter->Completed()) return;
  // Needs the pending frames, so it must run before ClearPending at the end.
  std::vector<UABox> carried = CarryForward(scan, scan.adapter->Boxes());
  if (!carried.empty()) {
    if (frontal) {
      std::vector<int> matches;
      // Entry i of matches belongs to box i of carried, so the two go to CreateAudience unchanged.
      parts_.users->Match(carried, true, matches);
      parts_.users->CreateAudience(carried, matches, frame, frameNumber_);
    } else {
      parts_.users->CreatePedestrians(carried, frame, frameNumber_);
    }
  }
  ClearPending(scan);
}

void AIManager::UserJob(int module, int user, int step, UAFrame& frame) {
  const int steps = static_cast<int>(scheduler_.Get(module).stepCosts.size());
  IUAUserTable& users = *parts_.users;
  if (!users.Serves(module, user)) {
    // The user is gone: going straight to the end state finishes the job without doing any work.
    scheduler_.SetStep(module, steps);
    return;
  }
  IUAStepAdapter* adapter = nullptr;
  switch (module) {
    case UA_MOD_FACE_TRACKER:
    case UA_MOD_PEOPLE_TRACKER:
      users.Track(user, step, frame, frameNumber_);
      adapter = users.Tracker();
      break;
    case UA_MOD_HEAD_POSE:
      users.Pose(user, step, frame);
      adapter = users.HeadPose();
      break;
    default:
      users.GenderAge(user, step, frame);
      adapter = users.GenderAgeAdapter();
      break;
  }
  // A user who left or changed kind during the step had this job cancelled: the step must not
  // land on the next user's job at the head, which would end that job.
  if (!users.Serves(module, user)) return;
  // Without an adapter the step is taken as done and the next one follows.
  const int next = adapter != nullptr ? adapter->State() : step + 1;
  scheduler_.SetStep(module, next);
  // Tracking and pose have a single step, so state 2 means done, and the job is queued again for
  // as long as the user is served. Gender and age jobs are not repeated here; they come through
  // QueueGenderAge.
  if (module != UA_MOD_GENDER_AGE && next == 2 && users.Serves(module, user)) {
    // With no job in the queue nothing would follow this user any more, so the user is made to
    // leave.
    if (!scheduler_.Queue(module, user, false)) users.Leave(user);
  }
}

// The share of one estimate. The reserve functions below use the same formula and must change with
// it: with a cost sum of 240 and five estimates, a new user reserves 20 and each queued estimate
// takes 4 of it.
float AIManager::GenderAgeShare() const { return scheduler_.CostSum(UA_MOD_GENDER_AGE) / 60.0f; }

bool AIManager::QueueJob(int module, int key, bool costCheck) { return scheduler_.Queue(module, key, costCheck); }

bool AIManager::CancelJobs(int module, int key) { return scheduler_.Cancel(module, key); }

void AIManager::ReserveForNewAudience() {
  scheduler_.SetReserved(scheduler_.Reserved() +
                         static_cast<float>(cfg_.AIE_NUM_GA_REDUNDANT_DETECTION) * scheduler_.CostSum(UA_MOD_GENDER_AGE) /
                             60.0f);
}

void AIManager::RestoreNewAudience() {
  const float r = scheduler_.Reserved() - static_cast<float>(cfg_.AIE_NUM_GA_REDUNDANT_DETECTION) *
                                              scheduler_.CostSum(UA_MOD_GENDER_AGE) / 60.0f;
  // The reserve is shared and may have been cleared in the meantime, so it is kept from going
  // below zero.
  scheduler_.SetReserved(std::max(0.0f, r));
}

// Gives up the estimate's share before asking for the job; otherwise the cost check would meet the
// same cost twice, as reserve and as job.
bool AIManager::QueueGenderAge(int user) {
  const float before = scheduler_.Reserved();
  const float after = std::max(0.0f, before - GenderAgeShare());
  scheduler_.SetReserved(after);
  if (scheduler_.Queue(UA_MOD_GENDER_AGE, user, true)) return true;
  // Puts back what was really taken, which can be less than a share: with 3 reserved and a share
  // of 4, only 3 went and only 3 return.
  scheduler_.SetReserved(scheduler_.Reserved() + (before - after));
  return false;
}

// Frees the shares of estimates that were never made: with five wanted and two done, three shares
// go back.
void AIManager::ReleaseOnLeave(int estimates) {
  const int missing = cfg_.AIE_NUM_GA_REDUNDANT_DETECTION - estimates;
  if (missing <= 0) return;
  const float r = scheduler_.Reserved() - static_cast<float>(missing) * scheduler_.CostSum(UA_MOD_GENDER_AGE) / 60.0f;
  scheduler_.SetReserved(std::max(0.0f, r));
}

// Null once the frame has left the ring. The pointer should not be kept beyond the pass, as the
// ring lets go of the frame later.
const UAFrame* AIManager::HistoryFrame(int frameNumber) const {
  for (const Pending& h : history_) {
    if (h.used && h.frame != nullptr && h.frameNumber == frameNumber) return h.frame;
  }
  return nullptr;
}

void AIManager::ClearReservation() { scheduler_.SetReserved(0.0f); }

void AIManager::ResetKeepTotals() {
  for (Pending& h : history_) {
    if (h.used && h.frame != nullptr) h.frame->hold &= ~UA_HOLD_HISTORY;
    h = Pending{};
  }
  historySlot_ = 0;
  frameNumber_ = 0;
  // If numbering starts again at 1, the first gap is 1 and no frame counts as skipped.
  previousFrameNumber_ = 0;
  passes_ = 0;
  steps_ = 0;
  // From here on the parts are used, and they may not exist before a successful Initialize. The
  // history above is let go in either case.
  if (!ready_) return;
  parts_.users->Reset();
  ClearPending(frontal_);
  ClearPending(profile_);
  // Has to come before the first scans are queued again, or it would wipe them out.
  scheduler_.Reset();
  // Nobody is left to need the reserved cost.
  scheduler_.SetReserved(0.0f);
  if (audienceOn_) {
    scheduler_.Queue(UA_MOD_FACE_DETECTOR, 1, false);
    scheduler_.SetWait(UA_MOD_FACE_DETECTOR, cfg_.AIE_NUM_FRAME_FOR_WAITING_INIT_FD);
  }
  if (trafficOn_) {
    scheduler_.Queue(UA_MOD_MV_FACE_DETECTOR, 1, false);
    scheduler_.SetWait(UA_MOD_MV_FACE_DETECTOR, cfg_.AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD);
  }
  frontal_.adapter->Reset();
  profile_.adapter->Reset();
  // A table may have no adapter for a module, so each is checked.
  if (auto* a = parts_.users->Tracker()) a->Reset();
  if (auto* a = parts_.users->HeadPose()) a->Reset();
  if (auto* a = parts_.users->GenderAgeAdapter()) a->Reset();
  collector_.ResetKeepTotals();
}

void AIManager::SetTrafficRect(const int32_t rect[4]) { collector_.SetTrafficRect(rect); }
