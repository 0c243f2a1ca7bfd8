/*
 * Checks the time, box, crop, resize and frame helpers against values worked out by hand. Time
 * differences, intersections and resizing run through tables of inputs and expected results, while
 * the other tests call the helpers directly. Destinations are often filled beforehand with a
 * marker such as 9 or 0xEE, so a helper that leaves something unwritten shows up. The time source
 * is the one state shared across the process: the test that replaces it must put it back before
 * later code reads the clock.
 */
#include <gtest/gtest.h>

#include <numeric>

#include <manager/UAUtil.h>

namespace {

TEST(UAUtil, TimeDifferenceBorrowsAndMilliseconds) {
  struct Row {
    UATimeValue a, b, diff;
    int32_t ms;
  };
  // Microseconds stay in 0..999999 and the seconds carry the sign: 4.000000 - 5.000001 is held as
  // -2 s + 999999 us. The milliseconds are then -2000 + 999 = -1001, so a negative difference
  // rounds downwards.
  const Row rows[] = {
      {{5, 100}, {4, 900000}, {0, 100100}, 100},
      {{5, 900000}, {4, 100}, {1, 899900}, 1899},
      {{10, 0}, {10, 0}, {0, 0}, 0},
      {{4, 0}, {5, 1}, {-2, 999999}, -1001},
  };
  for (const Row& r : rows) {
    UATimeValue d = UATimeDiff(r.a, r.b);
    EXPECT_TRUE(UATimeEqual(d, r.diff)) << d.sec << "." << d.usec;
    EXPECT_EQ(UATimeMs(d), r.ms);
  }
  // The millisecond count wraps like a 32-bit signed value.
  EXPECT_EQ(UATimeMs(UATimeValue{2147484, 0}), static_cast<int32_t>(2147484000u));
  EXPECT_FALSE(UATimeEqual(UATimeValue{1, 2}, UATimeValue{1, 3}));
}

TEST(UAUtil, MonotonicClockCanBeInjected) {
  UATimeValue a = UATimeNow();
  EXPECT_GE(a.usec, 0);
  EXPECT_LT(a.usec, 1000000);
  // An injected source stays in force until replaced; null brings the real clock back.
  UASetTimeSource([] { return UATimeValue{77, 5}; });
  EXPECT_TRUE(UATimeEqual(UATimeNow(), UATimeValue{77, 5}));
  UASetTimeSource(nullptr);
  EXPECT_GE(UATimeNow().sec, a.sec);
}

TEST(UAUtil, IntersectionAndUnion) {
  struct Row {
    UABox a, b;
    bool hit;
    UABox out;
  };
  const Row rows[] = {
      // Overlap in x only: the horizontal part is set, the vertical part stays 0.
      {{0, 0, 10, 10}, {5, 20, 10, 10}, false, {5, 0, 5, 0}},
      {{0, 20, 10, 10}, {30, 25, 10, 10}, false, {0, 25, 0, 5}},
      {{0, 0, 10, 10}, {5, 5, 10, 10}, true, {5, 5, 5, 5}},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, false, {0, 0, 0, 5}},  // touching edges do not overlap
      {{0, 0, 0, 10}, {0, 0, 10, 10}, false, {0, 0, 0, 0}},  // width 0 never intersects
      {{0, 0, 10, 10}, {0, 0, 0, 10}, false, {0, 0, 0, 0}},
      {{2, 3, 4, 5}, {2, 3, 4, 5}, true, {2, 3, 4, 5}},
  };
  for (const Row& r : rows) {
    // Starting from 9s proves that all four fields are written even when the boxes miss each
    // other.
    UABox out{9, 9, 9, 9};
    EXPECT_EQ(UAIntersectBox(r.a, r.b, &out), r.hit);
    EXPECT_EQ(out, r.out) << out.x << "," << out.y << "," << out.width << "," << out.height;
  }
  EXPECT_EQ(UAUnionBox({0, 0, 10, 10}, {5, 20, 10, 10}), (UABox{0, 0, 15, 30}));
  // Right edge max(-3, 4) less left edge -5 gives width 9; bottom edge max(6, -1 + 1) less top
  // edge -1 gives height 7.
  EXPECT_EQ(UAUnionBox({-5, 4, 2, 2}, {3, -1, 1, 1}), (UABox{-5, -1, 9, 7}));
}

TEST(UAUtil, CropCopy) {
  std::vector<uint8_t> src(8 * 4);
  std::iota(src.begin(), src.end(), 0);
  std::vector<uint8_t> dst(6, 0xEE);
  ASSERT_TRUE(UACropCopy(dst.data(), {2, 1, 3, 2}, src.data(), 8, 4));
  // The source is 8 wide, so row 1, column 2 is byte 10 and the next row starts at 18; the
  // destination rows are packed without a gap.
  EXPECT_EQ(dst, (std::vector<uint8_t>{10, 11, 12, 18, 19, 20}));
  EXPECT_FALSE(UACropCopy(dst.data(), {6, 1, 3, 2}, src.data(), 8, 4));   // past the right edge
  EXPECT_FALSE(UACropCopy(dst.data(), {0, 3, 3, 2}, src.data(), 8, 4));   // past the last row
  EXPECT_FALSE(UACropCopy(dst.data(), {-1, 0, 3, 2}, src.data(), 8, 4));
}

