/*
 * Gives tests a three-plane picture and a decoder that owns its context and output buffer. Call
 * `decode` first, then `picture`, which copies the front of that buffer into a separate Picture.
 */
#pragma once
// Decoding helpers for the tests: a decoder with an output buffer, and planes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../ZavoDecoder.h"

namespace zavo::test {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> planes;  // Y, U, V
  // Planes are full size and follow one another: in a 32x32 picture, plane 1 at (2, 3) is byte
  // 1024 + 96 + 2 = 1122.
  uint8_t at(int p, int x, int y) const { return planes[static_cast<size_t>(p) * width * height + static_cast<size_t>(y) * width + x]; }
  uint8_t& at(int p, int x, int y) { return planes[static_cast<size_t>(p) * width * height + static_cast<size_t>(y) * width + x]; }
  Picture() = default;
  Picture(int w, int h, uint8_t fill = 0) : width(w), height(h), planes(static_cast<size_t>(3) * w * h, fill) {}
  bool operator==(const Picture& o) const { return width == o.width && height == o.height && planes == o.planes; }
};

class TestDecoder {
 public:
  explicit TestDecoder(const BlockRoutines* rt = nullptr) {
    create_decoder(ctx);
    if (rt) set_block_routines(ctx.get(), *rt);
    // Large enough for three 1920x1080 planes (6,220,800 bytes); the 0xEE fill makes samples that
    // were never written stand out.
    out.assign(8000000, 0xEE);
  }
  int32_t decode(const std::vector<uint8_t>& au) {
    return decode_picture(ctx.get(), au.data(), static_cast<int32_t>(au.size()), out.data(), out.size());
  }
  // The size comes from the caller, not the stream, and must match what was decoded.
  Picture picture(int w, int h) const {
    Picture p(w, h);
    std::copy(out.begin(), out.begin() + p.planes.size(), p.planes.begin());
    return p;
  }
  std::unique_ptr<DecoderContext> ctx;
  std::vector<uint8_t> out;
};

// First difference between two pictures, for failure messages.
std::string FirstDifference(const Picture& a, const Picture& b);

}  // namespace zavo::test
