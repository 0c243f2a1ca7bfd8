// wallsync_bench: how closely the PCs of a 2x2 wall present the same frame. Every PC plays
// the demonstration layout (coded frames over the whole wall); the bench asks every player
// for its composed picture round after round and reads the frame code each shows. Reported:
//  - picture changes: for each change of the coded frame, when each PC was first seen on the
//    new frame (the midpoint between its last capture before and its first after); the
//    spread between PCs, p50/p99/max, and the capture period that bounds its precision;
//  - presented-frame skew: per round after the first 5 s, the frame difference between
//    every two PCs (rounds that straddle a change count the change's frame step);
//  - a negative control: the same run with PC 4 playing a copy of the layout on another
//    wall id, started 1 s late, so nothing keeps it in step; it must be flagged.
// usage: wallsync_bench [--seconds S] [--media pictures|video] [--no-control]
// WALLSYNC_SECONDS sets the length of each run too (default 30).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <walldemo/Demo.h>

namespace {

namespace fs = std::filesystem;
using namespace walldemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5))];
}

struct Result {
  bool ok = false;
  int rounds = 0;
  double periodMs = 0;
  std::vector<double> changeSpreadMs;                 // per change seen on every PC
  std::vector<std::vector<double>> offsetMs;          // per PC: its change time minus PC 1's
  std::vector<double> pairSkew;                       // frames, every pair, every round after 5 s
  // (frame, how many times before the PC entered it) -> when each PC was first seen on it
  std::map<std::pair<int, int>, std::vector<Clock::time_point>> seen;
};

Result Run(const fs::path& player, const fs::path& content, Media media, int seconds, bool control) {
  Result res;
  DemoWall wall(4, player);
  if (!wall.Error().empty()) {
    std::fprintf(stderr, "cannot build the wall: %s\n", wall.Error().c_str());
    return res;
  }
  std::string err;
  for (size_t i = 0; i < 4; ++i)
    if (!SeedPc(wall.Wall().pc(i), content, &err)) {
      std::fprintf(stderr, "cannot prepare PC %zu: %s\n", i + 1, err.c_str());
      return res;
    }
  for (size_t i = 0; i < 4; ++i)
    if (!wall.StartPlayer(i)) {
      std::fprintf(stderr, "player %zu did not start\n", i + 1);
      return res;
    }
  for (size_t i = 0; i < 3; ++i) wall.Play(i);
  if (control) std::this_thread::sleep_for(1s);
  wall.Play(3, control ? "apart.tll" : "wall.tll");
  const auto start = Clock::now();
  std::vector<size_t> all = {0, 1, 2, 3};
  std::vector<std::optional<int>> last(4);
  std::vector<Clock::time_point> lastAt(4);
  std::vector<std::map<int, int>> entered(4);  // a playlist comes round again
  while (Clock::now() - start < std::chrono::seconds(seconds) && !g_stop) {
    const auto roundStart = Clock::now();
    auto caps = wall.CaptureAll(all);
    const auto roundEnd = Clock::now();
    ++res.rounds;
    std::vector<std::optional<int>> f(4);
    for (size_t i = 0; i < 4; ++i) {
      if (caps[i]) f[i] = DemoWall::FrameOf(*caps[i]);
      // The capture lies between the request and the file: its middle stands for it.
      const auto at = roundStart + (roundEnd - roundStart) / 2;
      if (f[i] && last[i] && *f[i] != *last[i]) {
        auto& v = res.seen[{*f[i], entered[i][*f[i]]++}];
        if (v.empty()) v.assign(4, Clock::time_point{});
        v[i] = lastAt[i] + (at - lastAt[i]) / 2;
      }
      if (f[i]) last[i] = f[i], lastAt[i] = at;
    }
    if (std::getenv("WALLSYNC_TRACE") != nullptr) {
      std::printf("%8.0f ms:", Ms(roundEnd - start));
      for (auto& x : f) std::printf(" %3d", x ? *x : -1);
      std::printf("\n");
    }
    if (Clock::now() - start > 5s)
      for (size_t a = 0; a < 4; ++a)
        for (size_t b = a + 1; b < 4; ++b)
          if (f[a] && f[b]) res.pairSkew.push_back(std::abs(*f[a] - *f[b]));
  }
  res.periodMs = res.rounds ? Ms(Clock::now() - start) / res.rounds : 0;
  res.offsetMs.assign(4, {});
  for (auto& [frame, v] : res.seen) {
    if (std::any_of(v.begin(), v.end(), [](auto t) { return t == Clock::time_point{}; })) continue;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    res.changeSpreadMs.push_back(Ms(*hi - *lo));
    for (size_t i = 0; i < 4; ++i) res.offsetMs[i].push_back(Ms(v[i] - v[0]));
  }
  res.ok = true;
  return res;
}

