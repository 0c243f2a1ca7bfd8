#pragma once
// Output times of the client source's frames, shared by all its pads in the process so that
// audio and video stay in step: the first frame is shown 0.8 s after the stream time it
// arrives at, every later frame as far after it as its own time says. Frames timed by the
// sender's reports and frames that are not keep separate anchors.
#include <cstdint>
#include <mutex>
#include <vector>

namespace rtspsource {

class PresentationClock {
 public:
  static constexpr int64_t kLead = 8000000;  // 100-ns units

  static PresentationClock& Instance();
  // At each start of the pads: the offset is the spread of their first frames' times
  // (0 when a pad has none yet).
  void Reset(const std::vector<int64_t>& firstFrameTimes);
  int64_t Offset() const;
  int64_t OutputTime(int64_t frameTime, bool synchronised, int64_t streamTime);

 private:
  struct Anchor {
    bool set = false;
    int64_t frame = 0;
    int64_t output = 0;
  };
  mutable std::mutex m_;
  int64_t offset_ = 0;
  Anchor synced_;
  Anchor unsynced_;
};

}  // namespace rtspsource
