#pragma once
// The scan benches' verdict on a detector's step times against the engine's cost table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace stepcosts {

// The start's and the six steps' costs in ms (steps 1 to 7 of a section of the module table,
// e.g. "[MVFaceDetector]"), as the engine reads them; 0 where the table has none. Lines before
// the first header belong to the first section when `first` is set.
inline std::vector<double> ReadCosts(const char* file, const std::string& section, bool first) {
  std::vector<double> out(7, 0.0);
  std::ifstream in(file);
  std::string line;
  bool inside = first;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inside = line.rfind(section, 0) == 0;
      continue;
    }
    std::istringstream fields(line);
    int step = 0;
    double least = 0, largest = 0, cost = 0;
    if (inside && (fields >> step >> least >> largest >> cost) && step >= 1 && step <= 7)
      out[size_t(step - 1)] = std::ceil(cost * 10) / 10;
  }
  return out;
}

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
