/*
 * Turns video frames and pictures into BGRx pixels and draws them onto a canvas held in memory. A
 * frame is converted by ConvertRect, or cropped, scaled and converted by ScaleFrame; Draw then
 * samples such pixels onto the canvas inside a clip, Fill paints plain areas, and Rotate copies a
 * finished part to a turned output. The YUV paths meet in ConvertEven, which takes its colour
 * constants from Matrix. Scratch buffers belong to the calling thread, so calls on two threads do
 * not disturb each other as long as they write different pixels.
 */
#include "SoftCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The layout of libyuv's conversion constants, to give it factors of our own.
#include <libyuv/row.h>

#include <platform/DebugOut.h>

namespace graphsmith::soft {

namespace {

// Scratch of the calling thread (the render thread, or the helper), kept between frames.
thread_local std::vector<int> t_xs;
// One sampled source row, filled by Draw when it has to blend.
thread_local std::vector<uint32_t> t_row;
// The scaled YUV planes of ScaleFrame, and the widened conversion of ConvertRect. They are
// separate because ScaleFrame may call ConvertRect.
thread_local std::vector<uint8_t> t_planes, t_odd;

// The part of a frame a source span [s0, s1) covers, in whole pixels, at least one.
void Span(float s0, float s1, int size, int* at, int* n) {
  // The start is held to size - 1 so that a + 1 never exceeds size in the next clamp. With size
  // 20, a span from 10.4 to 10.4 gives a = 10 and b = 11, hence one pixel. A size below 1 is not
  // allowed.
  const int a = std::clamp(static_cast<int>(std::lround(s0)), 0, size - 1);
  const int b = std::clamp(static_cast<int>(std::lround(s1)), a + 1, size);
  *at = a;
  *n = b - a;
}

// libyuv's conversion constants from 6-bit fixed-point factors (luma scale and bias as
// its own tables hold them), laid out as its row functions read them. Its own tables for
// studio-range BT.709 and BT.2020 hold the blue factor at 2.0 (a pure blue would show 12
// levels too dark); its row functions take the true one.
libyuv::YuvConstants MakeConstants(int yg, int yb, int ub, int ug, int vg, int vr) {
  // Zeroed first, because Own compares the whole struct, including the bytes that are not set
  // below.
  libyuv::YuvConstants c{};
#if defined(__aarch64__) || defined(__arm__) || defined(__riscv)
  const uint8_t uv[4] = {static_cast<uint8_t>(ub), static_cast<uint8_t>(vr), static_cast<uint8_t>(ug),
                         static_cast<uint8_t>(vg)};
  std::memcpy(c.kUVCoeff, uv, sizeof uv);
  // Chroma is centred on 128, so that offset is folded into each channel's bias. With ub = 113 and
  // yb = 32 the blue entry is 113 * 128 - 32 = 14432.
  const int16_t bias[5] = {static_cast<int16_t>(yg), static_cast<int16_t>(ub * 128 - yb),
                           static_cast<int16_t>(ug * 128 + vg * 128 + yb), static_cast<int16_t>(vr * 128 - yb),
                           static_cast<int16_t>(yb)};
  std::memcpy(c.kRGBCoeffBias, bias, sizeof bias);
#else
  // Bytes go in U, V pairs. Blue takes nothing from V and red nothing from U, so those bytes stay
  // zero.
  for (int i = 0; i < 32; i += 2) {
    c.kUVToB[i] = static_cast<uint8_t>(ub);
    c.kUVToG[i] = static_cast<uint8_t>(ug);
    c.kUVToG[i + 1] = static_cast<uint8_t>(vg);
    c.kUVToR[i + 1] = static_cast<uint8_t>(vr);
  }
  for (int i = 0; i < 16; ++i) {
    c.kYToRgb[i] = static_cast<int16_t>(yg);
    c.kYBiasToRgb[i] = static_cast<int16_t>(yb);
  }
#endif
  return c;
}

// Aligned as the library's own: its row functions load them with aligned vector loads.
struct OwnConstants {
  alignas(64) libyuv::YuvConstants studio709;
  alignas(64) libyuv::YuvConstants studio2020;
  bool ok = false;
};

// Built once, on first use; the language makes a function's static safe to initialise from several
// threads. The factors are in 64ths: blue 135 stands for 135 / 64, about 2.11, where 2.0 would be
// 128.
const OwnConstants& Own() {
  static const OwnConstants own = [] {
    OwnConstants o;
    o.studio709 = MakeConstants(18997, -1160, 135, 14, 34, 115);
    o.studio2020 = MakeConstants(19003, -1160, 137, 12, 42, 107);
    // Built as the library builds its own: full-range BT.601 must come out byte for byte.
    const libyuv::YuvConstants jpeg = MakeConstants(16320, 32, 113, 22, 46, 90);
    o.ok = std::memcmp(&jpeg, &libyuv::kYuvJPEGConstants, sizeof jpeg) == 0;
    if (!o.ok)
      TL_DBG("compositor: this libyuv lays out its colour constants otherwise; studio-range BT.709 and BT.2020 "
             "use its own (blues a little dark)\n");
    return o;
  }();
  return own;
}

// The constants for a frame's colour standard.
const libyuv::YuvConstants* Matrix(FrameColour c) {
  // An unstated matrix is taken as BT.709. The pointers returned are to static data, so callers
  // may keep them.
  switch (c.matrix) {
    case YuvMatrix::BT601: return c.fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
    case YuvMatrix::BT2020:
      if (c.fullRange) return &libyuv::kYuvV2020Constants;
      return Own().ok ? &Own().studio2020 : &libyuv::kYuv2020Constants;
    case YuvMatrix::BT709:
    case YuvMatrix::Unstated: break;
  }
  if (c.fullRange) return &libyuv::kYuvF709Constants;
  return Own().ok ? &Own().studio709 : &libyuv::kYuvH709Constants;
}

// The part (x, y, w, h) of a 4:2:0 frame, x and y even, as BGRx rows.
void ConvertEven(const VideoFrame& f, int x, int y, int w, int h, uint8_t* dst, int pitch) {
  // Any format other than NV12 is read as I420 here, so BGRx frames must be handled before the
  // call.
  const uint8_t* py = f.plane[0] + static_cast<size_t>(y) * f.pitch[0] + x;
  const size_t cy = static_cast<size_t>(y / 2);
  const libyuv::YuvConstants* m = Matrix(f.colour);
  if (f.format == FrameFormat::NV12) {
    // NV12 holds U and V side by side, so the chroma of even column x starts at byte x of its row;
    // in I420 it starts at byte x / 2 of each plane. For x = 6 that is byte 6 against byte 3.
    libyuv::NV12ToARGBMatrix(py, f.pitch[0], f.plane[1] + cy * f.pitch[1] + x, f.pitch[1], dst, pitch, m, w, h);
  } else {
    libyuv::I420ToARGBMatrix(py, f.pitch[0], f.plane[1] + cy * f.pitch[1] + x / 2, f.pitch[1],
                             f.plane[2] + cy * f.pitch[2] + x / 2, f.pitch[2], dst, pitch, m, w, h);
  }
}

// Straight alpha blend of n pixels: per pixel alpha (src's fourth byte times mod / 255)
// when perPixel, else mod for all.
void BlendRow(uint8_t* __restrict d, const uint8_t* __restrict s, int n, int mod, bool perPixel) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128),
                m = _mm_set1_epi16(static_cast<short>(mod));
  for (; i + 4 <= n; i += 4) {
    __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i * 4));
    __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i * 4));
    __m128i a;
    if (perPixel) {
      a = _mm_srli_epi32(sv, 24);
      if (mod != 255) {
        __m128i t = _mm_add_epi16(_mm_mullo_epi16(a, m), c128);
        a = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
      }
      // Each 32-bit lane holds its alpha in the low half and zero in the high half. Copying it
      // upward here, and doubling each lane below, gives one alpha for each of a pixel's four
      // channels.
      a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
    } else {
      a = m;
    }
    const __m128i alo = perPixel ? _mm_unpacklo_epi32(a, a) : a, ahi = perPixel ? _mm_unpackhi_epi32(a, a) : a;
    auto half = [&](__m128i s16, __m128i d16, __m128i a16) {
      // The sum is at most 255 * 255 + 128 = 65153, and adding its own high byte gives 65407, so
      // unsigned 16-bit lanes hold it. The shifts must stay logical, since values above 32767
      // would otherwise count as negative.
      __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s16, a16), _mm_mullo_epi16(d16, _mm_sub_epi16(c255, a16))),
                                c128);
      return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
    };
    __m128i lo = half(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero), alo);
    __m128i hi = half(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero), ahi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * 4), _mm_packus_epi16(lo, hi));
  }
