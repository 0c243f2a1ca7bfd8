// Natural coding: the code tables and their edge cases, intra prediction, motion
// vectors and clamps, and closed-loop streams from the test's natural encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../NaturalCoding.h"
#include "NaturalEncoder.h"
#include "StreamWriter.h"

namespace zavo::test {
namespace {

BitReader Reader(BitWriter& w, std::vector<uint8_t>& keep) {
  keep = w.take();
  return BitReader(keep.data(), keep.size());
}

TEST(NaturalSyntax, ZigzagScans) {
  const uint16_t* z4 = ZigzagScan(4);
  EXPECT_EQ(std::vector<int>(z4, z4 + 16), (std::vector<int>{0, 4, 1, 2, 5, 8, 12, 9, 6, 3, 7, 10, 13, 14, 11, 15}));
  const uint16_t* z2 = ZigzagScan(2);
  EXPECT_EQ(std::vector<int>(z2, z2 + 4), (std::vector<int>{0, 2, 1, 3}));
  for (int n : {8, 16, 32}) {
    const uint16_t* z = ZigzagScan(n);
    std::vector<int> seen(n * n, 0);
    for (int i = 0; i < n * n; ++i) ++seen[z[i]];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), n * n) << n;
    EXPECT_EQ(z[1], n);          // (1, 0): odd diagonal from the left column
    EXPECT_EQ(z[n * n - 1], n * n - 1);
  }
}

TEST(NaturalSyntax, CoefficientCodes) {
  struct Case {
    const char* name;
    std::function<void(BitWriter&)> bits;
    int n;
    RunTable table;
    std::vector<std::pair<int, int>> want;  // raster position, value
    int flag;
  };
  const std::vector<Case> cases = {
      // count 1; code 0, sign 0: +1 at scan position 0, residual flag 1.
      {"single +1", [](BitWriter& w) { w.ue(0); w.zeros(0); w.f(false); }, 4, RunTable::Intra, {{0, 1}}, 1},
      // code 1 of the intra table is 1/1: one zero, then -1 at scan position 1 (raster 4).
      {"run one", [](BitWriter& w) { w.ue(0); w.zeros(1); w.u(2, 0b01); }, 4, RunTable::Intra, {{4, -1}}, 7},
      // z = 6 is the last intra table row: code 63 + 63 = 126 is 34/0.
      {"intra table end", [](BitWriter& w) { w.ue(0); w.zeros(6); w.u(7, 0b1111110); }, 8, RunTable::Intra, {{0, 34}}, 1},
      // z = 7 escapes: code 127 + 129 = 256 -> run 0, level 0 (a written zero).
      {"intra escape", [](BitWriter& w) { w.ue(1); w.zeros(0); w.f(false); w.zeros(8); w.u(9, 2 * 257); }, 8, RunTable::Intra, {{0, 1}}, 7},
      // Inter 8 x 8: z = 5 ends the table (code 62 = 18/0); z = 7: code 127 + 2 = 129 ->
      // run 129 mod 64 = 1, level 129 / 64 - 1 = 1, sign bit 1.
      {"inter8 table end", [](BitWriter& w) { w.ue(0); w.zeros(5); w.u(6, 0b111110); }, 8, RunTable::Inter8, {{0, 18}}, 1},
      {"inter8 escape", [](BitWriter& w) { w.ue(0); w.zeros(7); w.u(8, (2 << 1) | 1); }, 8, RunTable::Inter8, {{8, -1}}, 7},
      // Inter 16 x 16 escape with M = 256: code 63 + 1 + 600 = ... written directly.
      {"inter16 escape", [](BitWriter& w) {
         const uint64_t code = 3 * 256 + 5;  // level 2, run 5
         w.ue(0); w.zeros(9); w.u(10, ((code - 511) << 1));
       }, 16, RunTable::Inter16, {{ZigzagScan(16)[5], 2}}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BitWriter w;
    c.bits(w);
    std::vector<uint8_t> keep;
    BitReader br = Reader(w, keep);
    std::vector<int16_t> coef(static_cast<size_t>(c.n * c.n), 0);
    const int flag = ReadCoefficients(br, c.n, c.table, coef.data());
    EXPECT_EQ(flag, c.flag);
    std::vector<int16_t> want(coef.size(), 0);
    for (auto [pos, v] : c.want) want[pos] = static_cast<int16_t>(v);
    EXPECT_EQ(coef, want);
  }
  // A run past the block and an escape with a negative level are refused.
  for (auto bad : {std::function<void(BitWriter&)>([](BitWriter& w) { w.ue(1); w.zeros(0); w.f(false); w.zeros(2); w.u(3, 4); }),
                   std::function<void(BitWriter&)>([](BitWriter& w) { w.ue(0); w.zeros(7); w.u(8, 0); })}) {
    BitWriter w;
    bad(w);
    std::vector<uint8_t> keep;
    BitReader br = Reader(w, keep);
    int16_t coef[16] = {};
    EXPECT_THROW(ReadCoefficients(br, bad ? 2 : 2, RunTable::Intra, coef), BadStream);
  }
}

TEST(NaturalSyntax, IntraModeCoding) {
  struct Case {
    int left, above;
    std::function<void(BitWriter&)> bits;
    int want;
  } cases[] = {
      {5, 5, [](BitWriter& w) { w.f(true); }, 5},
      {5, 3, [](BitWriter& w) { w.f(true); w.f(true); }, 3},
      {5, 3, [](BitWriter& w) { w.f(true); w.f(false); }, 5},
      {17, 2, [](BitWriter& w) { w.f(true); }, 2},  // 17 counts as 2
      {5, 0, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 4); }, 6},
      {5, 0, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 15); }, 17},
      {5, 0, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 1); }, 1},
      {2, 0, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 2); }, 3},
      {2, 0, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 15); }, 16},
      {0, 1, [](BitWriter& w) { w.f(false); w.f(false); w.u(4, 0); }, 1},
      {9, 1, [](BitWriter& w) { w.f(false); w.f(true); w.f(true); }, 17},
      {9, 1, [](BitWriter& w) { w.f(false); w.f(true); w.f(false); }, 2},
  };
  for (const auto& c : cases) {
    BitWriter w;
    c.bits(w);
    std::vector<uint8_t> keep;
    BitReader br = Reader(w, keep);
    EXPECT_EQ(ReadIntraMode(br, c.left, c.above), c.want) << c.left << "/" << c.above;
  }
}

