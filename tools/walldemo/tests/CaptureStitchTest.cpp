// Stitching players' captures: a capture is the PC's 1920 x 1080 picture fitted undistorted
// into a 640 x 480 JPEG between black bars, and a picture edge can fall inside a row of the
// capture. The stitched wall must show the content and nothing of the bars.
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <walldemo/Demo.h>

namespace fs = std::filesystem;
using namespace walldemo;

namespace {

constexpr int kScreenW = 1920, kScreenH = 1080, kThumbW = 640, kThumbH = 480;

// Area resampling of src into the rectangle (rx, ry, rw, rh) of dst, as the player's
// capture does it (each output pixel averages the source span it covers).
void Resample(const Image& src, Image& dst, int rx, int ry, int rw, int rh) {
  const double sx = static_cast<double>(src.w) / rw, sy = static_cast<double>(src.h) / rh;
  for (int y = 0; y < rh; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < rw; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      double acc[3] = {0, 0, 0};
      for (int j = static_cast<int>(y0); j < std::min<int>(src.h, std::ceil(y1)); ++j) {
        const double wy = std::min<double>(j + 1, y1) - std::max<double>(j, y0);
        for (int i = static_cast<int>(x0); i < std::min<int>(src.w, std::ceil(x1)); ++i) {
          const double w = wy * (std::min<double>(i + 1, x1) - std::max<double>(i, x0));
          for (int c = 0; c < 3; ++c) acc[c] += src.At(i, j)[c] * w;
        }
      }
      for (int c = 0; c < 3; ++c)
        dst.At(rx + x, ry + y)[c] = static_cast<uint8_t>(std::clamp(std::lround(acc[c] / (sx * sy)), 0l, 255l));
    }
  }
}

// PC k's capture of video frame n: its quarter on the 1920 x 1080 screen; the screen drawn
// into a canvas of its own size where the capture's squeeze keeps it undistorted (the
// vertical ratio held in single precision, which loses a screen row, as the player does);
// the canvas squeezed to 640 x 480 and saved as JPEG.
Image CaptureOf(int n, int k, const fs::path& scratch) {
  const Image f = VideoFrame(n);
  Image screen{kScreenW, kScreenH, std::vector<uint8_t>(static_cast<size_t>(kScreenW) * kScreenH * 3)};
  const int ox = (k % 2) * kQuarterW, oy = (k / 2) * kQuarterH;
  for (int y = 0; y < kScreenH; ++y)
    for (int x = 0; x < kScreenW; ++x)
      std::copy_n(f.At(ox + x * kQuarterW / kScreenW, oy + y * kQuarterH / kScreenH), 3, screen.At(x, y));
  const double rx = static_cast<double>(kThumbW) / kScreenW;
  const float ry = static_cast<float>(static_cast<double>(kThumbH) / kScreenH);
  const int h = static_cast<int>(static_cast<double>(kScreenH) / ry * rx);
  Image canvas{kScreenW, kScreenH, std::vector<uint8_t>(screen.rgb.size(), 0)};
  Resample(screen, canvas, 0, (kScreenH - h) / 2, kScreenW, h);
  Image thumb{kThumbW, kThumbH, std::vector<uint8_t>(static_cast<size_t>(kThumbW) * kThumbH * 3, 0)};
  Resample(canvas, thumb, 0, 0, kThumbW, kThumbH);

  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, thumb.rgb.data(), kThumbW, kThumbW * 3, kThumbH, TJPF_RGB, &buf, &size, TJSAMP_420,
                             80, TJFLAG_ACCURATEDCT);
  const fs::path file = scratch / ("capture" + std::to_string(k) + ".jpg");
  if (rc == 0)
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
      std::fwrite(buf, 1, size, out);
      std::fclose(out);
    }
  tjFree(buf);
  tjDestroy(tj);
  std::optional<Image> back = DecodeJpeg(file);
  return back ? *back : Image{};
}

double Luma(const uint8_t* p) { return 0.3 * p[0] + 0.6 * p[1] + 0.1 * p[2]; }

// The mean brightness of row (or column) i of img.
double LineMean(const Image& img, int i, bool row) {
  double sum = 0;
  const int n = row ? img.w : img.h;
  for (int j = 0; j < n; ++j) sum += Luma(row ? img.At(j, i) : img.At(i, j));
  return sum / n;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/walldemo-stitch-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(CaptureStitchTest, StitchedWallOfCapturesHasNoDarkLineTheContentLacks) {
  Scratch scratch;
  ASSERT_FALSE(scratch.dir.empty());
  for (int n : {40, 77}) {
    SCOPED_TRACE("frame " + std::to_string(n));
    std::vector<Image> caps;
    for (int k = 0; k < 4; ++k) {
      caps.push_back(CaptureOf(n, k, scratch.dir));
      ASSERT_EQ(caps.back().w, kThumbW);
      ASSERT_EQ(DemoWall::FrameOf(caps.back()), n) << "PC " << k + 1;
    }
    const Image wall = Stitch(caps), truth = VideoFrame(n);
    ASSERT_EQ(wall.w, truth.w);
    ASSERT_EQ(wall.h, truth.h);
    EXPECT_TRUE(CheckSeams(wall).Continuous());
    // Every row and column as bright as the video's own, give or take what the squeeze and
    // the JPEG blur; a bar's row or column shows as one much darker line.
    for (bool row : {true, false})
      for (int i = 0; i < (row ? wall.h : wall.w); ++i) {
        const double got = LineMean(wall, i, row), want = LineMean(truth, i, row);
        EXPECT_GT(got, want * 0.85 - 2) << (row ? "row " : "column ") << i;
      }
  }
}
