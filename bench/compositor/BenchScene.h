#pragma once
// The scene both compositors draw, the frames both are fed, and how a side's run is
// measured and reported to the parent.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

constexpr int kOutWidth = 1920;
constexpr int kOutHeight = 1080;
constexpr int kOutFps = 60;
constexpr int kInWidth = 1920;
constexpr int kInHeight = 1080;
constexpr int kInFps = 30;
constexpr int kLayers = 4;
// Distinct pre-made frames per layer, cycled; each carries its index as a frame code.
constexpr int kPoolFrames = 8;
constexpr int64_t kOutPeriodNs = 1'000'000'000 / kOutFps;
// A whole number of output slots, so a frame falls due exactly on an output frame.
constexpr int64_t kInPeriodNs = kOutPeriodNs * (kOutFps / kInFps);
// Frames are handed over this long before they are due, as a decoder running ahead does.
constexpr int64_t kLeadNs = 8'000'000;
// Output frames before the measured window starts.
constexpr int kWarmupFrames = 60;

// Ticker: a band of kTickerHeight rows at the bottom, crawling kCrawlPx a frame. The
// message repeats every kTickerPeriod pixels, so after crawling one period it is put
// back by one period without a visible jump.
constexpr int kTickerHeight = 60;
constexpr int kTickerY = kOutHeight - kTickerHeight;
constexpr int kCrawlPx = 4;
constexpr int kTickerPeriod = 960;
constexpr int kTickerWidth = kOutWidth + kTickerPeriod;
// Alpha of the band behind the glyphs; the glyphs are opaque.
constexpr uint8_t kTickerBandAlpha = 160;

// Layer i fills one quadrant of the output, scaled to half size both ways.
struct Rect {
  int x, y, w, h;
};
Rect LayerRect(int layer);

// Frame code block: a square of grey level by frame index at the top left of each frame.
constexpr int kCodeX = 32;
constexpr int kCodeY = 32;
constexpr int kCodeSide = 96;
uint8_t CodeLuma(int index);
// The pool index a composed grey value (0-255 after conversion to RGB) stands for, or -1.
int DecodeCode(int grey);
// The frame code a layer shows in a composed BGRx frame (rows of `stride` bytes), or -1.
int CodeAt(const uint8_t* bgrx, size_t stride, int layer);
// Every layer shows a frame code and the ticker band darkens the bottom rows.
bool PictureLooksRight(const uint8_t* bgrx, size_t stride);

// One I420 frame: Y plane, then U, then V, contiguous.
struct I420Frame {
  std::vector<uint8_t> bytes;
  const uint8_t* Y() const { return bytes.data(); }
  const uint8_t* U() const { return bytes.data() + kInWidth * kInHeight; }
  const uint8_t* V() const { return U() + (kInWidth / 2) * (kInHeight / 2); }
};
// pool[layer][index]
using FramePool = std::vector<std::vector<std::shared_ptr<I420Frame>>>;
FramePool MakeFramePool();
// PSNR in dB of the four layers of a composed BGRx frame (the rows above the ticker band) against
// a reference composition of the frames their codes name: BT.709 studio range in floating point,
// each output pixel the mean of the 2 x 2 input pixels it stands for. 0 when a code is unreadable.
// The band is left out: ours blends it with its per-pixel alpha, the peer with one alpha.
double LayersPsnr(const uint8_t* bgrx, size_t stride, const FramePool& pool);

// The message strip: kTickerWidth x kTickerHeight, bytes blue, green, red, alpha
// (straight alpha): a half-transparent dark band with opaque light blocks as glyphs.
std::vector<uint8_t> MakeTickerBitmap();

// CPU seconds (user + system) of the whole process so far.
double ProcessCpuSeconds();
int64_t NowNs();
void SleepUntilNs(int64_t t);

// What one side reports over its stdout, one line "RESULT key=value ...".
struct SideResult {
  double seconds = 0;      // measured window
  double cpuSeconds = 0;   // user + system over the window
  uint64_t expected = 0;   // output slots in the window
  uint64_t composed = 0;   // output frames made in the window
  uint64_t onTime = 0;     // of those, made within their slot
  uint64_t inPushed = 0;   // input frames handed over in the window
  uint64_t inDropped = 0;  // input frames never shown
  double worstMs = 0;      // longest time from a slot's start to its frame composed (ours)
  double psnr = 0;         // LayersPsnr of one composed frame of the window
  std::string note;        // a word on how drops were counted
  std::string Format() const;
  static bool Parse(const std::string& line, SideResult* out);
};

// Paced: frames fed and composed on the 60 fps clock for `seconds`. Unpaced: `frames`
// output frames composed one after the other as fast as the side can, for the cost of one
// frame without the clock's influence (drops, catching up).
struct RunMode {
  bool paced = true;
  bool nearest = false;  // the peer scales its layers by nearest neighbour, as ours does
  double seconds = 10;
  int frames = 240;
};
int RunOurs(const RunMode& mode);
int RunPeer(const RunMode& mode);

}  // namespace bench
