/*
 * Serialises the stream's units and macroblock elements into bits, most significant bit first. A
 * test fills a BitWriter through the element functions, hands it to AccessUnit::slice, and chains
 * sequence, picture and slice calls to build one access unit. Values are written as given, so the
 * caller keeps the order of calls and the agreement between headers and elements.
 */
#include "StreamWriter.h"

namespace zavo::test {

SeqLayer Layer(int width, int height, int rowsPerSlice, int historySlots, bool constrainedIntra, int mode) {
  SeqLayer l;
  l.mode = mode;
  l.width = width;
  l.height = height;
  // Rounds up to whole 16-sample macroblocks: a height of 1080 gives 68 rows, a width of 1920
  // gives 120 columns.
  l.mbCols = (width + 15) / 16;
  l.mbRows = (height + 15) / 16;
  l.rowsPerSlice = rowsPerSlice;
  l.historySlots = historySlots;
  l.constrainedIntra = constrainedIntra;
  return l;
}

std::vector<uint8_t> SequenceBody(const std::vector<SeqLayer>& layers) {
  BitWriter w;
  w.u(8, 0);
  // The count is stored less one, so a single layer writes 0 and the list must not be empty.
  w.u(8, layers.size() - 1);
  for (const SeqLayer& l : layers) {
    w.u(4, l.mode);
    w.u(4, 0);
    w.u(8, 0);
    w.u(16, l.width);
    w.u(16, l.height);
    w.u(16, l.mbCols);
    w.u(16, l.mbRows);
    w.u(16, l.rowsPerSlice);
    w.u(8, l.historySlots);
    w.f(l.constrainedIntra);
    w.u(7, 0);
  }
  return w.take();
}

std::vector<uint8_t> PictureBody(const PicHeader& h) {
  BitWriter w;
  w.u(8, 1);
  w.u(8, h.layerId);
  w.u(8, 0);
  w.u(8, h.kind);
  // The scroll flag, the two-bit step and the padding share one byte, so only steps 0 to 3 fit.
  w.f(h.scroll);
  w.u(3, 0);
  w.u(2, h.syntheticStep);
  w.u(2, 0);
  w.u(8, h.qp);
  w.u(8, h.qpAlt);
  // A negative offset keeps its low eight bits: -2 is written as 0xFE.
  w.u(8, h.qpPlaneOffset);
  return w.take();
}

AccessUnit& AccessUnit::unit(const std::vector<uint8_t>& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  // The length prefix goes lowest byte first, unlike the fields inside a body: 300 becomes 2C 01
  // 00 00.
  for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(n >> (8 * i)));
  data_.insert(data_.end(), body.begin(), body.end());
  return *this;
}
AccessUnit& AccessUnit::sequence(const std::vector<SeqLayer>& layers) { return unit(SequenceBody(layers)); }
AccessUnit& AccessUnit::picture(const PicHeader& h) { return unit(PictureBody(h)); }
// The header takes exactly five bytes, so the macroblock bits start on a byte boundary and any
// alignment done earlier inside `mb`, as by Raw, still holds.
AccessUnit& AccessUnit::slice(int index, bool unchanged, BitWriter mb) {
  BitWriter w;
  w.u(8, 2);
  w.u(8, 0);
  w.u(16, index);
  w.f(unchanged);
  w.u(7, 0);
  std::vector<uint8_t> body = w.take();
  std::vector<uint8_t> rest = mb.take();
  body.insert(body.end(), rest.begin(), rest.end());
  return unit(body);
}

