/*
 * Copies camera frames into a ring of slots on the caller's thread and runs the analysis on one
 * engine thread. UAInitialize has to succeed before CreateUAThread, since the loop uses the ring,
 * the pool and ai_ without testing them. HandFrame publishes a finished slot through newest_ and
 * wakes RunUAThread, which unpacks that slot into a pool frame and passes it to the core; reports
 * come back through ReportAdapter. mutex_ covers slot ownership and the wake-up, while handLock_
 * keeps hand-ins apart from each other and from the release in Stop. Where both are needed,
 * handLock_ is taken first.
 */
#include "CUAManager.h"

#include <time.h>

#include <cstring>
#include <new>
#include <system_error>

#include "UALog.h"

namespace {

std::mutex g_hooksLock;
UAEngineHooks g_hooks;

// Returns a copy made under the lock. Each instance keeps the copy from its construction, so a
// later UASetEngineHooks reaches only instances built afterwards.
UAEngineHooks CurrentHooks() {
  std::lock_guard<std::mutex> lock(g_hooksLock);
  return g_hooks;
}

}  // namespace

void UASetEngineHooks(UAEngineHooks hooks) {
  std::lock_guard<std::mutex> lock(g_hooksLock);
  g_hooks = std::move(hooks);
}

CUAManager::CUAManager(int width, int height) : hooks_(CurrentHooks()), width_(width), height_(height) {}

CUAManager::~CUAManager() { Stop(); }

