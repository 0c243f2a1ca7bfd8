// Natural coding decoded by hand: access units whose bits are written out literally
// (not by the test encoder) and whose planes are worked out from the stream format,
// and the inverse transforms against references written from the format's text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "../BlockRoutines.h"
#include "../NaturalCoding.h"
#include "StreamWriter.h"
#include "TestSupport.h"

namespace zavo::test {
namespace {

void PutBits(BitWriter& w, const std::string& s) {
  for (char c : s)
    if (c == '0' || c == '1') w.f(c == '1');
}

// Two pictures of 32 x 16 (two macroblocks, one slice, no history, constrained intra 0).
//
// Picture 1 (intra, qp 30):
//   mb 0: "0 0 11" raw, aligned, then Y(r, c) = 10 + 8r + c, U(r, c) = 50 + 4r, V = 200.
//   mb 1: "0 0 01" natural (type 1 in an intra picture), "0" qp_select -> qp 30,
//     "0" no split, "0 1 1" use_neighbour 0, then 1, then 1: mode 17 (planar),
//     "0" chroma mode 4 = the luma mode, "1" unary pattern z = 0 -> 4 (luma only),
//     "1" count ue 0 -> 1, "0000001 1111110" z = 6, d = 126: code 63 + 63 = 126 = 34/0,
//     sign 0: +34 at scan position 0, residual flag 1.
//   Edges of mb 1: first row of the slice, left available -> code 0x1111:
//     Y: L[0] = 128, L[1..16] = column 15 of mb 0 = 25 + 8y, L[17..32] = L[16] = 145,
//        T[0..32] = L[1] = 25.
//     planar, N = 16: ((15-x) L[y+1] + (x+1) T[16] + (15-y) T[x+1] + (y+1) L[16] + 16) >> 5
//        = (936 + 120y + 8y(15-x)) >> 5: (0,0) 936 >> 5 = 29, (0,15) 4536 >> 5 = 141,
//        (15,15) 2736 >> 5 = 85.
//     residual: qp 30 -> per 5, m 0: ((34 x 40) << 5 + 4) >> 3 = 5440;
//        t = (5440 x 64 + 64) >> 7 = 2720; (2720 x 64 + 2048) >> 12 = 43 on every sample.
//     U: L[1..16] = 50 + 4y, L[17..32] = 110, T = 50. Reduced: T[1..16] = 50;
//        L[k+1] = (s[2k] + s[2k+1] + 1) >> 1 = 52 + 8k for k < 8 (then 110).
//        planar, N = 8: (880 + 114y - 2x - 8xy) >> 4: (0,0) 55, (7,0) 54, (0,7) 104,
//        (7,7) 79; no residual; enlarged to 16 x 16.
//     V: every edge 200 -> 200.
// Picture 2 (inter, qp 30): both macroblocks natural type 2 without residual.
//   mb 0: "0 0 01 10 0", se(16) = "000001 00000", se(0) = "1", "0" no split, "01" pattern 0.
//     First row, no left neighbour: code 0x1110, predictor L = the border's (0, 0):
//     vector (16, 0), the reference's mb 1.
//   mb 1: "0 0 01 10 0", se(-16) = "000001 00001", se(0) = "1", "0", "01".
//     First row, left available: code 0x1111, predictor (0, 0) (not mb 0's (16, 0)):
//     vector = delta = (-16, 0), the reference's mb 0. The picture's halves swap.
const char* kMb1Bits = "0 0 01 0 0 011 0 1 1 0000001 1111110";
const char* kInterBits =
    "0 0 01 10 0 000001 00000 1 0 01"
    "0 0 01 10 0 000001 00001 1 0 01";

int Planar(int n, int x, int y, const int* T, const int* L) {
  const int lg = n == 16 ? 4 : 3;
  return ((n - 1 - x) * L[y + 1] + (x + 1) * T[n] + (n - 1 - y) * T[x + 1] + (y + 1) * L[n] + n) >> (lg + 1);
}

// 8 x 8 to 16 x 16: rows first doubled, then columns, as the format gives the filters.
void Enlarge(const int* in, int* out) {
  int tall[16][8];
  for (int x = 0; x < 8; ++x) {
    auto r = [&](int k) { return in[k * 8 + x]; };
    tall[0][x] = r(0);
    for (int k = 0; k < 7; ++k) {
      tall[2 * k + 1][x] = (3 * r(k) + r(k + 1) + 2) >> 2;
      tall[2 * k + 2][x] = (r(k) + 3 * r(k + 1) + 2) >> 2;
    }
    tall[15][x] = r(7);
  }
  for (int y = 0; y < 16; ++y) {
    for (int k = 0; k < 7; ++k) {
      out[y * 16 + 2 * k] = tall[y][k];
      out[y * 16 + 2 * k + 1] = (tall[y][k] + tall[y][k + 1] + 1) >> 1;
    }
    out[y * 16 + 14] = out[y * 16 + 15] = tall[y][7];
  }
}

TEST(HandDecoded, NaturalIntraPlanarThenVectorsCodedDirectly) {
  uint8_t rawY[256], rawU[256], rawV[256];
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      rawY[r * 16 + c] = static_cast<uint8_t>(10 + 8 * r + c);
      rawU[r * 16 + c] = static_cast<uint8_t>(50 + 4 * r);
      rawV[r * 16 + c] = 200;
    }
  BitWriter intra;
  PutBits(intra, "0011");
  intra.bytes(rawY, 256);
  intra.bytes(rawU, 256);
  intra.bytes(rawV, 256);
  PutBits(intra, kMb1Bits);
  PicHeader ph;
  ph.qp = ph.qpAlt = 30;
  AccessUnit first;
  first.sequence({Layer(32, 16, 1)}).picture(ph).slice(0, false, intra);

