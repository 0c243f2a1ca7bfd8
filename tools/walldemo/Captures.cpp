// What the captures of the demonstration wall show: the frame code of a quarter, the
// picture area of a capture, the stitched wall and whether the bar runs on across its seams.
#include <algorithm>
#include <cstring>

#include "Demo.h"

namespace walldemo {

namespace {

int Luma(const uint8_t* p) { return (p[0] * 3 + p[1] * 6 + p[2]) / 10; }

}  // namespace

std::optional<int> ReadCode(const Image& img, int x0, int y0) {
  int n = 0, parity = 1;
  for (int b = 0; b <= kCodeBits + 1; ++b) {
    const int cx = x0 + b * kCodeBlock + kCodeBlock / 2, cy = y0 + kCodeBlock / 2;
    if (cx + 2 >= img.w || cy + 2 >= img.h || cx < 2 || cy < 2) return std::nullopt;
    int sum = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) sum += Luma(img.At(cx + dx, cy + dy));
    const int bit = sum / 25 > 128 ? 1 : 0;
    if (b == 0) {
      if (bit == 0) return std::nullopt;  // no marker: no code here
      continue;
    }
    parity ^= bit;
    if (b <= kCodeBits) n = (n << 1) | bit;
  }
  if (parity != 0) return std::nullopt;
  return n;
}

namespace {

// How much of line `edge` of a capture (a row, or a column when !row) the picture covers,
// from its brightness between the bar's line `out` and the picture's line `in` beside it;
// 1 when the picture is too dark there to tell.
double EdgeCover(const Image& c, bool row, int edge, int in, int out, int from, int to) {
  auto luma = [&](int line, int i) { return Luma(row ? c.At(i, line) : c.At(line, i)); };
  long part = 0, whole = 0;
  for (int i = from; i < to; ++i) {
    const int inside = luma(in, i), bar = luma(out, i);
    if (inside < 64 || inside - bar < 48) continue;
    part += luma(edge, i) - bar;
    whole += inside - bar;
  }
  return whole > 48L * (to - from) / 8 ? static_cast<double>(part) / whole : 1.0;
}

}  // namespace

Rect LetterboxOf(const Image& capture) {
  // The player letterboxes its composed 16:9 picture into the capture.
  const double scale = std::min(static_cast<double>(capture.w) / kQuarterW, static_cast<double>(capture.h) / kQuarterH);
  const int w = static_cast<int>(kQuarterW * scale + 0.5), h = static_cast<int>(kQuarterH * scale + 0.5);
  return Rect{(capture.w - w) / 2, (capture.h - h) / 2, w, h};
}

Rect PictureInCapture(const Image& capture) {
  Rect r = LetterboxOf(capture);
  if (r.w < 4 || r.h < 4) return r;
  // The picture's edge need not fall on a pixel edge of the capture, nor exactly where a
  // 16:9 picture would end (the squeeze rounds the picture short): a line at the picture's
  // edge that is bar, or part bar, shows as a dark line in the wall, so it is left out.
  constexpr double kWhole = 0.85;
  constexpr int kMostLines = 3;
  for (int k = 0; k < kMostLines && r.h > 4 && r.y > 0 &&
                  EdgeCover(capture, true, r.y, r.y + 1, r.y - 1, r.x, r.x + r.w) < kWhole;
       ++k)
    ++r.y, --r.h;
  for (int k = 0; k < kMostLines && r.h > 4 && r.y + r.h < capture.h &&
                  EdgeCover(capture, true, r.y + r.h - 1, r.y + r.h - 2, r.y + r.h, r.x, r.x + r.w) < kWhole;
       ++k)
    --r.h;
  for (int k = 0; k < kMostLines && r.w > 4 && r.x > 0 &&
                  EdgeCover(capture, false, r.x, r.x + 1, r.x - 1, r.y, r.y + r.h) < kWhole;
       ++k)
    ++r.x, --r.w;
  for (int k = 0; k < kMostLines && r.w > 4 && r.x + r.w < capture.w &&
                  EdgeCover(capture, false, r.x + r.w - 1, r.x + r.w - 2, r.x + r.w, r.y, r.y + r.h) < kWhole;
       ++k)
    --r.w;
  return r;
}

