/*
 * Builds the synthetic input of the benchmark, judges composed pictures, reads the clocks and
 * turns a run's figures into one text line and back. A grey square painted into each pool frame
 * ties these together: it outlives scaling and colour conversion, so the output itself tells which
 * frame a layer shows. The picture check needs that code to be readable, and the PSNR uses it to
 * pick the frame to compare with, so painting and decoding must keep the same levels and position.
 */
#include "BenchScene.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace bench {

// Layers go left to right, then top to bottom: layer 3 gives x = 960, y = 540, w = 960, h = 540.
Rect LayerRect(int layer) {
  return Rect{(layer % 2) * (kOutWidth / 2), (layer / 2) * (kOutHeight / 2), kOutWidth / 2, kOutHeight / 2};
}

uint8_t CodeLuma(int index) { return static_cast<uint8_t>(16 + 24 * index); }

int DecodeCode(int grey) {
  // Limited-range luma: 16 is black, each code step is 24 of 219 steps to white.
  constexpr double kStep = 24.0 * 255.0 / 219.0;
  int i = static_cast<int>(std::lround(grey / kStep));
  // Accepts about 9.3 levels either side of a code and rejects the gap between codes. Index 3 is
  // luma 88, which converts to grey 84 and decodes to 3; grey 100 rounds to 4 but lies 11.8 away
  // from it, so it gives -1.
  if (i < 0 || i >= kPoolFrames || std::fabs(grey - i * kStep) > kStep / 3) return -1;
  return i;
}

int CodeAt(const uint8_t* bgrx, size_t stride, int layer) {
  Rect r = LayerRect(layer);
  // Samples the centre of the square, far from edges that a scaling filter blends with the
  // picture. For layer 0 that is (32 + 48) / 2 = 40 both ways.
  int x = r.x + (kCodeX + kCodeSide / 2) * r.w / kInWidth, y = r.y + (kCodeY + kCodeSide / 2) * r.h / kInHeight;
  // Byte 1 is green; the square has neutral chroma, so one channel is enough to read its grey
  // level.
  return DecodeCode(bgrx[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4 + 1]);
}

bool PictureLooksRight(const uint8_t* bgrx, size_t stride) {
  for (int l = 0; l < kLayers; ++l)
    if (CodeAt(bgrx, stride, l) < 0) return false;
  // A row of the band above the glyphs against a row of the layers just above the band.
  auto rowSum = [&](int y) {
    uint64_t sum = 0;
    for (int x = 0; x < kOutWidth; ++x)
      for (int c = 0; c < 3; ++c) sum += bgrx[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4 + c];
    return sum;
  };
  // Row 1024 is the ticker's fifth, above the first glyph row (12), so only the dark band covers
  // it. It must sum to less than 70% of row 1016, which shows bare layers.
  return rowSum(kTickerY + 4) * 10 < rowSum(kTickerY - 4) * 7;
}

namespace {

std::shared_ptr<I420Frame> MakeFrame(int layer, int index) {
  auto f = std::make_shared<I420Frame>();
  const int cw = kInWidth / 2, ch = kInHeight / 2;
  f->bytes.resize(static_cast<size_t>(kInWidth) * kInHeight + 2 * static_cast<size_t>(cw) * ch);
  uint8_t* y = f->bytes.data();
  // A luma ramp with a bright bar that moves from frame to frame, so no two frames of a
  // layer are alike and scaling has real detail to filter.
  const int bar = (index * 97 + layer * 211) % kInWidth;
  for (int r = 0; r < kInHeight; ++r) {
    uint8_t* row = y + static_cast<size_t>(r) * kInWidth;
    for (int c = 0; c < kInWidth; ++c) {
      int v = 40 + ((c + r + layer * 64) & 0x7f);
      if (c >= bar && c < bar + 48) v = 220;
      row[c] = static_cast<uint8_t>(v);
    }
  }
  // Painted after the ramp and bar, because the bar can cross the square: for layer 0, index 0 it
  // starts at column 0 and ends inside it.
  for (int r = kCodeY; r < kCodeY + kCodeSide; ++r)
    for (int c = kCodeX; c < kCodeX + kCodeSide; ++c) y[static_cast<size_t>(r) * kInWidth + c] = CodeLuma(index);
  uint8_t* u = y + static_cast<size_t>(kInWidth) * kInHeight;
  uint8_t* v = u + static_cast<size_t>(cw) * ch;
  static const uint8_t kTint[kLayers][2] = {{90, 150}, {160, 100}, {110, 110}, {150, 160}};
  for (int r = 0; r < ch; ++r)
    for (int c = 0; c < cw; ++c) {
      // The same square at chroma resolution, columns and rows 16 to 63. Neutral 128 there keeps
      // the layer's tint out of the decoded grey.
      bool code = r >= kCodeY / 2 && r < (kCodeY + kCodeSide) / 2 && c >= kCodeX / 2 && c < (kCodeX + kCodeSide) / 2;
      u[static_cast<size_t>(r) * cw + c] = code ? 128 : kTint[layer][0];
      v[static_cast<size_t>(r) * cw + c] = code ? 128 : kTint[layer][1];
    }
  return f;
}

}  // namespace

FramePool MakeFramePool() {
  FramePool pool(kLayers);
  for (int l = 0; l < kLayers; ++l)
    for (int i = 0; i < kPoolFrames; ++i) pool[l].push_back(MakeFrame(l, i));
  return pool;
}

