// Macroblock layer: skip, copy, history and coded macroblocks; the per-macroblock
// history; availability, neighbour code and edge arrays; storing into the picture.
#include <platform/DebugOut.h>

#include <algorithm>
#include <cstring>

#include "ZavoDecoder.h"

namespace zavo {

namespace {

// Where a macroblock's samples come from. SkipInter and SlotSelect take them from the history,
// SkipIntra and CopyBlock from the current plane set, Scroll from the reference, and Coded from
// the bits.
enum class Kind { SkipIntra, SkipInter, CopyBlock, SlotSelect, Scroll, Coded };

// Macroblock x owns the four columns from 1 + 4 * x, so x = 2 fills columns 9 to 12.
// DecodeMacroblock calls this on every path but natural coding, so that these entries do not keep
// the modes of an earlier macroblock.
void SetModeContextDC(Layer& L, int x) {
  for (int r = 5; r <= 8; ++r) std::memset(L.modeCtx.data() + r * L.modeStride + 1 + 4 * x, 2, 4);
}

// Copy sources may lie in the border, never beyond it.
void CheckSourceMacroblock(const LayerRecord& r, int64_t sx, int64_t sy) {
  // Positions count macroblocks and the planes have a border one macroblock wide: with 10 columns
  // sx may run from -1 to 10.
  if (sx < -1 || sx > r.mbCols || sy < -1 || sy > r.mbRows) {
    TL_DBG("ZAVO, drop slice: copy source macroblock (%lld, %lld) outside the picture", static_cast<long long>(sx),
           static_cast<long long>(sy));
    throw BadStream{};
  }
}

// A macroblock of an inter picture just stored keeps the reference's version where it
// equals the reference there (most of a screen stays still), else takes a new one. An
// intra picture renews everything and is not compared.
uint64_t VersionAfterStore(DecoderContext& ctx, Layer& L, int x, int y) {
  if (!L.rec.keepsReference() || !L.rec.pic.inter()) return ctx.freshVersion();
  const ptrdiff_t stride = L.cur.stride;
  const ptrdiff_t at = static_cast<ptrdiff_t>(16 * y) * stride + 16 * x;
  for (int p = 0; p < 3; ++p) {
    const uint8_t* c = L.cur.plane(p) + at;
    const uint8_t* r = L.ref.plane(p) + at;
    for (int line = 0; line < 16; ++line)
      if (std::memcmp(c + line * stride, r + line * stride, 16) != 0) return ctx.freshVersion();
  }
  // Equal numbers stand for equal samples, which lets CopySlice and WriteOutput pass over this
  // macroblock.
  return L.ref.version[static_cast<size_t>(y) * L.rec.mbCols + x];
}

// Only the order bytes move, not the samples: with pos = 2, {0, 1, 2, 3} becomes {2, 0, 1, 3}.
void MoveToFront(uint8_t* order, int pos) {
  uint8_t e = order[pos];
  std::memmove(order + 1, order, static_cast<size_t>(pos));
  order[0] = e;
}

}  // namespace

// The code comes from the availability rows as they are, border entries included:
// without constrained intra every macroblock marks itself available, so inside the
// picture the code is 0x1111, but at the left edge it is 0x0110 and at the right edge
// 0x1011 (the border entries stay 0). The vector predictor of those codes is the
// border's (0, 0), so vectors stay coded directly there too.
int NeighbourCode(DecoderContext& ctx, int x, bool firstRowOfSlice) {
  Layer& L = ctx.layer();
  const uint8_t* above = L.availAboveRow();
  const uint8_t* cur = L.availCurRow();
  const int left = cur[x] ? 1 : 0;  // entry x holds column x - 1
  // In the first row of a slice only the left digit says anything; PrepareEdges does not read the
  // row above there, although the other digits are 1.
  if (firstRowOfSlice) return left ? 0x1111 : 0x1110;
  return (above[x] ? 0x1000 : 0) | (above[x + 2] ? 0x100 : 0) | (above[x + 1] ? 0x10 : 0) | left;
}

// Fills the edge arrays from the current plane set, so the neighbours must be stored there first.
// Entry 0 is the corner, entries 1 to 16 lie beside the macroblock and 17 to 32 continue past it.
// Unavailable parts are filled from available ones, or with 128 when there are none.
void PrepareEdges(DecoderContext& ctx, int x, int y, bool firstRowOfSlice) {
  Layer& L = ctx.layer();
  Workspace& ws = ctx.ws;
  const int code = NeighbourCode(ctx, x, firstRowOfSlice);
  ws.code = code;
  const ptrdiff_t stride = L.cur.stride;
  for (int p = 0; p < 3; ++p) {
    const uint8_t* P = L.cur.plane(p) + static_cast<ptrdiff_t>(16 * y) * stride + 16 * x;
    uint8_t* T = ws.top[p];
    uint8_t* Lf = ws.left[p];
    // Read before availability is considered: at x = 0 this is the border column, and each case
    // without a left neighbour overwrites these entries.
    for (int i = 0; i < 16; ++i) Lf[1 + i] = P[i * stride - 1];
    if (firstRowOfSlice) {
      Lf[0] = 128;
      if (code == 0x1110) {
        std::memset(T, 128, 33);
        std::memset(Lf, 128, 33);
      } else {
        std::memset(T, Lf[1], 33);
        std::memset(Lf + 17, Lf[16], 16);
      }
      continue;
    }
    T[0] = Lf[0] = P[-stride - 1];
    std::memcpy(T + 1, P - stride, 32);
    // Halves round up: 100 and 103 give 102.
    auto avg = [](int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); };
    // The samples below the left neighbour are not read from the picture. With a left neighbour
    // Lf[17] to Lf[32] repeat Lf[16]; without one they get the same value as the entries above
    // them.
    switch (code) {
      case 0x0000:
        std::memset(T, 128, 33);
        std::memset(Lf, 128, 33);
        break;
      case 0x0001:
        std::memset(T, Lf[1], 33);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x0010:
        std::memset(T + 17, T[16], 16);
        std::memset(Lf, T[1], 33);
        break;
      case 0x0011:
        T[0] = Lf[0] = avg(T[1], Lf[1]);
        std::memset(T + 17, T[16], 16);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x0100: {
        const uint8_t v = T[17];
        std::memset(T, v, 17);
        std::memset(Lf, v, 33);
        break;
      }
      case 0x0101:
        // The corner comes first because the next line spreads it over the top entries.
        Lf[0] = avg(T[17], Lf[1]);
        std::memset(T, Lf[0], 17);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x0110:
        T[0] = T[1];
        std::memset(Lf, T[1], 33);
        break;
      case 0x0111:
        T[0] = Lf[0] = avg(T[1], Lf[1]);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x1000:
        std::memset(T + 1, T[0], 32);
        std::memset(Lf + 1, Lf[0], 32);
        break;
      case 0x1001:
        std::memset(T + 1, T[0], 32);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x1010:
        std::memset(T + 17, T[16], 16);
        std::memset(Lf + 1, Lf[0], 32);
        break;
      case 0x1011:
        std::memset(T + 17, T[16], 16);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x1100:
        std::memset(T + 1, avg(T[17], T[0]), 16);
        std::memset(Lf + 1, Lf[0], 32);
        break;
      case 0x1101:
        std::memset(T + 1, avg(T[17], T[0]), 16);
        std::memset(Lf + 17, Lf[16], 16);
        break;
      case 0x1110:
        std::memset(Lf + 1, Lf[0], 32);
        break;
      default:  // 0x1111
        std::memset(Lf + 17, Lf[16], 16);
        break;
    }
  }
}

