#pragma once
// A closed-loop natural encoder for the tests: intra 16 x 16, 8 x 8 and 4 x 4 blocks
// with mode search, motion-compensated macroblocks (types 0 and 2) with a small motion
// search, and single-plane updates (type 3, lossless at quantiser 0). It keeps its own
// model of what the decoder reconstructs: edges, neighbour codes, mode and vector
// contexts are written here from the stream format; the arithmetic of prediction,
// dequantisation and inverse transforms uses the library's scalar routines.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "StreamWriter.h"
#include "TestSupport.h"

namespace zavo::test {

struct NaturalPlan {
  int type = 1;           // 0 motion copy, 1 intra, 2 motion with residual, 3 single plane
  bool split = false;     // intra: quadrants; type 2/3: four 8 x 8 blocks
  int subsplit = 0;       // intra quadrants split into 4 x 4 (bit per quadrant)
  bool qpSelect = false;  // use min(qp, qp_alt)
  int plane = 0;          // type 3
};

struct NaturalEncoderConfig {
  int width = 0, height = 0;
  int rowsPerSlice = 2;
  bool constrainedIntra = false;
  int qp = 20, qpAlt = 20, qpPlaneOffset = 0;
  int searchRange = 4;
  // Minds the bit rate as a real encoder would: the motion search weighs each vector's
  // bits against its error, and a type 2 macroblock with the predicted vector and no
  // residual is sent as a motion copy (type 0).
  bool rateAware = false;
  // Chooses each macroblock's plan; the default picks intra with a cycle of block
  // sizes in intra pictures and motion with residual in inter pictures.
  std::function<NaturalPlan(int mx, int my, bool intra)> plan;
};

class NaturalEncoder {
 public:
  explicit NaturalEncoder(const NaturalEncoderConfig& c);
  std::vector<uint8_t> Encode(const Picture& target, bool intra);
  // The encoder's own reconstruction of the last picture.
  Picture Reconstruction() const;
  std::map<std::string, int> stats;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A smooth photo-like picture: gradients, soft blobs, fine texture.
Picture MakePhoto(int width, int height, int seed, int shiftX = 0, int shiftY = 0);
double Psnr(const Picture& a, const Picture& b, int plane = -1);

}  // namespace zavo::test
