// The multi-view detector's model-file reader on arbitrary bytes; a file it takes is then used
// as the front cascade to scan a small frame, whatever its sample indices and thresholds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "MultiViewFaceDetector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<mvfd::Stage, mvfd::kStages> stages{};
  // A copy of exactly size bytes, so a read past the end is caught.
  const std::vector<uint8_t> bytes(data, data + size);
  if (!mvfd::ParseModel(bytes.data(), bytes.size(), stages)) {
    return 0;
  }
  static const std::vector<uint8_t> frame = [] {
    std::vector<uint8_t> f(64 * 48);
    for (size_t i = 0; i < f.size(); ++i) {
      f[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    }
    return f;
  }();
  CMultiViewFaceDetector det;
  if (det.InitializeFromData({bytes, {}, bytes}) != 1) {
    return 0;
  }
  det.Detect(frame.data(), 64, 48, 16, 48, 3);
  return 0;
}
