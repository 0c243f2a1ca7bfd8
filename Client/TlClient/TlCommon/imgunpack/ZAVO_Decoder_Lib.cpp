// Decoder frame: unit container, sequence, picture and slice headers, plane sets,
// slice bookkeeping and the end of an access unit.
#include <platform/DebugOut.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZavoDecoder.h"

namespace zavo {

void ZeroBuffer::Free::operator()(uint8_t* p) const { std::free(p); }

bool ZeroBuffer::allocate(size_t n) {
  if (n == size && p) return true;
  p.reset(static_cast<uint8_t*>(std::calloc(n ? n : 1, 1)));
  size = p ? n : 0;
  return p != nullptr;
}

namespace {

struct SequenceLayer {
  int mode, reservedA, reservedB, width, height, mbCols, mbRows, rowsPerSlice, historySlots;
  bool constrainedIntra;
};

void MakePlaneSet(PlaneSet& ps, int mbCols, int mbRows, uint64_t version) {
  ps.stride = static_cast<ptrdiff_t>(mbCols + 2) * 16;
  ps.rows = (mbRows + 2) * 16;
  ps.planeBytes = static_cast<size_t>(ps.stride) * ps.rows;
  ps.mem.assign(3 * ps.planeBytes, 128);
  ps.version.assign(static_cast<size_t>(mbCols) * mbRows, version);
}

bool SameGeometry(const LayerRecord& r, const SequenceLayer& s) {
  return r.mode == s.mode && r.width == s.width && r.height == s.height && r.mbCols == s.mbCols &&
         r.mbRows == s.mbRows && r.historySlots == s.historySlots;
}

// Creates the buffers of a layer for its geometry; throws std::bad_alloc.
void CreateLayerBuffers(DecoderContext& ctx, Layer& L) {
  const LayerRecord& r = L.rec;
  const size_t mbs = static_cast<size_t>(r.mbCols) * r.mbRows;
  // Both plane sets start grey: one version for them.
  const uint64_t grey = ctx.freshVersion();
  MakePlaneSet(L.cur, r.mbCols, r.mbRows, grey);
  if (r.keepsReference()) {
    MakePlaneSet(L.ref, r.mbCols, r.mbRows, grey);
  } else {
    L.ref = PlaneSet{};
  }
  const size_t outBytes = static_cast<size_t>(r.width) * r.height;
  if (r.mode == kModeOwnOutput) {
    L.ownOutput.assign(3 * outBytes, 0);
    for (int p = 0; p < 3; ++p) L.out[p] = L.ownOutput.data() + p * outBytes;
    L.outCapacity = 3 * outBytes;
  } else {
    L.ownOutput.clear();
    L.ownOutput.shrink_to_fit();
    for (auto& o : L.out) o = nullptr;
    L.outCapacity = 0;
  }
  L.history = r.keepsReference() && r.historySlots > 0;
  if (L.history) {
    const size_t bytes = mbs * r.historySlots * kSlotBytes;
    if (bytes > kMaxHistoryBytes) throw std::bad_alloc();
    if (!L.histSlots.allocate(bytes)) throw std::bad_alloc();
    L.histCount.assign(mbs, 0);
    L.histOrder.resize(mbs * r.historySlots);
    L.histVersion.resize(mbs * r.historySlots);
    // Slots of one macroblock may differ from each other: a version for each.
    const uint64_t first = ctx.nextVersion;
    ctx.nextVersion += static_cast<uint64_t>(r.historySlots);
    for (size_t m = 0; m < mbs; ++m)
      for (int s = 0; s < r.historySlots; ++s) {
        L.histOrder[m * r.historySlots + s] = static_cast<uint8_t>(s);
        L.histVersion[m * r.historySlots + s] = first + static_cast<uint64_t>(s);
      }
  } else {
    L.histSlots = ZeroBuffer{};
    L.histCount.clear();
    L.histOrder.clear();
    L.histVersion.clear();
  }
  L.modeStride = 4 * r.mbCols + 1;
  L.modeCtx.assign(static_cast<size_t>(9) * L.modeStride, 2);
  for (auto& row : L.mvRows) row.assign(2 * static_cast<size_t>(r.mbCols + 2), 0);
  for (auto& row : L.availRows) row.assign(static_cast<size_t>(r.mbCols) + 2, 0);
  L.allocated = true;
}

int32_t ApplySequenceHeader(DecoderContext& ctx, BitReader& br) {
  br.u(8);
  const int layers = static_cast<int>(br.u(8)) + 1;
  if (layers > kMaxLayers) {
    TL_DBG("ZAVO, drop sequence header: %d layers", layers);
    throw BadStream{};
  }
  SequenceLayer s[kMaxLayers]{};
  for (int i = 0; i < layers; ++i) {
    SequenceLayer& q = s[i];
    q.mode = static_cast<int>(br.u(4));
    q.reservedA = static_cast<int>(br.u(4));
    q.reservedB = static_cast<int>(br.u(8));
    q.width = static_cast<int>(br.u(16));
    q.height = static_cast<int>(br.u(16));
    q.mbCols = static_cast<int>(br.u(16));
    q.mbRows = static_cast<int>(br.u(16));
    q.rowsPerSlice = static_cast<int>(br.u(16));
    q.historySlots = static_cast<int>(br.u(8));
    q.constrainedIntra = br.f();
    br.u(7);
    // The grid must hold the picture, and the slices must be countable.
    if (q.width < 1 || q.height < 1 || q.mbCols * 16 < q.width || q.mbRows * 16 < q.height ||
        q.rowsPerSlice < 1 || static_cast<int64_t>(q.mbCols + 2) * (q.mbRows + 2) > kMaxBorderedMacroblocks) {
      TL_DBG("ZAVO, drop sequence header: layer %d is %dx%d in %dx%d macroblocks, %d rows per slice", i, q.width,
             q.height, q.mbCols, q.mbRows, q.rowsPerSlice);
      throw BadStream{};
    }
    // A picture that cannot go out is refused before anything is allocated for it.
    if (q.mode != kModeOwnOutput && static_cast<size_t>(q.width) * q.height * 3 > ctx.callerOutSize) {
      TL_DBG("ZAVO, drop sequence header: %dx%d pictures do not fit the output buffer of %zu bytes", q.width, q.height,
             ctx.callerOutSize);
      throw BadStream{};
    }
  }
  try {
    for (int i = 0; i < layers; ++i) {
      Layer& L = ctx.layers[i];
      const bool reuse = L.allocated && SameGeometry(L.rec, s[i]);
      LayerRecord& r = L.rec;
      r.mode = s[i].mode;
      r.reservedA = s[i].reservedA;
      r.reservedB = s[i].reservedB;
      r.width = s[i].width;
      r.height = s[i].height;
      r.mbCols = s[i].mbCols;
      r.mbRows = s[i].mbRows;
      r.rowsPerSlice = s[i].rowsPerSlice;
      r.slices = (r.mbRows + r.rowsPerSlice - 1) / r.rowsPerSlice;
      r.historySlots = s[i].historySlots;
      r.constrainedIntra = s[i].constrainedIntra;
      r.layers = layers;
      r.index = i;
      r.lastSlice = -1;
      // Same geometry: the buffers stay with their contents (reference picture,
      // history); a new geometry makes them anew.
      if (!reuse) {
        L.allocated = false;
        CreateLayerBuffers(ctx, L);
      }
      for (auto& row : L.availRows) std::fill(row.begin(), row.end(), 0);
      for (auto& row : L.mvRows) std::fill(row.begin(), row.end(), 0);
    }
  } catch (const std::bad_alloc&) {
    for (int i = 0; i < layers; ++i) ctx.layers[i].allocated = false;
    ctx.numLayers = 0;
    std::fprintf(stderr, "%s %s: %s at %s, line %d\n", __DATE__, __TIME__, "out of memory", __FILE__, __LINE__);
    return kOutOfMemory;
  }
  for (int i = layers; i < kMaxLayers; ++i) ctx.layers[i].allocated = false;
  ctx.numLayers = layers;
  if (ctx.current >= layers) ctx.current = 0;
  return kDecodeOk;
}

void PointOutput(DecoderContext& ctx, Layer& L) {
  if (L.rec.mode == kModeOwnOutput) return;
  const size_t n = static_cast<size_t>(L.rec.width) * L.rec.height;
  if (!ctx.callerOut || 3 * n > ctx.callerOutSize) {
    for (auto& o : L.out) o = nullptr;
    L.outCapacity = 0;
    return;
  }
  for (int p = 0; p < 3; ++p) L.out[p] = ctx.callerOut + p * n;
  L.outCapacity = 3 * n;
}

void ApplyPictureHeader(DecoderContext& ctx, BitReader& br) {
  br.u(8);
  PictureHeader h;
  h.layerId = static_cast<int>(br.u(8));
  h.reservedD = static_cast<int>(br.u(8));
  h.pictureKind = static_cast<int>(br.u(8));
  h.scrollEnable = br.f();
  br.u(3);
  h.syntheticStep = static_cast<int>(br.u(2));
  br.u(2);
  h.qp = static_cast<int>(br.u(8));
  h.qpAlt = static_cast<int>(br.u(8));
  h.qpPlaneOffset = static_cast<int>(br.u(8));
  const int layer = h.layerId == 1 ? 1 : 0;
  if (layer >= ctx.numLayers) {
    TL_DBG("ZAVO, drop picture header: layer %d of a %d-layer sequence", layer, ctx.numLayers);
    throw BadStream{};
  }
  Layer& L = ctx.layers[layer];
  if (!L.rec.keepsReference() && h.inter()) {
    TL_DBG("ZAVO, drop picture header: inter picture on an intra-only layer");
    throw BadStream{};
  }
  ctx.current = layer;
  PointOutput(ctx, L);
  if (!L.out[0]) {
    TL_DBG("ZAVO, drop picture header: %dx%d picture does not fit the output buffer", L.rec.width, L.rec.height);
    throw BadStream{};
  }
  L.rec.pic = h;
  L.rec.lastSlice = -1;  // a new picture of this layer
  ctx.nat.qpMb = h.qp;
  ctx.nat.qpPlaneOffset = h.qpPlaneOffset;
}

// Prefetching two cache lines (eight macroblocks) ahead of macroblock x, a quarter of the
// line's rows at each macroblock: the lines the picture is written to, and for an inter
// picture those of the reference at the same place, where most predictions and copies lie.
// A macroblock row touches 48 lines per macroblock in each, more streams than the
// processor's own prefetching follows, and more misses at once than it keeps in flight.
void PrefetchAhead(const Layer& L, int x, int y, bool inter) {
  const int ahead = (x & ~3) + 8;
  if (ahead >= L.rec.mbCols) return;
  const ptrdiff_t stride = L.cur.stride;
  const ptrdiff_t at = static_cast<ptrdiff_t>(16 * y + 4 * (x & 3)) * stride + 16 * ahead;
  for (int p = 0; p < 3; ++p)
    for (int line = 0; line < 4; ++line) {
      __builtin_prefetch(L.cur.plane(p) + at + line * stride, 1);
      if (inter) __builtin_prefetch(L.ref.plane(p) + at + line * stride, 0);
    }
}

// Whole bordered lines of the slice's macroblock rows, reference to current. Slices
// are expected in increasing order: after slice k, slices above k count as done.
void CopySlice(Layer& L, int s) {
  if (!L.rec.keepsReference()) return;  // no reference: the slice keeps the last picture
  const int first = s * L.rec.rowsPerSlice;
  const int n = std::min(L.rec.rowsPerSlice, L.rec.mbRows - first);
  if (n <= 0) return;
  // Only the runs of macroblocks the current set does not hold already; the border
  // columns are never written and stay grey in both sets.
  const int cols = L.rec.mbCols;
  const ptrdiff_t stride = L.cur.stride;
  for (int y = first; y < first + n; ++y) {
    uint64_t* cv = L.cur.version.data() + static_cast<size_t>(y) * cols;
    const uint64_t* rv = L.ref.version.data() + static_cast<size_t>(y) * cols;
    for (int x = 0; x < cols;) {
      if (cv[x] == rv[x]) {
        ++x;
        continue;
      }
      int end = x;
      for (; end < cols && cv[end] != rv[end]; ++end) cv[end] = rv[end];
      const size_t bytes = static_cast<size_t>(end - x) * 16;
      for (int p = 0; p < 3; ++p) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(16 * y) * stride + 16 * x;
        for (int line = 0; line < 16; ++line)
          std::memcpy(L.cur.plane(p) + off + line * stride, L.ref.plane(p) + off + line * stride, bytes);
      }
      x = end;
    }
  }
}

// The picture into the output planes: everything, or, where the owner keeps its
// buffers, only the macroblocks the buffer does not hold already.
void WriteOutput(DecoderContext& ctx, Layer& L) {
  const LayerRecord& r = L.rec;
  const ptrdiff_t stride = L.cur.stride;
  if (!ctx.keepOutputs) {
    for (auto& o : ctx.outputs) o = OutputRecord{};
    for (int p = 0; p < 3; ++p) {
      const uint8_t* src = L.cur.plane(p);
      uint8_t* dst = L.out[p];
      for (int row = 0; row < r.height; ++row)
        std::memcpy(dst + static_cast<size_t>(row) * r.width, src + row * stride, r.width);
    }
    return;
  }
  auto same = [&](const OutputRecord& o) {
    return o.buffer == L.out[0] && o.width == r.width && o.height == r.height && o.mbCols == r.mbCols &&
           o.mbRows == r.mbRows;
  };
  int k = same(ctx.outputs[0]) ? 0 : same(ctx.outputs[1]) ? 1 : -1;
  if (k < 0) {
    k = ctx.outputs[0].buffer == nullptr ? 0 : ctx.outputs[1].buffer == nullptr ? 1 : 1 - ctx.lastOutput;
    OutputRecord& o = ctx.outputs[k];
    o.buffer = L.out[0];
    o.width = r.width;
    o.height = r.height;
    o.mbCols = r.mbCols;
    o.mbRows = r.mbRows;
    o.version.assign(static_cast<size_t>(r.mbCols) * r.mbRows, 0);  // 0: no version
  }
  ctx.lastOutput = k;
  // Another buffer at the same place holds nothing known any more.
  OutputRecord& o = ctx.outputs[k];
  if (ctx.outputs[1 - k].buffer == o.buffer) ctx.outputs[1 - k] = OutputRecord{};
  const int cols = std::min(r.mbCols, (r.width + 15) / 16);
  for (int y = 0; y < r.mbRows && 16 * y < r.height; ++y) {
    uint64_t* ov = o.version.data() + static_cast<size_t>(y) * r.mbCols;
    const uint64_t* cv = L.cur.version.data() + static_cast<size_t>(y) * r.mbCols;
    const int lines = std::min(16, r.height - 16 * y);
    for (int x = 0; x < cols;) {
      if (ov[x] == cv[x]) {
        ++x;
        continue;
      }
      int end = x;
      for (; end < cols && ov[end] != cv[end]; ++end) ov[end] = cv[end];
      const int x0 = 16 * x, x1 = std::min(16 * end, r.width);
      for (int p = 0; p < 3; ++p) {
        const uint8_t* src = L.cur.plane(p) + static_cast<ptrdiff_t>(16 * y) * stride + x0;
        uint8_t* dst = L.out[p] + static_cast<size_t>(16 * y) * r.width + x0;
        for (int line = 0; line < lines; ++line)
          std::memcpy(dst + static_cast<size_t>(line) * r.width, src + line * stride, static_cast<size_t>(x1 - x0));
      }
      x = end;
    }
  }
}

void DecodeSlice(DecoderContext& ctx, BitReader& br) {
  br.u(8);
  br.u(8);
  const int sliceIndex = static_cast<int>(br.u(16));
  const bool unchanged = br.f();
  br.u(7);
  if (ctx.numLayers == 0) {
    TL_DBG("ZAVO, drop slice: no sequence header yet");
    throw BadStream{};
  }
  Layer& L = ctx.layer();
  LayerRecord& r = L.rec;
  if (sliceIndex >= r.slices) {
    TL_DBG("ZAVO, drop slice %d: the picture has %d slices", sliceIndex, r.slices);
    throw BadStream{};
  }
  // The picture header may predate a sequence header that made the layer intra-only:
  // its inter tools would read a reference picture the layer no longer has.
  if (r.pic.inter() && !r.keepsReference()) {
    TL_DBG("ZAVO, drop slice %d: inter picture on an intra-only layer", sliceIndex);
    throw BadStream{};
  }
  r.firstRow = sliceIndex * r.rowsPerSlice;
  ctx.syn.paletteSize = 0;
  ctx.syn.indexWidth = 0;
  ResetNaturalSliceContext(L);
  std::fill(L.availRows[L.availAbove].begin(), L.availRows[L.availAbove].end(), 0);

  for (int s = r.lastSlice + 1; s < sliceIndex; ++s) CopySlice(L, s);
  r.lastSlice = sliceIndex;

  if (unchanged) {
    CopySlice(L, sliceIndex);
  } else {
    const int end = std::min(r.mbRows, r.firstRow + r.rowsPerSlice);
    const bool inter = r.pic.inter() && r.keepsReference();
    for (int y = r.firstRow; y < end; ++y) {
      for (int x = 0; x < r.mbCols; ++x) {
        PrefetchAhead(L, x, y, inter);
        DecodeMacroblock(ctx, x, y, y == r.firstRow);
      }
      L.availAbove = 1 - L.availAbove;
      NextNaturalRow(L);
    }
    br.byteAlign();
  }
  br.reset();
}

int32_t EndOfAccessUnit(DecoderContext& ctx) {
  if (ctx.numLayers == 0) return kDecodeOk;
  Layer& L = ctx.layer();
  LayerRecord& r = L.rec;
  for (int s = r.lastSlice + 1; s < r.slices; ++s) CopySlice(L, s);
  r.lastSlice = -1;
  PointOutput(ctx, L);
  if (!L.out[0]) {
    TL_DBG("ZAVO, %dx%d picture does not fit the output buffer", r.width, r.height);
    return kUnknownUnit;
  }
  WriteOutput(ctx, L);
  if (ctx.numLayers == 1) {
    if (r.keepsReference()) std::swap(L.cur, L.ref);
  } else if (ctx.current == 1) {
    ctx.current = 0;
    Layer& first = ctx.layers[0];
    if (first.rec.keepsReference()) std::swap(first.cur, first.ref);
  }
  return kDecodeOk;
}

}  // namespace

