#include "ColorConvert.h"

#include <emmintrin.h>

#include <algorithm>

namespace zavo {

namespace {

// Factors in units of 1/32768: 1.772, 0.344, 0.714, 1.402.
constexpr int kUB = 58065, kUG = -11272, kVG = -23396, kVR = 45941;

inline uint8_t Clip(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

inline void Pixel(uint8_t* out, int y, int u, int v) {
  u -= 128;
  v -= 128;
  out[0] = Clip(y + ((kUB * u + 16384) >> 15));
  out[1] = Clip(y + ((kUG * u + kVG * v + 16384) >> 15));
  out[2] = Clip(y + ((kVR * v + 16384) >> 15));
}

void RowsScalar(uint8_t* bgr, const uint8_t* yuv, int width, int height) {
  const size_t plane = static_cast<size_t>(width) * height;
  const size_t stride = Bgr24Stride(width);
  for (int r = 0; r < height; ++r) {
    const size_t row = static_cast<size_t>(r) * width;
    uint8_t* out = bgr + r * stride;
    for (int x = 0; x < width; ++x) Pixel(out + 3 * x, yuv[row + x], yuv[plane + row + x], yuv[2 * plane + row + x]);
  }
}

}  // namespace

void yuv444_to_bgr24_scalar(uint8_t* bgr, const uint8_t* yuv, int width, int height) {
  if (width <= 0 || height <= 0) return;
  RowsScalar(bgr, yuv, width, height);
}

namespace {

// Four pixels held as 32-bit B, G, R, 0 to their 12 bytes at the bottom of the register.
inline __m128i Pack4(__m128i p) {
  const __m128i low24 = _mm_set1_epi64x(0xFFFFFF);
  const __m128i next24 = _mm_set1_epi64x(0xFFFFFF000000);
  // Each 64-bit half: pixel 0 in bytes 0-2, pixel 1 in bytes 3-5.
  const __m128i x = _mm_or_si128(_mm_and_si128(p, low24), _mm_and_si128(_mm_srli_epi64(p, 8), next24));
  return _mm_or_si128(_mm_move_epi64(x), _mm_slli_si128(_mm_srli_si128(x, 8), 6));
}

// n pixels of three planes to BGR, eight pixels per step; the factors are split into
// 16-bit pairs whose sums give them (29032 + 29033 = 58065). Exactly 3 n bytes are written.
void RunSse2(uint8_t* bgr, const uint8_t* Y, const uint8_t* U, const uint8_t* V, size_t n) {
  const __m128i z = _mm_setzero_si128();
  const __m128i off = _mm_set1_epi16(128);
  const __m128i rnd = _mm_set1_epi32(16384);
  const __m128i cB = _mm_set_epi16(29033, 29032, 29033, 29032, 29033, 29032, 29033, 29032);
  const __m128i cR = _mm_set_epi16(22971, 22970, 22971, 22970, 22971, 22970, 22971, 22970);
  const __m128i cG = _mm_set_epi16(kVG, kUG, kVG, kUG, kVG, kUG, kVG, kUG);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i y = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Y + i)), z);
    __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(U + i)), z), off);
    __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(V + i)), z), off);
    auto term = [&](__m128i a, __m128i bb, __m128i c) {
      __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, bb), c), rnd), 15);
      __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, bb), c), rnd), 15);
      return _mm_packs_epi32(lo, hi);
    };
    const __m128i b8 = _mm_packus_epi16(_mm_add_epi16(y, term(u, u, cB)), z);
    const __m128i g8 = _mm_packus_epi16(_mm_add_epi16(y, term(u, v, cG)), z);
    const __m128i r8 = _mm_packus_epi16(_mm_add_epi16(y, term(v, v, cR)), z);
    // B, G, R, 0 per pixel, then the zero bytes squeezed out: 24 bytes, no more.
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i r0 = _mm_unpacklo_epi8(r8, z);
    const __m128i first = Pack4(_mm_unpacklo_epi16(bg, r0));
    const __m128i second = Pack4(_mm_unpackhi_epi16(bg, r0));
    uint8_t* out = bgr + 3 * i;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(first, _mm_slli_si128(second, 12)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm_srli_si128(second, 4));
  }
  for (; i < n; ++i) Pixel(bgr + 3 * i, Y[i], U[i], V[i]);
}

}  // namespace

void yuv444_to_bgr24(uint8_t* bgr, const uint8_t* yuv, int width, int height) {
  if (width <= 0 || height <= 0) return;
  if ((width * 3) % 4 != 0) {
    // Padded rows: one row at a time.
    RowsScalar(bgr, yuv, width, height);
    return;
  }
  // Unpadded rows: one run over the whole picture.
  const size_t n = static_cast<size_t>(width) * height;
  RunSse2(bgr, yuv, yuv + n, yuv + 2 * n, n);
}

void yuv444_to_bgr24_rect(uint8_t* bgr, const uint8_t* yuv, int width, int height, int x, int y, int w, int h) {
  if (width <= 0 || height <= 0 || x < 0 || y < 0 || w <= 0 || h <= 0 || x >= width || y >= height) return;
  w = std::min(w, width - x);
  h = std::min(h, height - y);
  const size_t plane = static_cast<size_t>(width) * height, stride = Bgr24Stride(width);
  for (int r = y; r < y + h; ++r) {
    const size_t at = static_cast<size_t>(r) * width + x;
    RunSse2(bgr + stride * r + 3 * static_cast<size_t>(x), yuv + at, yuv + plane + at, yuv + 2 * plane + at,
            static_cast<size_t>(w));
  }
}

}  // namespace zavo