  PicHeader inter = ph;
  inter.kind = 1;
  BitWriter mv;
  PutBits(mv, kInterBits);
  AccessUnit second;
  second.picture(inter).slice(0, false, mv);

  // The planes worked out above.
  Picture want(32, 16);
  int T[17], L[17];
  std::fill(T, T + 17, 25);
  for (int y = 0; y < 16; ++y) L[y + 1] = 25 + 8 * y;
  int cT[9], cL[9];
  std::fill(cT, cT + 9, 50);
  for (int k = 0; k < 8; ++k) cL[k + 1] = 52 + 8 * k;
  int chroma[64], u16[256];
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) chroma[y * 8 + x] = Planar(8, x, y, cT, cL);
  EXPECT_EQ(chroma[0], 55);
  EXPECT_EQ(chroma[7], 54);
  EXPECT_EQ(chroma[56], 104);
  EXPECT_EQ(chroma[63], 79);
  Enlarge(chroma, u16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      want.at(0, x, y) = rawY[y * 16 + x];
      want.at(1, x, y) = rawU[y * 16 + x];
      want.at(2, x, y) = rawV[y * 16 + x];
      want.at(0, 16 + x, y) = static_cast<uint8_t>(Planar(16, x, y, T, L) + 43);
      want.at(1, 16 + x, y) = static_cast<uint8_t>(u16[y * 16 + x]);
      want.at(2, 16 + x, y) = 200;
    }
  EXPECT_EQ(want.at(0, 16, 0), 29 + 43);
  EXPECT_EQ(want.at(0, 16, 15), 141 + 43);
  EXPECT_EQ(want.at(0, 31, 15), 85 + 43);
  Picture swapped(32, 16);
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) swapped.at(p, x, y) = want.at(p, (x + 16) % 32, y);

  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    TestDecoder d(rt);
    ASSERT_EQ(d.decode(first.bytes()), kDecodeOk);
    Picture got = d.picture(32, 16);
    EXPECT_EQ(got, want) << FirstDifference(got, want);
    ASSERT_EQ(d.decode(second.bytes()), kDecodeOk);
    got = d.picture(32, 16);
    EXPECT_EQ(got, swapped) << FirstDifference(got, swapped);
  }
}

// ------------------------------------------------------------ intra prediction by hand

