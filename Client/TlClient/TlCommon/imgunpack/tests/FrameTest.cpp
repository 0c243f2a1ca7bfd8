// Access units built unit by unit: headers, slices, the macroblock layer and the
// synthetic methods, checked against planes worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "StreamWriter.h"
#include "TestSupport.h"

namespace zavo::test {
namespace {

// Bytes of a bit string; spaces are for reading only, the tail is zero-padded.
std::vector<uint8_t> Bits(const std::string& s) {
  BitWriter w;
  for (char c : s)
    if (c == '0' || c == '1') w.f(c == '1');
  return w.take();
}

// A 32 x 16 picture of two macroblocks in one slice, decoded by hand:
//
//   sequence unit, length 16:  00 | 00 (one layer) | 00 (mode 0) | 00 | 0020 (width 32)
//                              0010 (height 16) | 0002 0001 (grid 2 x 1) | 0001 (one row
//                              per slice) | 00 (no history) | 00 (constrained_intra 0)
//   picture unit, length 8:    01 | 00 (layer) | 00 | 00 (intra) | 00 (synthetic_step 0) | 00 00 00
//   slice unit:                02 | 00 | 0000 (slice 0) | 00 (coded), then the bits:
//
//   mb (0,0): 0 skip, 0 copy, 00 method 0 (sample prediction), 0 full chroma.
//     First row of the slice, no left neighbour: code 0x1110, all edges 128.
//     Y:  0100 code 4 (z 1, s 00) -> d = +2: sample 0 = 130
//         100 code 0, 100 code 0 -> last = before_last = 0: run follows
//         0000000 11111101 run 252 (samples 3..254), 100 code 0 (sample 255)
//         Every later row repeats the row above: column 0 is 130, the rest 128.
//     U:  100 code 0, 0000000 11111111 run 254, 100 code 0: all 128.
//     V:  101 code 1 -> d = -1, 101 code 1, 0000000 11111110 run 253, 101 code 1:
//         every sample is one below the one above: row r is 127 - r.
//   mb (1,0): 0 0 10 palette; 1 new, 1 replace, 0001 index width 1, 1 last entry 1;
//     colours 10 20 30 and 200 100 50; map: index 0, 0000000 10000000 run 127,
//     index 1, run 127: rows 0..7 take colour 0, rows 8..15 colour 1.
const char* kHandBits =
    "00000"
    "0100 100 100 0000000 11111101 100"
    "100 0000000 11111111 100"
    "101 101 0000000 11111110 101"
    "0010 1 1 0001 1 00001010 00010100 00011110 11001000 01100100 00110010"
    "0 0000000 10000000 1 0000000 10000000";

TEST(HandDecoded, TwoMacroblockPicture) {
  std::vector<uint8_t> au = {16, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x10, 0x00, 0x02, 0x00, 0x01,
                             0x00, 0x01, 0x00, 0x00, 8, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> slice = {0x02, 0x00, 0x00, 0x00, 0x00};
  std::vector<uint8_t> mbs = Bits(kHandBits);
  slice.insert(slice.end(), mbs.begin(), mbs.end());
  const uint32_t n = static_cast<uint32_t>(slice.size());
  au.insert(au.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0, 0});
  au.insert(au.end(), slice.begin(), slice.end());

  // The writer builds the same bytes element by element.
  BitWriter w;
  w.u(4, 0);
  w.f(false);
  std::vector<int> y(256, 0), u(256, 0), v(256, 1);
  y[0] = 4;
  ResidualCodes(w, y);
  ResidualCodes(w, u);
  ResidualCodes(w, v);
  PaletteMb pal;
  pal.width = 1;
  pal.last = 1;
  pal.colours = {{10, 20, 30}, {200, 100, 50}};
  pal.map.assign(256, 0);
  std::fill(pal.map.begin() + 128, pal.map.end(), 1);
  Palette(w, pal);
  AccessUnit written;
  written.sequence({Layer(32, 16, 1)}).picture({}).slice(0, false, w);
  EXPECT_EQ(written.bytes(), au);

  Picture want(32, 16);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      want.at(0, c, r) = c == 0 ? 130 : 128;
      want.at(1, c, r) = 128;
      want.at(2, c, r) = static_cast<uint8_t>(127 - r);
      want.at(0, 16 + c, r) = r < 8 ? 10 : 200;
      want.at(1, 16 + c, r) = r < 8 ? 20 : 100;
      want.at(2, 16 + c, r) = r < 8 ? 30 : 50;
    }
  TestDecoder d;
  ASSERT_EQ(d.decode(au), kDecodeOk);
  Picture got = d.picture(32, 16);
  EXPECT_EQ(got, want) << FirstDifference(got, want);
}

// Raw macroblock of one value per plane.
void RawFill(BitWriter& w, uint8_t y, uint8_t u, uint8_t v) {
  std::vector<uint8_t> a(256, y), b(256, u), c(256, v);
  Raw(w, a.data(), b.data(), c.data());
}

TEST(Frame, HeadersWithoutSlicesGiveTheEmptyReference) {
  TestDecoder d;
  AccessUnit au;
  au.sequence({Layer(48, 32, 1)}).picture({});
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(48, 32), Picture(48, 32, 128));
}

