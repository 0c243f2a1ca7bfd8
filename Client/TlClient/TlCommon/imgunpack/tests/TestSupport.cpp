/*
 * Describes the first mismatch between two pictures as text, searching by plane, then row, then
 * column.
 */
#include "TestSupport.h"

#include <cstdio>

namespace zavo::test {

std::string FirstDifference(const Picture& a, const Picture& b) {
  // Sizes must match first, because `at` does no bounds check.
  if (a.width != b.width || a.height != b.height) return "sizes differ";
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < a.height; ++y)
      for (int x = 0; x < a.width; ++x)
        if (a.at(p, x, y) != b.at(p, x, y)) {
          char buf[128];
          std::snprintf(buf, sizeof buf, "plane %d at (%d, %d): %d vs %d", p, x, y, a.at(p, x, y), b.at(p, x, y));
          return buf;
        }
  return "equal";
}

}  // namespace zavo::test