TEST(NaturalPrediction, SmoothingAndDcEdgeFilterByHand) {
  uint8_t T[33] = {}, L[33] = {}, out[256];
  // Mode 3 on 4 x 4 smooths luma: T = 0, 10, .., 80; L = 0, 40, 40, ...
  //   corner' = (L1 + 2 T0 + T1 + 2) >> 2 = 52 >> 2 = 13; T'1 = (0 + 20 + 20 + 2) >> 2 = 10;
  //   T'3 = 30; L'1 = (0 + 80 + 40 + 2) >> 2 = 30; L'2 = 40.
  for (int k = 0; k <= 8; ++k) {
    T[k] = static_cast<uint8_t>(10 * k);
    L[k] = k == 0 ? 0 : 40;
  }
  PredictIntra(4, 3, T, L, true, out);
  EXPECT_EQ(out[0], 13);
  EXPECT_EQ(out[1], 10);
  EXPECT_EQ(out[3], 30);
  EXPECT_EQ(out[4], 30);
  EXPECT_EQ(out[8], 40);
  PredictIntra(4, 3, T, L, false, out);  // chroma: the arrays as they are
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[4], 40);

  // DC edge filter, 4 x 4: T 10..40, L 50..80: dc = (100 + 260 + 4) >> 3 = 45;
  //   p00 = (30 + 150 + 90 + 4) >> 3 = 34; p01 = (60 + 225 + 4) >> 3 = 36;
  //   p10 = (180 + 225 + 4) >> 3 = 51; inside 45.
  for (int k = 1; k <= 4; ++k) {
    T[k] = static_cast<uint8_t>(10 * k);
    L[k] = static_cast<uint8_t>(40 + 10 * k);
  }
  PredictIntra(4, 2, T, L, true, out);
  EXPECT_EQ(out[0], 34);
  EXPECT_EQ(out[1], 36);
  EXPECT_EQ(out[4], 51);
  EXPECT_EQ(out[5], 45);
  // 16 x 16: T k x 10, L 100: dc = (1360 + 1600 + 16) >> 5 = 93; p00 = (10 + 100 + 558 + 4)
  //   >> 3 = 84; p(0,5) = (60 + 651 + 4) >> 3 = 89; p(5,0) = (100 + 651 + 4) >> 3 = 94.
  for (int k = 1; k <= 32; ++k) {
    T[k] = static_cast<uint8_t>(k <= 16 ? 10 * k : 160);
    L[k] = 100;
  }
  PredictIntra(16, 2, T, L, true, out);
  EXPECT_EQ(out[0], 84);
  EXPECT_EQ(out[5], 89);
  EXPECT_EQ(out[5 * 16], 94);
  EXPECT_EQ(out[17], 93);

  // Which modes smooth luma: 4 x 4 modes 3, 6, 9; 8 x 8 modes 3..9; 16 x 16 modes 3..16.
  // With uneven edges a smoothed luma prediction differs from the chroma one.
  std::mt19937 gen(5);
  for (auto& v : T) v = static_cast<uint8_t>(gen());
  for (auto& v : L) v = static_cast<uint8_t>(gen());
  uint8_t chroma[256];
  for (int n : {4, 8, 16})
    for (int mode = 0; mode <= 17; ++mode) {
      if (mode == 2) continue;  // the DC edge filter differs anyway
      const bool smooth = n == 4 ? (mode == 3 || mode == 6 || mode == 9) : n == 8 ? (mode >= 3 && mode <= 9)
                                                                                   : (mode >= 3 && mode <= 16);
      PredictIntra(n, mode, T, L, true, out);
      PredictIntra(n, mode, T, L, false, chroma);
      EXPECT_EQ(std::memcmp(out, chroma, static_cast<size_t>(n * n)) != 0, smooth) << n << " mode " << mode;
    }
}

// ------------------------------------------------------------ edges inside a macroblock

