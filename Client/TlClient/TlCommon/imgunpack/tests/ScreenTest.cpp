// Screen content through the closed-loop screen encoder: a 1080p desktop picture and
// a sequence with skips, copies, scrolling and history slots decode exactly.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zavo::test
