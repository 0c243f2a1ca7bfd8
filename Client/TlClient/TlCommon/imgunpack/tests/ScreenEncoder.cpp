/*
 * Turns pictures into access units one macroblock at a time, and draws the synthetic desktop
 * frames the tests feed it. For each 16 x 16 block Encode tries the cheap ways first (unchanged,
 * history slot, copy within the picture, vertical scroll) and falls back to Code, which writes the
 * smallest of its candidate codings. The result goes into cur_ before the next macroblock, because
 * later copies and predictions read it there, and cur_ becomes ref_ once the picture is complete.
 * History order, slot contents and palette state carry over between macroblocks, so calls must
 * follow stream order and one encoder serves one stream.
 */
#include "ScreenEncoder.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>

namespace zavo::test {

// Sizes are rounded up to whole macroblocks: 33 x 17 gives 3 x 2 macroblocks and padded planes of
// 48 x 32. The history arrays keep at least one entry per macroblock even when historySlots is 0.
ScreenEncoder::ScreenEncoder(const ScreenEncoderConfig& c) : cfg_(c) {
  mbCols_ = (c.width + 15) / 16;
  mbRows_ = (c.height + 15) / 16;
  W_ = mbCols_ * 16;
  H_ = mbRows_ * 16;
  cur_.assign(static_cast<size_t>(3) * W_ * H_, 128);
  ref_ = cur_;
  const size_t mbs = static_cast<size_t>(mbCols_) * mbRows_;
  count_.assign(mbs, 0);
  order_.resize(mbs * std::max(1, c.historySlots));
  slots_.assign(mbs * std::max(1, c.historySlots), Block(768, 0));
  // Each macroblock starts with the identity permutation. From then on order_ is only permuted or
  // reset, so every slot index stays present exactly once.
  for (size_t m = 0; m < mbs; ++m)
    for (int s = 0; s < c.historySlots; ++s) order_[m * c.historySlots + s] = static_cast<uint8_t>(s);
}

// A block is three consecutive 256-byte planes, indexed 256 * p + 16 * r + c; plane 1, row 2,
// column 3 is byte 291.
ScreenEncoder::Block ScreenEncoder::TargetBlock(const Picture& t, int mx, int my) const {
  Block b(768, 0);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const int x = 16 * mx + c, y = 16 * my + r;
        // Outside the picture the grid is padded with zeros.
        b[256 * p + 16 * r + c] = (x < t.width && y < t.height) ? t.at(p, x, y) : 0;
      }
  return b;
}

ScreenEncoder::Block ScreenEncoder::CurBlock(int mx, int my) const {
  Block b(768);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 16; ++r)
      std::memcpy(&b[256 * p + 16 * r], &cur_[static_cast<size_t>(p) * W_ * H_ + static_cast<size_t>(16 * my + r) * W_ + 16 * mx], 16);
  return b;
}

// Takes pixel coordinates, unlike CurBlock, since a scroll source need not lie on the macroblock
// grid. The caller must keep all 16 rows and columns inside the padded planes.
ScreenEncoder::Block ScreenEncoder::RefBlockAt(int x, int y) const {
  Block b(768);
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 16; ++r)
      std::memcpy(&b[256 * p + 16 * r], &ref_[static_cast<size_t>(p) * W_ * H_ + static_cast<size_t>(y + r) * W_ + x], 16);
  return b;
}

void ScreenEncoder::StoreCur(int mx, int my, const Block& b) {
  for (int p = 0; p < 3; ++p)
    for (int r = 0; r < 16; ++r)
      std::memcpy(&cur_[static_cast<size_t>(p) * W_ * H_ + static_cast<size_t>(16 * my + r) * W_ + 16 * mx], &b[256 * p + 16 * r], 16);
}

// pos counts by recency, 0 being the newest; order_ maps it to the storage slot, so reordering the
// history moves bytes of indices and not 768-byte blocks. Needs historySlots > 0 and pos below it.
ScreenEncoder::Block& ScreenEncoder::Slot(int mb, int pos) {
  const int n = cfg_.historySlots;
  return slots_[static_cast<size_t>(mb) * n + order_[static_cast<size_t>(mb) * n + pos]];
}