// The top and left arrays of the sixteen 4 x 4 luma blocks, as the format tables them
// (MT, ML the macroblock's arrays; `rec` the macroblock's samples reconstructed so far).
void SubBlockEdges(int b, const uint8_t* MT, const uint8_t* ML, const uint8_t (*rec)[16], uint8_t* T, uint8_t* L) {
  const int q = b / 4, k = b % 4;
  const int bx = 8 * (q & 1) + 4 * (k & 1), by = 8 * (q >> 1) + 4 * (k >> 1);
  auto corner = [&] { return rec[by - 1][bx - 1]; };
  auto above = [&](int n) { for (int i = 0; i < n; ++i) T[1 + i] = rec[by - 1][bx + i]; };
  auto leftOf = [&](int n) { for (int i = 0; i < n; ++i) L[1 + i] = rec[by + i][bx - 1]; };
  auto repeatTop = [&] { for (int i = 5; i <= 8; ++i) T[i] = T[4]; };
  auto repeatLeft = [&] { for (int i = 5; i <= 8; ++i) L[i] = L[4]; };
  auto fromMT = [&](int a) { std::memcpy(T, MT + a, 9); };
  auto fromML = [&](int a) { std::memcpy(L, ML + a, 9); };
  switch (b) {
    case 0: fromMT(0); fromML(0); break;
    case 1: fromMT(4); L[0] = MT[4]; leftOf(4); repeatLeft(); break;
    case 2: T[0] = ML[4]; above(8); fromML(4); break;
    case 3: T[0] = corner(); above(4); for (int i = 5; i <= 8; ++i) T[i] = T[i - 4]; L[0] = corner(); leftOf(4); repeatLeft(); break;
    case 4: fromMT(8); L[0] = MT[8]; leftOf(8); break;
    case 5: fromMT(12); L[0] = MT[12]; leftOf(4); repeatLeft(); break;
    case 6: case 9: case 14: T[0] = corner(); above(8); L[0] = corner(); leftOf(4); repeatLeft(); break;
    case 8: T[0] = ML[8]; above(8); fromML(8); break;
    case 10: T[0] = ML[12]; above(8); fromML(12); break;
    case 12: T[0] = corner(); above(8); L[0] = corner(); leftOf(8); break;
    default: T[0] = corner(); above(4); repeatTop(); L[0] = corner(); leftOf(4); repeatLeft(); break;
  }
}

// Intra-mode coding of `mode` (not 2 or 17) against its left and above context entries.
void WriteMode(BitWriter& w, int mode, int left, int above) {
  if (mode == left) {
    w.f(true);
    if (left != above) w.f(false);
    return;
  }
  std::vector<int> order;  // the modes other than left and 2, increasing
  for (int m = 0; m <= 17; ++m)
    if (m != left && m != 2) order.push_back(m);
  const int r = static_cast<int>(std::find(order.begin(), order.end(), mode) - order.begin());
  ASSERT_LT(r, 16);
  w.f(false);
  w.f(false);
  w.u(4, static_cast<uint64_t>(r));
}

TEST(HandDecoded, FourByFourBlocksTakeTheirEdgesAsTabled) {
  // 48 x 32, one slice: five raw macroblocks around a natural one at (1, 1), whose
  // neighbour code is 0x1111. Its quadrants are split into 4 x 4 blocks predicted from
  // above-right (mode 6), from below-left (mode 9) or at +13 degrees (5, 8), no
  // residual. Raw luma is uneven, so every edge sample matters.
  std::mt19937 gen(3);
  uint8_t rawY[6][256];
  for (auto& mb : rawY)
    for (auto& v : mb) v = static_cast<uint8_t>(gen());
  const uint8_t flat[256] = {};
  const int modes[16] = {6, 6, 6, 6, 9, 9, 6, 5, 6, 6, 6, 9, 9, 8, 6, 9};

  BitWriter w;
  for (int mb = 0; mb < 6; ++mb) {
    if (mb != 4) {
      Raw(w, rawY[mb], flat, flat);
      continue;
    }
    w.u(4, 1);   // natural
    w.f(false);  // qp
    w.f(true);   // split
    int ctx[4][4];
    for (int q = 0; q < 4; ++q) {
      w.f(true);  // subsplit
      for (int k = 0; k < 4; ++k) {
        const int b = 4 * q + k;
        const int x4 = 2 * (q & 1) + (k & 1), y4 = 2 * (q >> 1) + (k >> 1);
        const int left = x4 > 0 ? ctx[y4][x4 - 1] : 2, above = y4 > 0 ? ctx[y4 - 1][x4] : 2;
        WriteMode(w, modes[b], left, above);
        ctx[y4][x4] = modes[b];
      }
      w.u(3, 0b100);  // chroma mode 0
      w.ue(16);       // intra pattern class 2 (qp 30), entry 16: no coefficients
    }
  }
  AccessUnit au;
  PicHeader ph;
  ph.qp = ph.qpAlt = 30;
  au.sequence({Layer(48, 32, 2)}).picture(ph).slice(0, false, w);

  // Arrays of macroblock (1, 1): corner (15, 15), the 32 samples above from column 16,
  // the 16 to the left, below-left repeated.
  auto sample = [&](int x, int y) { return rawY[(y / 16) * 3 + x / 16][(y % 16) * 16 + x % 16]; };
  uint8_t MT[33], ML[33];
  MT[0] = ML[0] = sample(15, 15);
  for (int i = 0; i < 32; ++i) MT[1 + i] = sample(16 + i, 15);
  for (int i = 0; i < 16; ++i) ML[1 + i] = sample(15, 16 + i);
  for (int i = 17; i <= 32; ++i) ML[i] = ML[16];
  uint8_t rec[16][16] = {};
  for (int b = 0; b < 16; ++b) {
    uint8_t T[33] = {}, L[33] = {}, pred[16];
    SubBlockEdges(b, MT, ML, rec, T, L);
    PredictIntra(4, modes[b], T, L, true, pred);
    const int bx = 8 * ((b / 4) & 1) + 4 * (b & 1), by = 8 * ((b / 4) >> 1) + 4 * ((b % 4) >> 1);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) rec[by + y][bx + x] = pred[y * 4 + x];
  }
  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    TestDecoder d(rt);
    ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
    const Picture got = d.picture(48, 32);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(got.at(0, 16 + x, 16 + y), rec[y][x]) << x << "," << y;
    EXPECT_EQ(got.at(0, 40, 20), sample(40, 20));
  }
}