// Parses one macroblock, updates its history, then builds its samples. The caller goes left to
// right and top to bottom, since availability, edges and copies look at macroblocks already
// stored. The errors thrown here come before the history changes.
void DecodeMacroblock(DecoderContext& ctx, int x, int y, bool firstRowOfSlice) {
  Layer& L = ctx.layer();
  const LayerRecord& r = L.rec;
  BitReader& br = ctx.br;
  const BlockRoutines& rt = *ctx.rt;
  Workspace& ws = ctx.ws;
  uint8_t* avail = L.availCurRow() + 1;  // avail[x] is this macroblock's entry
  const bool inter = r.pic.inter();
  const ptrdiff_t stride = L.cur.stride;

  // With constrained intra the entry starts at 0; history skips, slot selections and scrolls leave
  // it there, while the branches that set it to 1 make the macroblock usable as a neighbour.
  avail[x] = r.constrainedIntra ? 0 : 1;
  Kind kind = Kind::Coded;
  int64_t sx = 0, sy = 0, dy = 0;
  int slot = 0;
  int singlePlane = -1;

  if (br.f()) {
    kind = inter ? Kind::SkipInter : Kind::SkipIntra;
    if (!inter) {
      avail[x] = 1;
      // The source is the left neighbour, or the one above in column 0. The very first macroblock
      // thus copies (0, -1), which lies in the border.
      sx = x > 0 ? x - 1 : 0;
      sy = x > 0 ? y : y - 1;
    }
    SetModeContextDC(L, x);
  } else if (br.f()) {
    if (!inter) {
      avail[x] = 1;
      kind = Kind::CopyBlock;
      if (br.f()) {
        sx = x;
        sy = y - 1;
      } else {
        const int64_t bx = br.se();
        // Offsets are subtracted: at (5, 3), bx = 2 and by = 1 give the source (3, 2). The cap
        // keeps the signed conversion in range and is still larger than any row number, so a
        // capped offset fails CheckSourceMacroblock.
        const int64_t by = static_cast<int64_t>(std::min<uint64_t>(br.ue(), 1u << 20));
        sx = x - bx;
        sy = y - by;
      }
    } else {
      // The flag is in the stream only when there are at least two slots; reading it otherwise
      // would shift all bits that follow.
      const bool slotSelect = r.historySlots >= 2 ? br.f() : false;
      if (slotSelect) {
        kind = Kind::SlotSelect;
        // Slot 0 is what a plain skip shows, so numbering starts at 1: with 4 slots the codes 0 to
        // 2 select slots 1 to 3.
        const uint64_t s = br.ue() + 1;
        if (s >= static_cast<uint64_t>(r.historySlots)) {
          TL_DBG("ZAVO, drop slice: history slot %llu of %d", static_cast<unsigned long long>(s), r.historySlots);
          throw BadStream{};
        }
        slot = static_cast<int>(s);
      } else {
        const bool block = r.pic.scrollEnable ? br.f() : true;
        if (block) {
          kind = Kind::CopyBlock;
          avail[x] = 1;
          if (br.f()) {
            sx = x - 1;
            sy = y;
          } else if (br.f()) {
            sx = x;
            sy = y - 1;
          } else {
            const int64_t bx = br.se();
            const int64_t by = static_cast<int64_t>(std::min<uint64_t>(br.ue(), 1u << 20));
            sx = x - bx;
            sy = y - by;
          }
        } else {
          kind = Kind::Scroll;
          dy = br.se();
          // dy counts lines, not macroblocks. At y = 2, dy = 40 puts the top at -8, partly in the
          // border and allowed; dy = 49 gives -17 and is refused.
          const int64_t top = 16 * static_cast<int64_t>(y) - dy;
          if (top < -16 || top > 16 * static_cast<int64_t>(r.mbRows)) {
            TL_DBG("ZAVO, drop slice: scroll by %lld leaves the picture", static_cast<long long>(dy));
            throw BadStream{};
          }
        }
      }
    }
    SetModeContextDC(L, x);
  } else {
    const int method = static_cast<int>(br.u(2));
    switch (method) {
      case 0:
      case 2:
        avail[x] = 1;
        SetModeContextDC(L, x);
        DecodeSynthetic(ctx, method, x, y, firstRowOfSlice);
        break;
      case 1:
        singlePlane = DecodeNatural(ctx, x, y, firstRowOfSlice);
        break;
      default: {
        avail[x] = 1;
        SetModeContextDC(L, x);
        // Raw samples start at the next whole byte: 256 for each plane, 768 in all.
        br.byteAlign();
        for (int p = 0; p < 3; ++p) std::memcpy(ws.decoded(p), br.bytes(256), 256);
        break;
      }
    }
  }
  if (kind == Kind::CopyBlock) CheckSourceMacroblock(r, sx, sy);
  if (kind == Kind::SkipIntra) CheckSourceMacroblock(r, sx, sy);
  // These two kinds are rebuilt from the slot alone, and without history there is no slot to read.
  if ((kind == Kind::SkipInter || kind == Kind::SlotSelect) && !L.history) {
    TL_DBG("ZAVO, drop slice: history tool on a layer without history");
    throw BadStream{};
  }

  // History update, before the reconstruction.
  const int mbIndex = y * r.mbCols + x;
  if (L.history) {
    const int slots = r.historySlots;
    uint8_t* order = L.histOrder.data() + static_cast<size_t>(mbIndex) * slots;
    uint8_t& count = L.histCount[mbIndex];
    if (!inter) {
      // An intra picture restarts the history with one filled slot, written through `front` below.
      for (int s = 0; s < slots; ++s) order[s] = static_cast<uint8_t>(s);
      count = 1;
    } else if (kind == Kind::SkipInter) {
      // unchanged
    } else if (kind == Kind::SlotSelect) {
      // Slots from `count` on are not filled yet and take a copy of the front one: with count 1
      // and slot 2, slots 1 and 2 are filled and count becomes 3.
      while (slot >= count) {
        std::memcpy(L.slot(mbIndex, count), L.slot(mbIndex, 0), kSlotBytes);
        L.slotVersion(mbIndex, count) = L.slotVersion(mbIndex, 0);
        ++count;
      }
      MoveToFront(order, slot);
    } else if (singlePlane >= 0) {
      // no reordering
    } else if (count >= slots) {
      // All slots are in use, so the last in order comes to the front and is overwritten below.
      MoveToFront(order, slots - 1);
    } else {
      // The next unused slot comes to the front: with count 1, {0, 1, 2} becomes {1, 0, 2}.
      MoveToFront(order, count);
      ++count;
    }
  }

  // Reconstruction into the current plane set.
  uint8_t* front = L.history ? L.slot(mbIndex, 0) : nullptr;
  uint64_t& version = L.cur.version[static_cast<size_t>(mbIndex)];
  switch (kind) {
    case Kind::SkipInter:
    case Kind::SlotSelect: {
      // The current set often holds the slot already (a still part of the screen).
      const uint64_t v = L.slotVersion(mbIndex, 0);
      // The same version means the same samples, so the store can be left out.
      if (version == v) return;
      for (int p = 0; p < 3; ++p) rt.storeBlock(front + 256 * p, L.cur.plane(p), stride, x, y);
      version = v;
      return;
    }
    case Kind::SkipIntra:
    case Kind::CopyBlock:
      for (int p = 0; p < 3; ++p)
        rt.loadBlock(L.cur.plane(p), stride, static_cast<int>(16 * sx), static_cast<int>(16 * sy), ws.decoded(p));
      break;
    // The source need not start on a macroblock boundary, so its position is given in samples.
    case Kind::Scroll:
      for (int p = 0; p < 3; ++p)
        rt.loadBlock(L.ref.plane(p), stride, 16 * x, static_cast<int>(16 * y - dy), ws.decoded(p));
      break;
    case Kind::Coded:
      if (singlePlane >= 0) {
        for (int p = 0; p < 3; ++p) {
          if (p == singlePlane) {
            rt.storeBlock(ws.decoded(p), L.cur.plane(p), stride, x, y);
            if (front) std::memcpy(front + 256 * p, ws.decoded(p), 256);
          } else {
            rt.copyMacroblock(L.ref.plane(p), L.cur.plane(p), stride, x, y, x, y);
          }
        }
        version = VersionAfterStore(ctx, L, x, y);
        // The slot's other two planes keep their old samples while the picture took its own from
        // the reference. The two may differ, so they must not share a version.
        if (front) L.slotVersion(mbIndex, 0) = ctx.freshVersion();  // one plane of the slot replaced
        return;
      }
      break;
  }
  for (int p = 0; p < 3; ++p) {
    rt.storeBlock(ws.decoded(p), L.cur.plane(p), stride, x, y);
    if (front) std::memcpy(front + 256 * p, ws.decoded(p), 256);
  }
  // This must follow the stores, because it compares the stored samples with the reference.
  version = VersionAfterStore(ctx, L, x, y);
  // Slot and picture now hold the same samples; the shared number lets a later skip return early.
  if (front) L.slotVersion(mbIndex, 0) = version;
}

}  // namespace zavo
