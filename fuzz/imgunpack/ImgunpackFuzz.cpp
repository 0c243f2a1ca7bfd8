// DecodePicture on a run of access units from anywhere: each is preceded by its
// length (u32, little-endian); what is left when a length does not fit goes in whole.
// The handle must answer every one without touching memory it does not own.
#include <fuzz/imgunpack/AccessUnitRun.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzzimg::QuietDecoder(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzimg::DecodeAccessUnits(data, size);
}
