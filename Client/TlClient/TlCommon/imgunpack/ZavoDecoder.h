#pragma once
// The picture-stream decoder: plain functions over one decoder context. An access
// unit is a run of units (sequence header, picture header, slices); the decoder keeps
// the sequence, the reference picture and the macroblock history between calls.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "BitReader.h"
#include "BlockRoutines.h"

namespace zavo {

// Result codes of decode_picture.
constexpr int32_t kDecodeOk = 0;
constexpr int32_t kUnknownUnit = -100;    // unknown unit type, or a unit that breaks the stream's rules
constexpr int32_t kNoSequenceHeader = -101;
constexpr int32_t kOutOfMemory = -102;

// Unit types.
constexpr uint8_t kUnitSequence = 0;
constexpr uint8_t kUnitPicture = 1;
constexpr uint8_t kUnitSlice = 2;

constexpr size_t kUnitBufferSize = 8000000;  // longest unit the stream may carry
constexpr int kMaxLayers = 2;
// Largest picture grid accepted, border included: 4096 x 4096 samples.
constexpr int64_t kMaxBorderedMacroblocks = int64_t{258} * 258;
// Largest macroblock history of one layer; a stream asking for more is answered as
// out of memory.
constexpr size_t kMaxHistoryBytes = size_t{512} << 20;

constexpr int kModeIntraOnly = 1;   // no reference picture, no history
constexpr int kModeOwnOutput = 8;   // decodes into output planes of its own

// Bytes of one history slot: Y, U and V blocks of 16 x 16.
constexpr size_t kSlotBytes = 768;

struct PictureHeader {
  int layerId = 0;
  int reservedD = 0;
  int pictureKind = 0;  // 1: inter picture
  bool scrollEnable = false;
  int syntheticStep = 0;
  int qp = 0;
  int qpAlt = 0;
  int qpPlaneOffset = 0;
  bool inter() const { return pictureKind == 1; }
};

struct LayerRecord {
  int mode = 0;
  int reservedA = 0;
  int reservedB = 0;
  int width = 0;
  int height = 0;
  int mbCols = 0;
  int mbRows = 0;
  int rowsPerSlice = 1;
  int slices = 0;
  int historySlots = 0;
  bool constrainedIntra = false;
  int layers = 1;
  int index = 0;
  PictureHeader pic;
  int firstRow = 0;
  int lastSlice = -1;
  bool keepsReference() const { return mode != kModeIntraOnly; }
};

// Three planes of equal size with a border of one macroblock on every side.
// Each macroblock carries a version: two buffers whose macroblocks at one place have
// the same version hold the same samples there, so copies between them can be left out.
struct PlaneSet {
  std::vector<uint8_t> mem;
  std::vector<uint64_t> version;  // per macroblock of the grid
  ptrdiff_t stride = 0;
  int rows = 0;
  size_t planeBytes = 0;
  uint8_t* plane(int p) { return mem.data() + p * planeBytes + 16 * stride + 16; }
  const uint8_t* plane(int p) const { return mem.data() + p * planeBytes + 16 * stride + 16; }
};

// Zero-filled storage that costs nothing until touched (history slots).
struct ZeroBuffer {
  struct Free {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Free> p;
  size_t size = 0;
  bool allocate(size_t n);
};

struct Layer {
  LayerRecord rec;
  bool allocated = false;
  PlaneSet cur, ref;
  std::vector<uint8_t> ownOutput;  // layer mode 8
  uint8_t* out[3] = {nullptr, nullptr, nullptr};
  size_t outCapacity = 0;
  // Macroblock history: per macroblock a count, an order list and the slots.
  bool history = false;
  std::vector<uint8_t> histCount;
  std::vector<uint8_t> histOrder;
  std::vector<uint64_t> histVersion;  // per slot as stored (not per position)
  ZeroBuffer histSlots;
  // Availability rows (above, current), one border entry on each side.
  std::vector<uint8_t> availRows[2];
  int availAbove = 0;
  // Intra-mode context of natural coding: 9 rows of 4 x mb_cols + 1 entries.
  std::vector<uint8_t> modeCtx;
  int modeStride = 0;
  // Motion-vector candidate rows (above, current), entry k for column k - 1.
  std::vector<int32_t> mvRows[2];
  int mvAbove = 0;

