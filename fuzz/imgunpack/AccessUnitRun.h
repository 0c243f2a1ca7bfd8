// What the picture-stream fuzz targets share: a quiet decoder and one handle that
// decodes a run of access units from anywhere. Each unit is preceded by its length
// (u32, little-endian); what is left when a length does not fit goes in whole. The
// handle must answer every one without touching memory it does not own.
#pragma once

#include <platform/DebugOut.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <imgunpack/ZAVODecHdlr.h>
#include <imgunpack/ZavoDecoder.h>

namespace fuzzimg {

inline int QuietDecoder() {
  plat::SetDebugEnabled(false);
  // The decoder's banner goes to standard output once per handle.
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

inline int DecodeAccessUnits(const uint8_t* data, size_t size) {
  // One handle for the run (its buffers are large); every input gets a fresh
  // decoder, so no state passes from one input to the next.
  static CZAVODecHdlr h;
  static const bool ready = h.InitDecoder(256, 256, 256, 256) == 0;
  if (!ready || zavo::create_decoder(h.decoder) != zavo::kDecodeOk) return 0;
  size_t pos = 0;
  int units = 0;
  while (pos < size && units < 16) {
    size_t n = size - pos;
    const uint8_t* au = data + pos;
    if (n >= 4) {
      const uint32_t len = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
                           static_cast<uint32_t>(data[pos + 2]) << 16 | static_cast<uint32_t>(data[pos + 3]) << 24;
      if (len <= n - 4) {
        au = data + pos + 4;
        n = len;
        pos += 4 + len;
      } else {
        pos = size;
      }
    } else {
      pos = size;
    }
    int32_t length = static_cast<int32_t>(n);
    uint32_t dt = 0, ct = 0;
    uint8_t* out = h.DecodePicture(au, &length, 256, 256, 256, 256, dt, ct, (units & 1) != 0);
    if (out && !(units & 1)) {
      // Touch the whole picture the handle claims to have written.
      volatile uint8_t sum = 0;
      for (size_t i = 0; i < static_cast<size_t>(256) * 256 * 3; i += 97) sum = static_cast<uint8_t>(sum + out[i]);
    }
    ++units;
  }
  return 0;
}

}  // namespace fuzzimg
