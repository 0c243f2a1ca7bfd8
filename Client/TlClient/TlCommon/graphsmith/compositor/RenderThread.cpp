// The render thread and the output's timing. A timed output presents on the slots of the
// wall-time grid, the same instants on every PC of a wall: each frame is composed a little
// ahead of its slot with the video frames due at the slot, then presented at the slot
// instant, so that neither the compose time nor its jitter moves the instant the picture
// changes. An output without a frame rate composes only when asked.
#include "SdlCompositorImpl.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace graphsmith::sdl {

namespace {

constexpr int64_t kMsNs = 1000000LL;
constexpr int64_t kLongestHoldNs = 3000LL * kMsNs;  // a hold whose release was lost ends by itself
constexpr int64_t kFarthestReadNs = 60000LL * kMsNs;  // a capture named further ahead is refused
constexpr int64_t kLongPastNs = 1000LL * kMsNs;       // a capture named further back is of now
constexpr int64_t kSecondNs = 1000LL * kMsNs;
constexpr int64_t kReadBeforeHold = 3;  // slots before a hold read back, one may be missed
constexpr int64_t kOpeningLeadNs = 50000000;  // how far ahead the first slot after a hold is drawn
// How far ahead of a hold's freeze an output on request composes the picture it holds: the
// scene change starts at the freeze, and the frames due by then are already queued (they
// are handed over earlier than this).
constexpr int64_t kHoldPictureLeadNs = 40 * kMsNs;
constexpr int kHoldPictureWaitMs = 250;  // past the freeze, for a busy render thread

std::chrono::nanoseconds Ns(int64_t ns) { return std::chrono::nanoseconds(std::max<int64_t>(ns, 0)); }

}  // namespace

// Requests ------------------------------------------------------------------------------

// Asks the render thread for one output frame for wall time frameNs and waits for it.
HRESULT SdlCompositor::Compose(std::vector<uint8_t>* readback, int64_t frameNs, int64_t* composedForNs) {
  std::unique_lock r(reqM_);
  if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
  Request req;
  req.frameNs = frameNs;
  req.read = readback != nullptr;
  requests_.push_back(&req);
  reqCv_.notify_all();
  const auto until =
      std::chrono::steady_clock::now() + Ns(frameNs - plat::WallNs()) + std::chrono::milliseconds(kWaitMs);
  doneCv_.wait_until(r, until, [&] { return req.done || stop_; });
  requests_.erase(std::find(requests_.begin(), requests_.end(), &req));
  if (!req.done) return E_FAIL;
  if (readback) {
    if (!req.px) return E_FAIL;
    *readback = *req.px.data;
    if (composedForNs) *composedForNs = req.px.atNs;
  }
  return S_OK;
}

// A timed output shows the scene as it stands at its next slot: a frame presented now, off
// the grid, would put this PC out of step with the others.
HRESULT SdlCompositor::Redraw() {
  {
    std::lock_guard r(reqM_);
    if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
    if (fps_ > 0) return S_OK;
  }
  return Compose(nullptr, plat::WallNs());
}

HRESULT SdlCompositor::ReadFrame(int* width, int* height, std::vector<uint8_t>* bgrx) {
  if (!width || !height || !bgrx) return E_POINTER;
  return ReadFrameAt(plat::WallNs(), width, height, bgrx);
}

HRESULT SdlCompositor::ReadFrameAt(int64_t atNs, int* width, int* height, std::vector<uint8_t>* bgrx,
                                   int64_t* shownAtNs) {
  if (!width || !height || !bgrx) return E_POINTER;
  const int64_t now = plat::WallNs();
  if (atNs > now + kFarthestReadNs) return E_INVALIDARG;
  std::unique_lock r(reqM_);
  if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
  std::vector<uint8_t> frame;
  int64_t shown = 0;
  if (fps_ == 0) {
    // Composed on request: at the instant named, with the frames due then; one just past
    // (a caller that waited for it) as well, one long past now.
    if (atNs < now - kLongPastNs) atNs = now;
    r.unlock();
    if (HRESULT hr = Compose(&frame, atNs, &shown); FAILED(hr)) return hr;
  } else {
    // The slot at or after atNs (or now); one whose frame is already being composed is out
    // of reach.
    atNs = std::max(atNs, now);
    SlotRead want;
    want.slot = std::max(SlotGrid(fps_).AtOrAfter(atNs), composingSlot_ + 1);
    slotReads_.push_back(&want);
    const auto until = std::chrono::steady_clock::now() + Ns(atNs - now) + std::chrono::milliseconds(kWaitMs);
    doneCv_.wait_until(r, until, [&] { return want.done || stop_; });
    slotReads_.erase(std::find(slotReads_.begin(), slotReads_.end(), &want));
    if (!want.done || !want.px) return E_FAIL;
    frame = *want.px.data;
    shown = want.px.atNs;
    r.unlock();
  }
  std::lock_guard l(m_);
  *width = settings_.width;
  *height = settings_.height;
  *bgrx = std::move(frame);
  if (shownAtNs) *shownAtNs = shown;
  return S_OK;
}