  uint8_t* availAboveRow() { return availRows[availAbove].data(); }
  uint8_t* availCurRow() { return availRows[1 - availAbove].data(); }
  int32_t* mvAboveRow() { return mvRows[mvAbove].data(); }
  int32_t* mvCurRow() { return mvRows[1 - mvAbove].data(); }
  uint64_t& slotVersion(int mbIndex, int position) {
    const size_t base = static_cast<size_t>(mbIndex) * rec.historySlots;
    return histVersion[base + histOrder[base + position]];
  }
  uint8_t* slot(int mbIndex, int position) {
    return histSlots.p.get() + (static_cast<size_t>(mbIndex) * rec.historySlots + histOrder[static_cast<size_t>(mbIndex) * rec.historySlots + position]) * kSlotBytes;
  }
};

// The macroblock workspace: decoded blocks (each after its top neighbour row),
// prediction blocks, chroma work blocks and the edge arrays of each plane.
struct Workspace {
  alignas(16) uint8_t decodedMem[3][16 + 256];
  alignas(16) uint8_t pred[3][256];
  alignas(16) uint8_t chroma[3][64];
  uint8_t top[3][33];
  uint8_t left[3][33];
  int code = 0;
  uint8_t* decoded(int p) { return decodedMem[p] + 16; }
};

struct SyntheticContext {
  int paletteA[256][3] = {};
  int paletteB[256][3] = {};
  int paletteSize = 0;
  int indexWidth = 0;
};

struct NaturalContext {
  int qpMb = 0;
  int qpc = 0;
  int qpPlaneOffset = 0;
  alignas(16) int16_t coef[256];
  alignas(16) uint8_t predBlock[256];
};

// What an output buffer was last given: the version of each macroblock.
struct OutputRecord {
  const uint8_t* buffer = nullptr;
  int width = 0, height = 0, mbCols = 0, mbRows = 0;
  std::vector<uint64_t> version;
};

struct DecoderContext {
  Layer layers[kMaxLayers];
  uint64_t nextVersion = 1;
  uint64_t freshVersion() { return nextVersion++; }
  // Set by an owner that never writes into its output buffers: rows a buffer already
  // holds are then not copied again.
  bool keepOutputs = false;
  OutputRecord outputs[2];
  int lastOutput = 0;
  int numLayers = 0;
  int current = 0;
  bool sequenceSeen = false;
  const BlockRoutines* rt = &DefaultRoutines();
  Workspace ws;
  SyntheticContext syn;
  NaturalContext nat;
  BitReader br;
  uint8_t* callerOut = nullptr;
  size_t callerOutSize = 0;

  Layer& layer() { return layers[current]; }
};

// Creates a context; 0, or -102 when memory runs out.
int32_t create_decoder(std::unique_ptr<DecoderContext>& out);
// Decodes one access unit into `output` (Y, U, V planes of width x height each; at
// most `outputSize` bytes are written). 0, -100, -101 or -102.
int32_t decode_picture(DecoderContext* ctx, const uint8_t* data, int32_t length, uint8_t* output, size_t outputSize);
int32_t free_decoder(std::unique_ptr<DecoderContext>& ctx);

// Macroblocks (row by row, mbCols x mbRows) in which output buffer `a` may differ from
// output buffer `b`; false when the decoder does not know what both hold.
bool output_difference(const DecoderContext* ctx, const uint8_t* a, const uint8_t* b, std::vector<uint8_t>& changed,
                       int& mbCols, int& mbRows);

// Tests pick the scalar or the SSE2 routines.
void set_block_routines(DecoderContext* ctx, const BlockRoutines& rt);

// Inside the decoder.
void DecodeMacroblock(DecoderContext& ctx, int x, int y, bool firstRowOfSlice);
int NeighbourCode(DecoderContext& ctx, int x, bool firstRowOfSlice);
void PrepareEdges(DecoderContext& ctx, int x, int y, bool firstRowOfSlice);
void DecodeSynthetic(DecoderContext& ctx, int method, int x, int y, bool firstRowOfSlice);
// Natural macroblock; returns the coded plane of a single-plane macroblock, else -1.
int DecodeNatural(DecoderContext& ctx, int x, int y, bool firstRowOfSlice);
void ResetNaturalSliceContext(Layer& layer);
void NextNaturalRow(Layer& layer);
// Zigzag scan of an n x n block (n = 2, 4, 8, 16, 32): raster positions.
const uint16_t* ZigzagScan(int n);

}  // namespace zavo
