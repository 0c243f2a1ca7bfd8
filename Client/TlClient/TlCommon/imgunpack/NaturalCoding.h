#pragma once
// Pieces of natural coding that the tests check one by one: intra prediction of one
// block, motion-vector prediction, the quantiser maps and the coefficient reader.
#include <cstdint>

#include "BitReader.h"

namespace zavo {

// Predicts an n x n block (stride n) from its top and left arrays (2n + 1 samples
// each, index 0 the corner). Luma blocks get the smoothing and the DC edge filter.
void PredictIntra(int n, int mode, const uint8_t* top, const uint8_t* left, bool luma, uint8_t* out);

struct MotionVector {
  int32_t x = 0;
  int32_t y = 0;
};
// Predictor of the neighbour code (digits above-left, above-right, above, left).
MotionVector PredictMotionVector(int code, MotionVector a, MotionVector l, MotionVector ar, MotionVector al);

int ChromaQp(int qp);
int QuantiserClass(int qp);
// The pattern of the unary pattern code.
int UnaryPattern(BitReader& br);

enum class RunTable { Intra, Inter8, Inter16 };
// One coefficient block of n x n (coef zeroed by the caller); returns the residual
// flag (1: a single coefficient at scan position 0, else 7).
int ReadCoefficients(BitReader& br, int n, RunTable table, int16_t* coef);

// Intra-mode coding of one block given its left and above context entries.
int ReadIntraMode(BitReader& br, int left, int above);

}  // namespace zavo
