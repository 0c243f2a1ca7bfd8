#include "SoftCanvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The row loops below are built twice where the compiler can: for AVX2 and for the
// baseline, the faster picked when the library loads. Not under the thread sanitizer:
// its run time is not ready when the loader picks.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define TL_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TL_CLONES
#endif

namespace graphsmith::soft {

namespace {

// Scratch rows of the calling thread (the render thread), kept between frames.
thread_local std::vector<int> t_xs, t_ys;
thread_local std::vector<uint8_t> t_y, t_u, t_v;
thread_local std::vector<uint32_t> t_row;

// Sample positions of n output pixels over the source span [s0, s1), clamped to the
// source's size.
void Positions(float s0, float s1, int n, int size, std::vector<int>* out) {
  out->resize(static_cast<size_t>(n));
  const double step = (static_cast<double>(s1) - s0) / n;
  for (int i = 0; i < n; ++i)
    (*out)[i] = std::clamp(static_cast<int>(std::floor(s0 + (i + 0.5) * step)), 0, size - 1);
}

// BT.709, studio range, in 12-bit fixed point.
TL_CLONES void YuvRow(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
                      uint32_t* __restrict out, int n) {
  for (int i = 0; i < n; ++i) {
    const int yy = (y[i] - 16) * 4769 + 2048;
    const int uu = u[i] - 128, vv = v[i] - 128;
    int r = (yy + 7343 * vv) >> 12;
    int g = (yy - 873 * uu - 2183 * vv) >> 12;
    int b = (yy + 8652 * uu) >> 12;
    r = r < 0 ? 0 : (r > 255 ? 255 : r);
    g = g < 0 ? 0 : (g > 255 ? 255 : g);
    b = b < 0 ? 0 : (b > 255 ? 255 : b);
    out[i] = static_cast<uint32_t>(b) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(r) << 16 | 0xFF000000u;
  }
}

// Gathers bytes at positions; step-2 and step-1 runs without the table.
TL_CLONES void GatherBytes(const uint8_t* __restrict src, const int* __restrict xs, int shift, uint8_t* __restrict out,
                           int n) {
  for (int i = 0; i < n; ++i) out[i] = src[xs[i] >> shift];
}

// Every other byte: the luma of a picture shown at half its width.
void GatherHalf(const uint8_t* __restrict src, uint8_t* __restrict out, int n) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
  }
#endif
  for (; i < n; ++i) out[i] = src[2 * i];
}

// Positions that advance by the same whole step: the step, else 0.
int EvenStep(const std::vector<int>& xs) {
  if (xs.size() < 2) return 1;
  const int step = xs[1] - xs[0];
  if (step < 1 || step > 2) return 0;
  for (size_t i = 2; i < xs.size(); ++i)
    if (xs[i] - xs[i - 1] != step) return 0;
  return step;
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
      a = _mm_or_si128(a, _mm_slli_epi32(a, 16));
    } else {
      a = m;
    }
    const __m128i alo = perPixel ? _mm_unpacklo_epi32(a, a) : a, ahi = perPixel ? _mm_unpackhi_epi32(a, a) : a;
    auto half = [&](__m128i s16, __m128i d16, __m128i a16) {
      __m128i x = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(s16, a16), _mm_mullo_epi16(d16, _mm_sub_epi16(c255, a16))),
                                c128);
      return _mm_srli_epi16(_mm_add_epi16(x, _mm_srli_epi16(x, 8)), 8);
    };
    __m128i lo = half(_mm_unpacklo_epi8(sv, zero), _mm_unpacklo_epi8(dv, zero), alo);
    __m128i hi = half(_mm_unpackhi_epi8(sv, zero), _mm_unpackhi_epi8(dv, zero), ahi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i * 4), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) {
    const uint8_t* sp = s + i * 4;
    uint8_t* dp = d + i * 4;
    int a = mod;
    if (perPixel) {
      int t = sp[3] * mod + 128;
      a = (t + (t >> 8)) >> 8;
    }
    for (int c = 0; c < 4; ++c) {
      int x = sp[c] * a + dp[c] * (255 - a) + 128;
      dp[c] = static_cast<uint8_t>((x + (x >> 8)) >> 8);
    }
  }
}

}  // namespace