int32_t create_decoder(std::unique_ptr<DecoderContext>& out) {
  try {
    out = std::make_unique<DecoderContext>();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s %s: %s at %s, line %d\n", __DATE__, __TIME__, "out of memory", __FILE__, __LINE__);
    return kOutOfMemory;
  }
  Workspace& ws = out->ws;
  std::memset(ws.decodedMem, 128, sizeof ws.decodedMem);
  std::memset(ws.pred, 128, sizeof ws.pred);
  std::memset(ws.chroma, 128, sizeof ws.chroma);
  std::memset(ws.top, 128, sizeof ws.top);
  std::memset(ws.left, 128, sizeof ws.left);
  std::printf("ZAVO Decoder - Profile = PROFILE_%d, Version = %d (Code: %s), Level = %d\n", 4, 0, "1.1.9.6", 1);
  return kDecodeOk;
}

int32_t free_decoder(std::unique_ptr<DecoderContext>& ctx) {
  ctx.reset();
  return 0;
}

void set_block_routines(DecoderContext* ctx, const BlockRoutines& rt) { ctx->rt = &rt; }

bool output_difference(const DecoderContext* ctx, const uint8_t* a, const uint8_t* b, std::vector<uint8_t>& changed,
                       int& mbCols, int& mbRows) {
  if (!ctx || !a || !b || a == b) return false;
  const OutputRecord* ra = nullptr;
  const OutputRecord* rb = nullptr;
  for (const OutputRecord& o : ctx->outputs) {
    if (o.buffer == a) ra = &o;
    if (o.buffer == b) rb = &o;
  }
  if (!ra || !rb || ra->width != rb->width || ra->height != rb->height || ra->mbCols != rb->mbCols ||
      ra->mbRows != rb->mbRows)
    return false;
  mbCols = ra->mbCols;
  mbRows = ra->mbRows;
  changed.resize(ra->version.size());
  for (size_t i = 0; i < changed.size(); ++i)
    changed[i] = ra->version[i] == 0 || ra->version[i] != rb->version[i] ? 1 : 0;
  return true;
}