TEST(NaturalSyntax, QuantiserMapsAndPatterns) {
  EXPECT_EQ(QuantiserClass(51), 0);
  EXPECT_EQ(QuantiserClass(21), 0);
  EXPECT_EQ(QuantiserClass(22), 1);
  EXPECT_EQ(QuantiserClass(36), 3);
  EXPECT_EQ(QuantiserClass(50), 4);
  EXPECT_EQ(ChromaQp(29), 29);
  EXPECT_EQ(ChromaQp(30), 29);
  EXPECT_EQ(ChromaQp(51), 39);
  EXPECT_EQ(ChromaQp(40), 36);
  const int unary[8] = {4, 0, 6, 7, 5, 2, 1, 3};
  for (int z = 0; z < 8; ++z) {
    BitWriter w;
    w.zeros(z);
    std::vector<uint8_t> keep;
    BitReader br = Reader(w, keep);
    EXPECT_EQ(UnaryPattern(br), unary[z]);
  }
  BitWriter w;
  w.zeros(8);
  std::vector<uint8_t> keep;
  BitReader br = Reader(w, keep);
  EXPECT_THROW(UnaryPattern(br), BadStream);
}

TEST(NaturalSyntax, MotionVectorPredictor) {
  const MotionVector A{10, -4}, L{2, 6}, AR{7, 0}, AL{-3, 5};
  struct Case {
    int code;
    MotionVector want;
  } cases[] = {
      {0x0000, {2, 6}},   // x: |10-7| = 3 not < |2-7| = 5 -> L? 3 < 5 -> A.x = 10
      {0x0011, {7, 0}}, {0x1011, {7, 0}}, {0x0101, {10, -4}}, {0x1101, {10, -4}},
      {0x0110, {2, 6}},   {0x1110, {2, 6}}, {0x0111, {-3, 5}}, {0x1111, {0, 0}},
  };
  cases[0].want = {10, 0};  // x: A (3 < 5); y: |6-0| = 6 <= |-4-0| = 4? no -> A.y = -4
  cases[0].want = {10, -4};
  for (const auto& c : cases) {
    const MotionVector got = PredictMotionVector(c.code, A, L, AR, AL);
    EXPECT_EQ(got.x, c.want.x) << std::hex << c.code;
    EXPECT_EQ(got.y, c.want.y) << std::hex << c.code;
  }
  // 0x0100: against AL. x: |10+3| = 13 < |2+3| = 5? no -> L.x; y: |6-5| = 1 <= |-4-5| -> L.y.
  MotionVector g = PredictMotionVector(0x0100, A, L, AR, AL);
  EXPECT_EQ(g.x, 2);
  EXPECT_EQ(g.y, 6);
  // 0x0001: x: |10+3| <= |7+3|? no -> AR.x; y: |0-5| < |-4-5| -> AR.y.
  g = PredictMotionVector(0x0001, A, L, AR, AL);
  EXPECT_EQ(g.x, 7);
  EXPECT_EQ(g.y, 0);
  // 0x0010: x: |2+3| <= |7+3| -> L.x; y: |6-5| <= |0-5| -> L.y.
  g = PredictMotionVector(0x0010, A, L, AR, AL);
  EXPECT_EQ(g.x, 2);
  EXPECT_EQ(g.y, 6);
}

