#pragma once
// Test-side writer of the picture stream: bits, Exp-Golomb codes, units and the
// elements of the macroblock layer and of synthetic coding, written from the stream
// format without the decoder's code.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavo::test {

class BitWriter {
 public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit(static_cast<int>((v >> i) & 1));
  }
  void f(bool b) { bit(b ? 1 : 0); }
  void ue(uint64_t v) {
    const uint64_t k = v + 1;
    int z = 63 - __builtin_clzll(k);
    u(z, 0);
    u(z + 1, k);
  }
  void se(int64_t v) { ue(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
  // z zero bits, then a 1.
  void zeros(int z) {
    u(z, 0);
    bit(1);
  }
  void align() {
    while (bits_ % 8) bit(0);
  }
  void bytes(const uint8_t* p, size_t n) {
    align();
    for (size_t i = 0; i < n; ++i) u(8, p[i]);
  }
  size_t bitCount() const { return bits_; }
  void append(const BitWriter& o) {
    for (size_t i = 0; i < o.bits_; ++i) bit((o.buf_[i / 8] >> (7 - i % 8)) & 1);
  }
  std::vector<uint8_t> take() {
    align();
    return buf_;
  }

 private:
  void bit(int b) {
    if (bits_ % 8 == 0) buf_.push_back(0);
    if (b) buf_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::vector<uint8_t> buf_;
  size_t bits_ = 0;
};

struct SeqLayer {
  int mode = 0;
  int width = 16;
  int height = 16;
  int mbCols = 1;
  int mbRows = 1;
  int rowsPerSlice = 1;
  int historySlots = 0;
  bool constrainedIntra = false;
};
// A layer with the grid that holds the picture.
SeqLayer Layer(int width, int height, int rowsPerSlice, int historySlots = 0, bool constrainedIntra = false, int mode = 0);

struct PicHeader {
  int layerId = 0;
  int kind = 0;  // 1 inter
  bool scroll = false;
  int syntheticStep = 0;
  int qp = 0;
  int qpAlt = 0;
  int qpPlaneOffset = 0;
};

// One access unit assembled unit by unit.
class AccessUnit {
 public:
  AccessUnit& unit(const std::vector<uint8_t>& body);
  AccessUnit& sequence(const std::vector<SeqLayer>& layers);
  AccessUnit& picture(const PicHeader& h);
  // A slice: header, then the macroblock bits of `mb` (already written), byte-aligned.
  AccessUnit& slice(int index, bool unchanged, BitWriter mb = {});
  const std::vector<uint8_t>& bytes() const { return data_; }
  std::vector<uint8_t>& bytes() { return data_; }

 private:
  std::vector<uint8_t> data_;
};
std::vector<uint8_t> SequenceBody(const std::vector<SeqLayer>& layers);
std::vector<uint8_t> PictureBody(const PicHeader& h);

// Macroblock-layer elements.
void Skip(BitWriter& w);
void CopyIntraAbove(BitWriter& w);
void CopyIntra(BitWriter& w, int bx, int by);
// Inter picture: restore history slot s (1 ..), with history_slots >= 2.
void CopySlot(BitWriter& w, int s);
// Inter picture block copy: left, above or (bx, by); `scrollEnable` as in the picture header.
void CopyLeft(BitWriter& w, int historySlots, bool scrollEnable);
void CopyAbove(BitWriter& w, int historySlots, bool scrollEnable);
void CopyBlock(BitWriter& w, int historySlots, bool scrollEnable, int bx, int by);
void Scroll(BitWriter& w, int historySlots, int dy);
void Raw(BitWriter& w, const uint8_t* y, const uint8_t* u, const uint8_t* v);

// Synthetic residual codes of one plane block, with the run rule of the stream.
void ResidualCodes(BitWriter& w, const std::vector<int>& codes);
int CodeOfResidual(int d);

// Palette macroblock. Replace: the palette and index map given; extend: new entries
// from `firstNew`; keep: index map only, with the stored index width.
struct PaletteMb {
  enum class Kind { Replace, Extend, Keep } kind = Kind::Replace;
  int width = 0;                           // index width
  std::vector<std::array<int, 3>> colours; // Replace: all; Extend: entries firstNew..last
  int firstNew = 0;
  int last = 0;
  std::vector<int> map;                    // 256 indexes (width > 0)
};
void Palette(BitWriter& w, const PaletteMb& p);

}  // namespace zavo::test
