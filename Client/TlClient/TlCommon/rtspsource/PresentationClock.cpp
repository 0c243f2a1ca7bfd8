/*
 * Maps frame times to output times against two anchors, one for synchronised frames and one for
 * the rest. Reset clears both and sets the offset that the next anchors include.
 */
#include "rtspsource/PresentationClock.h"

#include <algorithm>

namespace rtspsource {

PresentationClock& PresentationClock::Instance() {
  static PresentationClock clock;
  return clock;
}

void PresentationClock::Reset(const std::vector<int64_t>& firstFrameTimes) {
  std::lock_guard<std::mutex> lock(m_);
  offset_ = 0;
  synced_ = {};
  unsynced_ = {};
  if (firstFrameTimes.empty()) return;
  auto [lo, hi] = std::minmax_element(firstFrameTimes.begin(), firstFrameTimes.end());
  if (*lo > 0) offset_ = *hi - *lo;
}

int64_t PresentationClock::Offset() const {
  std::lock_guard<std::mutex> lock(m_);
  return offset_;
}

int64_t PresentationClock::OutputTime(int64_t frameTime, bool synchronised, int64_t streamTime) {
  std::lock_guard<std::mutex> lock(m_);
  auto setIfNeeded = [&](Anchor& a) {
    if (a.set) return;
    a.set = true;
    a.output = offset_ + streamTime + kLead;
    a.frame = frameTime;
  };
  // The first frame after a Reset fixes this anchor even if it is synchronised, so later
  // unsynchronised frames count from that moment.
  setIfNeeded(unsynced_);
  Anchor& a = synchronised ? synced_ : unsynced_;
  setIfNeeded(a);
  return a.output + std::max<int64_t>(frameTime - a.frame, 0);
}

}  // namespace rtspsource