TEST(NaturalPrediction, Examples) {
  uint8_t T[33], L[33], out[256];
  std::memset(T, 100, 33);
  std::memset(L, 100, 33);
  PredictIntra(16, 2, T, L, true, out);  // DC with the edge filter: still 100
  for (int i = 0; i < 256; ++i) ASSERT_EQ(out[i], 100);
  std::memset(T, 77, 33);
  std::memset(L, 77, 33);
  for (int n : {4, 8, 16}) {
    PredictIntra(n, 17, T, L, true, out);
    for (int i = 0; i < n * n; ++i) ASSERT_EQ(out[i], 77) << n;
  }
  // Mode 12 on 8 x 8: the DC value without the edge filter.
  for (int k = 1; k <= 16; ++k) {
    T[k] = static_cast<uint8_t>(10 * k);
    L[k] = 5;
  }
  T[0] = L[0] = 0;
  PredictIntra(8, 12, T, L, true, out);
  const int dc = (10 * 36 + 5 * 8 + 8) >> 4;
  for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], dc);
  // Mode 2 on 8 x 8 filters the first row and column: p[0][1] = (T[2] + 3 dc + 2) >> 2.
  PredictIntra(8, 2, T, L, true, out);
  EXPECT_EQ(out[1], (20 + 3 * dc + 2) >> 2);
  EXPECT_EQ(out[9], dc);
  // Chroma never filters.
  PredictIntra(8, 2, T, L, false, out);
  EXPECT_EQ(out[1], dc);
  // Mode 5 (angle +13) on 4 x 4, row 0: ((32 - 13) T[x+1] + 13 T[x+2] + 16) >> 5;
  // row 2: (3 x 13) = 39 -> i = 1, f = 7.
  for (int k = 0; k <= 8; ++k) T[k] = static_cast<uint8_t>(8 * k);
  PredictIntra(4, 5, T, L, false, out);
  EXPECT_EQ(out[0], (19 * 8 + 13 * 16 + 16) >> 5);
  EXPECT_EQ(out[2 * 4 + 1], (25 * T[3] + 7 * T[4] + 16) >> 5);
  // Mode 4 (angle -13) on 4 x 4 reaches left samples through the projection:
  // row 3: 4 x -13 = -52 -> i = -2, f = 12: ref[-1] = L[(630 + 128) >> 8] = L[2].
  for (int k = 0; k <= 8; ++k) L[k] = static_cast<uint8_t>(200 - 10 * k);
  PredictIntra(4, 4, T, L, false, out);
  EXPECT_EQ(out[3 * 4 + 0], (20 * L[2] + 12 * T[0] + 16) >> 5);
}

