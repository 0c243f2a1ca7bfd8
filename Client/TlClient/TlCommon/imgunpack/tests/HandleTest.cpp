// The decoder handle: buffers, output alternation, failure counters and maxima.
#include <gtest/gtest.h>

#include <platform/DebugOut.h>

#include <string>

#include "../ColorConvert.h"
#include "../ZAVODecHdlr.h"
#include "StreamWriter.h"

namespace zavo::test {
namespace {

// Builds an access unit of raw macroblocks of one colour, with one slice per macroblock row. Sizes
// round up to whole macroblocks: 20 x 16 gives one slice of two. Without the sequence header, the
// handle must already have decoded one.
std::vector<uint8_t> RawPicture(int w, int h, uint8_t y, uint8_t u, uint8_t v, bool withSequence = true) {
  AccessUnit au;
  if (withSequence) au.sequence({Layer(w, h, 1)});
  au.picture({});
  for (int s = 0; s < (h + 15) / 16; ++s) {
    BitWriter b;
    std::vector<uint8_t> Y(256, y), U(256, u), V(256, v);
    for (int x = 0; x < (w + 15) / 16; ++x) Raw(b, Y.data(), U.data(), V.data());
    au.slice(s, false, b);
  }
  return au.bytes();
}

// The result points into the handle's own output buffer, or is null on failure.
uint8_t* Decode(CZAVODecHdlr& h, const std::vector<uint8_t>& au, int w, int hgt, bool bgr = false) {
  int32_t len = static_cast<int32_t>(au.size());
  uint32_t dt = 0, ct = 0;
  return h.DecodePicture(au.data(), &len, w, hgt, w, hgt, dt, ct, bgr);
}

// Each buffer holds 4 * w * h bytes but at least 8,000,000: 640 x 480 needs 1,228,800 and gets the
// minimum, while 1920 x 1080 gets 8,294,400.
TEST(Handle, BufferSizes) {
  struct Case {
    int w, h;
    size_t size;
  } cases[] = {{640, 480, 8000000}, {1920, 1080, 8294400}, {1000, 1000, 8000000}, {2048, 1024, 8388608}};
  for (const auto& c : cases) {
    CZAVODecHdlr h;
    ASSERT_EQ(h.InitDecoder(c.w, c.h, c.w, c.h), 0);
    EXPECT_EQ(h.bufferSize, c.size) << c.w << "x" << c.h;
    EXPECT_TRUE(h.initialised);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.outputA) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h.outputB) % 16, 0u);
    EXPECT_EQ(h.Release(), 1);
    EXPECT_FALSE(h.initialised);
  }
  CZAVODecHdlr never;
  EXPECT_EQ(never.Release(), 1);
  CZAVODecHdlr huge;
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so the size must be refused rather than
  // computed short.
  EXPECT_EQ(huge.InitDecoder(65536, 65536, 65536, 65536), -1);
}

TEST(Handle, OutputBuffersAlternate) {
  CZAVODecHdlr h;
  ASSERT_EQ(h.InitDecoder(32, 32, 64, 64), 0);
  uint8_t* a = Decode(h, RawPicture(32, 32, 1, 2, 3), 32, 32);
  uint8_t* b = Decode(h, RawPicture(32, 32, 4, 5, 6, false), 32, 32);
  uint8_t* c = Decode(h, RawPicture(32, 32, 7, 8, 9, false), 32, 32);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  // The third call reuses the first buffer, so a returned picture survives just one further
  // decode.
  EXPECT_EQ(a, c);
  EXPECT_EQ(b[0], 4);  // the picture of the second call is intact after the third
  // The planes follow each other without padding, so U starts at 32 * 32 = 1024.
  EXPECT_EQ(c[32 * 32], 8);
}

TEST(Handle, FailureCountersAndMaxima) {
  std::vector<std::string> lines;
  plat::SetDebugSink([&](std::string_view l) { lines.emplace_back(l); });
  CZAVODecHdlr h;
  ASSERT_EQ(h.InitDecoder(32, 32, 32, 32), 0);
  // Larger than the maxima: null, counters untouched.
  EXPECT_EQ(Decode(h, RawPicture(32, 32, 1, 2, 3), 48, 32), nullptr);
  EXPECT_EQ(h.m_nDecodeFailureSeq, 0);
  // A picture unit before any sequence header: -101, counted.
  EXPECT_EQ(Decode(h, RawPicture(32, 32, 1, 2, 3, false), 32, 32), nullptr);
  EXPECT_EQ(h.m_nDecodeFailureSeq, 1);
  const uint32_t first = h.firstFailureTick;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(Decode(h, {1, 0, 0, 0, 9}, 32, 32), nullptr);  // unknown unit: -100
  EXPECT_EQ(h.m_nDecodeFailureSeq, 2);
  // The tick marks the start of a run of failures; a later failure raises the count but leaves the
  // tick.
  EXPECT_EQ(h.firstFailureTick, first);
  ASSERT_NE(Decode(h, RawPicture(32, 32, 1, 2, 3), 32, 32), nullptr);
  EXPECT_EQ(h.m_nDecodeFailureSeq, 0);
  EXPECT_EQ(h.firstFailureTick, 0u);
  // The sink holds a reference to lines, so it is detached before lines is examined.
  plat::SetDebugSink({});
  bool sawFailure = false, saw101 = false;
  for (const auto& l : lines) {
    // The log shows the counter before it is raised: the first failure (-101) prints nSeq = 0, the
    // second (-100) nSeq = 1.
    if (l.find("decode_picture() is Failed, Rtn #-100, nSeq = 1") != std::string::npos) sawFailure = true;
    if (l.find("Rtn #-101, nSeq = 0") != std::string::npos) saw101 = true;
  }
  EXPECT_TRUE(sawFailure);
  EXPECT_TRUE(saw101);
  // Not initialised: null.
  CZAVODecHdlr none;
  EXPECT_EQ(Decode(none, RawPicture(32, 32, 1, 2, 3), 0, 0), nullptr);
}

