// The gender and age engine's linear model reader over arbitrary text, then a prediction
// with whatever it read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <genderage/GAEPVMModel.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CGAEPVMModel model;
  const int rc = ParsePVMModel(&model, std::string_view(reinterpret_cast<const char*>(data), size), "fuzz");
  if (rc != 0 && rc != -1) __builtin_trap();
  // Indices inside, at and past the model's features, with 0, -1 and odd ones among them.
  std::vector<int> ix = {0, 1, 2, 3, 7, 100, -5, 8469, model.nr_feature, model.nr_feature + 1, 2147483647, -1};
  std::vector<float> vx(ix.size(), 0.5f);
  float dec[4] = {-1, -1, -1, -1};
  int label = -12345;
  const int p = PredictPVM(&model, ix.data(), vx.data(), dec, &label);
  if (rc == 0 && p != 0) __builtin_trap();  // a model that read predicts
  if (p == 0) {
    for (int k = model.m_nr_class; k < 4; ++k) {
      if (dec[k] != -1) __builtin_trap();  // never past the classes
    }
    bool known = false;
    for (int l : model.m_label) known |= l == label;
    if (!known) __builtin_trap();
  } else if (dec[0] != -1 || label != -12345) {
    __builtin_trap();  // a refusal writes nothing
  }
  FreePVMModel(&model);
  return 0;
}