// Without a hook the time is monotonic, so a change of the wall clock cannot distort the measured
// length of a pass.
int64_t CUAManager::ClockMs() const {
  if (hooks_.processClockMs) return hooks_.processClockMs();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// With no engine thread the stored id is the default one, which equals no running thread, so the
// answer is then false for every caller.
bool CUAManager::OnEngineThread() const { return engineThreadId_.load() == std::this_thread::get_id(); }

int CUAManager::UAInitialize(const UAStartParam* param) {
  // Read first because InitializeAIManager takes its snapshot of the settings. The result is not
  // tested: if the file cannot be opened, start-up goes on with the values already held.
  UAReadConfigFile(UA_CONFIG_PATH);
  int result = InitializeAIManager(param);
  if (result != 0) return result;
  try {
    // Has to follow InitializeAIManager, which computes frameBytes_ from the checked frame size.
    for (auto& slot : ring_) slot.assign(frameBytes_, 0);
  } catch (const std::bad_alloc&) {
    UA_LOG("frame ring of %zu-byte slots cannot be allocated !!!\n", frameBytes_);
    return UA_ERR_BAD_ARGUMENT;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ringWrite_ = 0;
    newest_ = -1;
    reading_ = -1;
  }
  if (!pool_.Fill(UA_POOL_FRAMES, width_, height_)) {
    UA_LOG("frame pool cannot be allocated !!!\n");
    return UA_ERR_BAD_ARGUMENT;
  }
  return 0;
}

int CUAManager::InitializeAIManager(const UAStartParam* param) {
  if (param == nullptr) return UA_ERR_BAD_ARGUMENT;
  switch (param->mode) {
    case UA_MODE_AUDIENCE:
      // The module set is a bit mask: 1 is the base here, flag A adds 4 and flag B adds 2. Flag A
      // alone gives 5, both give 7; dual mode's 15 is those three bits plus the traffic bit 8.
      moduleSet_ = 1 | (param->gaFlagA != 0 ? 4 : 0) | (param->gaFlagB != 0 ? 2 : 0);
      UA_LOG("UAMode : Audience Measurement Mode !!!\n");
      break;
    case UA_MODE_TRAFFIC:
      moduleSet_ = 8;
      UA_LOG("UAMode : Traffic Mode !!!\n");
      break;
    case UA_MODE_DUAL:
      moduleSet_ = 15;
      UA_LOG("UAMode : Dual Mode (Audience Measurement + Traffic) !!!\n");
      break;
    default:
      UA_LOG("UAMode setting failed !!!\n");
      return UA_ERR_BAD_ARGUMENT;
  }
  // NV12 needs even sides; the detectors' buffers end at 1920 x 1080.
  if (param->width == 0 || param->height == 0 || (param->width & 1) != 0 || (param->height & 1) != 0 ||
      param->width > UA_MAX_FRAME_WIDTH || param->height > UA_MAX_FRAME_HEIGHT) {
    UA_LOG("frame size %ux%u refused: sides must be even, not 0, at most %dx%d !!!\n", param->width,
           param->height, UA_MAX_FRAME_WIDTH, UA_MAX_FRAME_HEIGHT);
    return UA_ERR_BAD_ARGUMENT;
  }
  width_ = static_cast<int>(param->width);
  height_ = static_cast<int>(param->height);
  // A full-size luma plane plus half as many chroma bytes: 1920 x 1080 gives 3110400. The cast
  // comes first so the product is formed in size_t.
  frameBytes_ = static_cast<size_t>(width_) * height_ * 3 / 2;

  UAPassInit init;
  init.config = UAConfigSnapshot();
  const UAConfigValues& cfg = init.config;
  // One pass adds up to NUM_MAX_USER records; the report buffers must keep that much free.
  if (cfg.NUM_MAX_USER < 0 || cfg.AIA_NUM_MAX_USER_FOR_AMREPORT <= cfg.NUM_MAX_USER) {
    UA_LOG("AIA_NUM_MAX_USER_FOR_AMREPORT (%d) must be above NUM_MAX_USER (%d), which must not be negative !!!\n",
           cfg.AIA_NUM_MAX_USER_FOR_AMREPORT, cfg.NUM_MAX_USER);
    return UA_ERR_BAD_ARGUMENT;
  }
  if (cfg.AIA_NUM_MAX_USER_FOR_AMREPORT > UA_MAX_REPORT_RECORDS) {
    UA_LOG("AIA_NUM_MAX_USER_FOR_AMREPORT (%d) above %d: report buffers that large are refused !!!\n",
           cfg.AIA_NUM_MAX_USER_FOR_AMREPORT, UA_MAX_REPORT_RECORDS);
    return UA_ERR_BAD_ARGUMENT;
  }
  init.moduleSet = moduleSet_;
  init.carryOver = false;
  init.maxSavedCost = cfg.MAX_SAVED_COST;
  init.allowedCostPerFrame = static_cast<float>(cfg.ALLOWED_COST_PER_FRAME);
  init.costTableFile = cfg.COST_TB_FILE;
  init.width = width_;
  init.height = height_;
  init.option = param->option;
  // A requested period below 1000 ms falls back to the configured one: 500 yields
  // AIA_REPORT_PERIOD, 1000 is taken as it is.
  init.reportPeriodMs = param->reportPeriod >= 1000 ? static_cast<int64_t>(param->reportPeriod)
                                                    : static_cast<int64_t>(cfg.AIA_REPORT_PERIOD);
  init.route = UAReportRoute{this, &CUAManager::ReportAdapter};

  ai_ = hooks_.makePass ? hooks_.makePass() : UAMakeDefaultPass();
  bool ok = ai_ != nullptr && ai_->Initialize(init);
  UA_LOG("initialize_AIManager Initialized = %d\n", ok ? 1 : 0);
  if (ai_ != nullptr) ai_->SetTrafficRect(param->trafficRect);
  if (!ok) {
    UA_LOG("AM init failed : check DB file path !!!\n");
    return UA_ERR_BAD_ARGUMENT;
  }
  return 0;
}

bool CUAManager::CreateUAThread() {
  // Set before the thread starts, because the loop ends as soon as it finds running_ false. A
  // failed start takes it back and leaves state_ as it was.
  running_ = true;
  try {
    auto body = [this] { RunUAThread(); };
    thread_ = hooks_.startThread ? hooks_.startThread(body) : std::thread(body);
  } catch (const std::system_error& e) {
    running_ = false;
    UA_LOG("engine thread cannot be created: %s !!!\n", e.what());
    return false;
  }
  UA_LOG("pthread_create(CUAManager) Success!\n");
  state_ = UA_STATE_RUNNING;
  return true;
}

// Static so that it fits the plain function pointer in UAReportRoute; the instance travels as a
// void pointer. The callback is loaded once, so clearing it between test and call cannot lead to a
// null call.
void CUAManager::ReportAdapter(void* instance, UAReport* report) {
  auto* self = static_cast<CUAManager*>(instance);
  if (UAEventCallback cb = self->callback_.load()) cb(report);
}

void CUAManager::SetCallback(UAEventCallback callback) {
  // Null is ignored here; only Stop clears a registered callback.
  if (callback != nullptr) callback_ = callback;
}

// Only stores the rectangle. The engine thread hands it to the core just before its next pass, so
// it never changes in the middle of one; of several calls in between, the last counts.
void CUAManager::SetTrafficRect(const int32_t rect[4]) {
  if (rect == nullptr) return;
  std::lock_guard<std::mutex> lock(rectLock_);
  std::copy_n(rect, 4, rect_.begin());
  rectChanged_ = true;
}

// The exchange succeeds only from RUNNING, so a stopped engine cannot become paused. Resume
// mirrors this from PAUSED.
void CUAManager::Pause() {
  int expected = UA_STATE_RUNNING;
  state_.compare_exchange_strong(expected, UA_STATE_PAUSED);
}

void CUAManager::Resume() {
  int expected = UA_STATE_PAUSED;
  state_.compare_exchange_strong(expected, UA_STATE_RUNNING);
}

int CUAManager::HandFrame(const unsigned char* frame, int length) {
  std::lock_guard<std::mutex> hand(handLock_);
  if (frame == nullptr) {
    cameraLost_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only an idle thread can be reset from here; a busy one skips its next pass instead.
    if (alive_ && waiting_) {
      // With waiting_ true and mutex_ held, the engine thread cannot leave its wait, so the pool
      // and the core can be touched from this thread.
      pool_.ReleaseAll();
      if (ai_ != nullptr) ai_->ResetKeepTotals();
    }
    return UA_CAMERA_LOST;
  }
  if (!alive_) return UA_ERR_BAD_ARGUMENT;
  // The sign is tested before the cast, which would turn -1 into a huge size. Longer buffers are
  // accepted and only their first frameBytes_ bytes are used.
  if (length < 0 || static_cast<size_t>(length) < frameBytes_) {
    // Logs once per run of short frames; the next frame of sufficient length arms the message
    // again.
    if (!shortLogged_) {
      UA_LOG("frame of %d bytes refused: %zu expected\n", length, frameBytes_);
      shortLogged_ = true;
    }
    return UA_ERR_BAD_ARGUMENT;
  }
  shortLogged_ = false;
  int slot;
  {
    // Never the slot the engine thread reads: once the ring wraps it would be written under it.
    std::lock_guard<std::mutex> lock(mutex_);
    slot = ringWrite_;
    // If slot 0 is next but still being read, the frame goes to slot 1 and ringWrite_ then becomes
    // 2.
    if (slot == reading_) slot = (slot + 1) % UA_RING_SLOTS;
  }
  // Copied without mutex_, so the engine thread is not held up. The slot is neither newest_ nor
  // reading_, and handLock_ keeps other writers away.
  std::memcpy(ring_[static_cast<size_t>(slot)].data(), frame, frameBytes_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Published only after the copy is complete, so the engine thread cannot pick a half-written
  // slot.
  newest_ = slot;
  ringWrite_ = (slot + 1) % UA_RING_SLOTS;
  if (alive_) pending_ = true;
  ++framesIn_;
  cameraLost_ = false;
  if (waiting_) {
    // Cleared here rather than left to the woken thread, so a second frame arriving before it runs
    // counts as handed to a busy thread and does not signal again.
    waiting_ = false;
    eventSet_ = true;
    event_.notify_one();
  }
  return 0;
}

// Each round either takes a frame that arrived during the last pass, with a budget cut to the time
// left, or waits for a new one with the full interval as budget.
void CUAManager::RunUAThread() {
  engineThreadId_ = std::this_thread::get_id();
  alive_ = true;
  int64_t elapsed = 0;
  for (;;) {
    int64_t budget = UA_FRAME_INTERVAL_US;
    bool takePending = false;
    if (pending_) {
      if (elapsed <= 0) {
        // A pass that took no time: wait for the next frame instead.
        pending_ = false;
      } else {
        // Folds an overrun into the range 1 to 33000. A pass of 40000 us becomes 7000, leaving a
        // budget of (33000 - 7000) / 2 = 13000; one of 66000 becomes 33000 and leaves 0.
        if (elapsed > UA_FRAME_INTERVAL_US) elapsed = ((elapsed - UA_FRAME_INTERVAL_US - 1) % UA_FRAME_INTERVAL_US) + 1;
        budget = (UA_FRAME_INTERVAL_US - elapsed) / 2;
        takePending = true;
      }
    }
    if (!takePending) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Tested again under the lock, since a frame or a stop may have come after the unlocked look
      // at pending_.
      if (!pending_ && running_) {
        waiting_ = true;
        // The predicate ignores spurious wake-ups and also catches an event set before the wait
        // began.
        event_.wait(lock, [this] { return eventSet_; });
        eventSet_ = false;
        waiting_ = false;
      }
    }
    if (!running_) break;
    int slot = -1;
    bool lost = false;
    {
      // Taking the newest slot consumes every frame that came before it.
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = false;
      lost = cameraLost_;
      if (!lost) {
        slot = newest_;
        // Reserves the slot in the same locked step that picks it, so HandFrame steers around it
        // from then on.
        reading_ = slot;
      }
    }
    if (lost) {
      UA_LOG("AM Thread Camera NULL Frame --- \n");
      continue;
    }
    const int64_t t0 = ClockMs();
    if (slot < 0) continue;
    UAFrame* frame = pool_.TakeFree();
    if (frame == nullptr) {
      UA_LOG("no free frame and no memory for another: engine thread ends !!!\n");
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = -1;
      break;
    }
    frame->hold |= UA_HOLD_PASS;
    const uint8_t* raw = ring_[static_cast<size_t>(slot)].data();
    const size_t pixels = static_cast<size_t>(width_) * height_;
    std::memcpy(frame->luma.data(), raw, pixels);
    const uint8_t* chroma = raw + pixels;
    // NV12 stores U and V bytes in turn after the luma. The pixels / 2 chroma bytes split into
    // pixels / 4 per plane, 518400 each at 1920 x 1080.
    for (size_t i = 0; 2 * i < pixels / 2; ++i) {
      frame->u[i] = chroma[2 * i];
      frame->v[i] = chroma[2 * i + 1];
    }
    {
      std::lock_guard<std::mutex> lock(rectLock_);
      if (rectChanged_) {
        ai_->SetTrafficRect(rect_.data());
        rectChanged_ = false;
      }
    }
    ai_->Pass(*frame, raw, static_cast<int>(budget), framesIn_.load());
    // The pass's own hold ends with the pass; the core keeps what it needs with its bits.
    frame->hold &= ~UA_HOLD_PASS;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Released only after the pass, because raw points into the ring and the core reads it
      // during Pass.
      reading_ = -1;
    }
    const int64_t t1 = ClockMs();
    // Milliseconds to microseconds. A pass that starts and ends within one clock millisecond gives
    // 0, the case the top of the loop treats as no time.
    elapsed = (t1 - t0) * 1000;
    if (!running_) break;
  }
  alive_ = false;
  engineThreadId_ = std::thread::id();
}

void CUAManager::Stop() {
  // Joining from the engine thread would mean waiting for itself.
  if (OnEngineThread()) {
    UA_LOG("the engine cannot be stopped from its own thread !!!\n");
    return;
  }
  running_ = false;
  state_ = UA_STATE_STOPPED;
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // running_ is already false here: a thread that has not begun to wait sees that under
      // mutex_, and one that is waiting is woken by the event.
      eventSet_ = true;
      event_.notify_all();
    }
    thread_.join();
  }
  // Taken after the join, so a hand-in still copying finishes before its slot is freed. Later ones
  // are refused because alive_ is false.
  std::lock_guard<std::mutex> hand(handLock_);
  pool_.ReleaseAll();
  for (auto& slot : ring_) std::vector<uint8_t>().swap(slot);
  pool_.Empty();
  ai_.reset();
  callback_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  eventSet_ = false;
  waiting_ = false;
  pending_ = false;
  newest_ = -1;
  reading_ = -1;
  ringWrite_ = 0;
}

bool CUAManager::IsWaiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}