// The history rule for every macroblock that is not skipped or restored.
void ScreenEncoder::HistoryPush(int mb, const Block& b, bool intra) {
  const int n = cfg_.historySlots;
  if (n == 0) return;
  uint8_t* order = &order_[static_cast<size_t>(mb) * n];
  if (intra) {
    for (int s = 0; s < n; ++s) order[s] = static_cast<uint8_t>(s);
    count_[mb] = 1;
  } else {
    // Takes the next unused slot, or the least recent one when all are in use, and moves it to the
    // front. With n = 4, order 0 1 2 3 and a count of 1, slot 1 is taken and the order becomes 1 0
    // 2 3; with a count of 4, slot 3 is overwritten.
    const int pos = count_[mb] >= n ? n - 1 : count_[mb];
    const uint8_t e = order[pos];
    std::memmove(order + 1, order, pos);
    order[0] = e;
    if (count_[mb] < n) ++count_[mb];
  }
  Slot(mb, 0) = b;
}

namespace {

// Smallest width that can hold the index last: 0 gives 0, 1 gives 1, 4 gives 3, 15 gives 4.
int BitsFor(int last) {
  int w = 0;
  while ((1 << w) <= last) ++w;
  return w;
}

}  // namespace

// Codes one macroblock with the cheapest of palette, lossless synthetic and raw.
void ScreenEncoder::Code(BitWriter& out, const Block& b, int mx, int my, bool firstRow) {
  std::vector<BitWriter> options;
  std::vector<std::string> names;
  // Palette: keep the current palette, extend it, or replace it.
  std::vector<std::array<int, 3>> colours;
  std::vector<int> idx(256);
  // Collects distinct colours in scan order and stops at the seventeenth, which is enough to rule
  // the palette out for this block.
  for (int k = 0; k < 256 && colours.size() <= 16; ++k) {
    std::array<int, 3> c = {b[k], b[256 + k], b[512 + k]};
    auto it = std::find(colours.begin(), colours.end(), c);
    if (it == colours.end()) colours.push_back(c);
  }
  int newSize = palSize_, newWidth = palWidth_;
  int palNext[256][3];
  bool replacing = false;
  if (cfg_.allowPalette && colours.size() <= 16) {
    // Changes are made on a copy, because the palette option may still lose to another one and
    // palA_ must then stay as it was.
    std::memcpy(palNext, palA_, sizeof palNext);
    auto findIn = [&](const std::array<int, 3>& c, int size) {
      for (int i = 0; i < size; ++i)
        if (palNext[i][0] == c[0] && palNext[i][1] == c[1] && palNext[i][2] == c[2]) return i;
      return -1;
    };
    bool allKnown = true;
    for (const auto& c : colours) allKnown = allKnown && findIn(c, palSize_) >= 0;
    PaletteMb pm;
    // At width 0 the map can't tell entries apart, so keeping the palette then works only for a
    // block made entirely of entry 0.
    if (allKnown && (palWidth_ > 0 || (colours.size() == 1 && palSize_ >= 1 && findIn(colours[0], 1) == 0))) {
      pm.kind = PaletteMb::Kind::Keep;
      pm.width = palWidth_;
    } else if (palWidth_ > 0 && palSize_ > 0 && palSize_ + colours.size() <= 16) {
      // The size test before this counts every colour of the block as new, even known ones, so
      // some blocks that would fit after an extension get a replacement instead. With 3 entries
      // and 2 unknown colours, firstNew is 3, last is 4 and the width becomes 3.
      pm.kind = PaletteMb::Kind::Extend;
      pm.firstNew = palSize_;
      int size = palSize_;
      for (const auto& c : colours)
        if (findIn(c, size) < 0) {
          pm.colours.push_back(c);
          palNext[size][0] = c[0];
          palNext[size][1] = c[1];
          palNext[size][2] = c[2];
          ++size;
        }
      pm.last = size - 1;
      pm.width = std::max(1, BitsFor(pm.last));
      newSize = size;
    } else {
      pm.kind = PaletteMb::Kind::Replace;
      pm.colours = colours;
      pm.last = static_cast<int>(colours.size()) - 1;
      pm.width = colours.size() == 1 ? 0 : BitsFor(pm.last);
      for (size_t i = 0; i < colours.size(); ++i)
        for (int p = 0; p < 3; ++p) palNext[i][p] = colours[i][p];
      newSize = static_cast<int>(colours.size());
      replacing = true;
    }
    newWidth = pm.width;
    for (int k = 0; k < 256; ++k) {
      std::array<int, 3> c = {b[k], b[256 + k], b[512 + k]};
      // The search has no bound and needs none: each branch above has left every colour of the
      // block in palNext.
      int i = 0;
      while (!(palNext[i][0] == c[0] && palNext[i][1] == c[1] && palNext[i][2] == c[2])) ++i;
      idx[k] = i;
    }
    pm.map = idx;
    BitWriter w;
    Palette(w, pm);
    options.push_back(w);
    names.push_back(pm.kind == PaletteMb::Kind::Keep ? "palette keep" : pm.kind == PaletteMb::Kind::Extend ? "palette extend" : "palette");
  }
  if (cfg_.allowSynthetic) {
    BitWriter w;
    w.u(4, 0);
    w.f(false);
    for (int p = 0; p < 3; ++p) {
      const uint8_t* plane = &cur_[static_cast<size_t>(p) * W_ * H_];
      uint8_t above[16];
      // The row in front of the block: the edge arrays with every macroblock available.
      if (firstRow) {
        // The first row of a slice does not predict from the row above. It repeats one sample 16
        // times: the last one in the top row of the left macroblock, or 128 in column 0.
        const uint8_t v = mx == 0 ? 128 : plane[static_cast<size_t>(16 * my) * W_ + 16 * mx - 1];
        std::memset(above, v, 16);
      } else {
        std::memcpy(above, plane + static_cast<size_t>(16 * my - 1) * W_ + 16 * mx, 16);
      }
      std::vector<int> codes(256);
      for (int k = 0; k < 256; ++k) {
        const int up = k < 16 ? above[k] : b[256 * p + k - 16];
        // The vertical difference is wrapped into -128..127, as samples are modulo 256. For a
        // sample of 10 under 250, d is 16, and 250 + 16 = 266 wraps back to 10.
        const int d = ((b[256 * p + k] - up + 128) & 255) - 128;
        codes[k] = CodeOfResidual(d);
      }
      ResidualCodes(w, codes);
    }
    options.push_back(w);
    names.push_back("synthetic");
  }
  // Raw also serves when no other tool produced an option, for instance with only the palette
  // allowed and more than 16 colours, so options is never empty below.
  if (cfg_.allowRaw || options.empty()) {
    BitWriter w;
    Raw(w, b.data(), b.data() + 256, b.data() + 512);
    // Raw aligns to a byte: its cost depends on the position; 776 bytes at most.
    options.push_back(w);
    names.push_back("raw");
  }
  // The strict comparison keeps the earlier option on a tie: palette before synthetic before raw.
  size_t best = 0;
  for (size_t i = 1; i < options.size(); ++i)
    if (options[i].bitCount() < options[best].bitCount()) best = i;
  if (names[best] == "raw") {
    // Raw must be written in place for its byte alignment.
    Raw(out, b.data(), b.data() + 256, b.data() + 512);
  } else {
    out.append(options[best]);
  }
  ++tools[names[best]];
  // The palette state advances only when a palette option was really written; otherwise later
  // macroblocks would refer to entries that are not in the stream.
  if (names[best].rfind("palette", 0) == 0) {
    if (replacing) {
      for (int i = 0; i < newSize; ++i)
        for (int p = 0; p < 3; ++p) palB_[i][p] = palNext[i][p];
      std::memcpy(palA_, palB_, sizeof palA_);
    } else {
      std::memcpy(palA_, palNext, sizeof palA_);
    }
    palSize_ = newSize;
    palWidth_ = newWidth;
  }
}

