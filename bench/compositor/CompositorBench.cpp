// Four full-HD 30 fps layers, one per quadrant (each scaled to half size), and a
// half-transparent ticker strip 1920x60 crawling 4 px each output frame, composed to
// 1920x1080 BGRx at 60 fps: our compositor beside GStreamer's compositor element, each in
// a child process pinned to two cores, fed the same pre-made I420 frames on the same
// schedule. The peer runs twice: with its default scaling filter and scaling by nearest
// neighbour, as ours does. Each side composes 240 frames back to back (best of two runs),
// for the CPU cost of one frame free of the clock, then runs paced at 60 fps, for CPU load
// and the frames that miss their slot. Each row gives the PSNR of a composed frame's four
// layers against a reference composition of the same frames (floating-point conversion,
// 2 x 2 averaging). TL_BENCH_SECONDS sets the paced time (default 10),
// TL_BENCH_CPUS the two cores (default 0,1).
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "BenchScene.h"

extern char** environ;

namespace {

// Output frames of each unpaced run, and the runs of each side.
constexpr int kUnpacedFrames = 240;
constexpr int kUnpacedRounds = 2;

bool PinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(cpus);
  std::string part;
  int n = 0;
  while (std::getline(in, part, ',')) {
    char* end = nullptr;
    long c = std::strtol(part.c_str(), &end, 10);
    if (end == part.c_str() || c < 0 || c >= CPU_SETSIZE) return false;
    CPU_SET(static_cast<int>(c), &set);
    ++n;
  }
  return n > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

double CpuOf(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct SideRun {
  bool ok = false;
  bench::SideResult result;
  double wholeCpu = 0;  // the child's whole life, setup included
};

// Runs this program again as one side, reads its RESULT line.
SideRun RunSide(const char* self, const char* side, double seconds, const std::string& cpus, bool paced) {
  SideRun run;
  std::string secs = std::to_string(seconds);
  std::vector<std::string> args = {self, side, secs, cpus, paced ? "paced" : "unpaced"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return run;
  }
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  rusage ru{};
  ::wait4(pid, &st, 0, &ru);
  run.wholeCpu = CpuOf(ru);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (bench::SideResult::Parse(line, &run.result)) run.ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  return run;
}

constexpr const char* kOurs = "ours (own compositor):";
constexpr const char* kPeer = "GStreamer compositor:";
constexpr const char* kNearest = "GStreamer, nearest:";

void Print(const char* name, const SideRun& r) {
  const auto& s = r.result;
  const uint64_t dropped = s.expected > s.onTime ? s.expected - s.onTime : 0;
  std::string worst;
  if (s.worstMs > 0) worst = ", slowest frame " + std::to_string(static_cast<int>(s.worstMs + 0.5)) + " ms";
  std::printf(
      "%-24s %7.2f ms CPU/frame  %5.1f%% of one core  %llu/%llu on time, %llu dropped (%.1f%%)  "
      "input %llu dropped of %llu  layers PSNR %.2f dB  [%s, whole process %.2f s CPU%s]\n",
      name, 1000.0 * s.cpuSeconds / static_cast<double>(s.composed ? s.composed : 1), 100.0 * s.cpuSeconds / s.seconds,
      static_cast<unsigned long long>(s.onTime), static_cast<unsigned long long>(s.expected),
      static_cast<unsigned long long>(dropped),
      100.0 * static_cast<double>(dropped) / static_cast<double>(s.expected ? s.expected : 1),
      static_cast<unsigned long long>(s.inDropped), static_cast<unsigned long long>(s.inPushed), s.psnr, s.note.c_str(),
      r.wholeCpu, worst.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && (std::strcmp(argv[1], "--ours") == 0 || std::strcmp(argv[1], "--peer") == 0 ||
                    std::strcmp(argv[1], "--peer-nearest") == 0)) {
    if (!PinTo(argv[3])) {
      std::fprintf(stderr, "cannot pin to cores %s\n", argv[3]);
      return 1;
    }
    bench::RunMode mode;
    mode.paced = std::strcmp(argv[4], "paced") == 0;
    mode.seconds = std::atof(argv[2]);
    mode.frames = kUnpacedFrames;
    mode.nearest = std::strcmp(argv[1], "--peer-nearest") == 0;
    return std::strcmp(argv[1], "--ours") == 0 ? bench::RunOurs(mode) : bench::RunPeer(mode);
  }

  double seconds = 10;
  if (const char* e = std::getenv("TL_BENCH_SECONDS")) seconds = std::max(1.0, std::atof(e));
  std::string cpus = "0,1";
  if (const char* e = std::getenv("TL_BENCH_CPUS")) cpus = e;
  const char* self = "/proc/self/exe";
  char path[4096];
  ssize_t n = ::readlink(self, path, sizeof path - 1);
  std::string exe = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv[0]);

  std::printf(
      "scene: 4 layers 1920x1080 I420 at 30 fps, one per quadrant (scaled to 960x540), and a 1920x60 ticker\n"
      "crawling 4 px a frame, composed to 1920x1080 BGRx at 60 fps. Each side runs in its own process pinned\n"
      "to cores %s and is fed the same pre-made frames (no copies, no decoding). Ours blends the ticker\n"
      "with its per-pixel alpha; the GStreamer compositor element gets the same strip with one alpha for the\n"
      "whole strip, its cheaper path (per-pixel alpha turns all its layers into alpha blends).\n",
      cpus.c_str());
  // Best of the rounds, alternating, so other load on the machine weighs on both alike.
  SideRun oursCost, peerCost, nearestCost;
  auto keepBest = [](SideRun& best, SideRun run) {
    if (!run.ok) return;
    auto cost = [](const SideRun& r) {
      return r.result.cpuSeconds / static_cast<double>(std::max<uint64_t>(1, r.result.composed));
    };
    if (!best.ok || cost(run) < cost(best)) best = run;
  };
  for (int i = 0; i < kUnpacedRounds; ++i) {
    keepBest(oursCost, RunSide(exe.c_str(), "--ours", seconds, cpus, false));
    keepBest(peerCost, RunSide(exe.c_str(), "--peer", seconds, cpus, false));
    keepBest(nearestCost, RunSide(exe.c_str(), "--peer-nearest", seconds, cpus, false));
  }
  SideRun ours = RunSide(exe.c_str(), "--ours", seconds, cpus, true);
  SideRun peer = RunSide(exe.c_str(), "--peer", seconds, cpus, true);
  SideRun nearest = RunSide(exe.c_str(), "--peer-nearest", seconds, cpus, true);

  auto perFrame = [](const SideRun& r) {
    return 1000.0 * r.result.cpuSeconds / static_cast<double>(std::max<uint64_t>(1, r.result.composed));
  };
  std::printf("\n%d output frames composed back to back, best of %d runs (the cost of one frame, free of the clock):\n",
              kUnpacedFrames, kUnpacedRounds);
  for (auto [name, r] : {std::pair{kOurs, &oursCost}, std::pair{kPeer, &peerCost}, std::pair{kNearest, &nearestCost}}) {
    if (r->ok)
      std::printf("%-24s %7.2f ms CPU/frame  input %llu dropped of %llu  layers PSNR %.2f dB  [%s]\n", name,
                  perFrame(*r), static_cast<unsigned long long>(r->result.inDropped),
                  static_cast<unsigned long long>(r->result.inPushed), r->result.psnr, r->result.note.c_str());
    else
      std::printf("%-24s FAILED\n", name);
  }
  std::printf("\npaced at 60 fps for %.0f s; on time = composed within its 16.7 ms slot; ms CPU per frame composed:\n",
              seconds);
  for (auto [name, r] : {std::pair{kOurs, &ours}, std::pair{kPeer, &peer}, std::pair{kNearest, &nearest}}) {
    if (r->ok)
      Print(name, *r);
    else
      std::printf("%-24s FAILED\n", name);
  }
  if (!oursCost.ok || !peerCost.ok || !ours.ok || !peer.ok || !nearestCost.ok || !nearest.ok) return 1;
  // Per frame actually composed: a side that skips frames is not credited for them.
  std::printf(
      "\nratio CPU per output frame ours / GStreamer compositor: %.3f back to back, %.3f paced "
      "(goal at most 0.25, and no drops)\n",
      perFrame(oursCost) / perFrame(peerCost), perFrame(ours) / perFrame(peer));
  std::printf("ratio against the GStreamer compositor scaling by nearest neighbour: %.3f back to back, %.3f paced\n",
              perFrame(oursCost) / perFrame(nearestCost), perFrame(ours) / perFrame(nearest));
  return 0;
}
