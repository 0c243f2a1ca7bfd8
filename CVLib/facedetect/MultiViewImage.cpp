/*
 * Prepares image data for a cascade scan: it picks the widths of an image pyramid, splits those
 * levels into steps of similar cost, and turns one level's grey pixels into pattern codes. A level
 * goes through ComputePlanes first, which writes three w x h planes one after another (grey,
 * horizontal difference, vertical difference); ComputeCodes then reads that buffer and writes
 * three byte planes in the same order. Nothing is kept between calls, and the caller supplies the
 * image, plane and code buffers, sized for the w and h passed. The SSE2 paths and the scalar loops
 * must give the same values.
 */
#include "MultiViewImage.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mvfd {

// Indexed by kViewFront, kViewLeft and kViewRight, so the order must follow those constants.
const char* const kModelFiles[3] = {"face_front_18_char.dat", "face_left_18_char.dat", "face_right_18_char.dat"};

int LevelHeight(int width, int height, int levelWidth) {
  if (width <= 0) {
    return 0;
  }
  // Aspect ratio in Q15, truncated; 64 bits because a height of 65536 shifted by 15 no longer fits
  // an int. An image of 640 x 480 gives 24576, so a level 100 wide is 24576 * 100 >> 15 = 75 high.
  const int64_t aspect = (int64_t{height} << 15) / width;
  return static_cast<int>((aspect * levelWidth) >> 15);
}

std::vector<int> BuildWidthList(int width, int minFace, int maxFace, int level) {
  std::vector<int> widths;
  if (minFace > maxFace) {
    maxFace = minFace;
  }
  if (minFace < 16) {
    minFace = 16;
  }
  // A maximum below the window (or below a raised minimum) would divide by zero or invert the range.
  maxFace = std::max(maxFace, minFace);
  if (width <= 0) {
    return widths;
  }
  // 524288 is 16 in Q15, so these are width * 16 / face: the level widths at which the smallest
  // and largest face fill the 16-pixel window. Width 640 with faces 40 to 200 gives 255 and 51,
  // truncated. As minFace is at least 16, smax never exceeds the image width.
  const int64_t smax = ((int64_t{524288} / minFace) * width) >> 15;
  const int64_t smin = ((int64_t{524288} / maxFace) * width) >> 15;
  // Shrink factor in Q15: about 0.6 at level 0 and 0.08 more per level, while 100 and 101 select
  // 0.85 and 0.8.
  int64_t g = 19660 + 2621 * int64_t{level};
  if (level == 100) {
    g = 27853;
  } else if (level == 101) {
    g = 26214;
  }
  int64_t size = smax;
  widths.push_back(static_cast<int>(size));
  while (true) {
    const int64_t next = (g * size) >> 15;
    // Stopping at kMaxWidths - 1 entries keeps a slot for the smin appended below. From 255 at
    // level 101 the next widths are 203, 162 and 129.
    if (next >= smin && widths.size() < static_cast<size_t>(kMaxWidths - 1)) {
      widths.push_back(static_cast<int>(next));
      size = next;
      continue;
    }
    if (next > 16) {
      widths.push_back(static_cast<int>(smin));
    }
    break;
  }
  return widths;
}