HRESULT SdlCompositor::HoldOutput(int64_t freezeAtNs, int64_t showAtNs) {
  std::unique_lock r(reqM_);
  if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
  if (showAtNs <= freezeAtNs) {
    hold_ = Hold{};
    return S_OK;
  }
  hold_.on = true;
  hold_.pictured = false;
  hold_.freezeNs = freezeAtNs;
  const uint64_t span = static_cast<uint64_t>(showAtNs) - static_cast<uint64_t>(freezeAtNs);
  hold_.showNs = freezeAtNs + static_cast<int64_t>(std::min<uint64_t>(span, kLongestHoldNs));
  if (fps_ > 0) return S_OK;
  // An output on request composes the held picture just before the freeze. The caller
  // changes the scene from the freeze on: it waits for that picture, which a call made
  // after the freeze would otherwise race with the change.
  reqCv_.notify_all();
  const auto until = std::chrono::steady_clock::now() + Ns(freezeAtNs - plat::WallNs()) +
                     std::chrono::milliseconds(kHoldPictureWaitMs);
  doneCv_.wait_until(r, until,
                     [&] { return stop_ || !hold_.on || hold_.freezeNs != freezeAtNs || hold_.pictured; });
  return S_OK;
}

HRESULT SdlCompositor::GetOutputStats(OutputStats* stats) {
  if (!stats) return E_POINTER;
  std::lock_guard r(reqM_);
  *stats = stats_;
  return S_OK;
}