TEST(HandDecoded, QuadrantsAndChromaQuadrantsTakeTheirEdgesAsTabled) {
  // As above, with 8 x 8 quadrants (modes 9, 6, 6, 9) and chroma mode 4: the chroma
  // quadrants (4 x 4, reduced arrays) follow the luma modes without smoothing.
  std::mt19937 gen(4);
  uint8_t rawY[6][256], rawU[6][256];
  for (int mb = 0; mb < 6; ++mb)
    for (int i = 0; i < 256; ++i) {
      rawY[mb][i] = static_cast<uint8_t>(gen());
      rawU[mb][i] = static_cast<uint8_t>(gen());
    }
  const uint8_t flat[256] = {};
  const int modes[4] = {9, 6, 6, 9};
  BitWriter w;
  for (int mb = 0; mb < 6; ++mb) {
    if (mb != 4) {
      Raw(w, rawY[mb], rawU[mb], flat);
      continue;
    }
    w.u(4, 1);
    w.f(false);
    w.f(true);  // split
    int ctx[2][2];
    for (int q = 0; q < 4; ++q) {
      const int qx = q & 1, qy = q >> 1;
      w.f(false);  // no subsplit
      WriteMode(w, modes[q], qx > 0 ? ctx[qy][0] : 2, qy > 0 ? ctx[0][qx] : 2);
      ctx[qy][qx] = modes[q];
      w.f(false);     // chroma mode 4: the quadrant's luma mode
      w.zeros(1);     // unary pattern 0
    }
  }
  AccessUnit au;
  PicHeader ph;
  ph.qp = ph.qpAlt = 30;
  au.sequence({Layer(48, 32, 2)}).picture(ph).slice(0, false, w);

  auto arrays = [&](uint8_t (*raw)[256], uint8_t* MT, uint8_t* ML) {
    auto sample = [&](int x, int y) { return raw[(y / 16) * 3 + x / 16][(y % 16) * 16 + x % 16]; };
    MT[0] = ML[0] = sample(15, 15);
    for (int i = 0; i < 32; ++i) MT[1 + i] = sample(16 + i, 15);
    for (int i = 0; i < 16; ++i) ML[1 + i] = sample(15, 16 + i);
    for (int i = 17; i <= 32; ++i) ML[i] = ML[16];
  };
  // Luma quadrants.
  uint8_t MT[33], ML[33], rec[16][16] = {};
  arrays(rawY, MT, ML);
  for (int q = 0; q < 4; ++q) {
    const int bx = 8 * (q & 1), by = 8 * (q >> 1);
    uint8_t T[33] = {}, L[33] = {}, pred[64];
    auto above = [&](int n) { for (int i = 0; i < n; ++i) T[1 + i] = rec[by - 1][bx + i]; };
    auto leftOf = [&] { for (int i = 0; i < 8; ++i) L[1 + i] = rec[by + i][bx - 1]; };
    switch (q) {
      case 0: std::memcpy(T, MT, 17); std::memcpy(L, ML, 17); break;
      case 1: std::memcpy(T, MT + 8, 17); L[0] = MT[8]; leftOf(); std::fill(L + 9, L + 17, L[8]); break;
      case 2: T[0] = ML[8]; above(16); std::memcpy(L, ML + 8, 17); break;
      default:
        T[0] = L[0] = rec[by - 1][bx - 1];
        above(8);
        std::fill(T + 9, T + 17, T[8]);
        leftOf();
        std::fill(L + 9, L + 17, L[8]);
        break;
    }
    PredictIntra(8, modes[q], T, L, true, pred);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) rec[by + y][bx + x] = pred[y * 8 + x];
  }
  // Chroma: the U arrays reduced, then 4 x 4 quadrants, then enlarged.
  uint8_t UT[33], UL[33], cT[17], cL[17];
  arrays(rawU, UT, UL);
  cT[0] = UT[0];
  cL[0] = UL[0];
  for (int k = 0; k < 16; ++k) {
    const int sm = k == 0 ? UT[1] : UT[2 * k];  // s[-1] = s[0], s[j] = UT[1 + j]
    cT[1 + k] = static_cast<uint8_t>((sm + 2 * UT[1 + 2 * k] + UT[2 + 2 * k] + 2) >> 2);
    cL[1 + k] = static_cast<uint8_t>((UL[1 + 2 * k] + UL[2 + 2 * k] + 1) >> 1);
  }
  int c8[64];
  uint8_t crec[8][8] = {};
  for (int q = 0; q < 4; ++q) {
    const int bx = 4 * (q & 1), by = 4 * (q >> 1);
    uint8_t T[33] = {}, L[33] = {}, pred[16];
    auto above = [&](int n) { for (int i = 0; i < n; ++i) T[1 + i] = crec[by - 1][bx + i]; };
    auto leftOf = [&] { for (int i = 0; i < 4; ++i) L[1 + i] = crec[by + i][bx - 1]; };
    switch (q) {
      case 0: std::memcpy(T, cT, 9); std::memcpy(L, cL, 9); break;
      case 1: std::memcpy(T, cT + 4, 9); L[0] = cT[4]; leftOf(); std::fill(L + 5, L + 9, L[4]); break;
      case 2: T[0] = cL[4]; above(8); std::memcpy(L, cL + 4, 9); break;
      default:
        T[0] = L[0] = crec[by - 1][bx - 1];
        above(4);
        std::fill(T + 5, T + 9, T[4]);
        leftOf();
        std::fill(L + 5, L + 9, L[4]);
        break;
    }
    PredictIntra(4, modes[q], T, L, false, pred);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) crec[by + y][bx + x] = pred[y * 4 + x];
  }
  for (int i = 0; i < 64; ++i) c8[i] = crec[i / 8][i % 8];
  int u16[256];
  Enlarge(c8, u16);

  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    TestDecoder d(rt);
    ASSERT_EQ(d.decode(au.bytes()), kDecodeOk);
    const Picture got = d.picture(48, 32);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        ASSERT_EQ(got.at(0, 16 + x, 16 + y), rec[y][x]) << "Y " << x << "," << y;
        ASSERT_EQ(got.at(1, 16 + x, 16 + y), u16[y * 16 + x]) << "U " << x << "," << y;
      }
  }
}