std::vector<std::vector<int>> PlanParts(const std::vector<int>& widths, int width, int height, int parts) {
  std::vector<std::vector<int>> plan;
  const int n = static_cast<int>(widths.size());
  // At least one part: none would divide the cost by zero.
  parts = std::max(parts, 1);
  const int count = std::min(parts, n);
  if (count <= 0) {
    return plan;
  }
  auto cost = [&](int i) { return int64_t{widths[i]} * LevelHeight(width, height, widths[i]); };
  int64_t total = 0;
  for (int i = 0; i < n; ++i) {
    total += cost(i);
  }
  // The target cost divides by the parts asked for, even when there are fewer levels than parts
  // and count is smaller.
  const int64_t d = total / parts;
  plan.resize(count);
  std::vector<int64_t> partCost(count, 0);
  // Widths are in decreasing order: level j is the j-th widest.
  for (int j = 0; j < count; ++j) {
    plan[j].push_back(j);
    partCost[j] = cost(j);
  }
  int next = count;
  // The remaining levels are dealt out widest first, starting with the last part, whose seed is
  // the cheapest, and a part may overshoot the target by just under a tenth. Square levels of 100,
  // 80, 64 and 50 in two parts cost 10000, 6400, 4096 and 2500, so d is 11498 and the limit 12647.
  // Part 1 takes level 2 (10496) but not level 3 (12996), which goes to part 0 (12500).
  for (int j = count - 1; j >= 0 && next < n; --j) {
    while (partCost[j] < d && next < n) {
      const int64_t c = cost(next);
      if (partCost[j] + c < d * 11 / 10) {
        plan[j].push_back(next);
        partCost[j] += c;
        ++next;
      } else {
        break;
      }
    }
  }
  return plan;
}

void ComputePlanes(const uint8_t* img, int w, int h, uint16_t* planes) {
  const size_t n = size_t(w) * h;
  uint16_t* grey = planes;
  uint16_t* horiz = planes + n;
  uint16_t* vert = planes + 2 * n;
  for (size_t i = 0; i < n; ++i) {
    grey[i] = img[i];
  }
  // Row 0 and column 0 have no 2 x 2 block.
  std::memset(horiz, 0, size_t(w) * sizeof(uint16_t));
  std::memset(vert, 0, size_t(w) * sizeof(uint16_t));
  for (int y = 1; y < h; ++y) {
    const uint8_t* row = img + size_t(y) * w;
    const uint8_t* up = row - w;
    uint16_t* ho = horiz + size_t(y) * w;
    uint16_t* ve = vert + size_t(y) * w;
    ho[0] = ve[0] = 0;
    int x = 1;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    auto load8 = [&](const uint8_t* q) {
      return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
    };
    // Eight pixels of both difference planes. The sums are at most 510, so 16-bit lanes hold them
    // and max(v, -v) is a true absolute value.
    auto block = [&](int at) {
      const __m128i a = load8(row + at), b = load8(up + at), c = load8(up + at - 1), d = load8(row + at - 1);
      const __m128i hd = _mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, d));
      const __m128i vd = _mm_sub_epi16(_mm_add_epi16(a, d), _mm_add_epi16(c, b));
      const __m128i ha = _mm_max_epi16(hd, _mm_sub_epi16(zero, hd));
      const __m128i va = _mm_max_epi16(vd, _mm_sub_epi16(zero, vd));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ho + at), _mm_slli_epi16(ha, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ve + at), _mm_slli_epi16(va, 1));
    };
    // The closing block starts at w - 8 and also reads the pixel to its left, so it needs w - 8 >=
    // 1.
    if (w >= 9) {
      for (; x + 8 <= w; x += 8) {
        block(x);
      }
      // The row's last eight, overlapping values already written with the same ones.
      if (x < w) {
        block(w - 8);
        x = w;
      }
    }
#endif
    for (; x < w; ++x) {
      const int a = row[x], b = up[x], c = up[x - 1], d = row[x - 1];
      // Right column minus left column here, lower row minus upper row in vd. With a = 200, b =
      // 180, c = 100 and d = 90, hd is 190 and vd is 10, stored as 380 and 20; the largest stored
      // value is 1020.
      const int hd = a + b - c - d;
      const int vd = a + d - c - b;
      ho[x] = static_cast<uint16_t>(2 * (hd < 0 ? -hd : hd));
      ve[x] = static_cast<uint16_t>(2 * (vd < 0 ? -vd : vd));
    }
  }
}