// Source pixel value = row * 16 + column (mod 256) makes every lookup visible.
std::vector<uint8_t> Ramp(int w, int h) {
  std::vector<uint8_t> img(static_cast<size_t>(w) * h);
  // One column changes the value by 1 and one row by 16, so a lookup that is off by one pixel
  // either way is caught.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((y * 16 + x) & 0xFF);
  return img;
}

TEST(UAUtil, ResizeNearest) {
  struct Row {
    const char* name;
    int sw, sh, dw, dh;
    bool fit;
    UABox out;
    // Expected source (row, column) for a few destination pixels (row, column).
    std::vector<std::array<int, 4>> samples;
  };
  // Both axes share one step, and the source position is truncated. 20x10 into 40x40 steps by
  // 10/40, so pixel 39 reads 9.75, taken as 9; 30x30 into 20x20 steps by 1.5, so pixel 3 reads 4.
  const Row rows[] = {
      // Ratio 2 on the wide side: rows 30-59 repeat the source's last row.
      {"120x60 into 60x60", 120, 60, 60, 60, false, {0, 0, 60, 60},
       {{0, 0, 0, 0}, {0, 59, 0, 118}, {29, 10, 58, 20}, {30, 10, 59, 20}, {59, 59, 59, 118}}},
      {"120x60 into 60x60 fitted", 120, 60, 60, 60, true, {0, 0, 60, 30}, {{29, 59, 58, 118}}},
      // Upscaling covers the destination; the excess of the other side is cut off.
      {"20x10 into 40x40", 20, 10, 40, 40, false, {0, 0, 40, 40},
       {{0, 0, 0, 0}, {39, 39, 9, 9}, {4, 4, 1, 1}}},
      {"20x10 into 40x40 fitted", 20, 10, 40, 40, true, {0, 0, 40, 40}, {{39, 39, 9, 9}}},
      {"equal sizes", 7, 5, 7, 5, false, {0, 0, 7, 5}, {{4, 6, 4, 6}, {2, 3, 2, 3}}},
      {"step 3 by 2", 30, 30, 20, 20, false, {0, 0, 20, 20}, {{1, 1, 1, 1}, {2, 3, 3, 4}, {19, 19, 28, 28}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The source box sits inside a larger image.
    const int iw = r.sw + 3, ih = r.sh + 2;
    std::vector<uint8_t> img = Ramp(iw, ih);
    // The box ends exactly at the image's right and bottom edges, and its offset of 3, 2 exposes a
    // lookup that ignores the box origin.
    UABox box{3, 2, r.sw, r.sh};
    std::vector<uint8_t> dst(static_cast<size_t>(r.dw) * r.dh, 0xEE);
    UABox out;
    ASSERT_TRUE(UAResizeNearest(img.data(), iw, ih, box, dst.data(), r.dw, r.dh, r.fit, &out));
    EXPECT_EQ(out, r.out);
    for (const auto& s : r.samples) {
      EXPECT_EQ(dst[static_cast<size_t>(s[0]) * r.dw + s[1]], img[static_cast<size_t>(box.y + s[2]) * iw + box.x + s[3]])
          << "dst " << s[0] << "," << s[1];
    }
    if (r.fit && out.height < r.dh) {
      EXPECT_EQ(dst[static_cast<size_t>(out.height) * r.dw], 0);  // cleared below the fitted part
    }
  }
  std::vector<uint8_t> img = Ramp(10, 10), dst(100);
  UABox out;
  // Refused in turn: an empty source box, a zero destination width, a box reaching column 11 of
  // 10, and a null image.
  EXPECT_FALSE(UAResizeNearest(img.data(), 10, 10, {0, 0, 0, 5}, dst.data(), 10, 10, false, &out));
  EXPECT_FALSE(UAResizeNearest(img.data(), 10, 10, {0, 0, 5, 5}, dst.data(), 0, 10, false, &out));
  EXPECT_FALSE(UAResizeNearest(img.data(), 10, 10, {6, 0, 5, 5}, dst.data(), 10, 10, false, &out));
  EXPECT_FALSE(UAResizeNearest(nullptr, 10, 10, {0, 0, 5, 5}, dst.data(), 10, 10, false, &out));
}

TEST(UAUtil, FrameAllocateCopyFree) {
  UAFrame a, b;
  ASSERT_TRUE(UAFrameAllocate(a, 8, 6));
  // Each chroma plane is halved both ways: 4 x 3 = 12 for an 8x6 frame.
  EXPECT_EQ(a.luma.size(), 48u);
  EXPECT_EQ(a.u.size(), 12u);
  EXPECT_EQ(a.v.size(), 12u);
  a.luma[5] = 9;
  a.u[0] = 3;
  a.hold = 6;
  // The target starts smaller and with its own hold, so the copy has to resize it and end with
  // hold 0, neither keeping 1 nor taking over 6.
  ASSERT_TRUE(UAFrameAllocate(b, 4, 4));
  b.hold = 1;
  ASSERT_TRUE(UAFrameCopy(b, a));
  EXPECT_EQ(b.width, 8);
  EXPECT_EQ(b.luma.size(), 48u);
  EXPECT_EQ(b.luma[5], 9);
  EXPECT_EQ(b.u[0], 0);  // chroma is not copied
  EXPECT_EQ(b.hold, 0u);
  UAFrameFree(a);
  EXPECT_TRUE(a.luma.empty());
  EXPECT_EQ(a.width, 0);
  EXPECT_FALSE(UAFrameAllocate(a, 0, 4));
}

}  // namespace
