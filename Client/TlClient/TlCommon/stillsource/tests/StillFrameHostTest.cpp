/*
 * Checks the host side of the still-picture source alone, without GStreamer: which input is
 * refused, how rows are packed, and that a picture held by a reader stays unchanged while the host
 * sets new ones. Frames are read through Frame(), whose returned pointer keeps its buffer from
 * reuse until it is released. The last test does this with a writer thread running against the
 * reader.
 */
#include "stillsource/StillFrameHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<uint8_t> Picture(int w, int h, int bpp, bool) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * bpp * h);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

TEST(StillFrameHostTest, RefusalsKeepTheEarlierPictureAndLength) {
  StillFrameHost host;
  EXPECT_EQ(host.Frame(), nullptr);
  std::vector<uint8_t> p = Picture(4, 2, 3, true);
  EXPECT_EQ(host.SetBitmapInfo(4, 2, p.data(), false), S_OK);
  auto before = host.Frame();
  // With 4 pixels of 3 bytes a row takes 12, so a stride of 11 is too short; 20000 is above
  // kMaxSide, 16384.
  struct Case {
    int w, h;
    const uint8_t* pixels;
    size_t stride;
    HRESULT expect;
  } cases[] = {{4, 2, nullptr, 0, E_POINTER},      {0, 2, p.data(), 0, E_INVALIDARG},
               {4, 0, p.data(), 0, E_INVALIDARG},  {4, 2, p.data(), 11, E_INVALIDARG},
               {20000, 1, p.data(), 0, E_INVALIDARG}};
  for (const Case& c : cases) EXPECT_EQ(host.SetBitmapInfo(c.w, c.h, c.pixels, false, c.stride), c.expect);
  EXPECT_EQ(host.Frame(), before);

  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{10000001}}) EXPECT_EQ(host.SetFrameLength(bad), E_INVALIDARG);
  EXPECT_EQ(host.FrameLength(), StillFrameHost::kDefaultFrameLength);
  EXPECT_EQ(host.SetFrameLength(10000000), S_OK);

  // A reader's frame stays as it was while the host goes on.
  std::vector<uint8_t> q(p.size(), 0xAB);
  EXPECT_EQ(host.SetBitmapInfo(4, 2, q.data(), false), S_OK);
  // The first call moved the held buffer to the back; this one finds it still in use and has to
  // take a new buffer instead of overwriting it.
  EXPECT_EQ(host.SetBitmapInfo(4, 2, q.data(), false), S_OK);
  EXPECT_EQ(before->pixels, p);
  EXPECT_EQ(host.Frame()->pixels, q);
}

TEST(StillFrameHostTest, StrideOfTheHostRowsIsHonoured) {
  StillFrameHost host;
  std::vector<uint8_t> rows = {1, 2, 3, 9, 4, 5, 6, 9};  // two 1-pixel rows of 4 bytes
  ASSERT_EQ(host.SetBitmapInfo(1, 2, rows.data(), false, 4), S_OK);
  EXPECT_EQ(host.Frame()->pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

// The host swaps pictures while a reader copies them: every picture a reader holds is one
// whole picture of the host, never a mix of two.
TEST(StillFrameHostTest, ReaderNeverSeesAPictureBeingRewritten) {
  StillFrameHost host;
  constexpr int kW = 64, kH = 32;
  std::vector<uint8_t> p(static_cast<size_t>(kW) * 3 * kH, 0);
  ASSERT_EQ(host.SetBitmapInfo(kW, kH, p.data(), false), S_OK);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::vector<uint8_t> q(p.size());
    for (uint8_t v = 1; !stop; ++v) {
      // Each picture is one value throughout, so a mix of two shows as a byte that differs from
      // the first.
      std::fill(q.begin(), q.end(), v);
      host.SetBitmapInfo(kW, kH, q.data(), false);
    }
  });
  bool whole = true;
  for (int i = 0; i < 5000 && whole; ++i) {
    auto f = host.Frame();
    for (uint8_t b : f->pixels) whole = whole && b == f->pixels[0];
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(whole);
}

}  // namespace
