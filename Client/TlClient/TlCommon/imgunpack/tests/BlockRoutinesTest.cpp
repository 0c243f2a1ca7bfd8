// Block routines: the examples of the stream format, and the SSE2 forms against the
// scalar ones on random blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../BlockRoutines.h"

namespace zavo::test {
namespace {

TEST(BlockRoutines, EnlargeHorizontalExample) {
  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    uint8_t in[128] = {}, out[256] = {};
    for (int k = 0; k < 8; ++k) in[k] = static_cast<uint8_t>(10 * k);
    rt->enlargeHorizontal(in, out);
    const uint8_t want[16] = {0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 65, 70, 70};
    EXPECT_EQ(0, std::memcmp(out, want, 16));
  }
}

TEST(BlockRoutines, DequantAndTransformExamples) {
  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    // 4 x 4 DC 16 at quantiser 0: (16 x 160 + 8) >> 4 = 160, then (160 + 32) >> 6 = 3.
    alignas(16) int16_t c[16] = {16};
    rt->dequant4(c, 0, false);
    EXPECT_EQ(c[0], 160);
    rt->idct4(c);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c[i], 3);
  }
}

// The transforms run along the columns first, then along the rows. A single odd
// coefficient at row 1, column 1 rounds differently in the two orders.
TEST(BlockRoutines, TransformOrderIsColumnsThenRows) {
  // Rows-first reference for the 4 x 4 butterfly, to tell the orders apart.
  auto fly = [](int* d) {
    int e = d[0] + d[2], f = d[0] - d[2], g = (d[1] >> 1) - d[3], h = d[1] + (d[3] >> 1);
    d[0] = e + h;
    d[1] = f + g;
    d[2] = f - g;
    d[3] = e - h;
  };
  auto order = [&](const int16_t* in, bool columnsFirst) {
    int t[16];
    for (int i = 0; i < 16; ++i) t[i] = in[i];
    for (int pass = 0; pass < 2; ++pass) {
      const bool cols = (pass == 0) == columnsFirst;
      for (int k = 0; k < 4; ++k) {
        int d[4];
        for (int j = 0; j < 4; ++j) d[j] = cols ? t[j * 4 + k] : t[k * 4 + j];
        fly(d);
        for (int j = 0; j < 4; ++j) (cols ? t[j * 4 + k] : t[k * 4 + j]) = d[j];
      }
    }
    std::vector<int> out(16);
    for (int i = 0; i < 16; ++i) out[i] = (t[i] + 32) >> 6;
    return out;
  };
  const int16_t v[16] = {0, 0, 0, 0, 0, 63, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_NE(order(v, true), order(v, false)) << "the vector must tell the orders apart";
  for (const BlockRoutines* rt : {&ScalarRoutines(), &Sse2Routines()}) {
    alignas(16) int16_t c[16];
    std::memcpy(c, v, sizeof c);
    rt->idct4(c);
    EXPECT_EQ(std::vector<int>(c, c + 16), order(v, true));
  }
}

TEST(BlockRoutines, Sse2AgreesWithScalar) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const BlockRoutines& s = ScalarRoutines();
  const BlockRoutines& v = Sse2Routines();
  for (int iter = 0; iter < 2000; ++iter) {
    alignas(16) uint8_t in[512], a[512], b[512];
    for (auto& x : in) x = static_cast<uint8_t>(byte(gen));
    auto same = [&](auto fn, size_t n) {
      std::memset(a, 0, sizeof a);
      std::memset(b, 0, sizeof b);
      fn(s, a);
      fn(v, b);
      return std::memcmp(a, b, n) == 0;
    };
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.enlargeVertical(in, o); }, 128));
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.enlargeHorizontal(in, o); }, 256));
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.reduceHorizontal(in, o); }, 128));
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.reduceVertical(in, o); }, 64));
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.reduceTopEdge(in, o); }, 16));
    ASSERT_TRUE(same([&](const BlockRoutines& r, uint8_t* o) { r.reduceLeftEdge(in, o); }, 16));

    // Coefficients: mostly small, some at the int16 limits.
    std::uniform_int_distribution<int> small(-64, 64), big(-32768, 32767), pick(0, 9);
    const int qp = static_cast<int>(gen() % 52);
    for (int n : {4, 8, 16}) {
      alignas(16) int16_t c1[256], c2[256];
      for (int i = 0; i < n * n; ++i) c1[i] = static_cast<int16_t>(pick(gen) == 0 ? big(gen) : (pick(gen) < 3 ? small(gen) : 0));
      // As at low rates: values only in a top-left corner of random extent (or none).
      if (iter % 2) {
        const int rows = static_cast<int>(gen() % (n + 1)), cols = static_cast<int>(gen() % (n + 1));
        for (int i = 0; i < n * n; ++i)
          if (i / n >= rows || i % n >= cols) c1[i] = 0;
      }
      std::memcpy(c2, c1, sizeof c1);
      auto dq = [&](const BlockRoutines& r, int16_t* c) { n == 4 ? r.dequant4(c, qp, false) : n == 8 ? r.dequant8(c, qp, false) : r.dequant16(c, qp, false); };
      auto tr = [&](const BlockRoutines& r, int16_t* c) { n == 4 ? r.idct4(c) : n == 8 ? r.idct8(c) : r.idct16(c); };
      dq(s, c1);
      dq(v, c2);
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(int16_t) * n * n)) << "dequant " << n << " qp " << qp;
      // Transforms of in-range coefficients (as a valid stream gives them).
      for (int i = 0; i < n * n; ++i) c1[i] = c2[i] = static_cast<int16_t>(std::clamp<int>(c1[i], -4096, 4095));
      tr(s, c1);
      tr(v, c2);
      ASSERT_EQ(0, std::memcmp(c1, c2, sizeof(int16_t) * n * n)) << "transform " << n;
      for (int flag : {0, 1, 7}) {
        alignas(16) uint8_t o1[256], o2[256];
        s.reconstruct(o1, n, in, n, c1, n, flag);
        v.reconstruct(o2, n, in, n, c1, n, flag);
        ASSERT_EQ(0, std::memcmp(o1, o2, n * n)) << "reconstruct " << n << " flag " << flag;
      }
    }
  }
}

}  // namespace
}  // namespace zavo::test
