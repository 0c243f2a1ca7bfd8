#pragma once
// A closed-loop encoder of screen content for the tests: lossless synthetic, palette
// and raw macroblocks, skips, copies, vertical scroll and history slots. It keeps its
// own model of the decoder's picture, reference and history, written from the
// stream format, so every stream it makes decodes exactly to its input.
#include <cstdint>
#include <map>
#include <vector>

#include "StreamWriter.h"
#include "TestSupport.h"

namespace zavo::test {

struct ScreenEncoderConfig {
  int width = 0, height = 0;
  int rowsPerSlice = 4;
  int historySlots = 4;
  bool scroll = true;
  std::vector<int> scrollCandidates;  // dy values tried for vertical scroll
  bool allowRaw = true;
  bool allowPalette = true;
  bool allowSynthetic = true;
  bool allowCopies = true;
  // A sequence header before every intra picture, as a live sender repeats it, so a
  // receiver that joins late can start.
  bool sequenceWithIntra = false;
};

class ScreenEncoder {
 public:
  explicit ScreenEncoder(const ScreenEncoderConfig& c);
  // One access unit; the first (and every `intra`) picture is an intra picture.
  std::vector<uint8_t> Encode(const Picture& target, bool intra);
  std::map<std::string, int> tools;  // how often each tool was used

 private:
  using Block = std::vector<uint8_t>;  // Y, U, V of 16 x 16
  Block TargetBlock(const Picture& t, int mx, int my) const;
  Block CurBlock(int mx, int my) const;
  Block RefBlockAt(int x, int y) const;
  void StoreCur(int mx, int my, const Block& b);
  void Code(BitWriter& w, const Block& b, int mx, int my, bool firstRow);
  void HistoryPush(int mb, const Block& b, bool intra);
  Block& Slot(int mb, int pos);

  ScreenEncoderConfig cfg_;
  int mbCols_, mbRows_, W_, H_;
  std::vector<uint8_t> cur_, ref_;  // padded planes W_ x H_ each
  std::vector<uint8_t> count_;
  std::vector<uint8_t> order_;
  std::vector<Block> slots_;
  bool first_ = true;
  // Palette state of the synthetic context.
  int palA_[256][3] = {}, palB_[256][3] = {};
  int palSize_ = 0, palWidth_ = 0;
};

// A 1080p-style desktop: gradient, windows with title bars, text, a photo area.
Picture MakeDesktop(int width, int height, int frame);

}  // namespace zavo::test
