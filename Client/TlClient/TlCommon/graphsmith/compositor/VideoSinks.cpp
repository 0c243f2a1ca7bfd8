// The video sinks: frames queued by the sub-graphs, taken by the render thread when due.
#include "SdlCompositorImpl.h"

#include <platform/DebugOut.h>
#include <platform/Time.h>

namespace graphsmith::sdl {
namespace {

// The first few of a kind, then one in a hundred.
bool Sparse(uint64_t count) { return count <= 5 || count % 100 == 0; }

// A frame time this far from the wall clock is not a wall time (a pusher that counts
// on another clock): the frame is shown as it comes.
constexpr int64_t kOffClockNs = 24LL * 3600 * 1000000000LL;

}  // namespace

bool FrameValid(const VideoFrame& f) {
  if (f.width < 1 || f.height < 1 || f.width > kMaxSide || f.height > kMaxSide) return false;
  const int cw = (f.width + 1) / 2;
  switch (f.format) {
    case FrameFormat::BGRx:
      return f.plane[0] && f.pitch[0] >= f.width * 4;
    case FrameFormat::I420:
      return f.plane[0] && f.plane[1] && f.plane[2] && f.pitch[0] >= f.width && f.pitch[1] >= cw &&
             f.pitch[2] >= cw;
    case FrameFormat::NV12:
      return f.plane[0] && f.plane[1] && f.pitch[0] >= f.width && f.pitch[1] >= cw * 2;
  }
  return false;
}

void VideoSink::PushFrame(VideoFrame frame) {
  if (!FrameValid(frame)) {
    if (!warned_.exchange(true))
      TL_DBG("frame dropped: %dx%d format %d with planes or pitches that do not fit\n", frame.width, frame.height,
             static_cast<int>(frame.format));
    ++dropped_;
    return;
  }
  std::lock_guard l(m_);
  if (detached_) return;
  if (frame.format != FrameFormat::BGRx && frame.colour.matrix == YuvMatrix::Unstated) frame.colour = colour_;
  if (frame.presentNs != VideoFrame::kShowAtOnce) {
    const int64_t off = frame.presentNs - plat::WallNs();
    if (off > kOffClockNs || off < -kOffClockNs) {
      if (!offClockWarned_)
        TL_DBG("frame time %lld s from the wall clock: not a wall time, frames of this source are shown as they come\n",
               static_cast<long long>(off / 1000000000));
      offClockWarned_ = true;
      frame.presentNs = VideoFrame::kShowAtOnce;
    }
  }
  if (first_ && frame.presentNs != VideoFrame::kShowAtOnce) {
    // A source's first frame that comes after its time shows late on this PC only.
    first_ = false;
    TL_DBG("first frame %lld ms before it is due\n", static_cast<long long>((frame.presentNs - plat::WallNs()) / 1000000));
  }
  if (frame.presentNs != VideoFrame::kShowAtOnce) {
    const int64_t now = plat::WallNs();
    // A frame that comes after its time may never be shown: a wall out of step shows here.
    if (frame.presentNs < now && Sparse(++late_))
      TL_DBG("frame came %lld ms after its time (%llu so far)\n", static_cast<long long>((now - frame.presentNs) / 1000000),
             static_cast<unsigned long long>(late_));
  }
  if (q_.size() >= kSinkQueue) {
    q_.pop_front();
    ++dropped_;
  }
  w_ = frame.width;
  h_ = frame.height;
  q_.push_back(std::move(frame));
}

void VideoSink::Flush() {
  std::lock_guard l(m_);
  q_.clear();
}

void VideoSink::SetColour(FrameColour colour) {
  std::lock_guard l(m_);
  colour_ = colour;
}

void VideoSink::Detach() {
  std::lock_guard l(m_);
  detached_ = true;
  q_.clear();
}

bool VideoSink::TakeDue(int64_t now, VideoFrame* out) {
  std::lock_guard l(m_);
  int pick = -1;
  for (size_t i = 0; i < q_.size(); ++i)
    if (q_[i].presentNs == VideoFrame::kShowAtOnce || q_[i].presentNs <= now) pick = static_cast<int>(i);
  if (pick < 0) return false;
  dropped_ += static_cast<uint64_t>(pick);
  if (pick > 0 && Sparse(passedOver_ += static_cast<uint64_t>(pick)))
    TL_DBG("%d frame(s) passed over, the oldest %lld ms past its time (%llu so far)\n", pick,
           static_cast<long long>(q_[0].presentNs == VideoFrame::kShowAtOnce ? 0 : (now - q_[0].presentNs) / 1000000),
           static_cast<unsigned long long>(passedOver_));
  *out = std::move(q_[pick]);
  q_.erase(q_.begin(), q_.begin() + pick + 1);
  return true;
}

void VideoSink::Size(long* w, long* h) const {
  std::lock_guard l(m_);
  *w = w_;
  *h = h_;
}

// ---------------------------------------------------------------------------------------

JobHelper::JobHelper() : thread_([this] { Main(); }) {}

JobHelper::~JobHelper() {
  {
    std::lock_guard l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void JobHelper::Run(size_t n, const std::function<void(size_t)>& fn) {
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  {
    std::unique_lock l(m_);
    // A helper that woke late for the last batch is out of it before this one starts.
    doneCv_.wait(l, [this] { return active_ == 0; });
    fn_ = &fn;
    n_ = n;
    next_.store(0);
    ++batch_;
  }
  cv_.notify_one();
  Work(n, fn);
  std::unique_lock l(m_);
  doneCv_.wait(l, [this] { return active_ == 0; });
}

void JobHelper::Work(size_t n, const std::function<void(size_t)>& fn) {
  for (size_t i; (i = next_.fetch_add(1)) < n;) fn(i);
}

void JobHelper::Main() {
  std::unique_lock l(m_);
  uint64_t seen = 0;
  for (;;) {
    cv_.wait(l, [&] { return stop_ || batch_ != seen; });
    if (stop_) return;
    seen = batch_;
    const size_t n = n_;
    const std::function<void(size_t)>* fn = fn_;
    ++active_;
    l.unlock();
    Work(n, *fn);
    l.lock();
    --active_;
    doneCv_.notify_all();
  }
}

}  // namespace graphsmith::sdl