// ------------------------------------------------------------ transform order

// The 8-point butterfly of the format, written from its text.
void Fly8(int64_t* d) {
  const int64_t g0 = d[0] + d[4], g2 = d[0] - d[4];
  const int64_t g4 = (d[2] >> 1) - d[6], g6 = d[2] + (d[6] >> 1);
  const int64_t g1 = -d[3] + d[5] - d[7] - (d[7] >> 1);
  const int64_t g3 = d[1] + d[7] - d[3] - (d[3] >> 1);
  const int64_t g5 = -d[1] + d[7] + d[5] + (d[5] >> 1);
  const int64_t g7 = d[3] + d[5] + d[1] + (d[1] >> 1);
  const int64_t h0 = g0 + g6, h2 = g2 + g4, h4 = g2 - g4, h6 = g0 - g6;
  const int64_t h1 = g1 + (g7 >> 2), h7 = g7 - (g1 >> 2), h3 = g3 + (g5 >> 2), h5 = (g3 >> 2) - g5;
  d[0] = h0 + h7;
  d[1] = h2 + h5;
  d[2] = h4 + h3;
  d[3] = h6 + h1;
  d[4] = h6 - h1;
  d[5] = h4 - h3;
  d[6] = h2 - h5;
  d[7] = h0 - h7;
}

