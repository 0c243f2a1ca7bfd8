/*
 * Prepares grey pixels for table-driven face scanning with fixed-point steps. One routine
 * resamples an image, another turns 3x3 neighbourhoods into nine-bit codes, and a third cuts out a
 * rotated, scaled square placed by a given edge. They share no state, and image rows are packed
 * with a stride equal to the width. Unusable sizes make them return without writing to the
 * destination.
 */
#include "DetectorImage.h"

#include <cmath>

void ResizeNearest(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                   int dstHeight) {
  if (dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) {
    return;
  }
  // Q15 steps are rounded down, so the accumulated position stays below the source size and needs
  // no clamp. From 100 to 30 pixels sx is 109226, and the last column reads (29 * 109226) >> 15 =
  // 96.
  const int64_t sx = (static_cast<int64_t>(srcWidth) << 15) / dstWidth;
  const int64_t sy = (static_cast<int64_t>(srcHeight) << 15) / dstHeight;
  int64_t accY = 0;
  for (int j = 0; j < dstHeight; ++j, accY += sy) {
    const uint8_t* row = src + static_cast<int64_t>(accY >> 15) * srcWidth;
    uint8_t* out = dst + static_cast<int64_t>(j) * dstWidth;
    int64_t accX = 0;
    for (int i = 0; i < dstWidth; ++i, accX += sx) {
      out[i] = row[accX >> 15];
    }
  }
}

void ComputeCensusCodes(const uint8_t* src, int width, int height, uint16_t* codes) {
  if (width < 3 || height < 3) {
    return;
  }
  for (int y = 1; y <= height - 2; ++y) {
    const uint8_t* up = src + static_cast<int64_t>(y - 1) * width;
    const uint8_t* mid = up + width;
    const uint8_t* down = mid + width;
    uint16_t* out = codes + static_cast<int64_t>(y) * width;
    for (int x = 1; x <= width - 2; ++x) {
      const int p0 = up[x - 1], p1 = up[x], p2 = up[x + 1];
      const int p3 = mid[x - 1], p4 = mid[x], p5 = mid[x + 1];
      const int p6 = down[x - 1], p7 = down[x], p8 = down[x + 1];
      const int s = p0 + p1 + p2 + p3 + p4 + p5 + p6 + p7 + p8;
      int code = 0;
      // Comparing 9 * p with the sum tests p against the mean without a division. Nine pixels
      // cannot all exceed their mean, so 511 cannot occur. With centre 18 and the rest 9, s is 90
      // and the code is 16.
      code |= (9 * p0 > s) << 0;
      code |= (9 * p1 > s) << 1;
      code |= (9 * p2 > s) << 2;
      code |= (9 * p3 > s) << 3;
      code |= (9 * p4 > s) << 4;
      code |= (9 * p5 > s) << 5;
      code |= (9 * p6 > s) << 6;
      code |= (9 * p7 > s) << 7;
      code |= (9 * p8 > s) << 8;
      out[x] = static_cast<uint16_t>(code);
    }
    out[0] = out[1];
    out[width - 1] = out[width - 2];
  }
  // Done after the side columns are filled, so the corners get valid codes too.
  for (int x = 0; x < width; ++x) {
    codes[x] = codes[width + x];
    codes[static_cast<int64_t>(height - 1) * width + x] = codes[static_cast<int64_t>(height - 2) * width + x];
  }
}

namespace {

// Two neighbouring sample indices for a position's integer part, repeating the edge.
inline void Neighbours(int64_t j, int extent, int& a, int& b) {
  if (j < 0) {
    a = 0;
    b = extent > 1 ? 1 : 0;
  } else if (j >= extent - 1) {
    a = b = extent - 1;
  } else {
    a = static_cast<int>(j);
    b = a + 1;
  }
}

}  // namespace

int CropAligned(const uint8_t* src, int srcWidth, int srcHeight, CropSegment& segment, uint8_t* dst,
                int size, int anchorRowDivisor) {
  if (size <= 0 || srcWidth <= 0 || srcHeight <= 0 || anchorRowDivisor <= 0) {
    return 1;
  }
  if (segment.x2 == segment.x1) {
    segment.x2 = segment.x1 + 1;
  }
  const int64_t dx = segment.x2 - segment.x1;
  const int64_t dy = segment.y2 - segment.y1;
  // f: 256 times the segment length, rounded up (starting from 256 * dx as the routine does).
  const int64_t target = (256 * dx) * (256 * dx) + 65536 * dy * dy;
  int64_t f = dx * 256;
  if (f * f < target) {
    // The floating-point root may be slightly off, so the loops settle on the smallest r with r *
    // r >= target. For dx 3 and dy 4 that is 1280.
    int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(target)));
    while (r > 0 && r * r >= target) {
      --r;
    }
    while (r * r < target) {
      ++r;
    }
    f = r;
  }
  const int64_t divisor = size - 2 * (size / 4) - 1;
  if (divisor <= 0 || f == 0) {
    return 1;
  }
  // h is the source distance per output pixel in Q12; c and s are the cosine and sine in Q12. Size
  // 110 gives divisor 55, so a level edge of 55 pixels gives h = 4096, one source pixel per step.
  const int64_t h = 16 * f / divisor;
  const int64_t c = dx * (int64_t{1} << 20) / f;
  const int64_t s = dy * (int64_t{1} << 20) / f;
  const int64_t half = (size * h) >> 1;
  // The offsets count in units of four source pixels, so multiplying them by a Q12 cosine or sine
  // yields the Q10 origin directly.
  const int64_t offC = ((size / 4) * h - half + 8192) >> 14;
  const int64_t offR = ((size / anchorRowDivisor) * h - half + 8192) >> 14;
  const int64_t x0 = static_cast<int64_t>(segment.x1) * 1024 + s * offR - c * offC;
  const int64_t y0 = static_cast<int64_t>(segment.y1) * 1024 - s * offC - c * offR;
  int64_t r = -half;
  for (int row = 0; row < size; ++row, r += h) {
    uint8_t* out = dst + static_cast<int64_t>(row) * size;
    int64_t t = -half;
    for (int col = 0; col < size; ++col, t += h) {
      const int64_t u = x0 + ((-s * (r >> 2) + c * (t >> 2)) >> 12);
      const int64_t v = y0 + ((c * (r >> 2) + s * (t >> 2)) >> 12);
      const int fu = static_cast<int>(u & 1023);
      const int fv = static_cast<int>(v & 1023);
      int c0, c1, r0, r1;
      Neighbours(u >> 10, srcWidth, c0, c1);
      Neighbours(v >> 10, srcHeight, r0, r1);
      const uint8_t* top = src + static_cast<int64_t>(r0) * srcWidth;
      const uint8_t* bottom = src + static_cast<int64_t>(r1) * srcWidth;
      const int a = (top[c0] * (1024 - fu) + top[c1] * fu + 512) >> 10;
      const int b = (bottom[c0] * (1024 - fu) + bottom[c1] * fu + 512) >> 10;
      out[col] = static_cast<uint8_t>((a * (1024 - fv) + b * fv + 512) >> 10);
    }
  }
  return 1;
}
