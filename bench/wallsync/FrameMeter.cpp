#include "FrameMeter.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <walldemo/Demo.h>

namespace wallsync {

namespace {

using namespace std::chrono_literals;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The shift of an 8-bit channel mask; -1 when the mask is not one.
int MaskShift(uint32_t mask) {
  for (int s = 0; s <= 24; s += 8)
    if (mask == (0xFFu << s)) return s;
  return -1;
}

// One of the grid picture's tints, give or take what scaling and the colour conversion do.
bool Tinted(const uint8_t p[3]) {
  for (const auto& t : walldemo::kGridTint) {
    int off = 0;
    for (int c = 0; c < 3; ++c) off = std::max(off, std::abs(p[c] - t[c]));
    if (off <= 40) return true;
  }
  return false;
}

}  // namespace

Framebuffer::~Framebuffer() {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), mapSize_);
}

bool Framebuffer::Parse(const uint8_t* data, size_t size, std::string* err) {
  auto fail = [&](const std::string& why) {
    if (err) *err = why;
    w_ = h_ = 0;
    pixels_ = nullptr;
    return false;
  };
  // The fixed part of the header: 25 big-endian 32-bit fields.
  constexpr size_t kFixed = 100;
  if (data == nullptr || size < kFixed) return fail("shorter than an XWD header");
  uint32_t f[25];
  for (int i = 0; i < 25; ++i) f[i] = Be32(data + 4 * i);
  const uint32_t headerSize = f[0], version = f[1], format = f[2], width = f[4], height = f[5], byteOrder = f[7],
                 bitsPerPixel = f[11], bytesPerLine = f[12], ncolors = f[19];
  if (version != 7) return fail("XWD version " + std::to_string(version) + ", not 7");
  if (format != 2 || bitsPerPixel != 32) return fail("not a 32-bit ZPixmap");
  if (width < 1 || height < 1 || width > 16384 || height > 16384) return fail("screen size out of range");
  if (headerSize < kFixed || headerSize > size) return fail("header size out of range");
  if (bytesPerLine < width * 4 || bytesPerLine > width * 4 + 64) return fail("line length does not fit the width");
  if (ncolors > 65536) return fail("colour map out of range");
  const uint32_t masks[3] = {f[14], f[15], f[16]};
  for (int c = 0; c < 3; ++c) {
    shift_[c] = MaskShift(masks[c]);
    if (shift_[c] < 0) return fail("colour masks are not 8 bits each");
  }
  const uint64_t offset = uint64_t{headerSize} + uint64_t{ncolors} * 12;
  const uint64_t need = offset + uint64_t{bytesPerLine} * height;
  if (need > size) return fail("file shorter than its pixels");
  w_ = static_cast<int>(width);
  h_ = static_cast<int>(height);
  stride_ = bytesPerLine;
  msbFirst_ = byteOrder != 0;
  pixels_ = data + offset;
  return true;
}

bool Framebuffer::Open(const fs::path& file, std::string* err) {
  if (map_ != nullptr) ::munmap(const_cast<uint8_t*>(map_), mapSize_);
  map_ = nullptr;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (err) *err = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st{};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) {
    if (err) *err = "cannot map " + file.string();
    return false;
  }
  map_ = static_cast<const uint8_t*>(p);
  mapSize_ = static_cast<size_t>(st.st_size);
  if (!Parse(map_, mapSize_, err)) {
    if (err) *err = file.string() + ": " + *err;
    return false;
  }
  return true;
}

void Framebuffer::Rgb(int x, int y, uint8_t out[3]) const {
  const uint8_t* p = pixels_ + static_cast<size_t>(y) * stride_ + static_cast<size_t>(x) * 4;
  const uint32_t v = msbFirst_ ? Be32(p) : (uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                                            (uint32_t{p[3]} << 24));
  for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(v >> shift_[c]);
}

