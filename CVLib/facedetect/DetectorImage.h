// Image routines shared by the face detectors: the nearest-neighbour resize that builds each
// pyramid level, the census code image the frontal cascade looks its tables up in, and the
// aligned square crop that re-examines a candidate face at a fixed scale. Integer arithmetic
// only; the caller supplies every buffer.
#pragma once

#include <cstdint>

// dst receives dstWidth x dstHeight bytes sampled from src (srcWidth x srcHeight).
void ResizeNearest(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth,
                   int dstHeight);

// codes receives width x height values in 0..510. Requires width >= 3 and height >= 3.
void ComputeCensusCodes(const uint8_t* src, int width, int height, uint16_t* codes);

// The segment of a candidate face: its top edge in source pixels. x2 may be moved by the crop.
struct CropSegment {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;
};

// Samples src bilinearly into dst (size x size bytes) so that the segment starts near output
// column size/4 and row size/anchorRowDivisor and spans about half the output width. Returns 1.
int CropAligned(const uint8_t* src, int srcWidth, int srcHeight, CropSegment& segment, uint8_t* dst,
                int size, int anchorRowDivisor);