// ------------------------------------------------------------ closed loop

Picture DecodeAll(TestDecoder& d, const std::vector<uint8_t>& au, int w, int h) {
  EXPECT_EQ(d.decode(au), kDecodeOk);
  return d.picture(w, h);
}

TEST(NaturalClosedLoop, IntraAllBlockSizesAtQuantiser20) {
  const int w = 320, h = 192;
  const Picture photo = MakePhoto(w, h, 1);
  NaturalEncoderConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.qp = 20;
  cfg.qpAlt = 14;
  NaturalEncoder enc(cfg);
  TestDecoder d;
  const Picture got = DecodeAll(d, enc.Encode(photo, true), w, h);
  EXPECT_EQ(got, enc.Reconstruction()) << FirstDifference(got, enc.Reconstruction());
  EXPECT_GT(Psnr(got, photo, 0), 40.0);
  EXPECT_GT(Psnr(got, photo), 40.0);
  for (int mode : {0, 1, 2, 17}) EXPECT_GT(enc.stats["mode " + std::to_string(mode)], 0) << mode;
}

TEST(NaturalClosedLoop, InterPicturesWithMotion) {
  for (bool constrained : {false, true}) {
    SCOPED_TRACE(constrained);
    const int w = 176, h = 144;
    NaturalEncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.qp = 24;
    cfg.qpAlt = 18;
    cfg.constrainedIntra = constrained;
    cfg.plan = [](int mx, int my, bool intra) {
      NaturalPlan p;
      const int k = (mx * 7 + my * 3) % 6;
      p.type = intra ? 1 : (k == 0 ? 1 : k == 1 ? 0 : 2);
      p.split = k % 2;
      p.subsplit = k == 3 ? 0x9 : 0;
      p.qpSelect = k == 5;
      return p;
    };
    NaturalEncoder enc(cfg);
    TestDecoder d;
    for (int f = 0; f < 4; ++f) {
      const Picture photo = MakePhoto(w, h, 2, 3 * f, 2 * f);
      const Picture got = DecodeAll(d, enc.Encode(photo, false), w, h);
      ASSERT_EQ(got, enc.Reconstruction()) << "picture " << f << ": " << FirstDifference(got, enc.Reconstruction());
      if (f > 0) {
        EXPECT_GT(Psnr(got, photo, 0), 32.0);
      }
    }
    EXPECT_GT(enc.stats["type 2"], 0);
    EXPECT_GT(enc.stats["type 0"], 0);
  }
}

TEST(NaturalClosedLoop, LosslessSinglePlaneReproducesItsInput) {
  // An intra picture at quantiser 30, then three pictures at quantiser 0 whose
  // single-plane macroblocks update Y, U and V in turn: afterwards the picture is the
  // input exactly. The input differs from the first picture everywhere, and at one
  // macroblock only in its first sample (a lone first value needs a second, zero
  // coefficient, or it would be added to the whole block).
  const int w = 64, h = 48;
  int pictures = 0;
  NaturalEncoderConfig cfg;
  cfg.width = w;
  cfg.height = h;
  cfg.qp = cfg.qpAlt = 0;
  cfg.plan = [&](int mx, int my, bool intra) {
    NaturalPlan p;
    p.type = intra ? 1 : 3;
    p.plane = (pictures - 1) % 3;
    p.split = (mx + my) % 2;  // read and ignored at quantiser 0
    return p;
  };
  NaturalEncoder enc(cfg);
  TestDecoder d;
  ASSERT_EQ(d.decode(enc.Encode(MakePhoto(w, h, 5), true)), kDecodeOk);
  const Picture first = d.picture(w, h);
  Picture target = MakePhoto(w, h, 6, 5, 5);
  for (int p = 0; p < 3; ++p)
    for (int y = 16; y < 32; ++y)
      for (int x = 16; x < 32; ++x) target.at(p, x, y) = first.at(p, x, y);
  for (int p = 0; p < 3; ++p) target.at(p, 16, 16) = static_cast<uint8_t>(first.at(p, 16, 16) ^ 0x21);
  for (pictures = 1; pictures < 4; ++pictures) {
    const Picture got = DecodeAll(d, enc.Encode(target, false), w, h);
    ASSERT_EQ(got, enc.Reconstruction()) << pictures;
  }
  EXPECT_EQ(d.picture(w, h), target) << FirstDifference(d.picture(w, h), target);
  EXPECT_EQ(enc.stats["zero escape"], 3);
}