// Units are read where they lie in the access unit; nothing is copied. Any unit that
// breaks the stream's rules (lengths, sizes, indexes, runs, vectors) ends the access
// unit with -100 before the decoder reads or writes outside its buffers. The output
// planes follow the caller's buffer of this call, also for an access unit without a
// picture header.
int32_t decode_picture(DecoderContext* ctx, const uint8_t* data, int32_t length, uint8_t* output, size_t outputSize) {
  if (!ctx || (!data && length > 0)) return kUnknownUnit;
  ctx->callerOut = output;
  ctx->callerOutSize = output ? outputSize : 0;
  const size_t total = length > 0 ? static_cast<size_t>(length) : 0;
  size_t offset = 0;
  try {
    while (offset < total) {
      if (total - offset < 5) {
        TL_DBG("ZAVO, drop access unit: %zu stray bytes at its end", total - offset);
        return kUnknownUnit;
      }
      const uint32_t L = static_cast<uint32_t>(data[offset]) | static_cast<uint32_t>(data[offset + 1]) << 8 |
                         static_cast<uint32_t>(data[offset + 2]) << 16 | static_cast<uint32_t>(data[offset + 3]) << 24;
      if (L < 1 || L > kUnitBufferSize || L > total - offset - 4) {
        TL_DBG("ZAVO, drop access unit: unit length %u at offset %zu of %zu", L, offset, total);
        return kUnknownUnit;
      }
      const uint8_t type = data[offset + 4];
      ctx->br = BitReader(data + offset + 4, L);
      offset += 4 + static_cast<size_t>(L);
      // A unit of its type byte alone carries no header to apply: it is passed over
      // (the type still answers for itself), and the next unit follows five bytes on.
      if (L == 1 && type <= kUnitSlice) {
        if (type == kUnitPicture && !ctx->sequenceSeen) return kNoSequenceHeader;
        TL_DBG("ZAVO, empty unit of type %u passed over", type);
        continue;
      }
      switch (type) {
        case kUnitSequence: {
          const int32_t rc = ApplySequenceHeader(*ctx, ctx->br);
          if (rc != kDecodeOk) return rc;
          ctx->sequenceSeen = true;
          break;
        }
        case kUnitPicture:
          if (!ctx->sequenceSeen) return kNoSequenceHeader;
          ApplyPictureHeader(*ctx, ctx->br);
          break;
        case kUnitSlice:
          DecodeSlice(*ctx, ctx->br);
          break;
        default:
          TL_DBG("ZAVO, unknown unit type %u", type);
          return kUnknownUnit;
      }
    }
    return EndOfAccessUnit(*ctx);
  } catch (const BadStream&) {
    return kUnknownUnit;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}

}  // namespace zavo