void SdlCompositor::StopThread() {
  {
    std::lock_guard r(reqM_);
    stop_ = true;
  }
  reqCv_.notify_all();
  doneCv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SdlCompositor::WaitUntilWall(std::unique_lock<std::mutex>& r, int64_t wallNs) {
  // In steps: the wall clock may be set meanwhile, the steady one the wait runs on is not.
  for (int64_t left; !stop_ && (left = wallNs - plat::WallNs()) > 0;)
    reqCv_.wait_for(r, Ns(std::min<int64_t>(left, 100 * kMsNs)));
}

// Render thread -------------------------------------------------------------------------

void SdlCompositor::RenderMain() {
  bool ok;
  {
    std::lock_guard l(m_);
    ok = OpenOutput();
  }
  {
    std::lock_guard r(reqM_);
    started_ = ok ? 1 : -1;
  }
  doneCv_.notify_all();
  if (!ok) {
    std::lock_guard l(m_);
    CloseOutput();
    return;
  }
  secondStart_ = plat::WallNs();
  framesThisSecond_ = 0;
  // Frames presented on their slot, and captures composed at their instant, on a busy
  // machine too.
  const std::string how = RaiseThreadPriority();
  static std::once_flag logged;
  std::call_once(logged, [&] { TL_DBG("presentation thread: %s\n", how.c_str()); });
  std::unique_lock r(reqM_);
  if (fps_ > 0) {
    RunOnSlots(r);
  } else {
    RunOnRequest(r);
  }
  doneCv_.notify_all();
  r.unlock();
  std::lock_guard l(m_);
  CloseOutput();
}

// Output frames only when asked (Redraw, ReadFrame): each composed for the wall time asked,
// once it has come, earliest first, and presented at once.
void SdlCompositor::RunOnRequest(std::unique_lock<std::mutex>& r) {
  while (!stop_) {
    // A request answered stays listed until its caller wakes and takes it: only the open
    // ones ask for work, or this thread would compose again and again meanwhile.
    const auto open = [&] {
      return std::any_of(requests_.begin(), requests_.end(), [](const Request* q) { return !q->done; });
    };
    // A hold shows the output as it stood at the freeze on every PC of the wall, not the
    // picture last asked for, which each PC composed at an instant of its own.
    const auto holdPicture = [&] { return hold_.on && !hold_.pictured; };
    reqCv_.wait(r, [&] { return stop_ || open() || holdPicture(); });
    if (stop_) break;
    int64_t frameNs = INT64_MAX;
    for (const Request* req : requests_)
      if (!req->done) frameNs = std::min(frameNs, req->frameNs);
    const bool freeze = holdPicture() && hold_.freezeNs - kHoldPictureLeadNs <= frameNs;
    const int64_t wakeNs = freeze ? hold_.freezeNs - kHoldPictureLeadNs : frameNs;
    if (const int64_t left = wakeNs - plat::WallNs(); left > 0) {
      // Woken again by an earlier request, or at the time of this one.
      reqCv_.wait_for(r, Ns(std::min<int64_t>(left, 100 * kMsNs)));
      continue;
    }
    if (freeze) {
      // The frames due just before the freeze; read back, so captures in the hold get it.
      const int64_t freezeNs = hold_.freezeNs;
      r.unlock();
      const int64_t t0 = plat::WallNs();
      bool drew = false;
      ComposeAndRead(freezeNs - 1, true, &drew);
      if (drew) Present();
      r.lock();
      if (drew) {
        CountCompose(plat::WallNs() - t0);
        CountOutputFrame(plat::WallNs());
      }
      if (hold_.on && hold_.freezeNs == freezeNs) hold_.pictured = true;
      doneCv_.notify_all();
      continue;
    }
    // Only the requests listed now are answered by this frame: one that comes while it is
    // composed may want it read back, which this compose does not do.
    bool wantRead = false;
    for (Request* req : requests_) {
      if (req->done || req->frameNs > frameNs) continue;
      req->taken = true;
      wantRead |= req->read;
    }
    const bool held = hold_.Covers(frameNs);
    r.unlock();

    Pixels px;
    if (held) {
      // Nothing new during a hold: what is asked for is the picture shown.
      if (wantRead) px = HeldPicture();
    } else {
      const int64_t t0 = plat::WallNs();
      bool drew = false;
      px = ComposeAndRead(frameNs, wantRead, &drew);
      if (drew) {
        Present();
        r.lock();
        CountCompose(plat::WallNs() - t0);
        CountOutputFrame(plat::WallNs());
        r.unlock();
      }
    }

    r.lock();
    for (Request* req : requests_) {
      if (req->done || !req->taken) continue;
      req->done = true;
      req->px = px;
    }
    doneCv_.notify_all();
  }
}

// Output frames on the wall-time grid, whatever is asked.
void SdlCompositor::RunOnSlots(std::unique_lock<std::mutex>& r) {
  const SlotGrid grid(fps_);
  ComposeLead lead(grid.PeriodNs());
  PresentLead showing(grid.PeriodNs());
  int64_t slot = grid.AtOrAfter(plat::WallNs() + lead.Ns());
  while (!stop_) {
    const int64_t due = grid.Time(slot);
    // The picture changes as a present ends: it starts that much before the slot.
    const int64_t presentAt = due - showing.Ns();
    // The slot that ends a hold draws a new scene (new textures, new sources): it is
    // started well ahead, or only this PC would show the new scene a slot late.
    const bool opening = hold_.on && due >= hold_.showNs;
    const int64_t wake = presentAt - (opening ? std::max(lead.Ns(), kOpeningLeadNs) : lead.Ns());
    WaitUntilWall(r, wake);
    if (stop_) break;
    int64_t now = plat::WallNs();
    if (now >= due) {
      // Woken too late for this slot: the next one that can still be met, none in a burst.
      const int64_t next = grid.AtOrAfter(now + lead.Ns());
      stats_.slotsMissed += static_cast<uint64_t>(next - slot);
      if (next - slot > 1)
        TL_DBG("woke %lld ms late: %lld slots left out (%llu so far)\n", static_cast<long long>((now - wake) / 1000000),
               static_cast<long long>(next - slot), static_cast<unsigned long long>(stats_.slotsMissed));
      slot = next;
      continue;
    }
    if (hold_.on && due >= hold_.showNs) hold_ = Hold{};
    const bool held = hold_.Covers(due);
    composingSlot_ = slot;
    // Captures of this slot, and of slots left out before it: those get the picture that
    // was still shown then, where it is known.
    bool wantRead = false, wantShown = false;
    for (const SlotRead* want : slotReads_) {
      if (want->done || want->slot > slot) continue;
      wantRead = true;
      wantShown |= want->slot < slot;
    }
    // The last frames before a hold are read back: captures during the hold show one.
    if (!memory_ && hold_.on && !held && grid.AtOrAfter(hold_.freezeNs) <= slot + kReadBeforeHold) wantRead = true;
    r.unlock();

    Pixels shown = wantShown ? HeldPicture() : Pixels{};
    Pixels px;
    if (held) {
      // The output keeps the picture it shows; nothing of the changing scene goes into it.
      // Nothing to wait for either: the slot that ends the hold is started well ahead.
      px = HeldPicture();
    } else {
      const int64_t t0 = plat::WallNs();
      bool drew = false;
      px = ComposeAndRead(due, wantRead, &drew);
      const int64_t t1 = plat::WallNs();
      // Nothing changed: the output keeps its picture, nothing to present.
      if (drew) {
        // How long before its present a frame must be started: the compose and any
        // lateness of the wake-up before it (a busy machine).
        if (!opening) lead.Add(t1 - std::min(wake, t0));
        SleepUntilWall(presentAt);
        const int64_t t2 = plat::WallNs();
        Present();
        now = plat::WallNs();
        if (!memory_) showing.Add(now - t2);
        r.lock();
        CountCompose(t1 - t0);
        const int64_t late = std::max<int64_t>(now - due, 0);
        ++stats_.slotsPresented;
        stats_.presentLateNsTotal += late;
        stats_.presentLateNsMax = std::max(stats_.presentLateNsMax, late);
        r.unlock();
      }
    }

    // A capture is handed over once its instant has come.
    if (wantRead) SleepUntilWall(due);
    r.lock();
    if (held) ++stats_.slotsHeld;
    // The output showed a frame at this slot: new, held or kept.
    CountOutputFrame(plat::WallNs());
    for (SlotRead* want : slotReads_) {
      if (want->done || want->slot > slot) continue;
      const Pixels& give = want->slot < slot && shown ? shown : px;
      // A capture in a hold whose picture is unknown waits for the first frame after it.
      if (held && !give) continue;
      want->px = give;
      want->done = true;
    }
    doneCv_.notify_all();
    ++slot;
    now = plat::WallNs();
    // A slot too close to compose for is left out; the picture stays one slot longer.
    if (grid.Time(slot) - showing.Ns() < now + lead.Ns() / 2) {
      const int64_t next = grid.AtOrAfter(now + lead.Ns());
      stats_.slotsMissed += static_cast<uint64_t>(next - slot);
      slot = next;
    }
  }
}

void SdlCompositor::CountCompose(int64_t composeNs) {
  ++stats_.framesComposed;
  stats_.composeNsTotal += composeNs;
  stats_.composeNsMax = std::max(stats_.composeNsMax, composeNs);
}

void SdlCompositor::CountOutputFrame(int64_t doneNs) {
  ++framesThisSecond_;
  if (doneNs - secondStart_ >= kSecondNs) {
    measuredFps_ = framesThisSecond_;
    framesThisSecond_ = 0;
    secondStart_ = doneNs;
  }
}

SdlCompositor::Pixels SdlCompositor::ComposeAndRead(int64_t frameNs, bool read, bool* drew) {
  std::vector<uint8_t> px;
  const bool got = ComposeFrame(frameNs, read ? &px : nullptr, drew);
  if (!*drew) return Pixels{};
  ++composed_;
  lastComposedNs_ = frameNs;
  if (!got) return Pixels{};
  lastRead_ = Pixels{std::make_shared<const std::vector<uint8_t>>(std::move(px)), frameNs};
  lastReadAt_ = composed_;
  return lastRead_;
}

SdlCompositor::Pixels SdlCompositor::HeldPicture() {
  if (lastRead_ && lastReadAt_ == composed_) return lastRead_;
  std::lock_guard l(m_);
  if (!memory_ || !surface_) return Pixels{};
  // The memory output is its own picture: what it last composed.
  const int w = settings_.width, h = settings_.height;
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(px->data() + static_cast<size_t>(y) * w * 4,
                static_cast<const uint8_t*>(surface_->pixels) + static_cast<size_t>(y) * surface_->pitch,
                static_cast<size_t>(w) * 4);
  return Pixels{std::move(px), lastComposedNs_};
}

}  // namespace graphsmith::sdl
