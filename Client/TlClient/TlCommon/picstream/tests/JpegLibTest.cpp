// The JPEG codec: channel counts, row padding, premultiplied alpha, failures.
#include <gtest/gtest.h>
#include <picstream/JpegLib.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace picstream {
namespace {

// Rows of px are tightly packed, as pitch 0 tells TurboJPEG. It allocates out itself because out
// starts as null, so the bytes are copied to a vector before tjFree releases them.
std::vector<uint8_t> Encode(int w, int h, int pixelFormat, int subsamp, const std::vector<uint8_t>& px) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, pixelFormat, &out, &len, subsamp, 95, 0), 0) << tjGetErrorStr();
  std::vector<uint8_t> j(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return j;
}

TEST(JpegLib, ChannelsPaddingAndRoundTrip) {
  // Flat colour regions survive a quality-95 round trip within a few levels.
  const int w = 101, h = 20;
  // Packed source rows take 101 x 3 = 303 bytes, while decoded rows take 304, so the two pictures
  // need different row offsets below.
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = x < 50 ? 200 : 30;
      p[1] = 90;
      p[2] = y < 10 ? 10 : 240;
    }
  std::unique_ptr<CJpegLib> codec;
  CJpegLib::CreateJpegLib("IJL", &codec);
  ASSERT_TRUE(codec);
  std::vector<uint8_t> jpeg = Encode(w, h, TJPF_BGR, TJSAMP_444, bgr);
  ASSERT_EQ(codec->Decode(jpeg.data(), static_cast<uint32_t>(jpeg.size())), 1);
  // The test owns the decoded pixels from here on, so px keeps them alive while the same codec
  // decodes the next picture.
  std::unique_ptr<uint8_t[]> px(codec->GetBuffer());
  EXPECT_EQ(codec->GetSize().cx, w);
  EXPECT_EQ(codec->GetSize().cy, h);
  EXPECT_EQ(codec->GetChannels(), 3);
  EXPECT_EQ(codec->GetPadBytes(), 1);  // 303 bytes a row padded to 304
  // The sample points avoid the 8 x 8 blocks that hold a colour edge: x = 50 falls in columns 48
  // to 55 and y = 10 in rows 8 to 15, where ringing could exceed the tolerance of 4.
  for (int y : {2, 17})
    for (int x : {3, 97}) {
      const uint8_t* got = px.get() + static_cast<size_t>(y) * 304 + x * 3;
      const uint8_t* want = &bgr[(static_cast<size_t>(y) * w + x) * 3];
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 4) << x << "," << y;
    }

  // Grey pictures decode to three bytes a pixel.
  std::vector<uint8_t> grey(static_cast<size_t>(16) * 8, 77);
  jpeg = Encode(16, 8, TJPF_GRAY, TJSAMP_GRAY, grey);
  ASSERT_EQ(codec->Decode(jpeg.data(), static_cast<uint32_t>(jpeg.size())), 1);
  std::unique_ptr<uint8_t[]> gpx(codec->GetBuffer());
  EXPECT_EQ(codec->GetChannels(), 3);
  EXPECT_NEAR(gpx[0], 77, 2);
  EXPECT_NEAR(gpx[1], 77, 2);
  EXPECT_NEAR(gpx[2], 77, 2);

  // Corrupt bytes fail and leave the last picture's fields alone.
  uint8_t* before = codec->GetBuffer();
  std::vector<uint8_t> junk(500, 0x42);
  EXPECT_EQ(codec->Decode(junk.data(), static_cast<uint32_t>(junk.size())), 0);
  // A third of a good picture still begins like a JPEG, unlike the junk above, so this reaches a
  // later failure.
  jpeg.resize(jpeg.size() / 3);
  EXPECT_EQ(codec->Decode(jpeg.data(), static_cast<uint32_t>(jpeg.size())), 0);
  EXPECT_EQ(codec->GetBuffer(), before);
  EXPECT_EQ(codec->GetSize().cx, 16);
}

TEST(JpegLib, EncodeThenDecode) {
  const int w = 64, h = 48;
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * 3 * h, 0);
  // Only green is set. It is the middle byte in either colour order, and 64 x 3 = 192 bytes a row
  // needs no padding, so one index formula serves both source and result.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) bgr[(static_cast<size_t>(y) * w + x) * 3 + 1] = y < h / 2 ? 250 : 5;
  CIJLJpegLib enc;
  enc.SetSize({w, h});
  enc.SetSource(bgr.data());
  enc.SetQuality(90);
  uint8_t* out = nullptr;
  uint32_t len = 0;
  JpegSize size;
  ASSERT_EQ(enc.Encode(&out, &len, &size, true), 1);
  std::unique_ptr<uint8_t[]> jpeg(out);
  EXPECT_EQ(size.cx, w);
  CIJLJpegLib dec;
  ASSERT_EQ(dec.Decode(jpeg.get(), len), 1);
  std::unique_ptr<uint8_t[]> px(dec.GetBuffer());
  // Flipped on the way in: the bright half is at the bottom now.
  EXPECT_LT(px[1], 40);
  // Green of the first pixel in row 47, far from the edge at row 24; the wide limits leave room
  // for loss at quality 90.
  EXPECT_GT(px[(static_cast<size_t>(h - 1) * w) * 3 + 1], 210);
}

TEST(JpegLib, PremultiplyAlpha) {
  // Each expected value fits (c * a + 1) >> 8: at alpha 255, 1 gives 256 >> 8 = 1, 2 gives 511 >>
  // 8 = 1 and 255 gives 65026 >> 8 = 254. Full alpha thus lowers levels above 1 by one.
  struct Case {
    uint8_t c, a, want;
  } cases[] = {{200, 0, 0}, {0, 255, 0}, {1, 255, 1}, {2, 255, 1}, {255, 255, 254}, {128, 128, 64}};
  for (const Case& k : cases) {
    // Equal colours hide the exchange of red and blue, which the last part of the test checks by
    // itself.
    uint8_t px[4] = {k.c, k.c, k.c, k.a};
    PremultiplyAlpha(px, 1, 1, 4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(px[i], k.want) << int(k.c) << "/" << int(k.a);
    EXPECT_EQ(px[3], k.a);
  }
  uint8_t rgba[4] = {10, 20, 30, 255};  // red, green, blue, alpha
  // Blue 30 becomes 7651 >> 8 = 29 and moves to the front; red 10 becomes 2551 >> 8 = 9 and moves
  // to third place.
  PremultiplyAlpha(rgba, 1, 1, 4);
  EXPECT_EQ(rgba[0], 29);  // blue first
  EXPECT_EQ(rgba[2], 9);
}

}  // namespace
}  // namespace picstream