void ComputeCodes(const uint16_t* planes, int w, int h, uint8_t* codes) {
  const size_t n = size_t(w) * h;
  if (w < 3 || h < 3) {
    std::memset(codes, 0, 3 * n);
    return;
  }
  // The last two rows and columns get no pattern.
  for (int p = 0; p < 3; ++p) {
    uint8_t* out = codes + p * n;
    std::memset(out + size_t(h - 2) * w, 0, 2 * size_t(w));
    for (int r = 0; r < h - 2; ++r) {
      out[size_t(r) * w + w - 2] = out[size_t(r) * w + w - 1] = 0;
    }
  }
#if defined(__SSE2__)
  // Sixteen codes at a time: each neighbour's two comparisons are packed to bytes before they are
  // weighted. Plane values stay below 32768, so signed comparisons order them.
  const __m128i bit[8] = {_mm_set1_epi8(1),  _mm_set1_epi8(2),  _mm_set1_epi8(4),  _mm_set1_epi8(8),
                          _mm_set1_epi8(16), _mm_set1_epi8(32), _mm_set1_epi8(64), _mm_set1_epi8(-128)};
  auto load = [](const uint16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // Codes for sixteen neighbouring 3 x 3 blocks. The last load ends at column c + 17, which c + 16
  // <= w - 2 keeps inside the row.
  auto code16 = [&](const uint16_t* top, const uint16_t* mid, const uint16_t* bot, uint8_t* o) {
    const __m128i v0 = load(mid + 1), v1 = load(mid + 9);
    auto test = [&](const uint16_t* q, const __m128i& b) {
      return _mm_and_si128(_mm_packs_epi16(_mm_cmpgt_epi16(load(q), v0), _mm_cmpgt_epi16(load(q + 8), v1)), b);
    };
    __m128i code = test(top, bit[0]);
    code = _mm_or_si128(code, test(top + 1, bit[1]));
    code = _mm_or_si128(code, test(top + 2, bit[2]));
    code = _mm_or_si128(code, test(mid + 2, bit[3]));
    code = _mm_or_si128(code, test(bot + 2, bit[4]));
    code = _mm_or_si128(code, test(bot + 1, bit[5]));
    code = _mm_or_si128(code, test(bot, bit[6]));
    code = _mm_or_si128(code, test(mid, bit[7]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), code);
  };
#endif
  const int count = w - 2;  // codes per row
  for (int p = 0; p < 3; ++p) {
    const uint16_t* plane = planes + p * n;
    uint8_t* out = codes + p * n;
    for (int r = 0; r <= h - 3; ++r) {
      const uint16_t* top = plane + size_t(r) * w;
      const uint16_t* mid = top + w;
      const uint16_t* bot = mid + w;
      uint8_t* o = out + size_t(r) * w;
      int c = 0;
#if defined(__SSE2__)
      if (count >= 16) {
        for (; c + 16 <= count; c += 16) {
          code16(top + c, mid + c, bot + c, o + c);
        }
        // The row's last sixteen, overlapping codes already written with the same values.
        if (c < count) {
          c = count - 16;
          code16(top + c, mid + c, bot + c, o + c);
          c = count;
        }
      }
#endif
      for (; c < count; ++c) {
        const uint16_t v = mid[c + 1];
        // The code is stored at the block's top-left corner, not its centre, which is why the last
        // two rows and columns stay empty. Bits run clockwise from the top-left neighbour and are
        // set where the neighbour is strictly greater, so equal values give 0; only top-left and
        // right greater gives 1 + 8 = 9.
        o[c] = static_cast<uint8_t>((v < top[c]) | ((v < top[c + 1]) << 1) | ((v < top[c + 2]) << 2) |
                                    ((v < mid[c + 2]) << 3) | ((v < bot[c + 2]) << 4) | ((v < bot[c + 1]) << 5) |
                                    ((v < bot[c]) << 6) | ((v < mid[c]) << 7));
      }
    }
  }
}

}  // namespace mvfd