void Skip(BitWriter& w) { w.f(true); }
void CopyIntraAbove(BitWriter& w) {
  w.f(false);
  w.f(true);
  w.f(true);
}
void CopyIntra(BitWriter& w, int bx, int by) {
  w.f(false);
  w.f(true);
  w.f(false);
  w.se(bx);
  w.ue(by);
}
void CopySlot(BitWriter& w, int s) {
  w.f(false);
  w.f(true);
  w.f(true);
  w.ue(s - 1);
}
// Both optional flags appear only under the conditions tested here. The arguments must match the
// layer and picture headers, or a reader takes the following bits for the wrong fields.
static void BlockPrefix(BitWriter& w, int historySlots, bool scrollEnable) {
  w.f(false);
  w.f(true);
  if (historySlots >= 2) w.f(false);
  if (scrollEnable) w.f(true);
}
void CopyLeft(BitWriter& w, int historySlots, bool scrollEnable) {
  BlockPrefix(w, historySlots, scrollEnable);
  w.f(true);
}
void CopyAbove(BitWriter& w, int historySlots, bool scrollEnable) {
  BlockPrefix(w, historySlots, scrollEnable);
  w.f(false);
  w.f(true);
}
void CopyBlock(BitWriter& w, int historySlots, bool scrollEnable, int bx, int by) {
  BlockPrefix(w, historySlots, scrollEnable);
  w.f(false);
  w.f(false);
  w.se(bx);
  w.ue(by);
}
// Writes the scroll choice without a condition, so it belongs only in pictures whose header sets
// `scroll`.
void Scroll(BitWriter& w, int historySlots, int dy) {
  w.f(false);
  w.f(true);
  if (historySlots >= 2) w.f(false);
  w.f(false);
  w.se(dy);
}
void Raw(BitWriter& w, const uint8_t* y, const uint8_t* u, const uint8_t* v) {
  w.f(false);
  w.f(false);
  w.u(2, 3);
  w.bytes(y, 256);
  w.bytes(u, 256);
  w.bytes(v, 256);
}

// Folds signs into one non-negative range: 0, -1, 1, -2, 2 become 0, 1, 2, 3, 4. Residuals from
// -128 to 127 thus fit codes 0 to 255.
int CodeOfResidual(int d) { return d >= 0 ? 2 * d : -2 * d - 1; }

// The quotient by four goes out as zero bits and a 1, the remainder in two bits: code 7 is 01 then
// 11. From 84 on the prefix stays at 21 zeros; remainders 0 to 2 mean 84 to 86, and 3 announces a
// plain eight-bit code.
static void OneCode(BitWriter& w, int code) {
  if (code < 84) {
    w.zeros(code / 4);
    w.u(2, code % 4);
  } else if (code <= 86) {
    w.zeros(21);
    w.u(2, code - 84);
  } else {
    w.zeros(21);
    w.u(2, 3);
    w.u(8, code);
  }
}

void ResidualCodes(BitWriter& w, const std::vector<int>& codes) {
  // The start values differ, so no run count precedes the first code, yet a block that opens with
  // 0 gets one right after it.
  int last = 0, beforeLast = 255;
  size_t k = 0;
  const size_t n = codes.size();
  while (k < n) {
    if (last == beforeLast) {
      // Repeat `last` as long as it lasts, leaving the block's final sample to a code.
      size_t r = 0;
      while (k + r < n - 1 && codes[k + r] == last && r < 255) ++r;
      // Written even when 0, since two equal codes always call for a count. For 5, 5, 5, 5, 9 the
      // output is 5, 5, run 2, 9.
      w.ue(r);
      k += r;
    }
    const int code = codes[k++];
    OneCode(w, code);
    beforeLast = last;
    last = code;
  }
}

void Palette(BitWriter& w, const PaletteMb& p) {
  w.f(false);
  w.f(false);
  w.u(2, 2);
  if (p.kind == PaletteMb::Kind::Keep) {
    w.f(false);
  } else {
    w.f(true);
    w.f(p.kind == PaletteMb::Kind::Replace);
    w.u(4, p.width);
    if (p.width > 0) w.u(p.width, p.last);
    // The number of entries is not sent, so `colours` must agree with `last` and, when extending,
    // `firstNew`.
    for (const auto& c : p.colours) {
      w.u(8, c[0]);
      w.u(8, c[1]);
      w.u(8, c[2]);
    }
  }
  // Keep sends no width, but `p.width` must still equal the stored one because it sizes these
  // indexes.
  if (p.width > 0) {
    size_t k = 0;
    while (k < 256) {
      const int v = p.map[k];
      size_t r = 0;
      while (k + 1 + r < 256 && p.map[k + 1 + r] == v) ++r;
      w.u(p.width, v);
      // Counts the repeats after the first index, so a uniform map is one index with run 255.
      w.ue(r);
      k += r + 1;
    }
  }
}

}  // namespace zavo::test
