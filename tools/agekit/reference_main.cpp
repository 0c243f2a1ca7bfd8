// Writes the reference face source: tl_agekit_reference --out <file.cpp>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "AgeKit.h"

int main(int argc, char** argv) {
  const char* out = nullptr;
  // Stopping one short of the last argument keeps argv[i + 1] in range, so a trailing --out
  // without a value ends in the usage message.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--out") == 0) {
      out = argv[i + 1];
    }
  }
  if (out == nullptr) {
    std::fprintf(stderr, "usage: %s --out <file.cpp>\n", argv[0]);
    return 2;
  }
  const std::string text = agekit::WriteReferenceSource(agekit::ReferenceFace());
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  // Tested after close, so a failed open, write or final flush is caught.
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", out);
    return 1;
  }
  return 0;
}