namespace {

// The picture part of a capture at w x h (nearest sample).
Image ScaledPicture(const Image& capture, int w, int h, const Rect& r) {
  Image q{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Pixel centres: a picture area a line short of the quarter stretches evenly.
      const int sx = std::min(capture.w - 1, r.x + (2 * x + 1) * r.w / (2 * w));
      const int sy = std::min(capture.h - 1, r.y + (2 * y + 1) * r.h / (2 * h));
      std::memcpy(q.At(x, y), capture.At(sx, sy), 3);
    }
  return q;
}

bool BarAt(const Image& img, int x, int y) {
  const uint8_t* p = img.At(x, y);
  return p[0] > 136 && p[2] < 100;
}

}  // namespace

Image Stitch(const std::vector<Image>& captures) {
  Image wall{kVideoW, kVideoH, std::vector<uint8_t>(static_cast<size_t>(kVideoW) * kVideoH * 3, 0)};
  // The PCs' screens and captures are alike, so are their picture areas: where one
  // capture's content is too dark at an edge to find it, another's tells.
  std::optional<Rect> common;
  bool alike = true;
  for (size_t k = 0; k < captures.size() && k < 4; ++k) {
    if (captures[k].w < 1) continue;
    alike = alike && captures[k].w == captures[0].w && captures[k].h == captures[0].h;
    const Rect r = PictureInCapture(captures[k]);
    if (!common) {
      common = r;
      continue;
    }
    const int x0 = std::max(common->x, r.x), y0 = std::max(common->y, r.y);
    const int x1 = std::min(common->x + common->w, r.x + r.w), y1 = std::min(common->y + common->h, r.y + r.h);
    common = Rect{x0, y0, x1 - x0, y1 - y0};
  }
  alike = alike && common && common->w > 4 && common->h > 4;
  for (size_t k = 0; k < captures.size() && k < 4; ++k) {
    if (captures[k].w < 1) continue;
    Image q = ScaledPicture(captures[k], kQuarterW, kQuarterH, alike ? *common : PictureInCapture(captures[k]));
    const int ox = static_cast<int>(k % 2) * kQuarterW, oy = static_cast<int>(k / 2) * kQuarterH;
    for (int y = 0; y < kQuarterH; ++y) std::memcpy(wall.At(ox, oy + y), q.At(0, y), kQuarterW * 3);
  }
  return wall;
}

Image WholeWall(const Image& capture) { return ScaledPicture(capture, kVideoW, kVideoH, PictureInCapture(capture)); }

SeamScore CheckSeams(const Image& wall) {
  SeamScore s;
  if (wall.w != kVideoW || wall.h != kVideoH) return s;
  // Two pixels either side of a seam (the code boxes start further in); the bar's diagonal
  // moves 5 pixels along the seam between them.
  constexpr int kIn = 2, kShift = 2 * kIn + 1;
  int bad = 0, all = 0, bar = 0;
  for (int y = kShift; y < kVideoH - kShift; ++y) {
    // x + y = c: one column to the right is one row up.
    bad += BarAt(wall, kQuarterW - 1 - kIn, y) != BarAt(wall, kQuarterW + kIn, y - kShift);
    bar += BarAt(wall, kQuarterW - 1 - kIn, y);
    ++all;
  }
  // A seam without the bar (a blank or frozen black picture) proves nothing.
  auto score = [&] { return all && bar * 5 > all && bar * 5 < all * 3 ? static_cast<double>(bad) / all : 1.0; };
  s.vertical = score();
  bad = all = bar = 0;
  for (int x = kShift; x < kVideoW - kShift; ++x) {
    bad += BarAt(wall, x, kQuarterH - 1 - kIn) != BarAt(wall, x - kShift, kQuarterH + kIn);
    bar += BarAt(wall, x, kQuarterH - 1 - kIn);
    ++all;
  }
  s.horizontal = score();
  return s;
}

}  // namespace walldemo