// True when the run is in step: every change within `limitMs` on all PCs (p99).
bool Report(const char* name, const Result& r, double limitMs, int frameStep) {
  std::printf("%s: %d capture rounds, one every %.1f ms; %zu changes seen on all 4 PCs\n", name, r.rounds, r.periodMs,
              r.changeSpreadMs.size());
  if (r.changeSpreadMs.empty()) {
    std::printf("  no change seen on every PC\n");
    return false;
  }
  std::printf("  change spread between PCs: p50 %.1f ms, p99 %.1f ms, max %.1f ms (precision +/- %.1f ms)\n",
              Pct(r.changeSpreadMs, 50), Pct(r.changeSpreadMs, 99), Pct(r.changeSpreadMs, 100), r.periodMs / 2);
  bool inStep = Pct(r.changeSpreadMs, 99) <= limitMs;
  for (size_t i = 1; i < 4; ++i) {
    const double p50 = Pct(r.offsetMs[i], 50);
    const bool off = std::abs(p50) > limitMs;
    std::printf("  PC %zu changes %+.1f ms from PC 1 (p50)%s\n", i + 1, p50, off ? "  <- OUT OF STEP" : "");
    inStep = inStep && !off;
  }
  std::vector<double> skew = r.pairSkew;
  const size_t same = static_cast<size_t>(std::count(skew.begin(), skew.end(), 0.0));
  std::printf("  presented-frame skew after 5 s (frames apart, any two PCs): p50 %.0f, p99 %.0f, max %.0f; "
              "%zu of %zu pairs on the same frame (a change steps %d frames)\n",
              Pct(skew, 50), Pct(skew, 99), Pct(skew, 100), same, skew.size(), frameStep);
  return inStep;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  if (const char* e = std::getenv("WALLSYNC_SECONDS")) seconds = std::max(10, std::atoi(e));
  Media media = Media::Pictures;
  bool control = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(10, std::atoi(argv[++i]));
    else if (a == "--media" && i + 1 < argc) media = std::strcmp(argv[++i], "video") == 0 ? Media::Video : Media::Pictures;
    else if (a == "--no-control") control = false;
    else {
      std::fprintf(stderr, "usage: wallsync_bench [--seconds S] [--media pictures|video] [--no-control]\n");
      return 2;
    }
  }
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) {
    std::printf("wallsync: skipped (%s)\n", why.c_str());
    return 0;
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const fs::path dir = fs::temp_directory_path() / ("wallsync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Items of 2 s: the whole run is spent in the first scene, changing every 2 s.
  const int itemMs = 2000, firstMs = seconds * 1000 + 10000;
  std::string err;
  bool made = MakePicture(dir / "grid.bmp");
  made = made && (media == Media::Video ? MakeVideo(dir / "wall.mp4", firstMs / 1000 * kFps, &err) : MakeCodedPictures(dir));
  std::ofstream(dir / "wall.tll") << WallLayout(media, firstMs, 1000, 1, itemMs);
  std::ofstream(dir / "apart.tll") << WallLayout(media, firstMs, 1000, 2, itemMs);
  if (!made) {
    std::fprintf(stderr, "cannot make the content: %s\n", err.c_str());
    return 1;
  }
  const fs::path player = fs::read_symlink("/proc/self/exe").parent_path() / "screenrunner";
  const int step = media == Media::Video ? 1 : CodedPictureFrame(1) - CodedPictureFrame(0);
  // One 25 fps frame is the limit: a PC a frame late shows the wrong frame.
  constexpr double kLimitMs = 1000.0 / kFps;
  Result wallRun = Run(player, dir, media, seconds, false);
  bool ok = wallRun.ok && Report("wall", wallRun, kLimitMs, step);
  std::printf("wall: %s\n", ok ? "in step" : "NOT in step");
  int rc = ok ? 0 : 1;
  if (control && !g_stop) {
    Result ctl = Run(player, dir, media, seconds, true);
    bool inStep = ctl.ok && Report("control (PC 4 on another wall id, 1 s late)", ctl, kLimitMs, step);
    std::printf("control: %s\n", inStep ? "NOT flagged (the measure missed an unsynchronised PC)" : "flagged, as it must be");
    if (inStep) rc = 1;
  }
  fs::remove_all(dir);
  return rc;
}
