// wallsync_bench: how closely the PCs of a 2x2 wall present the same frame. Every PC plays
// the demonstration layout (the coded video over the whole wall, then the grid picture, round
// and round) in a window on a virtual display of its own; the displays' framebuffers are
// files the bench maps, so all four are read within microseconds of each other, once a
// millisecond, and the frame code each shows is decoded. Reported:
//  - scene changes: when each PC went from the video to the grid picture and back; the
//    spread between PCs must stay within one tick of the wall clock;
//  - presented-frame skew, from 5 s into each showing of the video on: for every frame seen
//    on all PCs, how far apart (ms) any two first showed it, and at every sample how many
//    frames apart any two PCs are; p50/p99/max; each PC's median lead or lag on PC 1;
//  - a negative control: the same run with PC 4 playing a copy of the layout on another wall
//    id, started 1 s late, so nothing keeps it in step; it must be flagged.
// usage: wallsync_bench [--seconds S] [--media video|pictures] [--no-control]
// WALLSYNC_SECONDS sets the length of each run too (default 40); WALLSYNC_TRACE=1 prints
// every change a display shows; WALLSYNC_LOGS=<folder> keeps each player's output there.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <walldemo/Demo.h>

#include "FrameMeter.h"

namespace {

namespace fs = std::filesystem;
using namespace walldemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wallsync::Percentile;
using wallsync::Shown;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// The wall clock's tick (the player's default "clockticktime"): scene changes on all PCs
// must fall within one of it.
constexpr double kTickMs = 1000;
constexpr int kScreenW = 1920, kScreenH = 1080;  // the layout's monitors

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The machine's load over the last minute: the players share it with whatever else runs.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  char buf[80];
  std::snprintf(buf, sizeof buf, "%.1f on %ld processors", one, ::sysconf(_SC_NPROCESSORS_ONLN));
  return buf;
}

struct Run {
  bool ok = false;
  wallsync::SkewMeter::Summary sum;
};

Run Play(const fs::path& player, const fs::path& content, const fs::path& scratch, int seconds, bool control,
         int frameStep, double frameMs) {
  Run res;
  DemoWall wall(4, player);
  if (!wall.Error().empty()) {
    std::fprintf(stderr, "cannot build the wall: %s\n", wall.Error().c_str());
    return res;
  }
  std::string err;
  std::vector<std::unique_ptr<wallsync::FbDisplay>> displays;
  for (size_t i = 0; i < 4; ++i) {
    if (!SeedPc(wall.Wall().pc(i), content, &err)) {
      std::fprintf(stderr, "cannot prepare PC %zu: %s\n", i + 1, err.c_str());
      return res;
    }
    displays.push_back(std::make_unique<wallsync::FbDisplay>(kScreenW, kScreenH, scratch));
    if (!displays.back()->Ok()) {
      std::fprintf(stderr, "cannot start a virtual display: %s\n", displays.back()->Error().c_str());
      return res;
    }
    // A virtual display has no graphics card: OpenGL there is emulated on the processor,
    // slower than the compositor's own software path.
    std::vector<std::string> env = {"DISPLAY=" + displays.back()->Name()};
    if (const char* driver = std::getenv("WALLSYNC_RENDERER")) env.push_back(std::string("SDL_RENDER_DRIVER=") + driver);
    else env.push_back("SDL_RENDER_DRIVER=software");
    wall.SetPlayerEnv(i, env);
  }
  for (size_t i = 0; i < 4; ++i)
    if (!wall.StartPlayer(i)) {
      std::fprintf(stderr, "player %zu did not start\n%s\n", i + 1, wall.Output(i).substr(0, 2000).c_str());
      return res;
    }
  for (size_t i = 0; i < 3; ++i) wall.Play(i);
  if (control) std::this_thread::sleep_for(1s);
  wall.Play(3, control ? "apart.tll" : "wall.tll");

  std::printf("%s: playing; load average %s\n", control ? "control" : "wall", LoadAverage().c_str());
  std::fflush(stdout);
  const bool trace = std::getenv("WALLSYNC_TRACE") != nullptr;
  wallsync::SkewMeter meter(4, frameStep, frameMs);
  std::vector<Shown> shown(4), before(4);
  const auto start = Clock::now();
  auto next = start;
  while (Clock::now() - start < std::chrono::seconds(seconds) && !g_stop) {
    next += 1ms;
    std::this_thread::sleep_until(next);
    const double t = Ms(Clock::now() - start);
    for (int i = 0; i < 4; ++i) shown[i] = wallsync::ReadShown(displays[i]->Fb(), i);
    meter.Add(t, shown);
    if (trace)
      for (int i = 0; i < 4; ++i)
        if (!(shown[i] == before[i]))
          std::printf("%10.1f ms PC %d: %s %d\n", t, i + 1,
                      shown[i].what == Shown::What::Frame ? "frame" : shown[i].what == Shown::What::Grid ? "grid" : "other",
                      shown[i].frame);
    before = shown;
    if (Clock::now() > next + 50ms) next = Clock::now();  // a stall is not caught up in a burst
  }
  res.sum = meter.Summarise();
  std::printf("%s: done; load average %s\n", control ? "control" : "wall", LoadAverage().c_str());
  if (const char* logs = std::getenv("WALLSYNC_LOGS")) {
    std::error_code ec;
    fs::create_directories(logs, ec);
    for (size_t i = 0; i < 4; ++i)
      std::ofstream(fs::path(logs) / ((control ? "control-pc" : "pc") + std::to_string(i + 1) + ".log")) << wall.Output(i);
  }
  for (size_t i = 0; i < 4; ++i)
    if (!wall.Running(i)) std::fprintf(stderr, "player %zu ended during the run\n", i + 1);
  res.ok = true;
  return res;
}

