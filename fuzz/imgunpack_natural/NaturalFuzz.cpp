// DecodePicture on natural-coded access units: the same handle and framing as the
// picture-stream target, seeded with streams of the natural method (intra and inter
// macroblocks, every block size, lossless single-plane updates).
#include <fuzz/imgunpack/AccessUnitRun.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzimg::QuietDecoder(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzimg::DecodeAccessUnits(data, size);
}
