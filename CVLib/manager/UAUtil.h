// Small helpers shared by the engine: time values, integer boxes, region copies, the
// nearest-neighbour region resize and decoded frames.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct UATimeValue {
  int32_t sec = 0;
  int32_t usec = 0;  // 0..999,999
};

struct UABox {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const UABox&) const = default;
};

// Hold bits of a decoded frame.
constexpr uint32_t UA_HOLD_PASS = 1;
constexpr uint32_t UA_HOLD_HISTORY = 2;
constexpr uint32_t UA_HOLD_FRONTAL_PENDING = 4;
constexpr uint32_t UA_HOLD_PROFILE_PENDING = 8;

struct UAFrame {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> luma;  // width * height
  std::vector<uint8_t> u;     // width * height / 4
  std::vector<uint8_t> v;
  uint32_t hold = 0;
};

// Monotonic clock; tests may put their own in place (nullptr restores the real one).
UATimeValue UATimeNow();
void UASetTimeSource(std::function<UATimeValue()> source);
UATimeValue UATimeDiff(UATimeValue a, UATimeValue b);
bool UATimeEqual(UATimeValue a, UATimeValue b);
// seconds * 1000 + microseconds / 1000, wrapping like a 32-bit signed count.
int32_t UATimeMs(UATimeValue t);

UABox UAUnionBox(const UABox& a, const UABox& b);
bool UAIntersectBox(const UABox& a, const UABox& b, UABox* out);
// Copies the box's rows into a packed destination; false when the box leaves the source.
bool UACropCopy(uint8_t* dst, const UABox& box, const uint8_t* src, int srcStride, int srcHeight);

// Nearest-neighbour resize of the source box of a grey image (row stride srcStride,
// srcHeight rows) into a packed destination of dstWidth x dstHeight. Without fit the whole
// destination is written; with fit only the fitted part, the rest cleared. The output box
// is {0, 0, width, height}; false when refused.
bool UAResizeNearest(const uint8_t* src, int srcStride, int srcHeight, const UABox& srcBox, uint8_t* dst,
                     int dstWidth, int dstHeight, bool fit, UABox* out);

bool UAFrameAllocate(UAFrame& frame, int width, int height);
void UAFrameFree(UAFrame& frame);
bool UAFrameCopy(UAFrame& dst, const UAFrame& src);
