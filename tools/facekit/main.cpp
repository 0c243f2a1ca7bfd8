// Writes the frontal cascade's table source for a seed: tl_facekit_model --seed N --out FILE.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FaceKit.h"

int main(int argc, char** argv) {
  unsigned long long seed = 1;
  const char* out = nullptr;
  // Words are read in pairs of name and value: a lone last word and a pair with an unknown name
  // are passed over without a message, and the seed stays 1 unless --seed is given.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seed") == 0) {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  if (!out) {
    std::fprintf(stderr, "usage: %s --seed N --out FILE\n", argv[0]);
    return 2;
  }
  const std::string text = facekit::WriteModelSource(facekit::GenerateFrontalModel(seed), seed);
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  // fclose is checked because buffered bytes may reach the disk only there; the rename waits for
  // it, so a failed write leaves an earlier table source untouched.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
    return 1;
  }
  if (std::rename(tmp.c_str(), out) != 0) {
    std::fprintf(stderr, "cannot rename %s\n", tmp.c_str());
    return 1;
  }
  return 0;
}
