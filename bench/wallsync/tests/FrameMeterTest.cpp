// The wall sync measure: framebuffer files as the virtual display writes them (and damaged
// ones), the picture read from a display, and the skew summed up from the samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <walldemo/Demo.h>

#include "../FrameMeter.h"

namespace wallsync {
namespace {

namespace fs = std::filesystem;
using walldemo::Image;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// An XWD file of a w x h screen, 32 bits a pixel, least significant byte first, red in bits
// 16-23, with a colour map of `colours` entries, as the virtual display writes it.
std::vector<uint8_t> Xwd(int w, int h, const Image* picture = nullptr, uint32_t colours = 256) {
  const uint32_t header = 100 + 16, line = static_cast<uint32_t>(w) * 4;
  std::vector<uint8_t> b(header + colours * 12 + static_cast<size_t>(line) * h, 0);
  const uint32_t f[25] = {header, 7, 2, 24, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0, 0, 32, 0, 32, 32,
                          line, 4, 0xFF0000, 0xFF00, 0xFF, 8, 256, colours, static_cast<uint32_t>(w),
                          static_cast<uint32_t>(h), 0, 0, 0};
  for (int i = 0; i < 25; ++i) Put32(b, 4 * i, f[i]);
  if (picture != nullptr) {
    uint8_t* px = b.data() + header + colours * 12;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Nearest sample of the picture stretched over the screen.
        const uint8_t* p = picture->At(x * picture->w / w, y * picture->h / h);
        uint8_t* q = px + static_cast<size_t>(y) * line + static_cast<size_t>(x) * 4;
        q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = 0;
      }
  }
  return b;
}

// Cell k of a cells x cells wall of the video (its nearest whole pixels).
Image CellOf(const Image& wall, int k, int cells) {
  using namespace walldemo;
  const int x0 = (k % cells) * kVideoW / cells, y0 = (k / cells) * kVideoH / cells;
  const int w = kVideoW / cells, h = kVideoH / cells;
  Image q{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y) std::memcpy(q.At(0, y), wall.At(x0, y0 + y), static_cast<size_t>(w) * 3);
  return q;
}

// The grid picture as the demonstration writes it (a 24-bit BMP, rows bottom-up).
Image GridPicture() {
  const fs::path file = fs::temp_directory_path() / ("frame_meter_grid_" + std::to_string(::getpid()) + ".bmp");
  EXPECT_TRUE(walldemo::MakePicture(file));
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  Image img{walldemo::kVideoW, walldemo::kVideoH, std::vector<uint8_t>(static_cast<size_t>(walldemo::kVideoW) * walldemo::kVideoH * 3)};
  const size_t stride = (static_cast<size_t>(img.w) * 3 + 3) & ~size_t{3};
  if (b.size() < 54 + stride * img.h) return img;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      const uint8_t* p = &b[54 + (img.h - 1 - y) * stride + x * 3];
      uint8_t* q = img.At(x, y);
      q[0] = p[2], q[1] = p[1], q[2] = p[0];
    }
  return img;
}

