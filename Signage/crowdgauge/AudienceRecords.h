// What the engine's reports become: the audience and passer-by rows waiting for the
// next database flush, the boxes the preview draws, and the majority-gender message to
// the slide element.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <manager/UAEngine.h>

namespace cg {

constexpr uint32_t UM_AMS_AUDIENCE_INFO = 3004;
constexpr const char* kElementWindow = "RAVAredaHelperWindow";
constexpr int kFrameWidth = 864;
constexpr int kFrameHeight = 486;

struct AudienceRow {
  uint32_t id = 0;
  uint32_t type = 0;
  uint32_t dwell = 0;
  uint32_t attention = 0;
  int64_t inTime = 0;   // seconds
  int64_t outTime = 0;  // seconds
};

struct PassRow {
  uint32_t id = 0;
  int64_t detectTime = 0;
  uint32_t type = 7;
};

struct PreviewBox {
  uint32_t id = 0;
  uint8_t gender = 0;
  int32_t box[4] = {0, 0, 0, 0};
};

// TYPE code of a gender byte and an age class byte.
uint32_t TypeCode(uint8_t gender, uint8_t ageClass);
// Whole seconds of a stay in ms: 1 up to a second, else the fraction dropped.
int64_t StaySeconds(int64_t stayMs);
// Inside the frame by more than limit pixels on both sides.
bool InsideMargin(const int32_t box[4], long limit);

class RecordBook {
 public:
  using Clock = std::function<int64_t()>;  // seconds since the epoch
  using Limit = std::function<long()>;

  RecordBook();
  void SetClock(Clock clock) { clock_ = std::move(clock); }
  void SetLimit(Limit limit) { limit_ = std::move(limit); }
  // How long the message to the slide element may wait for its handler.
  void SetSendTimeoutMs(int ms) { sendTimeoutMs_ = ms; }

  // The engine's report callback body; runs on the engine thread.
  void OnReport(const UAReport* report);

  // The lock guarding both lists and the preview boxes.
  std::mutex& Lock() { return lock_; }
  std::vector<AudienceRow>& Audience() { return audience_; }
  std::vector<PassRow>& Pedestrians() { return pedestrians_; }
  std::vector<PreviewBox> PreviewCopy();
  UAReport LastReport();
  double LastScore() const { return lastScore_.load(); }
  void Clear();

 private:
  void ScoreAndSend(const UAReport& report);

  std::mutex lock_;
  std::vector<AudienceRow> audience_;
  std::vector<PassRow> pedestrians_;
  std::vector<PreviewBox> preview_;
  UAReport reportCopy_{};
  uint32_t passCounter_ = 0;
  std::atomic<double> lastScore_{0.0};
  Clock clock_;
  Limit limit_;
  int sendTimeoutMs_;
};

}  // namespace cg
