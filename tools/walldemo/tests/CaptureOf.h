#pragma once
// A player's capture of its screen, made here as the player makes it: the screen fitted
// undistorted into a canvas of its own size (the vertical ratio held in single precision,
// which can lose a row), the canvas squeezed to 640 x 480 by area sampling and saved as a
// JPEG of quality 80, read back as the demonstration reads it.
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <walldemo/Demo.h>

namespace capturetest {

namespace fs = std::filesystem;
using walldemo::Image;

constexpr int kThumbW = 640, kThumbH = 480;

struct Scratch {
  fs::path dir;
  Scratch() {
    char tmpl[] = "/tmp/walldemo-capture-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Area resampling of src into the rectangle (rx, ry, rw, rh) of dst (each output pixel
// averages the source span it covers).
inline void Resample(const Image& src, Image& dst, int rx, int ry, int rw, int rh) {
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

// The capture of a screen showing `screen` (its whole output, any size).
inline Image CaptureOfScreen(const Image& screen, const fs::path& scratch, const std::string& name = "capture") {
  const int W = screen.w, H = screen.h;
  const double rx = static_cast<double>(kThumbW) / W;
  const float ry = static_cast<float>(static_cast<double>(kThumbH) / H);
  Image canvas{W, H, std::vector<uint8_t>(screen.rgb.size(), 0)};
  if (ry < rx) {
    const int w = static_cast<int>(static_cast<double>(W) / rx * ry);
    Resample(screen, canvas, (W - w) / 2, 0, w, H);
  } else {
    const int h = static_cast<int>(static_cast<double>(H) / ry * rx);
    Resample(screen, canvas, 0, (H - h) / 2, W, h);
  }
  Image thumb{kThumbW, kThumbH, std::vector<uint8_t>(static_cast<size_t>(kThumbW) * kThumbH * 3, 0)};
  Resample(canvas, thumb, 0, 0, kThumbW, kThumbH);

  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, thumb.rgb.data(), kThumbW, kThumbW * 3, kThumbH, TJPF_RGB, &buf, &size, TJSAMP_420,
                             80, TJFLAG_ACCURATEDCT);
  const fs::path file = scratch / (name + ".jpg");
  if (rc == 0)
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
      std::fwrite(buf, 1, size, out);
      std::fclose(out);
    }
  tjFree(buf);
  tjDestroy(tj);
  std::optional<Image> back = walldemo::DecodeJpeg(file);
  return back ? *back : Image{};
}

// Quarter k (0 top left .. 3 bottom right) of a picture of the whole wall, scaled to a
// screen of W x H (nearest sample), as a PC of the 2x2 wall shows it.
inline Image QuarterOnScreen(const Image& wall, int k, int W, int H) {
  Image screen{W, H, std::vector<uint8_t>(static_cast<size_t>(W) * H * 3)};
  const int qw = wall.w / 2, qh = wall.h / 2, ox = (k % 2) * qw, oy = (k / 2) * qh;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) std::copy_n(wall.At(ox + x * qw / W, oy + y * qh / H), 3, screen.At(x, y));
  return screen;
}

}  // namespace capturetest
