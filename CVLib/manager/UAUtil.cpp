/*
 * Supplies the clock, box arithmetic, pixel copies and frame storage the engine builds on. Box
 * edges are summed in 64 bits, so large coordinates cannot wrap before they are compared. The
 * pixel routines test their box against the source before touching the destination. The one piece
 * of shared state is the replaceable time source, guarded by g_timeLock.
 */
#include "UAUtil.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace {

std::mutex g_timeLock;
std::function<UATimeValue()> g_timeSource;

// Edges may touch: x 600 with width 40 fits a width of 640. Empty boxes pass too.
bool BoxInside(const UABox& box, int width, int height) {
  return box.x >= 0 && box.y >= 0 && box.width >= 0 && box.height >= 0 &&
         static_cast<int64_t>(box.x) + box.width <= width && static_cast<int64_t>(box.y) + box.height <= height;
}

// Gives the position of the highest set bit, not the number of set bits: 640 gives 10.
int BitCount(uint32_t v) {
  int n = 0;
  while (v != 0) {
    ++n;
    v >>= 1;
  }
  return n;
}

}  // namespace

UATimeValue UATimeNow() {
  {
    std::lock_guard<std::mutex> lock(g_timeLock);
    // The source runs with g_timeLock held, so it must not call UATimeNow or UASetTimeSource
    // itself.
    if (g_timeSource) return g_timeSource();
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  UATimeValue t;
  t.sec = static_cast<int32_t>(us / 1000000u);
  t.usec = static_cast<int32_t>(us % 1000000u);
  return t;
}

void UASetTimeSource(std::function<UATimeValue()> source) {
  std::lock_guard<std::mutex> lock(g_timeLock);
  g_timeSource = std::move(source);
}

UATimeValue UATimeDiff(UATimeValue a, UATimeValue b) {
  UATimeValue d;
  d.sec = static_cast<int32_t>(static_cast<uint32_t>(a.sec) - static_cast<uint32_t>(b.sec));
  d.usec = a.usec - b.usec;
  // Borrows a second to keep usec in range: 5 s 200,000 less 3 s 700,000 is first 2 s -500,000,
  // then 1 s 500,000.
  if (d.usec < 0) {
    d.sec = static_cast<int32_t>(static_cast<uint32_t>(d.sec) - 1u);
    d.usec += 1000000;
  }
  return d;
}

bool UATimeEqual(UATimeValue a, UATimeValue b) { return a.sec == b.sec && a.usec == b.usec; }

// From 2,147,484 s, nearly 25 days, the result turns negative, so values must not be compared as
// if they only grew.
int32_t UATimeMs(UATimeValue t) {
  uint32_t ms = static_cast<uint32_t>(t.sec) * 1000u + static_cast<uint32_t>(t.usec / 1000);
  return static_cast<int32_t>(ms);
}

// An empty box still counts with its position: {0, 0, 0, 0} joined with {100, 100, 50, 50} gives
// {0, 0, 150, 150}.
UABox UAUnionBox(const UABox& a, const UABox& b) {
  int64_t x = std::min(a.x, b.x);
  int64_t y = std::min(a.y, b.y);
  int64_t right = std::max<int64_t>(static_cast<int64_t>(a.x) + a.width, static_cast<int64_t>(b.x) + b.width);
  int64_t bottom = std::max<int64_t>(static_cast<int64_t>(a.y) + a.height, static_cast<int64_t>(b.y) + b.height);
  return UABox{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(right - x),
               static_cast<int32_t>(bottom - y)};
}

// Each axis is filled on its own: {0, 0, 10, 10} and {5, 20, 10, 10} return false yet leave x 5
// and width 5 in out. Test the result, not the box. As out is cleared before the inputs are read,
// it must not be one of them.
bool UAIntersectBox(const UABox& a, const UABox& b, UABox* out) {
  UABox r;
  if (out != nullptr) *out = r;
  if (a.width == 0 || b.width == 0) return false;
  bool horizontal = false;
  bool vertical = false;
  int64_t left = std::max(a.x, b.x);
  int64_t right = std::min<int64_t>(static_cast<int64_t>(a.x) + a.width, static_cast<int64_t>(b.x) + b.width);
  if (left < right) {
    horizontal = true;
    r.x = static_cast<int32_t>(left);
    r.width = static_cast<int32_t>(right - left);
  }
  int64_t top = std::max(a.y, b.y);
  int64_t bottom = std::min<int64_t>(static_cast<int64_t>(a.y) + a.height, static_cast<int64_t>(b.y) + b.height);
  if (top < bottom) {
    vertical = true;
    r.y = static_cast<int32_t>(top);
    r.height = static_cast<int32_t>(bottom - top);
  }
  if (out != nullptr) *out = r;
  return horizontal && vertical;
}

// The destination needs room for box.width * box.height bytes. The stride serves as the image
// width in the bounds test.
bool UACropCopy(uint8_t* dst, const UABox& box, const uint8_t* src, int srcStride, int srcHeight) {
  if (dst == nullptr || src == nullptr || !BoxInside(box, srcStride, srcHeight)) return false;
  for (int row = 0; row < box.height; ++row) {
    std::memcpy(dst + static_cast<size_t>(row) * box.width,
                src + static_cast<size_t>(box.y + row) * srcStride + box.x, static_cast<size_t>(box.width));
  }
  return true;
}

bool UAResizeNearest(const uint8_t* src, int srcStride, int srcHeight, const UABox& srcBox, uint8_t* dst,
                     int dstWidth, int dstHeight, bool fit, UABox* out) {
  if (src == nullptr || dst == nullptr || out == nullptr) return false;
  if (srcBox.width <= 0 || srcBox.height <= 0 || dstWidth <= 0 || dstHeight <= 0) return false;
  if (!BoxInside(srcBox, srcStride, srcHeight)) return false;
  *out = UABox{};
  const size_t dstSize = static_cast<size_t>(dstWidth) * dstHeight;
  if (fit) std::memset(dst, 0, dstSize);
  const int sw = srcBox.width;
  const int sh = srcBox.height;
  if (sw == dstWidth && sh == dstHeight) {
    for (int row = 0; row < sh; ++row) {
      std::memcpy(dst + static_cast<size_t>(row) * dstWidth,
                  src + static_cast<size_t>(srcBox.y + row) * srcStride + srcBox.x, static_cast<size_t>(sw));
    }
    *out = UABox{0, 0, dstWidth, dstHeight};
    return true;
  }
  const double rx = static_cast<double>(sw) / dstWidth;
  const double ry = static_cast<double>(sh) / dstHeight;
  const bool smaller = sw < dstWidth && sh < dstHeight;
  // Upscaling covers the destination (excess cut off); otherwise the whole source fits.
  const bool chooseX = smaller ? rx <= ry : rx >= ry;
  // One ratio serves both axes, which keeps the proportions. Enlarging 100x50 to 400x400 compares
  // 0.25 with 0.125 and takes the height: 50 rows fill 400, and the columns beyond source column
  // 49 are cut off.
  const double ratio = chooseX ? rx : ry;
  const int S = chooseX ? sw : sh;
  const int D = chooseX ? dstWidth : dstHeight;
  // Fixed point with S << shift kept below 2^28. For S 640 and D 320 the shift is 18 and the step
  // 2 << 18, so every second pixel is taken. An S of 29 bits or more is refused.
  const int shift = 28 - BitCount(static_cast<uint32_t>(S));
  if (shift < 0) return false;
  const int64_t step = (static_cast<int64_t>(S) << shift) / D;
  int outW = dstWidth;
  int outH = dstHeight;
  // 640x480 fitted into 320x320 has ratio 2, so 320 columns and 240 rows are written and the rest
  // stays cleared.
  if (fit) {
    if (chooseX) {
      outH = std::min<int64_t>(dstHeight, static_cast<int64_t>(sh / ratio));
    } else {
      outW = std::min<int64_t>(dstWidth, static_cast<int64_t>(sw / ratio));
    }
  }
  std::vector<int> columns(static_cast<size_t>(outW));
  int64_t acc = 0;
  for (int j = 0; j < outW; ++j, acc += step) {
    columns[static_cast<size_t>(j)] = static_cast<int>(std::min<int64_t>(acc >> shift, sw - 1));
  }
  acc = 0;
  for (int i = 0; i < outH; ++i, acc += step) {
    // Without fit the other axis can run past the source: 640x480 into 320x320 reaches row 480 at
    // i = 240, and from there the last row repeats.
    const int sy = static_cast<int>(std::min<int64_t>(acc >> shift, sh - 1));
    const uint8_t* srow = src + static_cast<size_t>(srcBox.y + sy) * srcStride + srcBox.x;
    uint8_t* drow = dst + static_cast<size_t>(i) * dstWidth;
    for (int j = 0; j < outW; ++j) drow[j] = srow[columns[static_cast<size_t>(j)]];
  }
  *out = UABox{0, 0, outW, outH};
  return true;
}

bool UAFrameAllocate(UAFrame& frame, int width, int height) {
  UAFrameFree(frame);
  if (width <= 0 || height <= 0) return false;
  try {
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // All planes are allocated before any is swapped in, so a failure leaves the frame empty
    // rather than half built.
    std::vector<uint8_t> luma(pixels);
    std::vector<uint8_t> u(pixels / 4);
    std::vector<uint8_t> v(pixels / 4);
    frame.luma.swap(luma);
    frame.u.swap(u);
    frame.v.swap(v);
  } catch (const std::bad_alloc&) {
    return false;
  }
  frame.width = width;
  frame.height = height;
  frame.hold = 0;
  return true;
}

void UAFrameFree(UAFrame& frame) {
  // Swapping with a temporary gives the memory back; clear() would keep the capacity.
  std::vector<uint8_t>().swap(frame.luma);
  std::vector<uint8_t>().swap(frame.u);
  std::vector<uint8_t>().swap(frame.v);
  frame.width = 0;
  frame.height = 0;
  frame.hold = 0;
}

// Copies the luma plane only; u and v keep what they held, or are zero after a new allocation.
bool UAFrameCopy(UAFrame& dst, const UAFrame& src) {
  const size_t pixels = static_cast<size_t>(std::max(src.width, 0)) * static_cast<size_t>(std::max(src.height, 0));
  if (src.luma.size() < pixels) return false;
  // Only the pixel count has to match: a 480x640 frame takes a 640x480 source without
  // reallocating.
  if (static_cast<size_t>(std::max(dst.width, 0)) * static_cast<size_t>(std::max(dst.height, 0)) != pixels ||
      dst.luma.size() != pixels) {
    if (!UAFrameAllocate(dst, src.width, src.height)) return false;
  }
  dst.width = src.width;
  dst.height = src.height;
  std::copy_n(src.luma.begin(), pixels, dst.luma.begin());
  // The copy starts out free, whatever holds the source has.
  dst.hold = 0;
  return true;
}
