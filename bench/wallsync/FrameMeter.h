#pragma once
// The wall's presented pictures read straight from the displays: every PC's window is on a
// virtual X display whose framebuffer is a memory-mapped XWD file, so all four can be
// sampled within microseconds of each other, every millisecond. From the samples: when each
// PC first showed each video frame, which frame each showed at one instant, and when each
// changed scene (the coded video to the grid picture and back).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wallsync {

namespace fs = std::filesystem;

// A framebuffer in XWD form (ZPixmap, 32 bits a pixel), mapped read-only.
class Framebuffer {
 public:
  Framebuffer() = default;
  ~Framebuffer();
  Framebuffer(const Framebuffer&) = delete;
  Framebuffer& operator=(const Framebuffer&) = delete;

  // Maps the file; false with a reason in err when it is not a framebuffer we can read.
  bool Open(const fs::path& file, std::string* err);
  // Checks the header of an XWD image of `size` bytes; false with a reason in err.
  bool Parse(const uint8_t* data, size_t size, std::string* err);
  int Width() const { return w_; }
  int Height() const { return h_; }
  // Red, green, blue of pixel (x, y), which must lie on the screen.
  void Rgb(int x, int y, uint8_t out[3]) const;

 private:
  const uint8_t* map_ = nullptr;
  size_t mapSize_ = 0;
  const uint8_t* pixels_ = nullptr;
  int w_ = 0, h_ = 0;
  size_t stride_ = 0;
  bool msbFirst_ = false;
  int shift_[3] = {16, 8, 0};
};

// What one display shows.
struct Shown {
  enum class What { Other, Frame, Grid } what = What::Other;
  int frame = -1;  // the coded frame number, for What::Frame
  bool operator==(const Shown&) const = default;
};

// Reads the composed picture of the PC that shows cell `cell` (0 top left, row by row) of the
// demonstration wall of cells x cells monitors from its display (the window fills the
// display; the picture is letterboxed in it).
Shown ReadShown(const Framebuffer& fb, int cell, int cells = 2);

// Gathers the samples of all PCs and sums them up.
class SkewMeter {
 public:
  struct Options {
    int frameStep = 1;         // how far the code advances from one shown picture to the next
    double settleMs = 5000;    // frames and samples this early in a showing of the coded scene are
                               // left out of the skew
    double skipFromMs = 1000;  // frames jumped over this early in a showing are not counted
    double sureGapMs = 10;     // a jump across a longer gap between samples may be the bench's
  };
  SkewMeter(int pcs, Options o);

  // One sample of every display taken at tMs (milliseconds on one clock for all).
  void Add(double tMs, const std::vector<Shown>& shown);

  struct Summary {
    int samples = 0;
    double periodMs = 0;                   // mean gap between samples
    std::vector<double> sampleGapMs;       // every gap between two samples
    std::vector<double> sceneSpreadMs;     // per scene change seen on every PC
    std::vector<int> sceneChanges;         // per PC: scene changes it made
    std::vector<double> frameSkewMs;       // per frame seen on every PC, every pair of PCs
    std::vector<std::vector<double>> offsetMs;  // per PC: when it first showed each frame, minus PC 1
    std::vector<double> framesApart;       // per sample, every pair of PCs, in pictures
    // Per PC: frames it jumped over from skipFromMs into a showing on, the samples either
    // side no further apart than sureGapMs; and those jumped over across a longer gap,
    // which the bench may simply not have seen.
    std::vector<int> skipped, unsure;
    int framesCounted = 0;                 // frames seen on every PC after settling
  };
  Summary Summarise() const;

 private:
  struct Pc {
    Shown last;
    Shown::What scene = Shown::What::Other;  // the last scene recognised
    // The current showing: how often the coded scene came on, times kLoops, plus how often
    // the video started over within it; so a PC whose video starts over where the others'
    // does not is matched with them again from the next scene on.
    int cycle = -1;
    int lastFrame = -1;                      // the last frame number read
    double gapSinceFrame = 0;                // the longest gap between samples since then
    std::map<int, double> cycleStarts;       // when each showing began
    std::vector<double> changes;             // scene changes in order (to the grid, back, ...)
    int skipped = 0, unsure = 0;
  };
  static constexpr int kLoops = 1000;
  int pcs_;
  Options o_;
  std::vector<Pc> pc_;
  int samples_ = 0;
  double first_ = -1, lastT_ = 0;
  // (showing of the coded scene, frame) -> when each PC first showed it (-1 never).
  std::map<std::pair<int, int>, std::vector<double>> seen_;
  std::vector<double> apart_, gaps_;
};

// The p-th percentile (0..100) of v, the nearest rank; 0 when v is empty.
double Percentile(std::vector<double> v, double p);

// A virtual X display whose framebuffer is a file; the server ends with the object.
class FbDisplay {
 public:
  FbDisplay(int width, int height, const fs::path& dir);
  ~FbDisplay();
  FbDisplay(const FbDisplay&) = delete;
  FbDisplay& operator=(const FbDisplay&) = delete;
  bool Ok() const { return number_ >= 0 && fb_.Width() > 0 && error_.empty(); }
  const std::string& Error() const { return error_; }
  std::string Name() const { return ":" + std::to_string(number_); }
  const Framebuffer& Fb() const { return fb_; }

 private:
  int number_ = -1;
  pid_t pid_ = -1;
  Framebuffer fb_;
  std::string error_;
};

}  // namespace wallsync