TEST(NaturalClosedLoop, MotionClamps) {
  // Reference: raw macroblocks of 50. A type 2 macroblock at (0, 0) with vector
  // (-20, 0) reads from column -16 (all border, 128); (-10, 0) reads ten border
  // columns and six of the picture.
  for (auto [mvx, border] : {std::pair{-20, 16}, std::pair{-10, 10}, std::pair{-16, 16}}) {
    TestDecoder d;
    AccessUnit a;
    BitWriter w;
    std::vector<uint8_t> y(256, 50);
    Raw(w, y.data(), y.data(), y.data());
    a.sequence({Layer(16, 16, 1)}).picture({}).slice(0, false, w);
    ASSERT_EQ(d.decode(a.bytes()), kDecodeOk);
    AccessUnit b;
    PicHeader inter;
    inter.kind = 1;
    inter.qp = inter.qpAlt = 20;
    BitWriter m;
    m.f(false);
    m.f(false);
    m.u(2, 1);   // natural
    m.u(2, 2);   // type 2
    m.f(false);  // qp
    m.se(mvx);   // first row, no left neighbour: the predictor is (0, 0)
    m.se(0);
    m.f(false);  // no split
    m.zeros(1);  // pattern 0
    b.picture(inter).slice(0, false, m);
    ASSERT_EQ(d.decode(b.bytes()), kDecodeOk);
    const Picture p = d.picture(16, 16);
    for (int x = 0; x < 16; ++x) EXPECT_EQ(p.at(0, x, 3), x < border ? 128 : 50) << mvx << " " << x;
  }
}

TEST(NaturalClosedLoop, SimdAndScalarAgreeOnRandomMacroblocks) {
  std::mt19937 gen(2024);
  int macroblocks = 0;
  int picture = 0;
  while (macroblocks < 10000) {
    const int w = 160, h = 160;
    NaturalEncoderConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.qp = static_cast<int>(gen() % 52);
    cfg.qpAlt = static_cast<int>(gen() % 52);
    cfg.qpPlaneOffset = static_cast<int>(gen() % 8);
    cfg.constrainedIntra = gen() % 2;
    cfg.searchRange = 2;
    auto seed = gen();
    cfg.plan = [seed](int mx, int my, bool intra) {
      std::mt19937 g(seed + static_cast<unsigned>(mx * 131 + my));
      NaturalPlan p;
      p.type = intra ? 1 : static_cast<int>(g() % 4);
      p.split = g() % 2;
      p.subsplit = static_cast<int>(g() % 16);
      p.qpSelect = g() % 2;
      p.plane = static_cast<int>(g() % 3);
      return p;
    };
    NaturalEncoder enc(cfg);
    TestDecoder simd(&Sse2Routines()), scalar(&ScalarRoutines());
    for (int f = 0; f < 3; ++f) {
      Picture src = MakePhoto(w, h, picture++, static_cast<int>(gen() % 9), static_cast<int>(gen() % 9));
      // Some noise, so that every coefficient position is used.
      for (auto& v : src.planes)
        if (gen() % 4 == 0) v = static_cast<uint8_t>(gen());
      const std::vector<uint8_t> au = enc.Encode(src, false);
      const Picture a = DecodeAll(simd, au, w, h), b = DecodeAll(scalar, au, w, h);
      ASSERT_EQ(a, b) << FirstDifference(a, b);
      ASSERT_EQ(a, enc.Reconstruction()) << FirstDifference(a, enc.Reconstruction());
      macroblocks += 100;
    }
  }
}

}  // namespace
}  // namespace zavo::test
