// Trains the toy gender and age models: tl_agekit_train --seed N --faces N --out <folder>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "AgeTrain.h"

int main(int argc, char** argv) {
  uint64_t seed = 1;
  int faces = 600;
  std::string out;
  // Arguments are read as name and value pairs. An unknown name is skipped together with its
  // value, and a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      // Text that is not a number gives 0 rather than an error.
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--faces") == 0) {
      faces = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: %s [--seed N] [--faces N] --out <folder>\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  // The error_code overload reports through ec instead of throwing, and a folder that already
  // exists is not an error.
  std::filesystem::create_directories(out, ec);
  agekit::TrainReport report;
  if (!agekit::TrainModels(seed, faces, out, report)) {
    std::fprintf(stderr, "training into %s failed\n", out.c_str());
    return 1;
  }
  std::printf("gender and age models from %d faces: training accuracy gender %.3f, age %.3f\n", report.faces,
              report.genderTrainAccuracy, report.ageTrainAccuracy);
  return 0;
}
