// Camera pictures and face boxes of any size and content through the whole head-pose estimate,
// with a regression strong enough to throw landmarks far outside the face.
// Input: width (u16 LE, 1..512), height (u16 LE, 1..512), left, top, right, bottom (i32 LE),
// then pixels, repeated to fill the picture.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <headpose/C3DASMRegressionTracking.h>

namespace {

C3DASMRegressionTrackingCls& Estimator() {
  static C3DASMRegressionTrackingCls* estimator = [] {
    std::vector<float> model(PE_MODEL_FLOATS);
    for (size_t i = 0; i < model.size(); ++i) {
      model[i] = i < PE_TOTAL_HOG_DIM ? 0.05f : 0.02f * std::sin(0.37f * static_cast<float>(i % 9973));
    }
    auto* e = new C3DASMRegressionTrackingCls;
    e->Tracker().InitWithModel(0, std::move(model));
    return e;
  }();
  return *estimator;
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 20) {
    return 0;
  }
  const int width = 1 + (data[0] | data[1] << 8) % 512;
  const int height = 1 + (data[2] | data[3] << 8) % 512;
  int box[4];
  for (int i = 0; i < 4; ++i) {
    box[i] = static_cast<int32_t>(Le32(data + 4 + 4 * i));
  }
  std::vector<uint8_t> picture(size_t(width) * height, 0);
  const size_t have = size - 20;
  for (size_t i = 0; have > 0 && i < picture.size(); ++i) {
    picture[i] = data[20 + i % have];
  }
  float landmarks[26], angles[3];
  Estimator().EstimatePose(picture.data(), width, height, box, landmarks, angles);
  return 0;
}
