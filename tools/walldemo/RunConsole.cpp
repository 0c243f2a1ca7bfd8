/*
 * Puts a run's messages on standard output and turns the players' captures into frame numbers and
 * whole-wall pictures. TakeRound gathers the captures and reads a frame from each; Spread and
 * Frames then judge or print the result. The two globals steer this: g_onePc picks how a capture
 * is read and stitched, and an empty g_out keeps disk messages out of failures.
 */
#include "RunConsole.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "RunGuard.h"

namespace walldemo {

namespace fs = std::filesystem;

namespace {
// Asked once at start-up, so output sent to a file or pipe gets plain lines without escape
// sequences.
const bool g_tty = ::isatty(1) != 0;
}  // namespace

void Progress(const std::string& s) {
  static std::string last;  // a line that says nothing new is not written again
  if (s == last) return;
  last = s;
  // The carriage return and erase-to-end clear the old line first, or a shorter text would leave
  // its tail behind.
  if (g_tty) std::printf("\r\033[K%s", s.c_str());
  else std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}
void Line(const std::string& s) {
  if (g_tty) std::printf("\r\033[K");
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

fs::path g_out;  // the run's output folder

int Fail(const std::string& why) {
  std::string s = "failed: " + why;
  // The disk message is added only when the reason does not already contain it.
  if (std::string full = DiskFull(g_out); !g_out.empty() && !full.empty() && why.find(full) == std::string::npos)
    s += "\n  " + full;
  Line(s);
  return 1;
}

bool OutOfDisk() { return !g_out.empty() && !DiskFull(g_out).empty(); }

fs::path SelfDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

bool g_onePc = false;

std::optional<int> FrameIn(const Image& capture) {
  return g_onePc ? DemoWall::WholeFrameOf(capture) : DemoWall::FrameOf(capture);
}

Image Stitched(const std::vector<Image>& caps) {
  return g_onePc ? (caps.empty() || caps[0].w < 1 ? Image{kVideoW, kVideoH, std::vector<uint8_t>(kVideoW * kVideoH * 3)}
                                                  : WholeWall(caps[0]))
                 : Stitch(caps);
}

int Round::Spread() const {
  // Frames 12, 14 and 13 give lo 12, hi 14 and a spread of 2.
  int lo = 1 << 30, hi = -1;
  for (auto& f : frames) {
    if (!f) return -1;
    lo = std::min(lo, *f), hi = std::max(hi, *f);
  }
  return hi - lo;
}

Round TakeRound(DemoWall& wall, const std::vector<size_t>& pcs, int64_t notBeforeNs) {
  Round r;
  r.caps = wall.CaptureAll(pcs, std::chrono::milliseconds(3000), notBeforeNs, &r.atNs);
  for (auto& c : r.caps) r.frames.push_back(c ? FrameIn(*c) : std::nullopt);
  return r;
}

std::string Frames(const Round& r) {
  std::string s;
  for (auto& f : r.frames) s += (s.empty() ? "" : " ") + (f ? std::to_string(*f) : std::string("-"));
  return s;
}

std::vector<size_t> AllPcs(const DemoWall& wall) {
  std::vector<size_t> all;
  for (size_t i = 0; i < wall.Size(); ++i) all.push_back(i);
  return all;
}

}  // namespace walldemo
