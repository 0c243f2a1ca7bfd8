// The face-analysis engine's step cost table reader over arbitrary text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <inference/CostScheduler.h>

// Sets up a scheduler with six fixed modules, lets the input change its costs as text, then checks
// each module against the constant table. The number of step costs must be unchanged, and each
// cost must lie between 0 and 1000000.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<UAModuleDef> table = {
      {"FaceDetector", 12, {0, 90, 170, 150, 110, 120, 150, 140}, 30, 5, 0, 1, {}},
      {"FaceTracker", 12, {0, 0}, 1, 1, 0, 0, {}},
      {"HeadPoseDetector", 12, {0, 0}, 15, 2, 0, 1, {}},
      {"GenderAgeDetector", 12, {0, 230, 15, 15}, 1, 3, 0, 1, {}},
      {"MVFaceDetector", 12, {0, 5, 30, 20, 15, 10, 7, 15}, 30, 4, 0, 1, {}},
      {"PeopleTracker", 12, {0, 0}, 1, 2, 0, 0, {}},
  };
  CostScheduler s;
  if (!s.Initialize(false, 0, 10000.0f, table)) __builtin_trap();
  s.ParseCostTable(std::string_view(reinterpret_cast<const char*>(data), size));
  // The table keeps its shape and every cost stays usable.
  for (int m = 0; m < s.ModuleCount(); ++m) {
    const auto& costs = s.Get(m).stepCosts;
    if (costs.size() != table[static_cast<size_t>(m)].stepCosts.size()) __builtin_trap();
    for (int c : costs) {
      if (c < 0 || c > 1000000) __builtin_trap();
    }
    // Written as a negated comparison so that NaN traps too; a plain test for less than zero would
    // let it pass.
    if (!(s.AverageCost(m) >= 0.0f)) __builtin_trap();
  }
  return 0;
}
