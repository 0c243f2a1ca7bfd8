/*
 * Turns each engine report into rows waiting for the database, boxes for the preview, and a
 * majority-gender message to the slide element. OnReport stores the report copy and the boxes,
 * queues the records marked final, then calls ScoreAndSend when the report has an audience. Both
 * row lists, the boxes and the report copy are shared with other threads under lock_. The message
 * is sent outside that lock, because it may wait for another window.
 */
#include "AudienceRecords.h"

#include <ctime>

#include <ldutil/LdLogWriter.h>
#include <ldutil/LoUtil.h>
#include <platform/WindowBus.h>

namespace cg {

// Gender 1 gives 1, 3, 2 and gender 2 gives 4, 6, 5 for age classes 1, 2, 3, so gender 2 with
// class 2 gives 6. Other values give 7, the type PassRow also carries.
uint32_t TypeCode(uint8_t gender, uint8_t ageClass) {
  static const uint32_t kMale[3] = {1, 3, 2};
  static const uint32_t kFemale[3] = {4, 6, 5};
  if (ageClass < 1 || ageClass > 3) return 7;
  if (gender == 1) return kMale[ageClass - 1];
  if (gender == 2) return kFemale[ageClass - 1];
  return 7;
}

int64_t StaySeconds(int64_t stayMs) { return stayMs <= 1000 ? 1 : stayMs / 1000; }

// The sum is made in 64 bits, so a huge box cannot overflow. With limit 100, a box at 101 that is
// 662 wide ends at 763, below 764, and counts; one pixel wider does not.
bool InsideMargin(const int32_t box[4], long limit) {
  return box[0] > limit && static_cast<int64_t>(box[0]) + box[2] < kFrameWidth - limit;
}

RecordBook::RecordBook()
    : clock_([] { return static_cast<int64_t>(std::time(nullptr)); }),
      limit_([] { return LoCConfig::GetInstance(0)->GetAMSLimit(); }),
      sendTimeoutMs_(plat::kBusSendTimeoutMs) {}

std::vector<PreviewBox> RecordBook::PreviewCopy() {
  std::lock_guard<std::mutex> g(lock_);
  return preview_;
}

// The copy holds the engine's record pointers, not the records themselves; PreviewCopy gives boxes
// that stand on their own.
UAReport RecordBook::LastReport() {
  std::lock_guard<std::mutex> g(lock_);
  return reportCopy_;
}

// Drops only the waiting rows; the passer-by counter, the boxes and the last score stay.
void RecordBook::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  audience_.clear();
  pedestrians_.clear();
}

void RecordBook::OnReport(const UAReport* report) {
  if (report == nullptr) return;
  const UAReport r = *report;
  const bool hasAudience = r.audienceCount != 0 && r.audience != nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    reportCopy_ = r;
    // Cleared even without an audience, so old boxes vanish from the preview.
    preview_.clear();
    if (hasAudience) {
      for (uint32_t i = 0; i < r.audienceCount; ++i) {
        const UAAudienceRecord& a = r.audience[i];
        PreviewBox b;
        b.id = a.id;
        b.gender = a.gender;
        for (int k = 0; k < 4; ++k) b.box[k] = a.box[k];
        preview_.push_back(b);
      }
    }
  }
  if (hasAudience) {
    for (uint32_t i = 0; i < r.audienceCount; ++i) {
      const UAAudienceRecord& a = r.audience[i];
      if (a.finalRecord != 1) continue;
      std::lock_guard<std::mutex> g(lock_);
      AudienceRow row;
      row.id = a.id;
      row.type = TypeCode(a.gender, a.ageClass);
      row.dwell = a.dwellTime;
      row.attention = a.attentionTime;
      LdLogWriter(".\\AudienceRecords", __LINE__, LDLOG_LEVEL_TRACE)("AMS : **** DETECT AUDIENCE INFO ****");
      LdLogWriter(".\\AudienceRecords", __LINE__, LDLOG_LEVEL_TRACE)(
          "AMS : nID %d / type %d / nDwell %d / nAtt %d", static_cast<int>(row.id), static_cast<int>(row.type),
          static_cast<int>(row.dwell), static_cast<int>(row.attention));
      if (row.dwell < row.attention) {
        LdLogWriter(".\\AudienceRecords", __LINE__, LDLOG_LEVEL_ERROR)(
            "AMS : *** Att is bigger than Dwell!!! Att %u Dwell %u", row.attention, row.dwell);
      }
      // A stay of 2500 ms puts inTime 2 seconds before outTime; a negative difference counts as 1
      // second.
      const int64_t stayMs = static_cast<int64_t>(static_cast<int32_t>(a.lastSeen - a.firstSeen));
      row.outTime = clock_();
      row.inTime = row.outTime - StaySeconds(stayMs);
      audience_.push_back(row);
    }
    // Called with lock_ free, so a slow element does not hold up the readers of the lists.
    ScoreAndSend(r);
  }
  if (r.pedestrianCount != 0 && r.pedestrians != nullptr) {
    for (uint32_t i = 0; i < r.pedestrianCount; ++i) {
      if (r.pedestrians[i].finalRecord != 1) continue;
      std::lock_guard<std::mutex> g(lock_);
      PassRow p;
      p.id = passCounter_++;
      p.detectTime = clock_();
      pedestrians_.push_back(p);
    }
  }
}

void RecordBook::ScoreAndSend(const UAReport& r) {
  const long limit = limit_();
  double score = 0.0;
  int men = 0;
  int women = 0;
  for (uint32_t i = 0; i < r.audienceCount; ++i) {
    const UAAudienceRecord& a = r.audience[i];
    if (!InsideMargin(a.box, limit)) continue;
    // The id is raised by one so that id 0 also changes the score. A man with id 0 and a woman
    // with id 1 give 1.1 - 2.4 = -1.3.
    const double weight = static_cast<double>(static_cast<uint32_t>(a.id + 1u));
    if (a.gender == 1) {
      score += weight * 1.1;
      ++men;
    } else if (a.gender == 2) {
      score -= weight * 1.2;
      ++women;
    }
  }
  if (men == 0 && women == 0) return;
  // The score stands for who is in view: an unchanged one sends nothing.
  if (score == lastScore_.load()) return;
  const plat::Hwnd element = plat::FindWindow(kElementWindow);
  if (element != 0) {
    // A tie gives 0, the same as a majority of women.
    const uint64_t wParam = men > women ? 1 : 0;
    // Bounded: a hung element must not hold the engine thread (and a stop waiting on it).
    if (plat::SendMessage(element, UM_AMS_AUDIENCE_INFO, wParam, 0, sendTimeoutMs_)) {
      LdLogWriter(".\\AudienceRecords", __LINE__, LDLOG_LEVEL_INFO)(
          "AMS : Send Audience Info to Element : %s, men %d, fe %d", wParam == 1 ? "Male" : "Female", men, women);
    } else {
      LdLogWriter(".\\AudienceRecords", __LINE__, LDLOG_LEVEL_ERROR)(
          "AMS : Send Audience Info to Element failed : %s, men %d, fe %d", wParam == 1 ? "Male" : "Female", men,
          women);
    }
  }
  lastScore_.store(score);
}

}  // namespace cg
