#pragma once
// The scan benches' verdict on a detector's step times against the engine's cost table.
#include <algorithm>
#include <cstdio>
#include <vector>

namespace stepcosts {

// Prints one step's times over cycles of `frames` frames taken in turn: a frame's step time
// is the middle of its cycles' (an interrupt or a page fault of the machine's lands in one
// run, not in the middle), OVER when a frame's is above the cost. True when one was over.
inline bool Line(const char* name, const std::vector<double>& t, size_t frames, double cost) {
  if (t.empty() || frames == 0) return false;
  double worstFrame = 0;
  for (size_t f = 0; f < frames; ++f) {
    std::vector<double> own;
    for (size_t i = f; i < t.size(); i += frames) own.push_back(t[i]);
    std::sort(own.begin(), own.end());
    if (!own.empty()) worstFrame = std::max(worstFrame, own[own.size() / 2]);
  }
  std::vector<double> all = t;
  std::sort(all.begin(), all.end());
  std::printf("%s: median %.2f ms, worst frame %.2f ms, cost %.1f ms%s (largest run %.2f ms)\n", name,
              all[all.size() / 2], worstFrame, cost, worstFrame > cost ? "  OVER" : "", all.back());
  return worstFrame > cost;
}

}  // namespace stepcosts
