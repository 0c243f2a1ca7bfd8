#pragma once
// Conversion of a decoded picture (full-resolution Y, U, V planes) to 24-bit BGR rows.
#include <cstddef>
#include <cstdint>

namespace zavo {

// Bytes per BGR row: width x 3 rounded up to a multiple of 4.
inline size_t Bgr24Stride(int width) { return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3}; }

// SSE2 conversion of a whole picture; padding bytes at row ends are not written.
void yuv444_to_bgr24(uint8_t* bgr, const uint8_t* yuv, int width, int height);
// The rectangle (x, y, w, h) of a width x height picture into a whole-picture BGR buffer;
// the rest of the buffer is left as it is.
void yuv444_to_bgr24_rect(uint8_t* bgr, const uint8_t* yuv, int width, int height, int x, int y, int w, int h);
// The same conversion one pixel at a time; the reference for the SSE2 form.
void yuv444_to_bgr24_scalar(uint8_t* bgr, const uint8_t* yuv, int width, int height);

}  // namespace zavo
