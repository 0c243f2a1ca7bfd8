/*
 * Stores the records of finished users pass by pass and turns them into a report when the period
 * has run out or space gets short. Two buffers per record kind alternate: Collect fills the
 * current one, sends it through the route, then switches to the other and clears that. Running
 * totals are kept apart from the buffers and survive both a report and ResetKeepTotals. Initialize
 * has to succeed before Collect accepts anything.
 */
#include "ReportCollector.h"

#include <algorithm>
#include <new>

#include "UALog.h"

bool ReportCollector::Initialize(int moduleSet, int64_t periodMs, UAReportRoute route, int width, int height,
                                 int capacity, int margin) {
  // A second Initialize is refused until Release has emptied the buffers.
  if (!audience_[0].empty() || ready_) return false;
  if (margin < 0 || capacity <= margin) {
    UA_LOG("report buffers of %d records leave no room for %d users !!!\n", capacity, margin);
    return false;
  }
  try {
    for (int i = 0; i < 2; ++i) {
      audience_[i].assign(static_cast<size_t>(capacity), UAAudienceRecord{});
      pedestrians_[i].assign(static_cast<size_t>(capacity), UAPedestrianRecord{});
    }
  } catch (const std::bad_alloc&) {
    UA_LOG("report buffers of %d records cannot be allocated !!!\n", capacity);
    // Frees whichever buffers were filled before the allocation failed, so a later Initialize is
    // not refused.
    Release();
    return false;
  }
  moduleSet_ = moduleSet;
  periodMs_ = periodMs;
  route_ = route;
  width_ = width;
  height_ = height;
  capacity_ = capacity;
  margin_ = margin;
  ready_ = true;
  return true;
}

void ReportCollector::Release() {
  for (int i = 0; i < 2; ++i) {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<UAAudienceRecord>().swap(audience_[i]);
    std::vector<UAPedestrianRecord>().swap(pedestrians_[i]);
  }
  ready_ = false;
}

void ReportCollector::SetTrafficRect(const int32_t rect[4]) {
  if (rect != nullptr) std::copy_n(rect, 4, trafficRect_.begin());
}

// Copies as many records as fit and advances count by that number. With capacity 100, count 95 and
// n 8, it takes 5 and logs 3 as dropped.
template <typename R>
int ReportCollector::Append(std::vector<R>& buffer, int& count, const R* records, int n, const char* what) {
  if (n <= 0) return 0;
  // A pass never adds more than the margin, which a forced report keeps free; a pass
  // that breaks that loses the excess rather than writing past the buffer.
  int room = capacity_ - count;
  int take = std::min(n, std::max(room, 0));
  if (take < n) UA_LOG("%d %s records dropped: report buffer full\n", n - take, what);
  std::copy_n(records, take, buffer.begin() + count);
  count += take;
  return take;
}

void ReportCollector::ClearCurrent() {
  std::fill(audience_[current_].begin(), audience_[current_].end(), UAAudienceRecord{});
  std::fill(pedestrians_[current_].begin(), pedestrians_[current_].end(), UAPedestrianRecord{});
  audienceCount_ = 0;
  pedestrianCount_ = 0;
}

bool ReportCollector::Collect(const UAPassRecords* r, int frameNumber, UATimeValue now) {
  if (r == nullptr || !ready_) return false;
  if (r->liveAudience == nullptr || r->finalAudience == nullptr || r->livePedestrians == nullptr ||
      r->finalPedestrians == nullptr) {
    return false;
  }
  const int liveA = std::max(r->liveAudienceCount, 0);
  const int liveP = std::max(r->livePedestrianCount, 0);
  frameNumber_ = frameNumber;

  Append(audience_[current_], audienceCount_, r->finalAudience, r->finalAudienceCount, "audience");
  // Totals grow by the number delivered, even if Append had to drop some. With 10 finished so far,
  // 2 final and 3 live records give 12 finished and 15 running.
  audienceFinished_ += static_cast<uint32_t>(std::max(r->finalAudienceCount, 0));
  audienceRunning_ = audienceFinished_ + static_cast<uint32_t>(liveA);
  Append(pedestrians_[current_], pedestrianCount_, r->finalPedestrians, r->finalPedestrianCount, "passer-by");
  pedestrianFinished_ += static_cast<uint32_t>(std::max(r->finalPedestrianCount, 0));
  pedestrianRunning_ = pedestrianFinished_ + static_cast<uint32_t>(liveP);

  bool periodDue = false;
  // The first call only sets the start time below, so the first periodic report is due one period
  // after it.
  if (haveLastEmit_) {
    UATimeValue d = UATimeDiff(now, lastEmit_);
    int64_t elapsed = static_cast<int64_t>(d.sec) * 1000 + d.usec / 1000;
    periodDue = elapsed >= periodMs_;
  }
  const int limit = capacity_ - margin_;
  // Live records count too, as they join the buffer when the report goes out. With capacity 1000
  // and margin 50, 940 stored plus 10 live reach the limit of 950.
  const bool nearlyFull = audienceCount_ + liveA >= limit || pedestrianCount_ + liveP >= limit;

  if ((periodDue || nearlyFull) && route_) {
    // Live records are added only now, not on each pass, so a user still being tracked appears
    // once per report and again in the next one.
    Append(audience_[current_], audienceCount_, r->liveAudience, liveA, "audience");
    Append(pedestrians_[current_], pedestrianCount_, r->livePedestrians, liveP, "passer-by");
    report_ = UAReport{};
    report_.valid = 1;
    report_.audienceTotal = audienceRunning_;
    report_.audienceCount = static_cast<uint32_t>(audienceCount_);
    report_.audience = audience_[current_].data();
    report_.pedestrianTotal = pedestrianRunning_;
    report_.pedestrianCount = static_cast<uint32_t>(pedestrianCount_);
    report_.pedestrians = pedestrians_[current_].data();
    report_.countedPassers = countedPassers_;
    report_.countedPassers2 = countedPassers_;
    report_.mainViewerPresent = mainViewerPresent_ ? 1 : 0;
    report_.mainViewerId = mainViewerId_;
    route_.adapter(route_.instance, &report_);
    // The buffers just reported stay untouched while the other pair fills, so the pointers in the
    // report keep their contents until the next report or a reset.
    current_ ^= 1;
    ClearCurrent();
  }
  // A report forced by fullness leaves the period where it was.
  if (!haveLastEmit_ || periodDue) {
    lastEmit_ = now;
    haveLastEmit_ = true;
  }
  ++calls_;
  return true;
}

// Starts a new period and empties both buffer pairs. The audience and pedestrian totals stay, but
// countedPassers_ goes back to 0.
void ReportCollector::ResetKeepTotals() {
  report_ = UAReport{};
  frameNumber_ = 0;
  calls_ = 0;
  lastEmit_ = UATimeValue{};
  haveLastEmit_ = false;
  for (int i = 0; i < 2; ++i) {
    std::fill(audience_[i].begin(), audience_[i].end(), UAAudienceRecord{});
    std::fill(pedestrians_[i].begin(), pedestrians_[i].end(), UAPedestrianRecord{});
  }
  current_ = 0;
  audienceCount_ = 0;
  pedestrianCount_ = 0;
  countedPassers_ = 0;
  // Users tracked at the loss stay counted; they get no final record.
  audienceFinished_ = audienceRunning_;
  pedestrianFinished_ = pedestrianRunning_;
}