TEST(FrameMeterTest, ReadsTheFramebufferFileAndRefusesDamagedOnes) {
  Framebuffer fb;
  std::string err;
  std::vector<uint8_t> good = Xwd(8, 4);
  uint8_t* px = good.data() + 116 + 256 * 12;
  px[(2 * 8 + 5) * 4 + 0] = 30, px[(2 * 8 + 5) * 4 + 1] = 20, px[(2 * 8 + 5) * 4 + 2] = 10;  // blue, green, red
  ASSERT_TRUE(fb.Parse(good.data(), good.size(), &err)) << err;
  EXPECT_EQ(fb.Width(), 8);
  EXPECT_EQ(fb.Height(), 4);
  uint8_t rgb[3];
  fb.Rgb(5, 2, rgb);
  EXPECT_EQ(rgb[0], 10);
  EXPECT_EQ(rgb[1], 20);
  EXPECT_EQ(rgb[2], 30);

  struct Case {
    const char* what;
    size_t field;  // which header field to change (-1: cut the file instead)
    uint32_t value;
    size_t cutTo;
  } cases[] = {
      {"version", 1, 6, 0},
      {"pixmap format", 2, 1, 0},
      {"bits a pixel", 11, 24, 0},
      {"line shorter than the width", 12, 8 * 4 - 4, 0},
      {"header beyond the file", 0, 1u << 30, 0},
      {"colour map beyond the file", 19, 1u << 16, 0},
      {"screen too wide", 4, 1u << 20, 0},
      {"red mask of 5 bits", 14, 0xF800, 0},
      {"file ends in the pixels", ~size_t{0}, 0, good.size() - 1},
      {"file ends in the header", ~size_t{0}, 0, 60},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.field != ~size_t{0}) Put32(bad, 4 * c.field, c.value);
    else bad.resize(c.cutTo);
    err.clear();
    EXPECT_FALSE(fb.Parse(bad.data(), bad.size(), &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
    EXPECT_EQ(fb.Width(), 0) << c.what;
  }
}

TEST(FrameMeterTest, ReadsTheFrameCodeAndTheGridPictureOffEachPcsScreen) {
  Framebuffer fb;
  std::string err;
  const Image grid = GridPicture();
  // Each PC's cell stretched over its screen: the 2x2 wall of full-size monitors, the 3x3
  // and 4x4 walls of smaller ones.
  const struct {
    int cells, w, h;
  } walls[] = {{2, 1920, 1080}, {3, 960, 540}, {4, 960, 540}};
  for (const auto& wall : walls) {
    for (int k = 0; k < wall.cells * wall.cells; ++k) {
      SCOPED_TRACE(std::to_string(wall.cells) + "x" + std::to_string(wall.cells) + " wall, cell " + std::to_string(k));
      Image q = CellOf(walldemo::VideoFrame(1234 + k, wall.cells), k, wall.cells);
      std::vector<uint8_t> file = Xwd(wall.w, wall.h, &q);
      ASSERT_TRUE(fb.Parse(file.data(), file.size(), &err)) << err;
      EXPECT_EQ(ReadShown(fb, k, wall.cells), (Shown{Shown::What::Frame, 1234 + k}));
      q = CellOf(grid, k, wall.cells);
      file = Xwd(wall.w, wall.h, &q);
      ASSERT_TRUE(fb.Parse(file.data(), file.size(), &err)) << err;
      EXPECT_EQ(ReadShown(fb, k, wall.cells).what, Shown::What::Grid);
    }
  }
  std::vector<uint8_t> black = Xwd(1920, 1080);
  ASSERT_TRUE(fb.Parse(black.data(), black.size(), &err));
  EXPECT_EQ(ReadShown(fb, 0).what, Shown::What::Other);
  // The coded video of another wall's grid carries no code where this one's cell begins.
  Image other = CellOf(walldemo::VideoFrame(77, 2), 4, 3);
  std::vector<uint8_t> file = Xwd(960, 540, &other);
  ASSERT_TRUE(fb.Parse(file.data(), file.size(), &err));
  EXPECT_EQ(ReadShown(fb, 4, 3).what, Shown::What::Other);
}

// Four PCs showing frames 0..n-1 of a 25 fps video, PC i `lateMs[i]` behind, sampled every
// millisecond; the video repeats after the grid picture.
SkewMeter::Summary Play(const std::vector<double>& lateMs, int frames = 300, int showings = 2) {
  SkewMeter m(4, {.frameStep = 1, .settleMs = 5000});
  const double gridMs = 2000, showMs = frames * 40.0;
  for (double t = 0; t < showings * (showMs + gridMs); t += 1) {
    std::vector<Shown> s(4);
    for (int i = 0; i < 4; ++i) {
      const double local = t - lateMs[i];
      const double in = local - std::floor(local / (showMs + gridMs)) * (showMs + gridMs);
      if (local < 0) s[i] = {};
      else if (in < showMs) s[i] = {Shown::What::Frame, static_cast<int>(in / 40)};
      else s[i] = {Shown::What::Grid, -1};
    }
    m.Add(t, s);
  }
  return m.Summarise();
}

TEST(FrameMeterTest, SkewOfAWallInStepAndOfOnePcAFrameBehind) {
  SkewMeter::Summary inStep = Play({0, 0, 3, 0});
  ASSERT_FALSE(inStep.frameSkewMs.empty());
  // Frames from 5 s into each showing: 175 a showing.
  EXPECT_EQ(inStep.framesCounted, 2 * 175);
  EXPECT_NEAR(Percentile(inStep.frameSkewMs, 100), 3, 0.01);
  // A frame apart only in the 3 ms after each change, for the pairs with PC 3.
  EXPECT_EQ(Percentile(inStep.framesApart, 95), 0);
  EXPECT_EQ(Percentile(inStep.framesApart, 100), 1);
  EXPECT_NEAR(Percentile(inStep.offsetMs[2], 50), 3, 0.01);
  ASSERT_EQ(inStep.sceneSpreadMs.size(), 3u);  // to the grid, back, to the grid
  for (double ms : inStep.sceneSpreadMs) EXPECT_NEAR(ms, 3, 0.01);

  SkewMeter::Summary behind = Play({0, 0, 0, 40});
  EXPECT_NEAR(Percentile(behind.frameSkewMs, 99), 40, 0.01);
  EXPECT_EQ(Percentile(behind.framesApart, 99), 1);
  EXPECT_NEAR(Percentile(behind.offsetMs[3], 50), 40, 0.01);
  EXPECT_EQ(behind.skipped, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(behind.unsure, (std::vector<int>{0, 0, 0, 0}));
}

TEST(FrameMeterTest, AVideoStartingOverAndSkippedFramesAreTold) {
  SkewMeter m(4, {.frameStep = 1, .settleMs = 1000, .skipFromMs = 1000});
  // PC 4 skips frame 50; the video starts over at frame 0 within its scene (no grid between).
  for (int t = 0; t < 12000; ++t) {
    const int f = (t % 6000) / 40;
    std::vector<Shown> s(4, Shown{Shown::What::Frame, f});
    if (f == 50) s[3] = Shown{Shown::What::Frame, 49};
    m.Add(t, s);
  }
  SkewMeter::Summary sum = m.Summarise();
  EXPECT_EQ(sum.skipped, (std::vector<int>{0, 0, 0, 2}));  // once in each showing
  // Each showing counted on its own: frames from 1 s in, all PCs at once, the skipped ones
  // not on every PC.
  EXPECT_EQ(sum.framesCounted, 2 * (150 - 25 - 1));
  EXPECT_EQ(Percentile(sum.frameSkewMs, 100), 0);
  EXPECT_EQ(Percentile(sum.framesApart, 100), 1);  // PC 4 still on 49 while the others show 50
}

TEST(FrameMeterTest, APcWhoseVideoStartsOverAloneIsMatchedWithTheOthersInTheNextShowing) {
  // Two showings of a 6 s video with the grid picture between; PC 2's video starts over
  // half a second before its scene ends, the others' holds its last frame.
  SkewMeter m(4, {.frameStep = 1, .settleMs = 1000});
  for (int t = 0; t < 16000; ++t) {
    const int in = t % 8000;
    std::vector<Shown> s(4, in < 6000 ? Shown{Shown::What::Frame, in / 40} : Shown{Shown::What::Grid, -1});
    if (t >= 5500 && t < 6000) s[1] = Shown{Shown::What::Frame, (t - 5500) / 40};
    m.Add(t, s);
  }
  const SkewMeter::Summary sum = m.Summarise();
  // Frames 25..137 of the first showing (PC 2 never shows 138..149 there), 25..149 of the second.
  EXPECT_EQ(sum.framesCounted, 113 + 125);
  EXPECT_EQ(Percentile(sum.frameSkewMs, 100), 0);
  EXPECT_EQ(sum.skipped, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(sum.sceneChanges, (std::vector<int>{3, 3, 3, 3}));
}

TEST(FrameMeterTest, SkipsCountFromTheFirstSecondOfEachShowingAndNotAcrossTheSamplersGaps) {
  // Two showings of a 6 s video (frame = time / 40 ms) with the grid picture between them.
  // Each case shows frame `instead` where frame `frame` of showing `showing` was due on PC
  // `pc`: showing the frame before in its place holds that frame and jumps over the due one.
  struct Case {
    const char* what;
    int pc, showing, frame, instead;
  } cases[] = {
      {"jumped over in the first second: not counted", 0, 0, 10, 9},
      {"one frame jumped over", 1, 0, 60, 59},
      {"two frames jumped over", 2, 0, 70, 69},
      {"", 2, 0, 71, 69},
      {"at the start of the next showing: not counted", 1, 1, 5, 4},
      {"in the next showing", 0, 1, 100, 99},
  };
  auto due = [](double t, int* showing) {
    *showing = t < 8000 ? 0 : 1;
    const double in = t - *showing * 8000;
    return in < 6000 ? static_cast<int>(in / 40) : -1;
  };
  SkewMeter m(4, {.frameStep = 1, .settleMs = 2000, .skipFromMs = 1000, .sureGapMs = 10});
  for (int t = 0; t < 14000; ++t) {
    if (t > 3000 && t < 3090) continue;  // the bench itself stalls: frame 76 goes unseen on all
    std::vector<Shown> s(4);
    for (int i = 0; i < 4; ++i) {
      int showing = 0;
      int f = due(t, &showing);
      // PC 4 falls a frame behind at 4 s (holds one frame; a PC held back skips nothing).
      if (i == 3 && showing == 0 && t >= 4000 && f >= 0) f -= 1;
      for (const Case& c : cases)
        if (c.pc == i && c.showing == showing && c.frame == f) f = c.instead;
      s[i] = f >= 0 ? Shown{Shown::What::Frame, f} : Shown{Shown::What::Grid, -1};
    }
    m.Add(t, s);
  }
  const SkewMeter::Summary sum = m.Summarise();
  EXPECT_EQ(sum.skipped, (std::vector<int>{1, 1, 2, 0}));
  EXPECT_EQ(sum.unsure, (std::vector<int>{1, 1, 1, 1}));  // frame 76, across the 90 ms gap
  EXPECT_EQ(Percentile(sum.sampleGapMs, 99), 1);
  EXPECT_EQ(Percentile(sum.sampleGapMs, 100), 90);
  EXPECT_EQ(sum.sceneChanges, (std::vector<int>{2, 2, 2, 2}));
}

TEST(FrameMeterTest, SceneChangesAreJudgedByTheirPercentileOverTheRun) {
  // 50 rounds of 200 ms of video and 100 ms of the grid picture: 99 changes. PC 2 changes
  // k % 4 ms after the others at change k, and once 90 ms late.
  SkewMeter m(4, {.frameStep = 1, .settleMs = 50});
  auto late = [](int pc, int change) { return pc != 1 ? 0 : change == 41 ? 90 : change % 4; };
  for (int t = 0; t < 50 * 300; ++t) {
    std::vector<Shown> s(4);
    for (int i = 0; i < 4; ++i) {
      // Which change the PC has made by now: change k is due at its time plus the PC's lateness.
      int made = 0;
      while (made < 99) {
        const int k = made + 1;
        const int at = (k / 2) * 300 + (k % 2 == 1 ? 200 : 0) + late(i, k);
        if (t < at) break;
        ++made;
      }
      s[i] = made % 2 == 0 ? Shown{Shown::What::Frame, (t % 300) / 40} : Shown{Shown::What::Grid, -1};
    }
    m.Add(t, s);
  }
  const SkewMeter::Summary sum = m.Summarise();
  ASSERT_EQ(sum.sceneSpreadMs.size(), 99u);
  EXPECT_EQ(sum.sceneChanges, (std::vector<int>{99, 99, 99, 99}));
  EXPECT_EQ(Percentile(sum.sceneSpreadMs, 99), 3);  // one late change in 99 is beyond the p99
  EXPECT_EQ(Percentile(sum.sceneSpreadMs, 100), 90);
  EXPECT_EQ(Percentile(sum.sceneSpreadMs, 50), 2);
  EXPECT_EQ(sum.skipped, (std::vector<int>{0, 0, 0, 0}));

  struct Case {
    std::vector<double> v;
    double p, want;
  } cases[] = {
      {{}, 99, 0}, {{7}, 99, 7}, {{3, 1, 2}, 100, 3}, {{3, 1, 2}, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Percentile(c.v, c.p), c.want) << c.v.size() << " values, p" << c.p;
  std::vector<double> hundred;
  for (int k = 1; k <= 100; ++k) hundred.push_back(k);
  EXPECT_EQ(Percentile(hundred, 99), 99);
}

}  // namespace
}  // namespace wallsync
