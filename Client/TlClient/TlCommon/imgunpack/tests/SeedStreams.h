#pragma once
// Small streams that exercise every tool: seeds of the fuzz targets and inputs of the
// benchmarks.
#include <string>
#include <vector>

#include "TestSupport.h"

namespace zavo::test {

struct Seed {
  std::string name;
  std::vector<std::vector<uint8_t>> units;  // access units in order
};

std::vector<Seed> ScreenSeeds();
std::vector<Seed> NaturalSeeds();

}  // namespace zavo::test