Shown ReadShown(const Framebuffer& fb, int cell, int cells) {
  using namespace walldemo;
  Shown s;
  if (fb.Width() < 1 || cells < 1) return s;
  // The cell of the video this PC shows, in the video's pixels.
  const double cw = static_cast<double>(kVideoW) / cells, ch = static_cast<double>(kVideoH) / cells;
  const double cx = (cell % cells) * cw, cy = (cell / cells) * ch;
  // The player letterboxes its 16:9 picture into the window, which fills the display.
  const double scale = std::min(fb.Width() / cw, fb.Height() / ch);
  const int pw = std::max(1, static_cast<int>(cw * scale + 0.5)), ph = std::max(1, static_cast<int>(ch * scale + 0.5));
  const Rect r{(fb.Width() - pw) / 2, (fb.Height() - ph) / 2, pw, ph};
  // A pixel of the video (at its own scale) on the display.
  auto at = [&](int vx, int vy, uint8_t out[3]) {
    const int x = std::clamp(r.x + static_cast<int>((vx - cx + 0.5) * r.w / cw), 0, fb.Width() - 1);
    const int y = std::clamp(r.y + static_cast<int>((vy - cy + 0.5) * r.h / ch), 0, fb.Height() - 1);
    fb.Rgb(x, y, out);
  };
  // The strip that holds the frame code, at the scale the code reader expects. The reader
  // looks at the middle of each block only, so only the rows about the middle are read off
  // the display: the displays are read within a few tens of microseconds.
  const int x0 = CellOrigin(cell % cells, cells, kVideoW), y0 = CellOrigin(cell / cells, cells, kVideoH);
  Image strip{kCodeX + (kCodeBits + 2) * kCodeBlock + 4, kCodeY + kCodeBlock + 4, {}};
  strip.rgb.resize(static_cast<size_t>(strip.w) * strip.h * 3);
  const int mid = kCodeY + kCodeBlock / 2;
  for (int y = std::max(0, mid - kCodeBlock / 4); y <= std::min(strip.h - 1, mid + kCodeBlock / 4); ++y)
    for (int x = 0; x < strip.w; ++x) at(x0 + x, y0 + y, strip.At(x, y));
  if (std::optional<int> n = ReadCode(strip, kCodeX, kCodeY)) {
    s.what = Shown::What::Frame;
    s.frame = *n;
    return s;
  }
  // The grid picture: white lines every 80 pixels, squares of a quarter's tint between them
  // (the coded video has no such colour). The middles of two squares of the cell, so a
  // picture scaled by any factor shows them whole.
  constexpr int kLines = 80;
  const int lx = (static_cast<int>(cx) / kLines + 1) * kLines + kLines / 2;
  const int ly = (static_cast<int>(cy) / kLines + 1) * kLines + kLines / 2;
  uint8_t a[3], b[3];
  at(lx, ly, a);
  at(lx + kLines, ly, b);
  if (Tinted(a) && Tinted(b)) s.what = Shown::What::Grid;
  return s;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5))];
}

SkewMeter::SkewMeter(int pcs, Options o) : pcs_(pcs), o_(o), pc_(static_cast<size_t>(pcs)) {
  o_.frameStep = std::max(1, o_.frameStep);
}

void SkewMeter::Add(double tMs, const std::vector<Shown>& shown) {
  if (static_cast<int>(shown.size()) != pcs_) return;
  const int step = o_.frameStep;
  const double gap = samples_ > 0 ? tMs - lastT_ : 0;
  if (samples_ > 0) gaps_.push_back(gap);
  if (first_ < 0) first_ = tMs;
  lastT_ = tMs;
  ++samples_;
  for (int i = 0; i < pcs_; ++i) {
    Pc& p = pc_[i];
    const Shown& s = shown[i];
    p.gapSinceFrame = std::max(p.gapSinceFrame, gap);
    // A new showing of the coded scene: after the grid picture, or when the video starts
    // over within its scene (it ended before the scene did and was loaded again).
    int fresh = -1;
    if (s.what != Shown::What::Other && s.what != p.scene) {
      if (p.scene != Shown::What::Other) p.changes.push_back(tMs);
      p.scene = s.what;
      if (s.what == Shown::What::Frame) fresh = (p.cycle < 0 ? 0 : p.cycle / kLoops + 1) * kLoops;
    } else if (s.what == Shown::What::Frame && p.lastFrame >= 0 && s.frame + 3 * step < p.lastFrame) {
      fresh = p.cycle + 1;
    }
    if (fresh >= 0) {
      p.cycle = fresh;
      p.cycleStarts[fresh] = tMs;
      p.lastFrame = -1;
    }
    if (s.what == Shown::What::Frame) {
      // Frames jumped over within a showing: the wall's when the samples either side were
      // close enough that the bench would have seen them shown.
      if (p.lastFrame >= 0 && s.frame > p.lastFrame + step && tMs - p.cycleStarts.at(p.cycle) >= o_.skipFromMs) {
        const int over = (s.frame - p.lastFrame) / step - 1;
        (p.gapSinceFrame <= o_.sureGapMs ? p.skipped : p.unsure) += over;
      }
      p.lastFrame = s.frame;
      p.gapSinceFrame = 0;
    }
    if (s.what == Shown::What::Frame && !(p.last == s)) {
      auto& v = seen_[{p.cycle, s.frame}];
      if (v.empty()) v.assign(static_cast<size_t>(pcs_), -1.0);
      if (v[i] < 0) v[i] = tMs;
    }
    p.last = s;
  }
  // Which pictures the PCs show at this instant, once all are settled in the same showing.
  bool all = true;
  for (int i = 0; i < pcs_ && all; ++i) {
    const Pc& p = pc_[i];
    all = p.last.what == Shown::What::Frame && p.cycle == pc_[0].cycle && tMs - p.cycleStarts.at(p.cycle) >= o_.settleMs;
  }
  if (all)
    for (int a = 0; a < pcs_; ++a)
      for (int b = a + 1; b < pcs_; ++b)
        apart_.push_back(std::abs(pc_[a].last.frame - pc_[b].last.frame) / static_cast<double>(step));
}

