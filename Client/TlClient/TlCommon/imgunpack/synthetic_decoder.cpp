// Synthetic coding: vertical sample prediction with run-length coded residuals, and
// palettes with a run-length coded index map. For text, user interfaces, flat areas.
#include <platform/DebugOut.h>

#include <algorithm>
#include <cstring>

#include "ZavoDecoder.h"

namespace zavo {

namespace {

// Step and wrap modulus of each synthetic_step value.
constexpr int kStep[4] = {1, 2, 4, 1};
constexpr int kModulus[4] = {256, 129, 65, 256};

inline uint8_t SyntheticClip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Room after a block for FillRun's last word.
constexpr size_t kFillSlack = 8;

// n bytes of value v at p, in whole 8-byte words: up to 7 bytes past the run are
// written too, which the caller's buffer has room for and overwrites later.
inline void FillRun(uint8_t* p, uint8_t v, size_t n) {
  const uint64_t word = 0x0101010101010101ull * v;
  for (size_t i = 0; i < n; i += 8) std::memcpy(p + i, &word, 8);
}

// Residual codes of one plane block of n samples; `codes` holds n + kFillSlack bytes.
void ReadCodes(BitReader& br, int n, uint8_t* codes) {
  int last = 0, beforeLast = 255;
  int k = 0;
  while (k < n) {
    if (last == beforeLast) {
      const int r = static_cast<int>(br.ue() % 256);
      // A run is always followed by one more code inside the block.
      if (k + r >= n) {
        TL_DBG("ZAVO, drop slice: residual run of %d at sample %d of %d", r, k, n);
        throw BadStream{};
      }
      FillRun(codes + k, static_cast<uint8_t>(last), static_cast<size_t>(r));
      k += r;
    }
    // z zeros, a one and two bits; past 20 zeros the two bits may call for eight more.
    const uint64_t v = br.peek();
    const int lead = v == 0 ? 64 : __builtin_clzll(v);
    int code;
    if (lead <= 20) {
      br.skip(lead + 3);
      code = 4 * lead + static_cast<int>((v << (lead + 1)) >> 62);
    } else {
      const int z = br.leadingZeros();
      const int s = static_cast<int>(br.u(2));
      code = z <= 20 ? 4 * z + s : s == 3 ? static_cast<int>(br.u(8)) : 84 + s;
    }
    codes[k++] = static_cast<uint8_t>(code);
    beforeLast = last;
    last = code;
  }
}

// 0, 1, 2 ... -> 0, -1, 1, -2, 2 ...
inline int Residual(int code) { return (code >> 1) ^ -(code & 1); }

// Step 1 wraps modulo 256: byte arithmetic over whole rows.
template <int W>
void ReconstructWrapping(const uint8_t* __restrict codes, const uint8_t* above, uint8_t* __restrict out) {
  uint8_t prev[W];
  std::memcpy(prev, above, W);
  for (int row = 0; row < W; ++row) {
    const uint8_t* c = codes + row * W;
    uint8_t* o = out + row * W;
    for (int x = 0; x < W; ++x) {
      const uint8_t d = static_cast<uint8_t>((c[x] >> 1) ^ static_cast<uint8_t>(0 - (c[x] & 1)));
      prev[x] = static_cast<uint8_t>(prev[x] + d);
      o[x] = prev[x];
    }
  }
}

// Rebuilds a w x w block row by row, each sample from the one above it; `above` is
// the row placed in front of the block.
void Reconstruct(const uint8_t* codes, const uint8_t* above, uint8_t* out, int w, int syntheticStep) {
  if (syntheticStep == 0) {
    if (w == 16) return ReconstructWrapping<16>(codes, above, out);
    if (w == 8) return ReconstructWrapping<8>(codes, above, out);
  }
  const int st = kStep[syntheticStep];
  const int wrap = kModulus[syntheticStep] * st;
  for (int row = 0; row < w; ++row) {
    const uint8_t* up = row == 0 ? above : out + (row - 1) * w;
    for (int x = 0; x < w; ++x) {
      const int d = Residual(codes[row * w + x]);
      int v;
      if (syntheticStep == 0) {
        v = (up[x] + d) & 255;
      } else if (w == 16) {
        int m = up[x] + st * d;
        if (m < -(st / 2)) m += wrap;
        else if (m > 255 + st / 2) m -= wrap;
        v = SyntheticClip(m);
      } else {
        // Reduced chroma: the residual is scaled by 4 x synthetic_step, not by the
        // step of the full-size blocks, and wraps by the truncating remainder.
        int m = (up[x] + 4 * syntheticStep * d) % wrap;
        v = m < 0 ? SyntheticClip(m + wrap) : m > 255 ? SyntheticClip(m - wrap) : m;
      }
      out[row * w + x] = static_cast<uint8_t>(v);
    }
  }
}

void SamplePrediction(DecoderContext& ctx, int x, int y, bool firstRowOfSlice) {
  BitReader& br = ctx.br;
  Workspace& ws = ctx.ws;
  const int step = ctx.layer().rec.pic.syntheticStep;
  const bool reduced = br.f();
  PrepareEdges(ctx, x, y, firstRowOfSlice);
  uint8_t codes[256 + kFillSlack];
  for (int p = 0; p < 3; ++p) {
    if (p == 0 || !reduced) {
      std::memcpy(ws.decodedMem[p], ws.top[p] + 1, 16);
      ReadCodes(br, 256, codes);
      Reconstruct(codes, ws.decodedMem[p], ws.decoded(p), 16, step);
    } else {
      alignas(16) uint8_t above[16];
      ctx.rt->reduceTopEdge(ws.top[p] + 1, above);
      ReadCodes(br, 64, codes);
      Reconstruct(codes, above, ws.chroma[p], 8, step);
      alignas(16) uint8_t tall[128];
      ctx.rt->enlargeVertical(ws.chroma[p], tall);
      ctx.rt->enlargeHorizontal(tall, ws.decoded(p));
    }
  }
}

void ReadColour(BitReader& br, int* e) {
  e[0] = static_cast<int>(br.u(8));
  e[1] = static_cast<int>(br.u(8));
  e[2] = static_cast<int>(br.u(8));
}

void Palette(DecoderContext& ctx) {
  BitReader& br = ctx.br;
  SyntheticContext& sc = ctx.syn;
  int w = sc.indexWidth;
  int size = sc.paletteSize;
  int (*colours)[3] = sc.paletteA;
  bool replaceA = false;
  if (br.f()) {
    const bool replace = br.f();
    w = static_cast<int>(br.u(4));
    if (w > 8) {
      TL_DBG("ZAVO, drop slice: palette index width %d", w);
      throw BadStream{};
    }
    if (replace) {
      const int last = w > 0 ? static_cast<int>(br.u(w)) : 0;
      for (int i = 0; i <= last; ++i) ReadColour(br, sc.paletteB[i]);
      size = last + 1;
      colours = sc.paletteB;
      replaceA = true;
    } else if (w > 0) {
      const int last = static_cast<int>(br.u(w));
      for (int i = size; i <= last; ++i) ReadColour(br, sc.paletteA[i]);
      size = last + 1;
    } else {
      // Extending with no index width: the colour read is not used.
      ReadColour(br, sc.paletteB[0]);
      size = 0;
    }
  }
  // The index map goes run by run into the colours of the three planes; indexes
  // beyond the entries read take what the 256-entry palette holds.
  alignas(16) uint8_t planes[3][256 + kFillSlack];
  if (w > 0) {
    int k = 0;
    while (k < 256) {
      const uint8_t v = static_cast<uint8_t>(br.u(w));
      const uint64_t r = br.ue();
      if (r > static_cast<uint64_t>(255 - k)) {
        TL_DBG("ZAVO, drop slice: palette run of %llu at sample %d", static_cast<unsigned long long>(r), k);
        throw BadStream{};
      }
      const size_t n = static_cast<size_t>(r) + 1;
      for (int p = 0; p < 3; ++p) FillRun(planes[p] + k, static_cast<uint8_t>(colours[v][p]), n);
      k += static_cast<int>(n);
    }
  } else {
    for (int p = 0; p < 3; ++p) FillRun(planes[p], static_cast<uint8_t>(colours[0][p]), 256);
  }
  for (int p = 0; p < 3; ++p) std::memcpy(ctx.ws.decoded(p), planes[p], 256);
  if (replaceA) std::memcpy(sc.paletteA, sc.paletteB, sizeof sc.paletteA);
  sc.indexWidth = w;
  sc.paletteSize = size;
}

}  // namespace

void DecodeSynthetic(DecoderContext& ctx, int method, int x, int y, bool firstRowOfSlice) {
  if (method == 0) SamplePrediction(ctx, x, y, firstRowOfSlice);
  else Palette(ctx);
}

}  // namespace zavo
