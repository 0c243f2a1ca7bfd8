// The render thread: output frames on request or on its own clock.
#include "SdlCompositorImpl.h"

#include <chrono>

namespace graphsmith::sdl {

// Asks the render thread for one output frame and waits for it.
HRESULT SdlCompositor::Compose(std::vector<uint8_t>* readback) {
  std::unique_lock r(reqM_);
  if (started_ <= 0 || stop_) return VFW_E_WRONG_STATE;
  uint64_t seq = ++reqSeq_;
  if (readback) readbackSeq_ = seq;
  reqCv_.notify_all();
  bool done = doneCv_.wait_for(r, std::chrono::milliseconds(kWaitMs),
                               [&] { return doneSeq_ >= seq || stop_; });
  if (!done || doneSeq_ < seq) return E_FAIL;
  if (readback) {
    if (frameSeq_ < seq || frame_.empty()) return E_FAIL;
    *readback = frame_;
  }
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

// Render thread ---------------------------------------------------------------------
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
  const int64_t period = settings_.frameRate > 0 ? 1000000000LL / settings_.frameRate : 0;
  int64_t next = MonotonicNs() + period;
  int64_t secondStart = MonotonicNs();
  int framesThisSecond = 0;
  std::vector<uint8_t> buf;

  std::unique_lock r(reqM_);
  while (!stop_) {
    auto woken = [&] { return stop_ || reqSeq_ != doneSeq_ || (period && MonotonicNs() >= next); };
    if (period)
      reqCv_.wait_until(r, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)), woken);
    else
      reqCv_.wait(r, woken);
    if (stop_) break;
    const uint64_t seq = reqSeq_;
    const bool wantRead = readbackSeq_ > doneSeq_;
    const bool timed = period && MonotonicNs() >= next;
    r.unlock();

    const int64_t t0 = MonotonicNs();
    bool read = ComposeFrame(wantRead ? &buf : nullptr);
    const int64_t t1 = MonotonicNs();

    r.lock();
    ++stats_.framesComposed;
    stats_.composeNsTotal += t1 - t0;
    stats_.composeNsMax = std::max(stats_.composeNsMax, t1 - t0);
    if (wantRead && read) {
      frame_.swap(buf);
      frameSeq_ = seq;
    }
    doneSeq_ = seq;
    ++framesThisSecond;
    if (t1 - secondStart >= 1000000000LL) {
      measuredFps_ = framesThisSecond;
      framesThisSecond = 0;
      secondStart = t1;
    }
    if (timed) {
      next += period;
      if (t1 >= next) {
        int64_t late = (t1 - next) / period + 1;
        stats_.slotsMissed += static_cast<uint64_t>(late);
        next += late * period;
      }
    }
    doneCv_.notify_all();
  }
  r.unlock();
  std::lock_guard l(m_);
  CloseOutput();
}

}  // namespace graphsmith::sdl