std::vector<uint8_t> ScreenEncoder::Encode(const Picture& target, bool intra) {
  // The first picture is forced to intra. Each of its macroblocks goes through HistoryPush, so
  // slot 0 is filled before a later picture compares against it.
  intra = intra || first_;
  AccessUnit au;
  if (first_ || (intra && cfg_.sequenceWithIntra)) au.sequence({Layer(cfg_.width, cfg_.height, cfg_.rowsPerSlice, cfg_.historySlots)});
  first_ = false;
  PicHeader h;
  h.kind = intra ? 0 : 1;
  h.scroll = cfg_.scroll;
  au.picture(h);
  std::unordered_multimap<uint64_t, int> seen;  // decoded macroblocks of this picture
  // The hash only narrows down candidates; Encode compares the full blocks before copying, so a
  // collision costs time and not correctness.
  auto hashOf = [](const Block& b) {
    uint64_t v = 1469598103934665603ull;
    for (uint8_t c : b) v = (v ^ c) * 1099511628211ull;
    return v;
  };
  // Rounds up, so the last slice may be shorter: 5 macroblock rows at 2 per slice give 3 slices.
  const int slices = (mbRows_ + cfg_.rowsPerSlice - 1) / cfg_.rowsPerSlice;
  for (int s = 0; s < slices; ++s) {
    BitWriter w;
    // Each slice starts with an empty palette, so its first palette macroblock can't keep or
    // extend one from the slice before.
    palSize_ = palWidth_ = 0;
    const int first = s * cfg_.rowsPerSlice;
    for (int my = first; my < std::min(mbRows_, first + cfg_.rowsPerSlice); ++my)
      for (int mx = 0; mx < mbCols_; ++mx) {
        const int mb = my * mbCols_ + mx;
        const Block b = TargetBlock(target, mx, my);
        bool done = false;
        const bool hist = cfg_.historySlots > 0;
        // A skip here means the newest history entry is unchanged, so the history is left as it
        // is.
        if (!intra && hist && b == Slot(mb, 0)) {
          Skip(w);
          ++tools["skip"];
          done = true;
        }
        if (!done && !intra && cfg_.historySlots >= 2) {
          // Only positions already filled are searched. A hit moves that slot to the front without
          // rewriting its contents, so HistoryPush must not run for it.
          for (int sl = 1; sl < std::min<int>(count_[mb], cfg_.historySlots) && !done; ++sl)
            if (b == Slot(mb, sl)) {
              CopySlot(w, sl);
              uint8_t* order = &order_[static_cast<size_t>(mb) * cfg_.historySlots];
              const uint8_t e = order[sl];
              std::memmove(order + 1, order, sl);
              order[0] = e;
              ++tools["slot"];
              done = true;
            }
        }
        if (!done && cfg_.allowCopies) {
          int sx = -1, sy = -1;
          // The neighbours come first because they have codes of their own without an offset. The
          // search covers the whole picture so far, including earlier slices.
          if (mx > 0 && b == CurBlock(mx - 1, my)) {
            sx = mx - 1;
            sy = my;
          } else if (my > 0 && b == CurBlock(mx, my - 1)) {
            sx = mx;
            sy = my - 1;
          } else {
            auto range = seen.equal_range(hashOf(b));
            for (auto it = range.first; it != range.second; ++it) {
              const int cx = it->second % mbCols_, cy = it->second / mbCols_;
              if (b == CurBlock(cx, cy)) {
                sx = cx;
                sy = cy;
                break;
              }
            }
          }
          if (sx >= 0) {
            // In an intra picture a skip stands for a copy from the left, or from above in column
            // 0. Other sources are given as an offset, whose x part can be negative: block (2, 3)
            // copying from (5, 1) passes -3 and 2.
            if (intra) {
              if (mx > 0 && sx == mx - 1 && sy == my) { Skip(w); ++tools["skip"]; }
              else if (mx == 0 && sx == 0 && sy == my - 1) { Skip(w); ++tools["skip"]; }
              else if (sx == mx && sy == my - 1) { CopyIntraAbove(w); ++tools["copy"]; }
              else { CopyIntra(w, mx - sx, my - sy); ++tools["copy"]; }
            } else {
              if (sx == mx - 1 && sy == my) CopyLeft(w, cfg_.historySlots, cfg_.scroll);
              else if (sx == mx && sy == my - 1) CopyAbove(w, cfg_.historySlots, cfg_.scroll);
              else CopyBlock(w, cfg_.historySlots, cfg_.scroll, mx - sx, my - sy);
              ++tools["copy"];
            }
            // Unlike a skip in a non-intra picture, a copy is entered in the history, and so is an
            // intra skip.
            HistoryPush(mb, b, intra);
            done = true;
          }
        }
        if (!done && !intra && cfg_.scroll) {
          for (int dy : cfg_.scrollCandidates) {
            // A negative dy means the content moved up: with dy = -5, macroblock row 8 is compared
            // with the rows from 133 on in the previous picture. Sources reaching outside the
            // padded height are passed over.
            const int top = 16 * my - dy;
            if (top < 0 || top + 16 > H_) continue;
            if (b == RefBlockAt(16 * mx, top)) {
              Scroll(w, cfg_.historySlots, dy);
              HistoryPush(mb, b, intra);
              ++tools["scroll"];
              done = true;
              break;
            }
          }
        }
        if (!done) {
          Code(w, b, mx, my, my == first);
          HistoryPush(mb, b, intra);
        }
        // The target itself is stored, whichever tool was used, as every path above reproduces it
        // exactly.
        StoreCur(mx, my, b);
        seen.emplace(hashOf(b), mb);
      }
    au.slice(s, false, w);
  }
  ref_ = cur_;
  return au.bytes();
}

