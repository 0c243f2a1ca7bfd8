#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "DetectorImage.h"

namespace {

std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> img(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      img[size_t(y) * w + x] = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 5) & 255);
    }
  }
  return img;
}

TEST(DetectorImage, ResizeSameSizeCopiesAndHalvingReadsEvenRowsAndColumns) {
  const auto src = Pattern(864, 486);
  std::vector<uint8_t> same(src.size());
  ResizeNearest(src.data(), 864, 486, same.data(), 864, 486);
  EXPECT_EQ(same, src);

  std::vector<uint8_t> half(432 * 243);
  ResizeNearest(src.data(), 864, 486, half.data(), 432, 243);
  for (int y = 0; y < 243; ++y) {
    for (int x = 0; x < 432; ++x) {
      ASSERT_EQ(half[y * 432 + x], src[(2 * y) * 864 + 2 * x]) << x << "," << y;
    }
  }
}

TEST(DetectorImage, ResizeSourceIndexIsTheTruncatedAccumulatedStep) {
  // 10 -> 3 columns: step 109226 (Q15), columns 0, 3 and 6.
  std::vector<uint8_t> src = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<uint8_t> dst(3);
  ResizeNearest(src.data(), 10, 1, dst.data(), 3, 1);
  EXPECT_EQ(dst, (std::vector<uint8_t>{0, 3, 6}));
  // Upscaling 2 -> 5 repeats: step 13107, indices 0 0 0 1 1.
  std::vector<uint8_t> up(5);
  ResizeNearest(src.data() + 4, 2, 1, up.data(), 5, 1);
  EXPECT_EQ(up, (std::vector<uint8_t>{4, 4, 4, 5, 5}));
}

TEST(DetectorImage, CensusOfUniformImageIsZero) {
  std::vector<uint8_t> img(40 * 30, 128);
  std::vector<uint16_t> codes(img.size(), 999);
  ComputeCensusCodes(img.data(), 40, 30, codes.data());
  for (uint16_t c : codes) {
    ASSERT_EQ(c, 0);
  }
}

TEST(DetectorImage, CensusOfSingleBrightPixelPointsAtIt) {
  const int w = 9, h = 8, bx = 4, by = 3;
  std::vector<uint8_t> img(w * h, 10);
  img[by * w + bx] = 200;
  std::vector<uint16_t> codes(img.size());
  ComputeCensusCodes(img.data(), w, h, codes.data());
  for (int y = 1; y <= h - 2; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const int dx = x - bx, dy = y - by;
      int expected = 0;
      if (dx == 0 && dy == 0) {
        expected = 16;
      } else if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
        // The bright pixel sits at (-dx, -dy) from this one: raster bit of that place.
        expected = 1 << ((1 - dy) * 3 + (1 - dx));
      }
      ASSERT_EQ(codes[y * w + x], expected) << x << "," << y;
    }
  }
  // The neighbour to the left points right (bit 5), the one above points down (bit 7).
  EXPECT_EQ(codes[by * w + bx - 1], 32);
  EXPECT_EQ(codes[(by - 1) * w + bx], 128);
}

TEST(DetectorImage, CensusBorderCopiesTheInnerRingAndCodesStayBelow511) {
  const int w = 17, h = 11;
  const auto img = Pattern(w, h);
  std::vector<uint16_t> codes(w * h);
  ComputeCensusCodes(img.data(), w, h, codes.data());
  for (int y = 0; y < h; ++y) {
    const int sy = std::clamp(y, 1, h - 2);
    for (int x = 0; x < w; ++x) {
      const int sx = std::clamp(x, 1, w - 2);
      ASSERT_EQ(codes[y * w + x], codes[sy * w + sx]) << x << "," << y;
      ASSERT_LT(codes[y * w + x], 511);
    }
  }
}

// The crop of a 55-wide box at size 110 is a plain copy: step exactly one source pixel.
TEST(DetectorImage, CropOfBox55IsPlainCopyAnchoredByDivisor) {
  const int w = 320, h = 240;
  const auto src = Pattern(w, h);
  struct Case {
    int divisor;
    int left, top;          // source pixel at output (0, 0)
    int cornerCol, cornerRow;  // where the box corner (100, 50) lands
  };
  for (const Case c : {Case{5, 73, 27, 27, 23}, Case{3, 73, 15, 27, 35}}) {
    CropSegment seg{100, 50, 155, 50};
    std::vector<uint8_t> out(110 * 110);
    EXPECT_EQ(CropAligned(src.data(), w, h, seg, out.data(), 110, c.divisor), 1);
    for (int r = 0; r < 110; ++r) {
      for (int col = 0; col < 110; ++col) {
        ASSERT_EQ(out[r * 110 + col], src[(c.top + r) * w + c.left + col])
            << "divisor " << c.divisor << " at " << col << "," << r;
      }
    }
    EXPECT_EQ(c.left + c.cornerCol, 100);
    EXPECT_EQ(c.top + c.cornerRow, 50);
  }
}

TEST(DetectorImage, CropRepeatsEdgesAndBlendsLeftOfColumnZero) {
  // Column 0 is 0 and every other column 200.
  const int w = 120, h = 120;
  std::vector<uint8_t> src(w * h, 200);
  for (int y = 0; y < h; ++y) {
    src[y * w] = 0;
  }
  // Box at x = 0, 55 wide: output column 27 is source column 0, columns left of it are
  // negative positions with no fraction, so they read column 0.
  CropSegment seg{0, 40, 55, 40};
  std::vector<uint8_t> out(110 * 110);
  CropAligned(src.data(), w, h, seg, out.data(), 110, 5);
  for (int col = 0; col <= 27; ++col) {
    EXPECT_EQ(out[50 * 110 + col], 0) << col;
  }
  EXPECT_EQ(out[50 * 110 + 28], 200);
  // A segment with x2 == x1 is widened in the caller's record.
  CropSegment dot{30, 30, 30, 30};
  CropAligned(src.data(), w, h, dot, out.data(), 110, 3);
  EXPECT_EQ(dot.x2, 31);
  // Past the right and bottom edges the last column and row repeat.
  std::vector<uint8_t> ramp(w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      ramp[y * w + x] = static_cast<uint8_t>(x + y);
    }
  }
  CropSegment far{100, 100, 155, 100};
  CropAligned(ramp.data(), w, h, far, out.data(), 110, 5);
  EXPECT_EQ(out[109 * 110 + 109], ramp[(h - 1) * w + w - 1]);
}

}  // namespace