SkewMeter::Summary SkewMeter::Summarise() const {
  Summary s;
  s.samples = samples_;
  s.periodMs = samples_ > 1 ? (lastT_ - first_) / (samples_ - 1) : 0;
  s.sampleGapMs = gaps_;
  s.framesApart = apart_;
  s.offsetMs.assign(static_cast<size_t>(pcs_), {});
  size_t changes = pc_.empty() ? 0 : pc_[0].changes.size();
  for (const Pc& p : pc_) {
    changes = std::min(changes, p.changes.size());
    s.sceneChanges.push_back(static_cast<int>(p.changes.size()));
    s.skipped.push_back(p.skipped);
    s.unsure.push_back(p.unsure);
  }
  for (size_t k = 0; k < changes; ++k) {
    double lo = pc_[0].changes[k], hi = lo;
    for (const Pc& p : pc_) lo = std::min(lo, p.changes[k]), hi = std::max(hi, p.changes[k]);
    s.sceneSpreadMs.push_back(hi - lo);
  }
  for (const auto& [key, v] : seen_) {
    const int cycle = key.first;
    bool everyone = true, settled = true;
    for (int i = 0; i < pcs_; ++i) {
      everyone = everyone && v[i] >= 0;
      if (v[i] >= 0) {
        const auto start = pc_[i].cycleStarts.find(cycle);
        settled = settled && start != pc_[i].cycleStarts.end() && v[i] - start->second >= o_.settleMs;
      }
    }
    if (!settled || !everyone) continue;
    ++s.framesCounted;
    for (int a = 0; a < pcs_; ++a) {
      s.offsetMs[a].push_back(v[a] - v[0]);
      for (int b = a + 1; b < pcs_; ++b) s.frameSkewMs.push_back(std::abs(v[a] - v[b]));
    }
  }
  return s;
}

FbDisplay::FbDisplay(int width, int height, const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = 150; n < 250 && number_ < 0; ++n) {
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock", sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fs::exists(lock) || fs::exists(sock)) continue;
    const fs::path fbdir = dir / ("fb" + std::to_string(n));
    fs::create_directories(fbdir, ec);
    const std::string display = ":" + std::to_string(n), screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1), ::dup2(null, 2);
      // The virtual display stands in for a monitor's scan-out, which waits for nothing on
      // the PC: it runs ahead of the players' own threads, as the presentation thread does.
      sched_param sp{};
      sp.sched_priority = 10;
      ::sched_setscheduler(0, SCHED_RR, &sp);
      const char* argv[] = {"Xvfb", display.c_str(), "-screen", "0", screen.c_str(), "-fbdir", fbdir.c_str(),
                            "-nolisten", "tcp", nullptr};
      ::execvp("Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    if (pid < 0) {
      error_ = "cannot fork";
      return;
    }
    bool up = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      if (fs::exists(sock)) {
        up = true;
        break;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;  // taken meanwhile, or no Xvfb
        break;
      }
    }
    if (!up) {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
      if (!fs::exists("/usr/bin/Xvfb")) {
        error_ = "Xvfb is not installed";
        return;
      }
      continue;
    }
    number_ = n, pid_ = pid;
    // The server fills in the header as it sets up its screen; give it a moment.
    for (auto end = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(50ms)) {
      error_.clear();
      if (fb_.Open(fbdir / "Xvfb_screen0", &error_)) break;
      if (std::chrono::steady_clock::now() > end) return;
    }
    if (fb_.Width() != width || fb_.Height() != height) error_ = "the framebuffer is not the screen's size";
  }
  if (number_ < 0 && error_.empty()) error_ = "no free display number";
}

FbDisplay::~FbDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace wallsync