// The same arguments always give the same picture, since the random seed is reset on each call.
// Between frames only the scrolled text, clock, cursor and typed cells change.
Picture MakeDesktop(int width, int height, int frame) {
  Picture p(width, height);
  // Background: a vertical gradient with a slow change of colour.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      p.at(0, x, y) = static_cast<uint8_t>(40 + y * 120 / height);
      p.at(1, x, y) = static_cast<uint8_t>(150 + x * 40 / width);
      p.at(2, x, y) = 110;
    }
  // Clipped to the picture, so the fixed window positions also work for small sizes.
  auto rect = [&](int x0, int y0, int w, int h, uint8_t Y, uint8_t U, uint8_t V) {
    for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y)
      for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
        p.at(0, x, y) = Y;
        p.at(1, x, y) = U;
        p.at(2, x, y) = V;
      }
  };
  uint32_t seed = 99;
  auto rnd = [&] { return (seed = seed * 1664525u + 1013904223u) >> 8; };
  // Text: glyphs of 6 x 9 dots on a white page, lines of it.
  auto text = [&](int x0, int y0, int w, int h, int scrollBy, uint32_t textSeed) {
    rect(x0, y0, w, h, 235, 128, 128);
    for (int line = 0; line * 14 < h + scrollBy; ++line) {
      // The glyphs depend on the line number and not on the frame, so scrolled text is the same
      // dots moved up, which a scroll match needs.
      uint32_t ls = textSeed + static_cast<uint32_t>(line) * 7919u;
      for (int g = 0; g * 8 + 12 < w; ++g) {
        ls = ls * 1103515245u + 12345u;
        if ((ls >> 20) % 7 == 0) continue;  // a space
        for (int dy = 0; dy < 9; ++dy)
          for (int dx = 0; dx < 6; ++dx) {
            const uint32_t bit = (ls >> ((dy * 6 + dx) % 29)) & 1;
            const int y = y0 + 4 + line * 14 + dy - scrollBy;
            const int x = x0 + 6 + g * 8 + dx;
            if (bit && y >= y0 && y < y0 + h && y < height && x < width) {
              p.at(0, x, y) = 16;
              p.at(1, x, y) = 128;
              p.at(2, x, y) = 128;
            }
          }
      }
    }
  };
  // Window 1 at macroblock-aligned place: title bar and scrolling text.
  rect(160, 96, 640, 24, 60, 170, 110);
  text(160, 128, 640, 512, 5 * frame, 1);
  // Window 2: static text, a photo-like area of noise and a gradient panel.
  rect(1000, 200, 720, 24, 90, 100, 180);
  text(1000, 224, 720, 300, 0, 2);
  for (int y = 560; y < std::min(height, 800); ++y)
    for (int x = 1000; x < std::min(width, 1400); ++x) {
      p.at(0, x, y) = static_cast<uint8_t>(((x - 1000) * 3 + (y - 560) * 2 + static_cast<int>(rnd() % 9)) & 255);
      p.at(1, x, y) = static_cast<uint8_t>(100 + (rnd() % 50));
      p.at(2, x, y) = static_cast<uint8_t>(120 + (x % 31));
    }
  for (int y = 820; y < std::min(height, 1000); ++y)
    for (int x = 1400; x < std::min(width, 1720); ++x) {
      // The cast wraps the ramp: it starts at 20 and falls back to 0 at x = 1636.
      p.at(0, x, y) = static_cast<uint8_t>(x - 1400 + 20);
      p.at(1, x, y) = 128;
      p.at(2, x, y) = static_cast<uint8_t>(y / 4);
    }
  // Repeated icons down the left side.
  for (int i = 0; i < 6; ++i) {
    // The step of 96 is six macroblocks, so all icons sit alike on the grid and their blocks
    // repeat exactly.
    rect(32, 160 + i * 96, 48, 48, 200, 90, 200);
    rect(40, 168 + i * 96, 32, 32, 50, 200, 60);
  }
  // Task bar with a clock area that cycles among three states, and a blinking cursor.
  rect(0, height - 40, width, 40, 30, 128, 128);
  const uint8_t clock[3] = {80, 140, 200};
  // Each clock state returns after three frames, when it can still be found in an older history
  // slot.
  rect(width - 160, height - 32, 128, 16, clock[frame % 3], 128, 128);
  if (frame % 2 == 0) rect(176, 100, 16, 16, 250, 128, 128);
  // Typing: a new glyph cell lit per frame.
  for (int i = 0; i < frame; ++i) rect(1008 + 16 * i, 536, 12, 12, 20, 128, 128);
  return p;
}

}  // namespace zavo::test