std::vector<int> Ref8(const int16_t* in, bool columnsFirst) {
  int64_t t[64];
  for (int i = 0; i < 64; ++i) t[i] = in[i];
  for (int pass = 0; pass < 2; ++pass) {
    const bool cols = (pass == 0) == columnsFirst;
    for (int k = 0; k < 8; ++k) {
      int64_t d[8];
      for (int j = 0; j < 8; ++j) d[j] = cols ? t[j * 8 + k] : t[k * 8 + j];
      Fly8(d);
      for (int j = 0; j < 8; ++j) (cols ? t[j * 8 + k] : t[k * 8 + j]) = d[j];
    }
  }
  std::vector<int> out(64);
  for (int i = 0; i < 64; ++i) out[i] = static_cast<int>((t[i] + 32) >> 6);
  return out;
}

// The 16-point matrix from the format's coefficient list: entry (k, n) is the
// magnitude for the angle (2n + 1) k pi / 32 folded into the first quadrant, with the
// sign of its cosine.
int Basis16(int k, int n) {
  static const int mag[17] = {64, 90, 89, 87, 83, 80, 75, 70, 64, 57, 50, 43, 36, 25, 18, 9, 0};
  if (k == 0) return 64;
  int m = ((2 * n + 1) * k) % 64;
  int sign = 1;
  if (m > 32) m = 64 - m;
  if (m > 16) {
    m = 32 - m;
    sign = -1;
  }
  return sign * mag[m];
}

std::vector<int> Ref16(const int16_t* in, bool columnsFirst) {
  auto sat = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -32768, 32767)); };
  int t[256], out[256];
  for (int i = 0; i < 256; ++i) t[i] = in[i];
  for (int pass = 0; pass < 2; ++pass) {
    const bool cols = (pass == 0) == columnsFirst;
    const int add = pass == 0 ? 64 : 2048, shift = pass == 0 ? 7 : 12;
    for (int a = 0; a < 16; ++a)
      for (int n = 0; n < 16; ++n) {
        int64_t s = 0;
        for (int k = 0; k < 16; ++k) s += int64_t{Basis16(k, n)} * (cols ? t[k * 16 + a] : t[a * 16 + k]);
        (cols ? out[n * 16 + a] : out[a * 16 + n]) = sat((s + add) >> shift);
      }
    std::memcpy(t, out, sizeof t);
  }
  return std::vector<int>(t, t + 256);
}

TEST(BlockRoutines, LargeTransformsRunColumnsThenRows) {
  // Vectors that round differently in the two orders: a lone coefficient for 8 x 8, a
  // pair off the diagonal for 16 x 16.
  int16_t v8[64] = {};
  v8[2 * 8 + 1] = 50;
  ASSERT_NE(Ref8(v8, true), Ref8(v8, false));
  int16_t v16[256] = {};
  v16[1 * 16 + 2] = 1000;
  v16[2 * 16 + 1] = -700;
  ASSERT_NE(Ref16(v16, true), Ref16(v16, false));
  EXPECT_EQ(Basis16(1, 0), 90);
  EXPECT_EQ(Basis16(2, 3), 18);
  EXPECT_EQ(Basis16(4, 1), 36);
  EXPECT_EQ(Basis16(15, 15), -9);

  std::mt19937 gen(11);
  std::uniform_int_distribution<int> val(-2048, 2047), pick(0, 3);
  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    alignas(16) int16_t c[256];
    std::memcpy(c, v8, sizeof v8);
    rt->idct8(c);
    EXPECT_EQ(std::vector<int>(c, c + 64), Ref8(v8, true));
    std::memcpy(c, v16, sizeof v16);
    rt->idct16(c);
    EXPECT_EQ(std::vector<int>(c, c + 256), Ref16(v16, true));
    for (int iter = 0; iter < 200; ++iter) {
      int16_t in[256];
      for (auto& x : in) x = static_cast<int16_t>(pick(gen) == 0 ? val(gen) : 0);
      std::memcpy(c, in, 128);
      rt->idct8(c);
      ASSERT_EQ(std::vector<int>(c, c + 64), Ref8(in, true)) << iter;
      std::memcpy(c, in, sizeof in);
      rt->idct16(c);
      ASSERT_EQ(std::vector<int>(c, c + 256), Ref16(in, true)) << iter;
    }
  }
}

}  // namespace
}  // namespace zavo::test