IRect Intersect(const IRect& a, const IRect& b) {
  return IRect{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

IRect RoundRect(float x0, float y0, float x1, float y1) {
  auto r = [](float v) {
    return static_cast<int>(std::clamp(std::floor(v + 0.5f), -1e8f, 1e8f));
  };
  return IRect{r(x0), r(y0), r(x1), r(y1)};
}

void ScaleFrame(const VideoFrame& f, bool keepAlpha, float sx0, float sy0, float sx1, float sy1, int w, int h,
                std::vector<uint8_t>* out) {
  out->resize(static_cast<size_t>(w) * h * 4);
  if (w < 1 || h < 1) return;
  Positions(sx0, sx1, w, f.width, &t_xs);
  Positions(sy0, sy1, h, f.height, &t_ys);
  const int step = EvenStep(t_xs);
  const size_t rowBytes = static_cast<size_t>(w) * 4;
  uint8_t* o = out->data();
  if (f.format == FrameFormat::BGRx) {
    t_row.resize(static_cast<size_t>(w));
    for (int j = 0; j < h; ++j) {
      uint8_t* dst = o + j * rowBytes;
      if (j > 0 && t_ys[j] == t_ys[j - 1]) {
        std::memcpy(dst, dst - rowBytes, rowBytes);
        continue;
      }
      const uint8_t* row = f.plane[0] + static_cast<size_t>(t_ys[j]) * f.pitch[0];
      uint32_t* d32 = reinterpret_cast<uint32_t*>(dst);
      if (step == 1) {
        std::memcpy(dst, row + static_cast<size_t>(t_xs[0]) * 4, rowBytes);
      } else {
        for (int i = 0; i < w; ++i) std::memcpy(&d32[i], row + static_cast<size_t>(t_xs[i]) * 4, 4);
      }
      if (!keepAlpha)
        for (int i = 0; i < w; ++i) d32[i] |= 0xFF000000u;
    }
    return;
  }
  t_y.resize(static_cast<size_t>(w));
  t_u.resize(static_cast<size_t>(w));
  t_v.resize(static_cast<size_t>(w));
  // Chroma positions: half the luma's.
  const bool nv12 = f.format == FrameFormat::NV12;
  for (int j = 0; j < h; ++j) {
    uint8_t* dst = o + j * rowBytes;
    if (j > 0 && t_ys[j] == t_ys[j - 1]) {
      std::memcpy(dst, dst - rowBytes, rowBytes);
      continue;
    }
    const int sy = t_ys[j], cy = sy >> 1;
    const uint8_t* yr = f.plane[0] + static_cast<size_t>(sy) * f.pitch[0];
    const uint8_t* c1 = f.plane[1] + static_cast<size_t>(cy) * f.pitch[1];
    if (step == 1 && !nv12) {
      // Every luma sample; each chroma sample twice.
      std::memcpy(t_y.data(), yr + t_xs[0], static_cast<size_t>(w));
      const uint8_t* c2 = f.plane[2] + static_cast<size_t>(cy) * f.pitch[2];
      GatherBytes(c1, t_xs.data(), 1, t_u.data(), w);
      GatherBytes(c2, t_xs.data(), 1, t_v.data(), w);
    } else if (step == 2 && !nv12) {
      // Every other luma sample and every chroma sample: the half-size case.
      GatherHalf(yr + t_xs[0], t_y.data(), w);
      const uint8_t* c2 = f.plane[2] + static_cast<size_t>(cy) * f.pitch[2];
      std::memcpy(t_u.data(), c1 + (t_xs[0] >> 1), static_cast<size_t>(w));
      std::memcpy(t_v.data(), c2 + (t_xs[0] >> 1), static_cast<size_t>(w));
    } else if (nv12) {
      GatherBytes(yr, t_xs.data(), 0, t_y.data(), w);
      for (int i = 0; i < w; ++i) {
        const int cx = (t_xs[i] >> 1) * 2;
        t_u[i] = c1[cx];
        t_v[i] = c1[cx + 1];
      }
    } else {
      const uint8_t* c2 = f.plane[2] + static_cast<size_t>(cy) * f.pitch[2];
      GatherBytes(yr, t_xs.data(), 0, t_y.data(), w);
      GatherBytes(c1, t_xs.data(), 1, t_u.data(), w);
      GatherBytes(c2, t_xs.data(), 1, t_v.data(), w);
    }
    YuvRow(t_y.data(), t_u.data(), t_v.data(), reinterpret_cast<uint32_t*>(dst), w);
  }
}

void Fill(const Image& dst, const IRect& r0, COLORREF color) {
  const IRect r = Intersect(r0, IRect{0, 0, dst.w, dst.h});
  if (r.Empty()) return;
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
  const IRect c = Intersect(Intersect(d, clip), IRect{0, 0, dst.w, dst.h});
  if (c.Empty()) return;
  const int n = c.x1 - c.x0;
  // Columns: a straight run when the piece is shown at its own size, else sampled.
  const float sw = sx1 - sx0;
  const int xoff = static_cast<int>(std::lround(sx0)) - d.x0;
  const bool straight = std::fabs(sw - static_cast<float>(d.x1 - d.x0)) < 1e-3f &&
                        std::fabs(sx0 - std::round(sx0)) < 1e-3f && c.x0 + xoff >= 0 && c.x1 + xoff <= src.w;
  std::vector<int>& xs = t_xs;
  if (!straight) {
    xs.resize(static_cast<size_t>(n));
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
      uint32_t* tmp = copy ? reinterpret_cast<uint32_t*>(drow) : t_row.data();
      for (int i = 0; i < n; ++i) std::memcpy(&tmp[i], srow + static_cast<size_t>(xs[i]) * 4, 4);
      if (copy) continue;
      s = reinterpret_cast<const uint8_t*>(t_row.data());
    }
    if (copy) std::memcpy(drow, s, static_cast<size_t>(n) * 4);
    else BlendRow(drow, s, n, std::min(alpha, 255), src.alpha);
  }
}

void Rotate(const Image& canvas, const IRect& r0, int angle, const Image& out) {
  const IRect r = Intersect(r0, IRect{0, 0, canvas.w, canvas.h});
  if (r.Empty()) return;
  const int cw = canvas.w, ch = canvas.h;
  auto in = [&](int x, int y) {
    return reinterpret_cast<const uint32_t*>(canvas.px + static_cast<size_t>(y) * canvas.pitch)[x];
  };
  auto put = [&](int x, int y, uint32_t v) {
    reinterpret_cast<uint32_t*>(out.px + static_cast<size_t>(y) * out.pitch)[x] = v;
  };
  if (angle == 180) {
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x) put(cw - 1 - x, ch - 1 - y, in(x, y));
    return;
  }
  // Quarter turns in tiles, so both sides stay in cache.
  constexpr int kTile = 32;
  for (int ty = r.y0; ty < r.y1; ty += kTile)
    for (int tx = r.x0; tx < r.x1; tx += kTile) {
      const int ey = std::min(ty + kTile, r.y1), ex = std::min(tx + kTile, r.x1);
      for (int x = tx; x < ex; ++x)
        for (int y = ty; y < ey; ++y) {
          if (angle == 90) put(ch - 1 - y, x, in(x, y));
          else put(y, cw - 1 - x, in(x, y));
        }
    }
}

}  // namespace graphsmith::soft
