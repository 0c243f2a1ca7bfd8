#pragma once
// Block routines of the decoder: copies between the macroblock workspace and the
// planes, chroma reduction and enlargement, dequantisation, inverse transforms and
// reconstruction. Each exists as an SSE2 routine and as a plain scalar routine that
// gives the same samples; a decoder uses one table of them.
#include <cstddef>
#include <cstdint>

namespace zavo {

struct BlockRoutines {
  // 256 contiguous bytes into a plane at macroblock (mx, my).
  void (*storeBlock)(const uint8_t* block, uint8_t* plane, ptrdiff_t stride, int mx, int my);
  // 16 x 16 samples of s at (16 mx, 16 my - dy) to d at macroblock (mx, my).
  void (*copyVerticalOffset)(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int mx, int my, int dy);
  // Macroblock (sx, sy) of s to macroblock (dx, dy) of d.
  void (*copyMacroblock)(const uint8_t* s, uint8_t* d, ptrdiff_t stride, int sx, int sy, int dx, int dy);
  // 16 x 16 samples of a plane at sample (x, y) into 256 bytes.
  void (*loadBlock)(const uint8_t* plane, ptrdiff_t stride, int x, int y, uint8_t* block);
  // 8 x 8 (stride 8) to 8 wide x 16 rows (stride 8).
  void (*enlargeVertical)(const uint8_t* in, uint8_t* out);
  // 8 wide x 16 rows (stride 8) to 16 x 16 (stride 16).
  void (*enlargeHorizontal)(const uint8_t* in, uint8_t* out);
  // 32 edge samples to 16.
  void (*reduceTopEdge)(const uint8_t* s, uint8_t* t);
  void (*reduceLeftEdge)(const uint8_t* s, uint8_t* t);
  // 16 x 16 (stride 16) to 8 wide x 16 rows (stride 8), then 16 rows to 8 (stride 8).
  void (*reduceHorizontal)(const uint8_t* in, uint8_t* out);
  void (*reduceVertical)(const uint8_t* in, uint8_t* out);
  // Dequantisation in place; `first` processes coefficient 0 only.
  void (*dequant4)(int16_t* c, int qp, bool first);
  void (*dequant8)(int16_t* c, int qp, bool first);
  void (*dequant16)(int16_t* c, int qp, bool first);
  // Inverse transforms in place: columns first, then rows.
  void (*idct4)(int16_t* c);
  void (*idct8)(int16_t* c);
  void (*idct16)(int16_t* c);
  // out = clip(pred + residual); flag 0: pred, 1: pred + residual[0], 7: per sample.
  void (*reconstruct)(uint8_t* out, ptrdiff_t outStride, const uint8_t* pred, ptrdiff_t predStride,
                      const int16_t* residual, int n, int flag);
};

const BlockRoutines& ScalarRoutines();
const BlockRoutines& Sse2Routines();
// The table a new decoder uses: SSE2 on every x86-64 processor.
const BlockRoutines& DefaultRoutines();

// Dequantisation scales (flat weighting, raster order) for quantiser % 6.
const int16_t* DequantTable4(int m);
const int16_t* DequantTable8(int m);
extern const int kS16[6];

}  // namespace zavo
