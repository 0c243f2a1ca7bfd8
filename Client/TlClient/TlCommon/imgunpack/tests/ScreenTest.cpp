// Screen content through the closed-loop screen encoder: a 1080p desktop picture and
// a sequence with skips, copies, scrolling and history slots decode exactly.
#include <gtest/gtest.h>

#include <cstring>

#include "../ColorConvert.h"
#include "../ZAVODecHdlr.h"

#include "ScreenEncoder.h"

namespace zavo::test {
namespace {

Picture Decoded(TestDecoder& d, const std::vector<uint8_t>& au, int w, int h) {
  EXPECT_EQ(d.decode(au), kDecodeOk);
  return d.picture(w, h);
}

TEST(Screen, DesktopPictureDecodesExactly) {
  const Picture desk = MakeDesktop(1920, 1080, 0);
  // Each tool alone, then the encoder's choice among them.
  struct Case {
    const char* name;
    bool raw, palette, synthetic, copies;
  } cases[] = {{"raw", true, false, false, false},
               {"palette and raw", true, true, false, false},
               {"synthetic", false, false, true, false},
               {"all tools", true, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenEncoderConfig cfg;
    cfg.width = 1920;
    cfg.height = 1080;
    cfg.allowRaw = c.raw;
    cfg.allowPalette = c.palette;
    cfg.allowSynthetic = c.synthetic;
    cfg.allowCopies = c.copies;
    ScreenEncoder enc(cfg);
    const std::vector<uint8_t> au = enc.Encode(desk, true);
    TestDecoder d;
    Picture got = Decoded(d, au, 1920, 1080);
    EXPECT_EQ(got, desk) << FirstDifference(got, desk);
    if (c.palette) {
      EXPECT_GT(enc.tools["palette"] + enc.tools["palette keep"] + enc.tools["palette extend"], 100);
    }
  }
}

TEST(Screen, SequenceWithCopyToolsAndHistoryRoundTrips) {
  ScreenEncoderConfig cfg;
  cfg.width = 1920;
  cfg.height = 1080;
  cfg.historySlots = 4;
  cfg.scrollCandidates = {5, -5};  // the text window scrolls 5 rows per picture
  ScreenEncoder enc(cfg);
  TestDecoder d;
  TestDecoder scalar(&ScalarRoutines());
  for (int f = 0; f < 10; ++f) {
    SCOPED_TRACE(f);
    const Picture want = MakeDesktop(1920, 1080, f);
    const std::vector<uint8_t> au = enc.Encode(want, false);
    Picture got = Decoded(d, au, 1920, 1080);
    ASSERT_EQ(got, want) << FirstDifference(got, want);
    ASSERT_EQ(Decoded(scalar, au, 1920, 1080), want);
  }
  for (const char* tool : {"skip", "copy", "scroll", "slot", "palette", "synthetic"})
    EXPECT_GT(enc.tools[tool], 0) << tool;
}

TEST(Screen, OddSizesAndSlicing) {
  for (auto [w, h, rows] : {std::tuple{33, 17, 1}, std::tuple{100, 70, 2}, std::tuple{250, 130, 3}}) {
    ScreenEncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.rowsPerSlice = rows;
    cfg.historySlots = 3;
    cfg.scrollCandidates = {1, 16};
    ScreenEncoder enc(cfg);
    TestDecoder d;
    for (int f = 0; f < 4; ++f) {
      Picture want(w, h);
      // A part of the desktop with text, noise and window edges.
      const Picture desk = MakeDesktop(1920, 1080, f);
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) want.at(p, x, y) = desk.at(p, 1000 + x, 200 + y);
      Picture got = Decoded(d, enc.Encode(want, false), w, h);
      ASSERT_EQ(got, want) << w << "x" << h << " frame " << f << ": " << FirstDifference(got, want);
    }
  }
}

// The handle keeps its two output buffers and writes only what changed into them; the
// blocks it reports as changed, converted over the previous picture's BGR rows, give the
// whole picture's conversion. Intra pictures and a refused access unit come in between.
TEST(Screen, HandleOutputsAndChangedBlocksFollowAMovingWindow) {
  for (auto [w, h, rows] : {std::tuple{1920, 1080, 4}, std::tuple{250, 130, 3}}) {
    SCOPED_TRACE(w);
    ScreenEncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.rowsPerSlice = rows;
    cfg.historySlots = 4;
    ScreenEncoder enc(cfg);
    CZAVODecHdlr dec;
    ASSERT_EQ(dec.InitDecoder(w, h, w, h), 0);
    const Picture base = MakeDesktop(w, h, 0), other = MakeDesktop(w, h, 5);
    const size_t stride = Bgr24Stride(w);
    std::vector<uint8_t> shown(stride * h), whole(stride * h);
    const uint8_t* previous = nullptr;
    for (int f = 0; f < 8; ++f) {
      SCOPED_TRACE(f);
      Picture want = base;
      const int ww = w / 3, wh = h / 3, x0 = (f * 37) % (w - ww), y0 = (f * 23) % (h - wh);
      for (int p = 0; p < 3; ++p)
        for (int y = 0; y < wh; ++y)
          for (int x = 0; x < ww; ++x) want.at(p, x0 + x, y0 + y) = other.at(p, (x + 7 * f) % w, y);
      std::vector<uint8_t> au = enc.Encode(want, f == 4);
      uint32_t dt = 0, ct = 0;
      if (f == 6) {
        // A unit that breaks the stream: nothing is written, the buffer turn still passes.
        std::vector<uint8_t> bad = {1, 0, 0, 0, 9};
        int32_t n = static_cast<int32_t>(bad.size());
        EXPECT_EQ(dec.DecodePicture(bad.data(), &n, w, h, w, h, dt, ct, false), nullptr);
      }
      int32_t n = static_cast<int32_t>(au.size());
      const uint8_t* got = dec.DecodePicture(au.data(), &n, w, h, w, h, dt, ct, false);
      ASSERT_NE(got, nullptr);
      Picture out(w, h);
      std::copy(got, got + out.planes.size(), out.planes.begin());
      ASSERT_EQ(out, want) << FirstDifference(out, want);
      yuv444_to_bgr24_scalar(whole.data(), got, w, h);
      std::vector<uint8_t> changed;
      int cols = 0, mbRows = 0;
      if (previous != nullptr && previous != got && dec.ChangedBlocks(got, previous, changed, cols, mbRows)) {
        ASSERT_EQ(cols, (w + 15) / 16);
        ASSERT_EQ(mbRows, (h + 15) / 16);
        for (int y = 0; y < mbRows; ++y)
          for (int x = 0; x < cols; ++x)
            if (changed[static_cast<size_t>(y) * cols + x]) yuv444_to_bgr24_rect(shown.data(), got, w, h, 16 * x, 16 * y, 16, 16);
        // Few blocks changed: the window covers a ninth of the picture, moved.
        int count = 0;
        for (uint8_t c : changed) count += c;
        if (f != 4) EXPECT_LT(count, cols * mbRows / 2);
      } else {
        yuv444_to_bgr24(shown.data(), got, w, h);
      }
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(shown.data() + stride * y, whole.data() + stride * y, static_cast<size_t>(w) * 3)) << "row " << y;
      previous = got;
    }
  }
}

}  // namespace
}  // namespace zavo::test