#endif
  // Takes the pixels left over from the groups of four, or the whole row without SSE2. The
  // arithmetic must match the vector loop, or the last columns would differ in shade.
  for (; i < n; ++i) {
    const uint8_t* sp = s + i * 4;
    uint8_t* dp = d + i * 4;
    int a = mod;
    if (perPixel) {
      int t = sp[3] * mod + 128;
      a = (t + (t >> 8)) >> 8;
    }
    for (int c = 0; c < 4; ++c) {
      // Division by 255 with rounding, done by shifts. For source 200, canvas 100 and a = 128:
      // 25600 + 12700 + 128 = 38428, plus 150 is 38578, and shifted by 8 gives 150. The fourth
      // byte is blended like the colours.
      int x = sp[c] * a + dp[c] * (255 - a) + 128;
      dp[c] = static_cast<uint8_t>((x + (x >> 8)) >> 8);
    }
  }
}

}  // namespace

// Rectangles that do not meet give an inverted result: [0, 10) and [20, 30) give x0 = 20, x1 = 10.
// Test Empty() before using the size.
IRect Intersect(const IRect& a, const IRect& b) {
  return IRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

IRect RoundRect(float x0, float y0, float x1, float y1) {
  // Halves round upward for either sign (2.5 to 3, -2.5 to -2), so pieces that share an edge get
  // the same pixel edge, with no gap or overlap. The clamp keeps the cast, and later differences
  // of edges, within int.
  auto r = [](float v) {
    return static_cast<int>(std::clamp(std::floor(v + 0.5f), -1e8f, 1e8f));
  };
  return IRect{r(x0), r(y0), r(x1), r(y1)};
}

// The part must lie inside the frame; nothing here clips it.
void ConvertRect(const VideoFrame& f, int x, int y, int w, int h, uint8_t* dst, int pitch) {
  if (w < 1 || h < 1) return;
  if (f.format == FrameFormat::BGRx) {
    libyuv::ARGBCopy(f.plane[0] + static_cast<size_t>(y) * f.pitch[0] + static_cast<size_t>(x) * 4, f.pitch[0], dst,
                     pitch, w, h);
    return;
  }
  if (x % 2 == 0 && y % 2 == 0) {
    ConvertEven(f, x, y, w, h, dst, pitch);
    return;
  }
  // A part that starts between two chroma samples: from the sample before it, aside.
  const int ex = x & ~1, ey = y & ~1, ew = w + (x - ex), eh = h + (y - ey);
  // For x = 5 and w = 10 the conversion starts at column 4 and is 11 wide; the copy then skips its
  // first column.
  t_odd.resize(static_cast<size_t>(ew) * eh * 4);
  ConvertEven(f, ex, ey, ew, eh, t_odd.data(), ew * 4);
  libyuv::ARGBCopy(t_odd.data() + (static_cast<size_t>(y - ey) * ew + (x - ex)) * 4, ew * 4, dst, pitch, w, h);
}

// Tells whether a crop can be converted without scaling: it must round to w by h pixels and start
// on a whole pixel. A start of 10.4 fails. x and y are written even when the answer is false.
bool AtOwnSize(const VideoFrame& f, float sx0, float sy0, float sx1, float sy1, int w, int h, int* x, int* y) {
  int cw = 0, ch = 0;
  Span(sx0, sx1, f.width, x, &cw);
  Span(sy0, sy1, f.height, y, &ch);
  return cw == w && ch == h && std::fabs(sx0 - static_cast<float>(*x)) < 1e-3f &&
         std::fabs(sy0 - static_cast<float>(*y)) < 1e-3f;
}

void ScaleFrame(const VideoFrame& f, bool keepAlpha, float sx0, float sy0, float sx1, float sy1, int w, int h,
                std::vector<uint8_t>* out) {
  // Sized before the early return, so an empty target leaves an empty buffer rather than the
  // previous picture.
  out->resize(static_cast<size_t>(w) * h * 4);
  if (w < 1 || h < 1) return;
  int x = 0, y = 0, cw = 0, ch = 0;
  Span(sx0, sx1, f.width, &x, &cw);
  Span(sy0, sy1, f.height, &y, &ch);
  uint8_t* o = out->data();
  const int pitch = w * 4;
  if (f.format == FrameFormat::BGRx) {
    const uint8_t* from = f.plane[0] + static_cast<size_t>(y) * f.pitch[0] + static_cast<size_t>(x) * 4;
    if (cw == w && ch == h) libyuv::ARGBCopy(from, f.pitch[0], o, pitch, w, h);
    else libyuv::ARGBScale(from, f.pitch[0], cw, ch, o, pitch, w, h, libyuv::kFilterNone);
    // keepAlpha matters for BGRx alone; without it the fourth byte is overwritten so that the
    // pixels count as opaque.
    if (!keepAlpha)
      for (size_t i = 3; i < out->size(); i += 4) (*out)[i] = 0xFF;
    return;
  }
  if (cw == w && ch == h) {
    ConvertRect(f, x, y, w, h, o, pitch);
    return;
  }
  // Scaled as YUV (fewer bytes than BGRx), then converted.
  const int hw = (w + 1) / 2, hh = (h + 1) / 2;
  // Chroma sides round up, so a width of 5 needs 3 samples. The same space serves either layout:
  // one NV12 plane of pairs, or separate U and V planes.
  t_planes.resize(static_cast<size_t>(w) * h + static_cast<size_t>(hw) * hh * 2);
  uint8_t* sy = t_planes.data();
  uint8_t* su = sy + static_cast<size_t>(w) * h;
  uint8_t* sv = su + static_cast<size_t>(hw) * hh;
  const uint8_t* py = f.plane[0] + static_cast<size_t>(y) * f.pitch[0] + x;
  const size_t cy = static_cast<size_t>(y / 2);
  // Only borrows t_planes, which must not be resized until the conversion at the end has run.
  VideoFrame scaled;
  scaled.width = w;
  scaled.height = h;
  scaled.colour = f.colour;
  scaled.plane[0] = sy;
  scaled.pitch[0] = w;
  if (f.format == FrameFormat::NV12) {
    // Clearing the low bit of x lands on a U byte: column 7 uses the pair at byte 6. An odd offset
    // would swap U and V.
    libyuv::NV12Scale(py, f.pitch[0], f.plane[1] + cy * f.pitch[1] + (x & ~1), f.pitch[1], cw, ch, sy, w, su, hw * 2,
                      w, h, libyuv::kFilterNone);
    scaled.format = FrameFormat::NV12;
    scaled.plane[1] = su;
    scaled.pitch[1] = hw * 2;
  } else {
    libyuv::I420Scale(py, f.pitch[0], f.plane[1] + cy * f.pitch[1] + x / 2, f.pitch[1],
                      f.plane[2] + cy * f.pitch[2] + x / 2, f.pitch[2], cw, ch, sy, w, su, hw, sv, hw, w, h,
                      libyuv::kFilterNone);
    scaled.format = FrameFormat::I420;
    scaled.plane[1] = su;
    scaled.plane[2] = sv;
    scaled.pitch[1] = scaled.pitch[2] = hw;
  }
  ConvertEven(scaled, 0, 0, w, h, o, pitch);
}

void Fill(const Image& dst, const IRect& r0, COLORREF color) {
  const IRect r = Intersect(r0, IRect{0, 0, dst.w, dst.h});
  if (r.Empty()) return;
  // COLORREF keeps red in the low byte while the canvas word keeps blue there, so the two swap:
  // 0x00112233 becomes 0xFF332211.
  const uint32_t px = (color >> 16 & 0xFF) | (color & 0xFF00) | (color & 0xFF) << 16 | 0xFF000000u;
  for (int y = r.y0; y < r.y1; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(dst.px + static_cast<size_t>(y) * dst.pitch) + r.x0;
    std::fill(row, row + (r.x1 - r.x0), px);
  }
}

void Draw(const Source& src, float sx0, float sy0, float sx1, float sy1, const Image& dst, float dx0, float dy0,
          float dx1, float dy1, const IRect& clip, int alpha) {
  if (!src.px || src.w < 1 || src.h < 1 || alpha <= 0) return;
  const IRect d = RoundRect(dx0, dy0, dx1, dy1);
  if (d.Empty()) return;
  // Only the loops use the clipped rectangle; sampling is measured from the unclipped d. Redrawing
  // a small part therefore picks the same source pixels as drawing the whole.
  const IRect c = Intersect(Intersect(d, clip), IRect{0, 0, dst.w, dst.h});
  if (c.Empty()) return;
  const int n = c.x1 - c.x0;
  // Columns: a straight run when the piece is shown at its own size, else sampled.
  const float sw = sx1 - sx0;
  const int xoff = static_cast<int>(std::lround(sx0)) - d.x0;
  // The run must also lie wholly inside the source row, as this path reads it without clamping.
  const bool straight = std::fabs(sw - static_cast<float>(d.x1 - d.x0)) < 1e-3f &&
                        std::fabs(sx0 - std::round(sx0)) < 1e-3f && c.x0 + xoff >= 0 && c.x1 + xoff <= src.w;
  std::vector<int>& xs = t_xs;
  if (!straight) {
    xs.resize(static_cast<size_t>(n));
    // Each pixel samples at its centre: 100 source columns on 50 pixels give a step of 2, and
    // pixel 10 reads column floor(10.5 * 2) = 21. With sx1 below sx0 the step is negative and the
    // picture comes out mirrored.
    const double step = static_cast<double>(sw) / (d.x1 - d.x0);
    for (int x = c.x0; x < c.x1; ++x)
      xs[x - c.x0] = std::clamp(static_cast<int>(std::floor(sx0 + (x - d.x0 + 0.5) * step)), 0, src.w - 1);
    t_row.resize(static_cast<size_t>(n));
  }
  const double ystep = (static_cast<double>(sy1) - sy0) / (d.y1 - d.y0);
  const bool copy = alpha >= 255 && !src.alpha;
  for (int y = c.y0; y < c.y1; ++y) {
    const int sy = std::clamp(static_cast<int>(std::floor(sy0 + (y - d.y0 + 0.5) * ystep)), 0, src.h - 1);
    const uint8_t* srow = src.px + static_cast<size_t>(sy) * src.pitch;
    uint8_t* drow = dst.px + static_cast<size_t>(y) * dst.pitch + static_cast<size_t>(c.x0) * 4;
    const uint8_t* s;
    if (straight) {
      s = srow + static_cast<size_t>(c.x0 + xoff) * 4;
    } else {
      // An opaque row is sampled directly into the canvas; one to be blended goes through t_row
      // first.
      uint32_t* tmp = copy ? reinterpret_cast<uint32_t*>(drow) : t_row.data();
      for (int i = 0; i < n; ++i) std::memcpy(&tmp[i], srow + static_cast<size_t>(xs[i]) * 4, 4);
      if (copy) continue;
      s = reinterpret_cast<const uint8_t*>(t_row.data());
    }
    // alpha is capped because BlendRow weighs the canvas by 255 - a, which must not go below zero.
    if (copy) std::memcpy(drow, s, static_cast<size_t>(n) * 4);
    else BlendRow(drow, s, n, std::min(alpha, 255), src.alpha);
  }
}

// The output must already have the turned size: canvas.h wide and canvas.w high for 90 and 270.
// Any angle other than those two is treated as a half turn, so an unturned canvas must not be
// passed here.
void Rotate(const Image& canvas, const IRect& r0, int angle, const Image& out) {
  const IRect r = Intersect(r0, IRect{0, 0, canvas.w, canvas.h});
  if (r.Empty()) return;
  // The part turned alone lands where the whole canvas turned would put it.
  const int w = r.x1 - r.x0, h = r.y1 - r.y0;
  int ox = 0, oy = 0;
  libyuv::RotationMode mode = libyuv::kRotate180;
  if (angle == 90) {
    mode = libyuv::kRotate90;
    // On a 1920 x 1080 canvas, the part from (100, 200) to (300, 250) turned by 90 lands at x =
    // 1080 - 250 = 830, y = 100, and is 50 wide and 200 high.
    ox = canvas.h - r.y1;
    oy = r.x0;
  } else if (angle == 270) {
    mode = libyuv::kRotate270;
    ox = r.y0;
    oy = canvas.w - r.x1;
  } else {
    ox = canvas.w - r.x1;
    oy = canvas.h - r.y1;
  }
  libyuv::ARGBRotate(canvas.px + static_cast<size_t>(r.y0) * canvas.pitch + static_cast<size_t>(r.x0) * 4, canvas.pitch,
                     out.px + static_cast<size_t>(oy) * out.pitch + static_cast<size_t>(ox) * 4, out.pitch, w, h, mode);
}

}  // namespace graphsmith::soft
