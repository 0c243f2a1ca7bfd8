#pragma once
// Pixel work of the memory output, done here rather than by SDL's generic software
// blitter: a source frame shown at its own size is converted straight onto the canvas,
// any other is converted and scaled once (by libyuv) to the size it is shown at, and each
// output frame only copies or blends the parts of the picture that changed.
// Pixels are 4 bytes, blue, green, red, then unused (BGRx) or straight alpha (BGRA).
#include "MultiVMR9.h"

#include <cstdint>
#include <vector>

namespace graphsmith::soft {

// Half-open pixel rectangle.
struct IRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  int64_t Area() const { return Empty() ? 0 : static_cast<int64_t>(x1 - x0) * (y1 - y0); }
  bool Contains(const IRect& r) const { return x0 <= r.x0 && y0 <= r.y0 && x1 >= r.x1 && y1 >= r.y1; }
  bool operator==(const IRect& o) const = default;
};
IRect Intersect(const IRect& a, const IRect& b);
// The pixels a rectangle in fractional pixels covers: each edge rounded to the nearest.
IRect RoundRect(float x0, float y0, float x1, float y1);

// A picture in memory: rows of `pitch` bytes.
struct Image {
  uint8_t* px = nullptr;
  int w = 0, h = 0;
  int pitch = 0;
};

// A scaled picture of the part (sx0, sy0)-(sx1, sy1), in the frame's pixels, of a frame:
// out is resized to w x h BGRx (BGRA when the frame is BGRx with alpha and keepAlpha).
// Nearest sample; YUV by the frame's colour standard.
void ScaleFrame(const VideoFrame& f, bool keepAlpha, float sx0, float sy0, float sx1, float sy1, int w, int h,
                std::vector<uint8_t>* out);
// Whether that part is w x h pixels of the frame at its own size, starting at (*x, *y).
bool AtOwnSize(const VideoFrame& f, float sx0, float sy0, float sx1, float sy1, int w, int h, int* x, int* y);
// The part (x, y, w, h) of a frame at its own size as BGRx rows of pitch bytes at dst.
void ConvertRect(const VideoFrame& f, int x, int y, int w, int h, uint8_t* dst, int pitch);

void Fill(const Image& dst, const IRect& r, COLORREF color);

// Draws the part (sx0, sy0)-(sx1, sy1) of src (in its pixels) on the rectangle
// (dx0, dy0)-(dx1, dy1) of dst, only inside clip. Nearest sample. alpha 0..255 scales the
// source's own alpha (srcAlpha) or makes an opaque source see-through.
struct Source {
  const uint8_t* px = nullptr;
  int w = 0, h = 0;
  int pitch = 0;
  bool alpha = false;
};
void Draw(const Source& src, float sx0, float sy0, float sx1, float sy1, const Image& dst, float dx0, float dy0,
          float dx1, float dy1, const IRect& clip, int alpha);

// Copies the part r of the canvas to out turned clockwise by angle (90, 180 or 270) about
// the centre; out is the canvas's size with sides swapped for a quarter turn.
void Rotate(const Image& canvas, const IRect& r, int angle, const Image& out);

}  // namespace graphsmith::soft