// Four one-row slices of a 16 x 64 picture: the first picture codes every slice in a
// value of its own; the second carries only what the case says.
struct SliceCase {
  const char* name;
  std::vector<int> coded;       // slices coded anew (value 200 + index)
  std::vector<int> unchanged;   // slices sent as unchanged
};

TEST(Frame, MissingAndUnchangedSlicesRepeatTheReference) {
  const std::vector<SliceCase> cases = {
      {"only slice 2", {2}, {}},
      {"unchanged slice 1", {}, {1}},
      {"slices 0 and 3", {0, 3}, {}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDecoder d;
    AccessUnit first;
    first.sequence({Layer(16, 64, 1, 2)}).picture({});
    for (int s = 0; s < 4; ++s) {
      BitWriter w;
      RawFill(w, static_cast<uint8_t>(10 + s), 20, 30);
      first.slice(s, false, w);
    }
    ASSERT_EQ(d.decode(first.bytes()), kDecodeOk);
    AccessUnit second;
    PicHeader inter;
    inter.kind = 1;
    second.picture(inter);
    for (int s : c.coded) {
      BitWriter w;
      RawFill(w, static_cast<uint8_t>(200 + s), 20, 30);
      second.slice(s, false, w);
    }
    for (int s : c.unchanged) second.slice(s, true);
    ASSERT_EQ(d.decode(second.bytes()), kDecodeOk);
    Picture got = d.picture(16, 64);
    for (int s = 0; s < 4; ++s) {
      const bool coded = std::find(c.coded.begin(), c.coded.end(), s) != c.coded.end();
      EXPECT_EQ(got.at(0, 5, 16 * s + 7), coded ? 200 + s : 10 + s) << "slice " << s;
    }
  }
}

TEST(Frame, UnitOfLengthOneIsAcceptedAndTheNextFollowsFiveBytesLater) {
  TestDecoder d;
  // Units of their type byte alone, between and around the real ones: passed over.
  AccessUnit au;
  BitWriter w;
  RawFill(w, 1, 2, 3);
  au.unit({0}).sequence({Layer(16, 16, 1)}).unit({1}).picture({}).unit({2}).slice(0, false, w).unit({2});
  EXPECT_EQ(d.decode(au.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(16, 16).at(0, 0, 0), 1);
  EXPECT_EQ(d.picture(16, 16).at(2, 15, 15), 3);
  // The type byte still answers for itself.
  EXPECT_EQ(d.decode(AccessUnit().unit({7}).bytes()), kUnknownUnit);
  TestDecoder fresh;
  EXPECT_EQ(fresh.decode(AccessUnit().unit({1}).bytes()), kNoSequenceHeader);
  // A header cut short inside its fields is still refused: every header is read whole.
  AccessUnit cut;
  cut.sequence({Layer(16, 16, 1)}).unit({1, 0, 0});
  EXPECT_EQ(d.decode(cut.bytes()), kUnknownUnit);
}

// The -100 and -101 answers; after every refusal the decoder still decodes a good unit.
TEST(Frame, RefusedAccessUnits) {
  auto withSlice = [](std::vector<uint8_t> mb) {
    AccessUnit au;
    au.sequence({Layer(32, 32, 1, 2)}).picture({});
    std::vector<uint8_t> body = {2, 0, 0, 0, 0};
    body.insert(body.end(), mb.begin(), mb.end());
    au.unit(body);
    return au.bytes();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> au;
    int32_t want;
  };
  std::vector<Case> cases;
  cases.push_back({"unknown unit type", AccessUnit().unit({7, 0}).bytes(), kUnknownUnit});
  cases.push_back({"zero length", {0, 0, 0, 0, 1}, kUnknownUnit});
  cases.push_back({"length past the data", {9, 0, 0, 0, 1, 0}, kUnknownUnit});
  cases.push_back({"length beyond 8,000,000", {0x01, 0x12, 0x7a, 0x00, 1}, kUnknownUnit});
  cases.push_back({"three stray bytes", {1, 0, 0}, kUnknownUnit});
  cases.push_back({"three layers", AccessUnit().unit({0, 2}).bytes(), kUnknownUnit});
  {
    SeqLayer l = Layer(64, 64, 1);
    l.mbCols = 3;  // 48 samples cannot hold 64
    cases.push_back({"grid smaller than the picture", AccessUnit().sequence({l}).bytes(), kUnknownUnit});
  }
  {
    SeqLayer l = Layer(64, 64, 1);
    l.rowsPerSlice = 0;
    cases.push_back({"no rows per slice", AccessUnit().sequence({l}).bytes(), kUnknownUnit});
  }
  cases.push_back({"picture too large for the output", AccessUnit().sequence({Layer(4096, 1000, 1)}).picture({}).bytes(), kUnknownUnit});
  {
    PicHeader h;
    h.layerId = 1;
    cases.push_back({"second layer of a one-layer sequence", AccessUnit().sequence({Layer(16, 16, 1)}).picture(h).bytes(), kUnknownUnit});
  }
  {
    PicHeader h;
    h.kind = 1;
    cases.push_back({"inter picture on an intra-only layer",
                     AccessUnit().sequence({Layer(16, 16, 1, 0, false, 1)}).picture(h).bytes(), kUnknownUnit});
  }
  cases.push_back({"slice beyond the slices", AccessUnit().sequence({Layer(16, 16, 1)}).picture({}).slice(1, true).bytes(), kUnknownUnit});
  cases.push_back({"slice cut short", withSlice({0x00}), kUnknownUnit});
  {
    BitWriter w;
    CopyIntra(w, 0, 5);  // five rows up from row 0
    cases.push_back({"copy from outside the border", withSlice(w.take()), kUnknownUnit});
  }
  {
    BitWriter w;
    w.u(4, 0);  // synthetic, full chroma
    w.f(false);
    w.u(3, 0b100);  // code 0
    w.u(3, 0b100);  // code 0
    w.ue(255);      // run to the end of the block
    cases.push_back({"synthetic run past the block", withSlice(w.take()), kUnknownUnit});
  }
  {
    BitWriter w;
    w.u(4, 2);  // palette
    w.f(true);
    w.f(true);
    w.u(4, 9);  // index width 9
    cases.push_back({"palette index width 9", withSlice(w.take()), kUnknownUnit});
  }
  {
    BitWriter w;
    w.u(4, 2);
    w.f(true);
    w.f(true);
    w.u(4, 1);
    w.u(1, 0);
    w.u(24, 0);
    w.u(1, 0);
    w.ue(256);  // run beyond the map
    cases.push_back({"palette run past the map", withSlice(w.take()), kUnknownUnit});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDecoder d;
    EXPECT_EQ(d.decode(AccessUnit().sequence({Layer(16, 16, 1)}).bytes()), kDecodeOk);
    EXPECT_EQ(d.decode(c.au), c.want);
    AccessUnit good;
    BitWriter w;
    RawFill(w, 77, 1, 2);
    good.sequence({Layer(16, 16, 1)}).picture({}).slice(0, false, w);
    EXPECT_EQ(d.decode(good.bytes()), kDecodeOk);
    EXPECT_EQ(d.picture(16, 16).at(0, 3, 3), 77);
  }
  TestDecoder fresh;
  EXPECT_EQ(fresh.decode(AccessUnit().picture({}).bytes()), kNoSequenceHeader);
}

TEST(Frame, HistoryToolsOnALayerWithoutHistoryAreRefused) {
  TestDecoder d;
  AccessUnit a;
  BitWriter w;
  RawFill(w, 1, 2, 3);
  a.sequence({Layer(16, 16, 1, 0)}).picture({}).slice(0, false, w);
  ASSERT_EQ(d.decode(a.bytes()), kDecodeOk);
  AccessUnit b;
  PicHeader inter;
  inter.kind = 1;
  BitWriter s;
  Skip(s);
  b.picture(inter).slice(0, false, s);
  EXPECT_EQ(d.decode(b.bytes()), kUnknownUnit);
}

// An inter picture header stays with its layer; a later sequence header that makes the
// layer intra-only (no reference picture) must not let the following slices use inter
// tools that read the reference.
TEST(Frame, InterToolsAfterTheLayerBecameIntraOnlyAreRefused) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> mb;
  } cases[] = {
      {"vertical scroll", [](BitWriter& w) { Scroll(w, 0, 3); }},
      {"natural motion copy", [](BitWriter& w) { w.u(4, 1); w.u(2, 0); }},
      {"natural single plane", [](BitWriter& w) { w.u(4, 1); w.u(2, 3); w.u(2, 0); w.f(false); w.zeros(1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDecoder d;
    PicHeader inter;
    inter.kind = 1;
    inter.scroll = true;
    ASSERT_EQ(d.decode(AccessUnit().sequence({Layer(16, 16, 1)}).picture(inter).bytes()), kDecodeOk);
    BitWriter w;
    c.mb(w);
    AccessUnit au;
    au.sequence({Layer(32, 16, 1, 0, false, 1)}).slice(0, false, w);
    EXPECT_EQ(d.decode(au.bytes()), kUnknownUnit);
    // A picture header of its own puts the layer right again.
    BitWriter raw;
    RawFill(raw, 9, 8, 7);
    RawFill(raw, 9, 8, 7);
    AccessUnit good;
    good.picture({}).slice(0, false, raw);
    ASSERT_EQ(d.decode(good.bytes()), kDecodeOk);
    EXPECT_EQ(d.picture(32, 16).at(0, 20, 5), 9);
  }
}

TEST(Frame, TwoLayersEndOnTheSecondAndReturnToTheFirst) {
  TestDecoder d;
  AccessUnit au;
  BitWriter w0, w1;
  RawFill(w0, 50, 60, 70);
  RawFill(w1, 90, 91, 92);
  PicHeader second;
  second.layerId = 1;
  au.sequence({Layer(16, 16, 1, 1), Layer(16, 16, 1, 0, false, 1)}).picture({}).slice(0, false, w0).picture(second).slice(0, false, w1);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(16, 16).at(0, 0, 0), 90);  // the second layer's picture went out
  EXPECT_EQ(d.ctx->current, 0);
  // The first layer's picture became its reference: an empty inter picture shows it.
  AccessUnit next;
  PicHeader inter;
  inter.kind = 1;
  next.picture(inter);
  ASSERT_EQ(d.decode(next.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(16, 16).at(0, 0, 0), 50);
}

// ------------------------------------------------------------ macroblock layer

TEST(MacroblockLayer, SkipAndCopyInAnIntraPicture) {
  // Row 0: raw, skip (repeats the left one), copy (1, 0) (like a skip).
  // Row 1: skip at x = 0 copies the macroblock above; copy above; copy (2, 1).
  TestDecoder d;
  AccessUnit au;
  BitWriter w;
  RawFill(w, 40, 41, 42);
  Skip(w);
  CopyIntra(w, 1, 0);
  Skip(w);
  CopyIntraAbove(w);
  RawFill(w, 99, 98, 97);
  BitWriter w2;
  au.sequence({Layer(48, 32, 2)}).picture({}).slice(0, false, w);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture got = d.picture(48, 32);
  for (int mx = 0; mx < 3; ++mx)
    for (int my = 0; my < 2; ++my) {
      const bool raw2 = mx == 2 && my == 1;
      EXPECT_EQ(got.at(0, 16 * mx + 8, 16 * my + 8), raw2 ? 99 : 40) << mx << "," << my;
      EXPECT_EQ(got.at(2, 16 * mx + 15, 16 * my + 15), raw2 ? 97 : 42) << mx << "," << my;
    }
}

TEST(MacroblockLayer, HistorySlotRestoresTheIntraContent) {
  // Three slots: intra A, inter B, inter C; then slot 2 (ue 1) gives A back and is
  // moved to the front of the order list.
  TestDecoder d;
  PicHeader inter;
  inter.kind = 1;
  auto coded = [&](const PicHeader& h, uint8_t v, bool withSeq) {
    AccessUnit au;
    if (withSeq) au.sequence({Layer(16, 16, 1, 3)});
    BitWriter w;
    RawFill(w, v, v, v);
    au.picture(h).slice(0, false, w);
    return d.decode(au.bytes());
  };
  ASSERT_EQ(coded({}, 10, true), kDecodeOk);
  ASSERT_EQ(coded(inter, 20, false), kDecodeOk);
  ASSERT_EQ(coded(inter, 30, false), kDecodeOk);
  const zavo::Layer& L = d.ctx->layers[0];
  EXPECT_EQ(L.histCount[0], 3);
  EXPECT_EQ(std::vector<int>(L.histOrder.begin(), L.histOrder.end()), (std::vector<int>{2, 1, 0}));
  AccessUnit au;
  BitWriter w;
  CopySlot(w, 2);
  au.picture(inter).slice(0, false, w);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(16, 16).at(0, 4, 4), 10);
  EXPECT_EQ(std::vector<int>(L.histOrder.begin(), L.histOrder.end()), (std::vector<int>{0, 2, 1}));
  // A skip shows the front slot: A again.
  AccessUnit skip;
  BitWriter s;
  Skip(s);
  skip.picture(inter).slice(0, false, s);
  ASSERT_EQ(d.decode(skip.bytes()), kDecodeOk);
  EXPECT_EQ(d.picture(16, 16).at(1, 9, 9), 10);
}

TEST(MacroblockLayer, SlotBeyondTheCountIsFilledFromTheFront) {
  TestDecoder d;
  AccessUnit a;
  BitWriter w;
  RawFill(w, 66, 66, 66);
  a.sequence({Layer(16, 16, 1, 4)}).picture({}).slice(0, false, w);
  ASSERT_EQ(d.decode(a.bytes()), kDecodeOk);
  PicHeader inter;
  inter.kind = 1;
  AccessUnit b;
  BitWriter s;
  CopySlot(s, 3);
  b.picture(inter).slice(0, false, s);
  ASSERT_EQ(d.decode(b.bytes()), kDecodeOk);
  EXPECT_EQ(d.ctx->layers[0].histCount[0], 4);
  EXPECT_EQ(d.picture(16, 16).at(0, 0, 0), 66);
  AccessUnit c;
  BitWriter t;
  CopySlot(t, 4);  // beyond the four slots
  c.picture(inter).slice(0, false, t);
  EXPECT_EQ(d.decode(c.bytes()), kUnknownUnit);
}

TEST(MacroblockLayer, VerticalScrollReadsTheReference) {
  // Reference: a 16 x 48 column with rows numbered 0..47 in Y. Inter picture with
  // scrolling: macroblock row 1 takes the reference 5 rows higher (dy = 5).
  TestDecoder d;
  AccessUnit a;
  a.sequence({Layer(16, 48, 3, 2)}).picture({});
  BitWriter w;
  for (int my = 0; my < 3; ++my) {
    std::vector<uint8_t> y(256), u(256, 1), v(256, 2);
    for (int r = 0; r < 16; ++r) std::fill(y.begin() + 16 * r, y.begin() + 16 * r + 16, static_cast<uint8_t>(16 * my + r));
    Raw(w, y.data(), u.data(), v.data());
  }
  a.slice(0, false, w);
  ASSERT_EQ(d.decode(a.bytes()), kDecodeOk);
  PicHeader inter;
  inter.kind = 1;
  inter.scroll = true;
  AccessUnit b;
  BitWriter s;
  Skip(s);
  Scroll(s, 2, 5);
  Skip(s);
  b.picture(inter).slice(0, false, s);
  ASSERT_EQ(d.decode(b.bytes()), kDecodeOk);
  Picture got = d.picture(16, 48);
  for (int r = 16; r < 32; ++r) EXPECT_EQ(got.at(0, 3, r), r - 5);
  EXPECT_EQ(got.at(0, 3, 40), 40);
}

TEST(MacroblockLayer, NeighbourCodes) {
  TestDecoder d;
  AccessUnit a;
  a.sequence({Layer(48, 32, 1, 0, true)});
  ASSERT_EQ(d.decode(a.bytes()), kDecodeOk);
  zavo::Layer& L = d.ctx->layers[0];
  // First row of a slice: never the row above.
  EXPECT_EQ(NeighbourCode(*d.ctx, 0, true), 0x1110);
  L.availCurRow()[1] = 1;
  EXPECT_EQ(NeighbourCode(*d.ctx, 1, true), 0x1111);
  EXPECT_EQ(NeighbourCode(*d.ctx, 2, true), 0x1110);
  // Other rows: above-left, above-right, above, left.
  std::fill(L.availRows[L.availAbove].begin(), L.availRows[L.availAbove].end(), 0);
  L.availAboveRow()[1] = 1;  // column 0 above
  L.availAboveRow()[3] = 1;  // column 2 above
  EXPECT_EQ(NeighbourCode(*d.ctx, 1, false), 0x1101);
  EXPECT_EQ(NeighbourCode(*d.ctx, 0, false), 0x0010);
  EXPECT_EQ(NeighbourCode(*d.ctx, 2, false), 0x0010);
}

// ------------------------------------------------------------ synthetic coding

// One 16 x 16 picture, synthetic method 0 with the given picture quantiser step; Y
// codes as given (U and V all 0).
Picture SampleBlock(int step, const std::vector<int>& yCodes, const std::vector<uint8_t>* rowAbove = nullptr) {
  TestDecoder d;
  AccessUnit au;
  PicHeader h;
  h.syntheticStep = step;
  BitWriter w;
  int height = 16;
  if (rowAbove) {
    // A raw macroblock above whose last row is `rowAbove`.
    std::vector<uint8_t> y(256, 0), u(256, 128), v(256, 128);
    std::copy(rowAbove->begin(), rowAbove->end(), y.begin() + 240);
    Raw(w, y.data(), u.data(), v.data());
    height = 32;
  }
  w.u(4, 0);
  w.f(false);
  ResidualCodes(w, yCodes);
  ResidualCodes(w, std::vector<int>(256, 0));
  ResidualCodes(w, std::vector<int>(256, 0));
  au.sequence({Layer(16, height, 2)}).picture(h).slice(0, false, w);
  EXPECT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture full = d.picture(16, height);
  Picture p(16, 16);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) p.at(c, x, y) = full.at(c, x, y + height - 16);
  return p;
}

TEST(Synthetic, ResidualCodesAndSteps) {
  // Codes 0..4 mean residuals 0, -1, 1, -2, 2 (first row from the edge value 128).
  std::vector<int> codes(256, 0);
  for (int k = 0; k < 5; ++k) codes[k] = k;
  Picture p = SampleBlock(0, codes);
  const int want[5] = {128, 127, 129, 126, 130};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(p.at(0, k, 0), want[k]);
  EXPECT_EQ(p.at(0, 4, 15), 130);  // later rows repeat with residual 0

  // Step 0: residual 3 on an above sample of 254 wraps to 1.
  std::vector<int> c2(256, 0);
  c2[16] = CodeOfResidual(3);
  std::vector<uint8_t> above(16, 254);
  EXPECT_EQ(SampleBlock(0, c2, &above).at(0, 0, 1), 1);

  // Step 4 (synthetic_step 2): up 254, code 4 (d = 2): 262 > 257, 262 - 260 = 2.
  std::vector<int> c3(256, 0);
  c3[0] = 4;
  EXPECT_EQ(SampleBlock(2, c3, &above).at(0, 0, 0), 2);
  // Step 2 (synthetic_step 1): up 254 + 2 x 1 = 256 is within 255 + 1: clipped to 255.
  c3[0] = 2;
  EXPECT_EQ(SampleBlock(1, c3, &above).at(0, 0, 0), 255);
}

TEST(Synthetic, CodeBitsAndLiteral) {
  // "1 01": z = 0, s = 1 -> code 1. Twenty-one zeros, a 1, "11" and 8 bits: a literal.
  BitWriter w;
  w.u(4, 0);
  w.f(false);
  w.zeros(0);
  w.u(2, 1);           // code 1 at sample 0: 127
  w.zeros(21);
  w.u(2, 3);
  w.u(8, 200);         // literal 200: d = 100 -> 227
  w.zeros(21);
  w.u(2, 2);           // z > 20, s = 2: code 86, d = 43 -> 270 mod 256 = 14
  std::vector<int> rest(253, 0);
  BitWriter tail;
  // The run state continues from the codes above: last 86, before 200; write the
  // remaining 253 codes with the writer's own rule, seeded the same way.
  (void)tail;
  TestDecoder d;
  // Simpler: let the writer code the whole block and compare with these bits.
  std::vector<int> codes(256, 0);
  codes[0] = 1;
  codes[1] = 200;
  codes[2] = 86;
  BitWriter ref;
  ref.u(4, 0);
  ref.f(false);
  ResidualCodes(ref, codes);
  std::vector<uint8_t> a = w.take(), b = BitWriter(ref).take();
  ASSERT_GE(b.size(), a.size());
  // Same leading bits (the writer adds the run and the rest).
  for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
  ResidualCodes(ref, std::vector<int>(256, 0));
  ResidualCodes(ref, std::vector<int>(256, 0));
  AccessUnit au;
  au.sequence({Layer(16, 16, 1)}).picture({}).slice(0, false, ref);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture p = d.picture(16, 16);
  EXPECT_EQ(p.at(0, 0, 0), 127);
  EXPECT_EQ(p.at(0, 1, 0), 228);  // 128 + 100
  EXPECT_EQ(p.at(0, 2, 0), 171);  // 128 + 43
}

TEST(Synthetic, BlockOfZerosIsCodeRunCode) {
  // 256 samples of code 0: code 0, run 254, code 0 -> "100", ue(254), "100".
  BitWriter w;
  ResidualCodes(w, std::vector<int>(256, 0));
  BitWriter want;
  want.u(3, 0b100);
  want.ue(254);
  want.u(3, 0b100);
  EXPECT_EQ(w.take(), want.take());
}

TEST(Synthetic, ReducedChromaDecision) {
  // Reduced chroma with synthetic_step 1: the 8 x 8 residual is scaled by
  // 4 x synthetic_step = 4 and wraps by the remainder of 258. From the reduced edge of
  // 128, code 2 (d = 1) gives 132 in every row of the first column ... row r:
  // 128 + 4 (r + 1) until it passes 255, then the remainder wraps it down.
  TestDecoder d;
  PicHeader h;
  h.syntheticStep = 1;
  BitWriter w;
  w.u(4, 0);
  w.f(true);
  ResidualCodes(w, std::vector<int>(256, 0));
  std::vector<int> u(64, 0);
  for (int r = 0; r < 8; ++r) u[r * 8] = 2;  // column 0: d = 1 in every row
  ResidualCodes(w, u);
  ResidualCodes(w, std::vector<int>(64, 1));  // V: d = -1 everywhere
  AccessUnit au;
  au.sequence({Layer(16, 16, 1)}).picture(h).slice(0, false, w);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture p = d.picture(16, 16);
  // U column 0 at 8 x 8: 132, 136, ..., 160; enlarged vertically: out[0] = r[0],
  // out[1] = (3 r0 + r1 + 2) >> 2 = 133.
  EXPECT_EQ(p.at(1, 0, 0), 132);
  EXPECT_EQ(p.at(1, 0, 1), 133);
  EXPECT_EQ(p.at(1, 0, 15), 160);
  // Column 1 at 8 x 8 stays 128: enlarged horizontally column 1 of the picture is
  // (132 + 128 + 1) >> 1 = 130.
  EXPECT_EQ(p.at(1, 1, 0), 130);
  // V: 128 - 4 per row: 124, 120, ..., 96 in row 7.
  EXPECT_EQ(p.at(2, 5, 15), 96);
}

TEST(Synthetic, StepOneWrapsModulo256InBothBlockSizes) {
  // synthetic_step 0: each sample is the one above plus the residual, modulo 256, in
  // the 16 x 16 luma block and in the 8 x 8 reduced chroma blocks alike.
  TestDecoder d;
  BitWriter w;
  w.u(4, 0);
  w.f(true);
  std::vector<int> y(256, 0);
  for (int x = 0; x < 16; ++x) {
    y[x] = 254;       // d = 127: 128 -> 255
    y[16 + x] = 2;    // d = 1: 255 -> 0
    y[32 + x] = 1;    // d = -1: 0 -> 255
  }
  ResidualCodes(w, y);
  ResidualCodes(w, std::vector<int>(64, 0));
  std::vector<int> v(64, 0);
  for (int x = 0; x < 8; ++x) v[x] = 255;  // d = -128: 128 -> 0, then flat
  ResidualCodes(w, v);
  AccessUnit au;
  au.sequence({Layer(16, 16, 1)}).picture({}).slice(0, false, w);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture p = d.picture(16, 16);
  for (int x : {0, 7, 15}) {
    EXPECT_EQ(p.at(0, x, 0), 255);
    EXPECT_EQ(p.at(0, x, 1), 0);
    EXPECT_EQ(p.at(0, x, 2), 255);
    EXPECT_EQ(p.at(0, x, 15), 255);
    EXPECT_EQ(p.at(1, x, 9), 128);
    EXPECT_EQ(p.at(2, x, 0), 0);
    EXPECT_EQ(p.at(2, x, 15), 0);
  }
}

TEST(Synthetic, PaletteKeepAfterSliceStartFillsWithEntryZero) {
  TestDecoder d;
  AccessUnit au;
  BitWriter w;
  PaletteMb set;
  set.width = 1;
  set.last = 1;
  set.colours = {{1, 2, 3}, {4, 5, 6}};
  set.map.assign(256, 1);
  Palette(w, set);
  au.sequence({Layer(16, 32, 1)}).picture({}).slice(0, false, w);
  BitWriter w2;
  PaletteMb keep;
  keep.kind = PaletteMb::Kind::Keep;
  Palette(w2, keep);
  au.slice(1, false, w2);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture p = d.picture(16, 32);
  EXPECT_EQ(p.at(0, 0, 0), 4);
  EXPECT_EQ(p.at(0, 0, 16), 1);  // palette A entry 0, index width 0 after the slice start
  EXPECT_EQ(p.at(2, 15, 31), 3);
}

TEST(Synthetic, PaletteExtendAndExtendWithoutWidth) {
  TestDecoder d;
  AccessUnit au;
  BitWriter w;
  PaletteMb set;
  set.width = 1;
  set.last = 1;
  set.colours = {{1, 1, 1}, {2, 2, 2}};
  set.map.assign(256, 0);
  Palette(w, set);
  PaletteMb ext;
  ext.kind = PaletteMb::Kind::Extend;
  ext.width = 2;
  ext.last = 2;
  ext.colours = {{3, 3, 3}};  // entry 2 only
  ext.map.assign(256, 2);
  ext.map[0] = 1;
  Palette(w, ext);
  PaletteMb none;
  none.kind = PaletteMb::Kind::Extend;
  none.width = 0;
  none.colours = {{9, 9, 9}};  // read into palette B, not used
  Palette(w, none);
  au.sequence({Layer(48, 16, 1)}).picture({}).slice(0, false, w);
  ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
  Picture p = d.picture(48, 16);
  EXPECT_EQ(p.at(0, 0, 0), 1);
  EXPECT_EQ(p.at(0, 16, 0), 2);
  EXPECT_EQ(p.at(0, 17, 0), 3);
  EXPECT_EQ(p.at(0, 40, 8), 1);  // filled with palette A entry 0
}

}  // namespace
}  // namespace zavo::test
