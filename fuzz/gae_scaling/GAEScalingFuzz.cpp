// The gender and age engine's bound and mean file readers over arbitrary text, at the
// engine's feature count and at a small one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <genderage/GAEInterface.h>

namespace {

void Check(std::string_view text, int dim) {
  std::vector<float> lower(size_t(dim), 0.0f), upper(size_t(dim), 0.0f), mean(size_t(dim), 0.0f);
  if (ParseGAEBounds(text, lower.data(), upper.data(), dim, "fuzz") == 0) {
    for (int k = 0; k < dim; ++k) {
      if (!std::isfinite(lower[size_t(k)]) || !std::isfinite(upper[size_t(k)])) __builtin_trap();
      // Whatever the bounds, a scaled feature is finite and never negative.
      const float r = CGAEInterface::ScaleFeature(0.25f, 0.0f, lower[size_t(k)], upper[size_t(k)]);
      if (!std::isfinite(r) || r < 0) __builtin_trap();
    }
  }
  if (ParseGAEMeans(text, mean.data(), dim, "fuzz") == 0) {
    for (float m : mean) {
      if (!std::isfinite(m)) __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Check(text, 3);
  Check(text, GAE_FEATURE_DIM);
  return 0;
}