// True when the run is in step: frames first shown within limitMs of each other (p99).
bool Report(const char* name, const Run& r, double frameMs, double limitMs) {
  const auto& s = r.sum;
  std::printf("%s: 4 displays read together every %.2f ms (%d samples)\n", name, s.periodMs, s.samples);
  bool inStep = true;
  if (s.sceneSpreadMs.empty()) {
    std::printf("  no scene change seen on every PC\n");
    inStep = false;
  } else {
    const double max = Percentile(s.sceneSpreadMs, 100);
    std::printf("  scene changes seen on all 4 PCs: %zu; spread between PCs p50 %.1f ms, max %.1f ms%s\n",
                s.sceneSpreadMs.size(), Percentile(s.sceneSpreadMs, 50), max,
                max <= kTickMs ? " (within one clock tick)" : "  <- NOT within one clock tick");
    inStep = inStep && max <= kTickMs;
  }
  if (s.frameSkewMs.empty()) {
    std::printf("  no frame seen on every PC after 5 s\n");
    return false;
  }
  const double p50 = Percentile(s.frameSkewMs, 50), p99 = Percentile(s.frameSkewMs, 99),
               max = Percentile(s.frameSkewMs, 100);
  std::printf("  presented-frame skew after 5 s, any two PCs, over %d frames seen on all 4:\n"
              "    first shown: p50 %.1f ms, p99 %.1f ms, max %.1f ms (p50 %.2f, p99 %.2f, max %.2f frames of %.0f ms)\n",
              s.framesCounted, p50, p99, max, p50 / frameMs, p99 / frameMs, max / frameMs, frameMs);
  inStep = inStep && p99 <= limitMs;
  const double a50 = Percentile(s.framesApart, 50), a99 = Percentile(s.framesApart, 99), amax = Percentile(s.framesApart, 100);
  const auto same = std::count(s.framesApart.begin(), s.framesApart.end(), 0.0);
  std::printf("    frames apart at one instant: p50 %.0f, p99 %.0f, max %.0f; %.1f%% of %zu pairs on the same frame\n", a50,
              a99, amax, s.framesApart.empty() ? 0.0 : 100.0 * static_cast<double>(same) / static_cast<double>(s.framesApart.size()),
              s.framesApart.size());
  inStep = inStep && !s.framesApart.empty() && a99 <= 1;
  for (size_t i = 1; i < 4; ++i) {
    const double off = Percentile(s.offsetMs[i], 50);
    const bool out = std::abs(off) > limitMs;
    std::printf("  PC %zu shows a frame %+.1f ms from PC 1 (p50; p99 %+.1f ms)%s\n", i + 1, off,
                Percentile(s.offsetMs[i], 99), out ? "  <- OUT OF STEP" : "");
    inStep = inStep && !out;
  }
  std::printf("  frames skipped (shown by another PC, never by this one): %d %d %d %d\n", s.missed[0], s.missed[1],
              s.missed[2], s.missed[3]);
  return inStep;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 40;
  if (const char* e = std::getenv("WALLSYNC_SECONDS")) seconds = std::max(20, std::atoi(e));
  Media media = Media::Video;
  bool control = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(20, std::atoi(argv[++i]));
    else if (a == "--media" && i + 1 < argc) media = std::strcmp(argv[++i], "pictures") == 0 ? Media::Pictures : Media::Video;
    else if (a == "--no-control") control = false;
    else {
      std::fprintf(stderr, "usage: wallsync_bench [--seconds S] [--media video|pictures] [--no-control]\n");
      return 2;
    }
  }
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) {
    std::printf("wallsync: skipped (%s)\n", why.c_str());
    return 0;
  }
  if (!fs::exists("/usr/bin/Xvfb")) {
    std::printf("wallsync: skipped (no Xvfb for the players' displays)\n");
    return 0;
  }
  // A wall PC runs its player alone; here the players (and their displays) run ahead of
  // whatever else the machine is doing, or its load would be measured instead of the wall.
  if (::setpriority(PRIO_PROCESS, 0, -10) != 0) std::printf("wallsync: players at normal priority\n");
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const fs::path dir = fs::temp_directory_path() / ("wallsync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The video scene, then the grid picture, round and round: scene changes every few seconds
  // and long stretches of video between them. The coded pictures change every 2 s.
  const int videoMs = 15000, gridMs = 4000, itemMs = 2000;
  std::string err;
  bool made = MakePicture(dir / "grid.bmp");
  made = made && (media == Media::Video ? MakeVideo(dir / "wall.mp4", videoMs / 1000 * kFps, &err) : MakeCodedPictures(dir));
  std::ofstream(dir / "wall.tll") << WallLayout(media, videoMs, gridMs, 1, media == Media::Video ? 0 : itemMs);
  std::ofstream(dir / "apart.tll") << WallLayout(media, videoMs, gridMs, 2, media == Media::Video ? 0 : itemMs);
  if (!made) {
    std::fprintf(stderr, "cannot make the content: %s\n", err.c_str());
    return 1;
  }
  const fs::path player = fs::read_symlink("/proc/self/exe").parent_path() / "screenrunner";
  const int step = media == Media::Video ? 1 : CodedPictureFrame(1) - CodedPictureFrame(0);
  const double frameMs = media == Media::Video ? 1000.0 / kFps : itemMs;
  // A video frame late is the wrong frame; pictures change on the wall clock's ticks.
  const double limitMs = media == Media::Video ? frameMs : kTickMs;
  // The framebuffers in memory: on a disk every frame the players show would be written out.
  const fs::path fbRoot = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / dir.filename() : dir / "fb";
  Run wallRun = Play(player, dir, fbRoot, seconds, false, step, frameMs);
  bool ok = wallRun.ok && Report("wall", wallRun, frameMs, limitMs);
  std::printf("wall: %s\n", ok ? "in step" : "NOT in step");
  int rc = ok ? 0 : 1;
  if (control && !g_stop) {
    Run ctl = Play(player, dir, fbRoot, seconds, true, step, frameMs);
    bool inStep = ctl.ok && Report("control (PC 4 on another wall id, 1 s late)", ctl, frameMs, limitMs);
    std::printf("control: %s\n", inStep ? "NOT flagged (the measure missed an unsynchronised PC)" : "flagged, as it must be");
    if (inStep) rc = 1;
  }
  fs::remove_all(dir);
  fs::remove_all(fbRoot);
  return rc;
}