double LayersPsnr(const uint8_t* bgrx, size_t stride, const FramePool& pool) {
  double squares = 0;
  uint64_t samples = 0;
  for (int l = 0; l < kLayers; ++l) {
    const int code = CodeAt(bgrx, stride, l);
    if (code < 0) return 0;
    // The decoded index is below kPoolFrames, so it stays inside a pool made by MakeFramePool.
    const I420Frame& f = *pool[l][code];
    const Rect r = LayerRect(l);
    // The top layers count all 540 rows, the bottom ones only 1020 - 540 = 480.
    const int rows = std::min(r.h, kTickerY - r.y);
    for (int y = 0; y < rows; ++y) {
      const uint8_t* y0 = f.Y() + static_cast<size_t>(2 * y) * kInWidth;
      const uint8_t* y1 = y0 + kInWidth;
      // Chroma planes are already half size, so one chroma sample matches one output pixel and
      // needs no averaging, unlike the luma.
      const uint8_t* u = f.U() + static_cast<size_t>(y) * (kInWidth / 2);
      const uint8_t* v = f.V() + static_cast<size_t>(y) * (kInWidth / 2);
      const uint8_t* out = bgrx + static_cast<size_t>(r.y + y) * stride + static_cast<size_t>(r.x) * 4;
      for (int x = 0; x < r.w; ++x) {
        const double luma = (y0[2 * x] + y0[2 * x + 1] + y1[2 * x] + y1[2 * x + 1]) / 4.0;
        const double yy = (luma - 16) * 255.0 / 219.0, cb = (u[x] - 128) * 255.0 / 224.0,
                     cr = (v[x] - 128) * 255.0 / 224.0;
        // In blue, green, red order to match the output bytes, and clamped because a composed byte
        // cannot leave 0 to 255 either.
        const double want[3] = {std::clamp(yy + 1.8556 * cb, 0.0, 255.0),
                                std::clamp(yy - 0.1873 * cb - 0.4681 * cr, 0.0, 255.0),
                                std::clamp(yy + 1.5748 * cr, 0.0, 255.0)};
        for (int c = 0; c < 3; ++c) {
          const double d = out[4 * x + c] - want[c];
          squares += d * d;
        }
        samples += 3;
      }
    }
  }
  const double mse = squares / static_cast<double>(std::max<uint64_t>(1, samples));
  // An exact match has no finite PSNR, so 99 stands in for it.
  return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

std::vector<uint8_t> MakeTickerBitmap() {
  std::vector<uint8_t> px(static_cast<size_t>(kTickerWidth) * kTickerHeight * 4);
  for (int r = 0; r < kTickerHeight; ++r)
    for (int c = 0; c < kTickerWidth; ++c) {
      uint8_t* p = &px[(static_cast<size_t>(r) * kTickerWidth + c) * 4];
      // Glyph-like blocks: 24 px cells, some filled, repeating every period.
      int x = c % kTickerPeriod;
      int cell = x / 24;
      // Each cell has 18 columns that may be inked and a 6 px gap, in rows 12 to 47, switching in
      // steps of 6 rows. At row 12, cell 0 gives 2 % 5 = 2 and is inked, while cell 1 gives 9 % 5
      // = 4 and stays band.
      bool ink = r >= 12 && r < 48 && (x % 24) < 18 && ((cell * 7 + r / 6) % 5) < 3;
      if (ink) {
        p[0] = 240, p[1] = 240, p[2] = 240, p[3] = 255;
      } else {
        p[0] = 40, p[1] = 20, p[2] = 10, p[3] = kTickerBandAlpha;
      }
    }
  return px;
}

// Counts every thread of the process, so work done on a library's own threads is included. Take
// the difference of two calls to measure a window.
double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Takes a time on the NowNs clock. A time already past returns at once.
void SleepUntilNs(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  // The deadline is absolute, so a sleep cut short by a signal can simply be restarted without
  // drifting later.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

std::string SideResult::Format() const {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "RESULT seconds=%.3f cpu=%.4f expected=%llu composed=%llu ontime=%llu inpushed=%llu indropped=%llu "
                "worst=%.3f psnr=%.2f note=%s",
                seconds, cpuSeconds, static_cast<unsigned long long>(expected),
                static_cast<unsigned long long>(composed), static_cast<unsigned long long>(onTime),
                static_cast<unsigned long long>(inPushed), static_cast<unsigned long long>(inDropped), worstMs, psnr,
                note.empty() ? "-" : note.c_str());
  return buf;
}

// Reads what Format writes, in any key order, and returns false for lines with another first word.
// Values end at whitespace, so a note has to be a single word to come through whole.
bool SideResult::Parse(const std::string& line, SideResult* out) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word) || word != "RESULT") return false;
  int seen = 0;
  while (in >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string k = word.substr(0, eq), v = word.substr(eq + 1);
    // Counted up front and taken back in the last branch, so unknown keys do not help a line pass.
    ++seen;
    if (k == "seconds")
      out->seconds = std::stod(v);
    else if (k == "cpu")
      out->cpuSeconds = std::stod(v);
    else if (k == "expected")
      out->expected = std::stoull(v);
    else if (k == "composed")
      out->composed = std::stoull(v);
    else if (k == "ontime")
      out->onTime = std::stoull(v);
    else if (k == "inpushed")
      out->inPushed = std::stoull(v);
    else if (k == "indropped")
      out->inDropped = std::stoull(v);
    else if (k == "worst")
      out->worstMs = std::stod(v);
    else if (k == "psnr")
      out->psnr = std::stod(v);
    else if (k == "note")
      out->note = v;
    else
      --seen;
  }
  // Up to three of the ten fields may be absent; those keep the values they had in `out`.
  return seen >= 7;
}

}  // namespace bench