TEST(Handle, SequenceLargerThanTheBuffersIsRefused) {
  // Buffers sized for 640 x 480 (8,000,000 bytes); the stream announces 4096 x 2048,
  // whose planes need 25 MB: refused instead of written past the buffer.
  CZAVODecHdlr h;
  ASSERT_EQ(h.InitDecoder(640, 480, 640, 480), 0);
  AccessUnit au;
  au.sequence({Layer(4096, 2048, 128)}).picture({});
  EXPECT_EQ(Decode(h, au.bytes(), 640, 480), nullptr);
  // Unlike a call with oversized arguments, this failure comes from the stream and is counted.
  EXPECT_EQ(h.m_nDecodeFailureSeq, 1);
}

TEST(Handle, ConversionUsesTheInitialisedSize) {
  CZAVODecHdlr h;
  ASSERT_EQ(h.InitDecoder(20, 16, 32, 32), 0);
  uint8_t* bgr = Decode(h, RawPicture(20, 16, 255, 128, 255), 20, 16, true);
  ASSERT_NE(bgr, nullptr);
  EXPECT_EQ(bgr[0], 255);
  EXPECT_EQ(bgr[1], 164);
  EXPECT_EQ(bgr[2], 255);
  // Rows of 60 bytes: the second row starts at 60.
  EXPECT_EQ(bgr[60 + 1], 164);
  std::vector<uint8_t> pic(3 * 8 * 2, 128);
  uint8_t* conv = h.tl_conv_yuv_to_bgr(pic.data(), 8, 2);
  EXPECT_EQ(conv[0], 128);
  EXPECT_EQ(h.convertFaults, 0u);
  // A refused conversion raises convertFaults and leaves the count of decode failures out of it.
  h.tl_conv_yuv_to_bgr(pic.data(), 100000, 100000);  // refused: does not fit
  EXPECT_EQ(h.convertFaults, 1u);
  CZAVODecHdlr none;
  EXPECT_EQ(none.tl_conv_yuv_to_bgr(pic.data(), 8, 2), nullptr);
}

// ------------------------------------------------------------ colour conversion

TEST(ColourConversion, Examples) {
  // Covers grey, saturation at both ends and rounding. For {0, 0, 0}, blue and red fall below 0
  // and clamp, while green gains about 44 + 91 and gives 135.
  struct Case {
    uint8_t y, u, v, b, g, r;
  } cases[] = {{128, 128, 128, 128, 128, 128}, {255, 128, 255, 255, 164, 255}, {0, 0, 0, 0, 135, 0},
               {76, 85, 255, 0, 0, 254}};
  for (const auto& c : cases) {
    uint8_t yuv[3] = {c.y, c.u, c.v}, bgr[4] = {};
    yuv444_to_bgr24_scalar(bgr, yuv, 1, 1);
    EXPECT_EQ(bgr[0], c.b);
    EXPECT_EQ(bgr[1], c.g);
    EXPECT_EQ(bgr[2], c.r);
  }
  // Rows are padded to a multiple of 4 bytes: 638 * 3 = 1914 becomes 1916, and 1920 needs no
  // padding.
  EXPECT_EQ(Bgr24Stride(638), 1916u);
  EXPECT_EQ(Bgr24Stride(640), 1920u);
}

TEST(ColourConversion, Sse2AgreesWithScalarForWidths1To67) {
  uint32_t seed = 12345;
  // Takes bits 16 to 23, since the low bits of such a generator repeat after short periods.
  auto rnd = [&] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
  for (int w = 1; w <= 67; ++w)
    for (int h : {1, 3, 8}) {
      std::vector<uint8_t> yuv(3 * w * h);
      for (auto& b : yuv) b = rnd();
      const size_t n = Bgr24Stride(w) * h;
      // Both buffers start with the same filler and are compared whole, so a difference in the row
      // padding fails the test too.
      std::vector<uint8_t> a(n, 0xAB), b(n, 0xAB);
      yuv444_to_bgr24(a.data(), yuv.data(), w, h);
      yuv444_to_bgr24_scalar(b.data(), yuv.data(), w, h);
      ASSERT_EQ(a, b) << "width " << w << " height " << h;
    }
}

}  // namespace
}  // namespace zavo::test
