// wallsync_bench: how closely the PCs of a wall (2x2, or 3x3 and 4x4 of smaller monitors)
// present the same frame, on a quiet machine and under a CPU hog. Every PC plays the
// demonstration layout (the coded video over the whole wall, then the grid picture, round and
// round) in a window on a virtual display of its own; the displays' framebuffers are files
// the bench maps, so all of them are read within microseconds of each other, once a
// millisecond, and the frame code each shows is decoded.
// Reported, for the quiet run and the run with the hog side by side:
//  - presented-frame skew, from 1 s into each showing of the video on: for every frame seen
//    on all PCs, how far apart (ms) any two first showed it; p99 within one display refresh
//    (16.7 ms) quiet, one video frame (40 ms) under the hog;
//  - scene changes: when each PC went from the video to the grid picture and back; the
//    spread between PCs, p99 over the changes, within the same limit;
//  - frames apart at one instant (p99 at most 1) and frames each PC jumped over from 1 s into
//    each showing on (none);
//  - the bench's own sampling (gaps between samples, time to read the displays), so a
//    starved sampler is told apart from a wall out of step;
//  - a negative control: a quiet run with the last PC playing a copy of the layout on another
//    wall id, started 1 s late, so nothing keeps it in step; it must be flagged;
//  - the sync datagrams each PC sends and receives a second, read off the wall's bridge.
// The hog is `stress-ng --cpu N --cpu-load 50` (a worker on each of the N processors the bench
// may run on, each busy half the time; `--cpu 0` would start one for every processor of the
// machine and pile them onto a bench held to fewer with taskset), at the default priority, for the whole run; the players lower their own nice
// value where they may, as on a wall PC.
// usage: wallsync_bench [--seconds S] [--media video|pictures] [--pcs 4|9|16] [--no-quiet] [--no-hog]
//                       [--no-control] [--clock PC:OFFSET_MS[:RATE_PPM[:STEP_MS@AT_S]]]...
// --pcs: a square wall of that many PCs; 9 and 16 have smaller monitors (960x540, 640x360),
// and each PC's screen is its monitor's size, so one machine can compose the whole wall.
// --clock gives a PC clocks of its own, as a time client leaves a real PC's: its calendar
// OFFSET_MS off, both its clocks RATE_PPM fast (negative: slow), its calendar stepped by
// STEP_MS AT_S seconds after the players start; the settings are printed beside the figures.
// WALLSYNC_SECONDS sets the length of each run too (default 40); WALLSYNC_TRACE=1 prints
// every change a display shows and every gap over 5 ms between the bench's samples;
// WALLSYNC_LOGS=<folder> keeps each player's output there.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <walldemo/Demo.h>
#include <wallsim/Observer.h>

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

// The wall: cells x cells PCs. The monitors are smaller on the larger walls; every PC's
// window (and display) is its monitor's size: each player composes its screen in software
// here, and nine of 1920x1080 are more than the bench's processors keep up with.
int g_cells = 2;
int Pcs() { return g_cells * g_cells; }
int MonitorW() { return g_cells == 2 ? 1920 : g_cells == 3 ? 960 : 640; }
int MonitorH() { return MonitorW() * 9 / 16; }
constexpr double kRefreshMs = 1000.0 / 60;       // one display refresh
constexpr double kTickMs = 1000;                 // the wall clock's tick (pictures change on it)
// The bench's own measure: skew is counted from this long into each showing of the video,
// skipped frames from kSkipFromMs; a gap between samples of more than kSureGapMs may hide a
// frame; with a sample gap p99 over kStarvedGapMs the sampler, not the wall, is judged.
constexpr double kSettleMs = 1000, kSkipFromMs = 1000, kSureGapMs = 10, kStarvedGapMs = 4;
constexpr int kSamplerPriority = 20;  // real-time, above any ordinary process
constexpr int kPlayerNice = -10;      // as the player's service unit runs it
// The processors this process may run on (taskset), which its children inherit.
int AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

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

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const fs::path file = fs::path(dirs.substr(at, end - at)) / program;
    if (end > at && ::access(file.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// One PC's clocks as --clock gives them.
struct ClockSpec {
  int pc = 0;  // 0-based
  double offsetMs = 0, ratePpm = 0, stepMs = 0, stepAtS = 0;
  bool step = false;
};
std::vector<ClockSpec> g_clocks;

std::optional<ClockSpec> ParseClock(const std::string& text) {
  ClockSpec c;
  char at = 0;
  const int n = std::sscanf(text.c_str(), "%d:%lf:%lf:%lf%c%lf", &c.pc, &c.offsetMs, &c.ratePpm, &c.stepMs, &at, &c.stepAtS);
  if (n < 2 || c.pc < 1 || (n >= 4 && (n != 6 || at != '@'))) return std::nullopt;
  c.pc -= 1;
  c.step = n == 6;
  return c;
}

wallsim::PcClock ToPcClock(const ClockSpec& c, std::chrono::system_clock::time_point start) {
  wallsim::PcClock pc;
  pc.offset = std::chrono::nanoseconds(static_cast<int64_t>(c.offsetMs * 1e6));
  pc.ratePpm = c.ratePpm;
  pc.epoch = start;
  if (c.step)
    pc.steps.push_back({start + std::chrono::nanoseconds(static_cast<int64_t>(c.stepAtS * 1e9)),
                        std::chrono::nanoseconds(static_cast<int64_t>(c.stepMs * 1e6))});
  return pc;
}

std::string ClocksText() {
  if (g_clocks.empty()) return "every PC's clocks the host's";
  std::string t;
  const auto start = std::chrono::system_clock::time_point{};
  for (const ClockSpec& c : g_clocks)
    t += (t.empty() ? "" : "; ") + std::string("PC ") + std::to_string(c.pc + 1) + " " + ToPcClock(c, start).Describe(start);
  return t;
}

enum class Kind { Quiet, Hog, Control };
const char* Name(Kind k) { return k == Kind::Quiet ? "quiet" : k == Kind::Hog ? "hog" : "control"; }

struct Limits {
  double skewMs, sceneMs;
};

// The wall's sync datagrams a second per PC, by port, read off the bridge while it played.
struct Datagrams {
  double seconds = 0;
  std::map<uint32_t, std::map<uint16_t, uint64_t>> sent;  // PC -> port -> datagrams
  uint64_t all = 0;                                      // every PC receives each of them
};

struct Run {
  bool ran = false;     // played and measured
  std::string skipped;  // why it did not run, when it was not asked for or cannot
  wallsync::SkewMeter::Summary sum;
  std::vector<double> readUs;  // how long each sample took to read the four displays
  bool realtime = false;       // the sampler ran at real-time priority
  bool playerNice = false;     // the players ran at their service unit's nice value
  std::string loadStart, loadEnd;  // the machine's load average (1 min) as the run started and ended
  Datagrams datagrams;
};

Run Play(const fs::path& player, const fs::path& content, const fs::path& scratch, int seconds, Kind kind,
         int frameStep) {
  Run res;
  // The hog first, so the players start and play under it.
  std::unique_ptr<Program> hog;
  if (kind == Kind::Hog) {
    const std::string workers = std::to_string(AllowedCpus());
    std::vector<std::string> argv = {"stress-ng", "--cpu", workers, "--cpu-load", "50",
                                     "--timeout", std::to_string(seconds + 300) + "s", "--quiet"};
    hog = Program::Start("", argv, {}, scratch, scratch / "stress-ng.log");
    std::this_thread::sleep_for(500ms);
    if (!hog || !hog->Running()) {
      std::fprintf(stderr, "stress-ng did not start: %s\n", hog ? hog->Output().substr(0, 300).c_str() : "cannot run it");
      return res;
    }
    std::printf("hog: stress-ng --cpu %s --cpu-load 50 (pid %d), at the default priority\n", workers.c_str(),
                hog->Pid());
  }
  const size_t pcs = static_cast<size_t>(Pcs());
  DemoWall wall(Pcs(), player);
  if (!wall.Error().empty()) {
    std::fprintf(stderr, "cannot build the wall: %s\n", wall.Error().c_str());
    return res;
  }
  std::string err;
  std::vector<std::unique_ptr<wallsync::FbDisplay>> displays;
  for (size_t i = 0; i < pcs; ++i) {
    if (!SeedPc(wall.Wall().pc(i), content, &err)) {
      std::fprintf(stderr, "cannot prepare PC %zu: %s\n", i + 1, err.c_str());
      return res;
    }
    displays.push_back(std::make_unique<wallsync::FbDisplay>(MonitorW(), MonitorH(), scratch));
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
  // Each PC's clocks as asked, the drift and the steps counted from the players' start.
  const auto clockStart = std::chrono::system_clock::now();
  for (const ClockSpec& c : g_clocks)
    if (c.pc < Pcs()) wall.Wall().pc(static_cast<size_t>(c.pc)).SetClock(ToPcClock(c, clockStart));
  // The players run at the nice value their service unit gives them: started from this
  // thread at that value, they keep it. The hog, started before, stays at the default.
  const int ownNice = ::getpriority(PRIO_PROCESS, 0);
  res.playerNice = ::setpriority(PRIO_PROCESS, 0, kPlayerNice) == 0;
  bool started = true;
  for (size_t i = 0; i < pcs && started; ++i)
    if (!wall.StartPlayer(i)) {
      std::fprintf(stderr, "player %zu did not start\n%s\n", i + 1, wall.Output(i).substr(0, 2000).c_str());
      started = false;
    }
  ::setpriority(PRIO_PROCESS, 0, ownNice);
  if (!started) return res;
  const bool control = kind == Kind::Control;
  // The wall's sync datagrams from the first play on.
  wallsim::Observer bridge(wall.Wall());
  if (!bridge.Error().empty()) std::fprintf(stderr, "no datagram count: %s\n", bridge.Error().c_str());
  const auto countFrom = Clock::now();
  for (size_t i = 0; i + 1 < pcs; ++i) wall.Play(i);
  if (control) std::this_thread::sleep_for(1s);
  wall.Play(pcs - 1, control ? "apart.tll" : "wall.tll");

  res.loadStart = LoadAverage();
  std::printf("%s: playing (players at nice %s); load average %s\n", Name(kind),
              res.playerNice ? std::to_string(kPlayerNice).c_str() : "0, a lower value refused", res.loadStart.c_str());
  std::fflush(stdout);
  const bool trace = std::getenv("WALLSYNC_TRACE") != nullptr;
  wallsync::SkewMeter::Options o;
  o.frameStep = frameStep, o.settleMs = kSettleMs, o.skipFromMs = kSkipFromMs, o.sureGapMs = kSureGapMs;
  wallsync::SkewMeter meter(Pcs(), o);
  // The sampler on a thread of its own at real-time priority, so the machine's load delays
  // the players, not the bench's look at their displays (the players and the hog are started
  // from this thread and keep the bench's ordinary priority).
  res.readUs.reserve(static_cast<size_t>(seconds) * 1000 + 1000);
  std::thread sampler([&] {
    sched_param sp{};
    sp.sched_priority = kSamplerPriority;
    res.realtime = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &sp) == 0;
    std::vector<Shown> shown(pcs), before(pcs);
    const auto start = Clock::now();
    auto next = start;
    double lastT = 0;
    while (Clock::now() - start < std::chrono::seconds(seconds) && !g_stop) {
      next += 1ms;
      std::this_thread::sleep_until(next);
      const auto at = Clock::now();
      for (size_t i = 0; i < pcs; ++i) shown[i] = wallsync::ReadShown(displays[i]->Fb(), static_cast<int>(i), g_cells);
      res.readUs.push_back(Ms(Clock::now() - at) * 1000);
      const double t = Ms(at - start);
      if (trace && t - lastT > 5) std::printf("%10.1f ms bench: %.1f ms since the last sample\n", t, t - lastT);
      lastT = t;
      meter.Add(t, shown);
      if (trace)
        for (size_t i = 0; i < pcs; ++i)
          if (!(shown[i] == before[i]))
            std::printf("%10.1f ms PC %zu: %s %d\n", t, i + 1,
                        shown[i].what == Shown::What::Frame ? "frame" : shown[i].what == Shown::What::Grid ? "grid" : "other",
                        shown[i].frame);
      before = shown;
      if (Clock::now() > next + 50ms) next = Clock::now();  // a stall is not caught up in a burst
    }
  });
  sampler.join();
  res.datagrams.seconds = Ms(Clock::now() - countFrom) / 1000;
  for (const wallsim::SyncDatagram& d : bridge.Take()) {
    ++res.datagrams.sent[d.src][d.dstPort];
    ++res.datagrams.all;
  }
  res.sum = meter.Summarise();
  res.loadEnd = LoadAverage();
  std::printf("%s: done; load average %s\n", Name(kind), res.loadEnd.c_str());
  if (const char* logs = std::getenv("WALLSYNC_LOGS")) {
    std::error_code ec;
    fs::create_directories(logs, ec);
    for (size_t i = 0; i < pcs; ++i)
      std::ofstream(fs::path(logs) / (std::string(Name(kind)) + "-pc" + std::to_string(i + 1) + ".log")) << wall.Output(i);
  }
  for (size_t i = 0; i < pcs; ++i)
    if (!wall.Running(i)) std::fprintf(stderr, "player %zu ended during the run\n", i + 1);
  if (hog && !hog->Running()) std::fprintf(stderr, "stress-ng ended during the run\n");
  res.ran = true;
  return res;
}

// What a run shows against its limits.
struct Verdict {
  bool inStep = false;
  bool starved = false;  // the bench's sampling, not the wall, fell short
  std::vector<std::string> why;
  std::string Text() const {
    if (starved) return "cannot tell (the bench's sampling was starved)";
    return inStep ? "in step" : "NOT in step";
  }
};

Verdict Judge(const Run& r, const Limits& l) {
  Verdict v;
  const auto& s = r.sum;
  auto over = [&](bool bad, const std::string& what) {
    if (bad) v.why.push_back(what);
  };
  if (s.frameSkewMs.empty()) {
    v.why.push_back("no frame seen on every PC");
  } else {
    const double p99 = Percentile(s.frameSkewMs, 99);
    over(p99 > l.skewMs, Fmt("skew p99 %.1f ms", p99) + Fmt(" over %.1f ms", l.skewMs));
    for (size_t i = 1; i < s.offsetMs.size(); ++i) {
      const double off = Percentile(s.offsetMs[i], 50);
      over(std::abs(off) > l.skewMs, "PC " + std::to_string(i + 1) + Fmt(" %+.1f ms from PC 1", off));
    }
  }
  if (s.sceneSpreadMs.size() < 2) {
    v.why.push_back("fewer than 2 scene changes seen on every PC");
  } else {
    const double p99 = Percentile(s.sceneSpreadMs, 99);
    over(p99 > l.sceneMs, Fmt("scene changes p99 %.1f ms apart", p99) + Fmt(" over %.1f ms", l.sceneMs));
  }
  if (!s.sceneChanges.empty()) {
    const auto [lo, hi] = std::minmax_element(s.sceneChanges.begin(), s.sceneChanges.end());
    over(*hi - *lo > 1, "PCs made " + std::to_string(*lo) + " to " + std::to_string(*hi) + " scene changes");
  }
  over(s.framesApart.empty() || Percentile(s.framesApart, 99) > 1, "frames apart at one instant p99 over 1");
  int skips = 0;
  for (int n : s.skipped) skips += n;
  over(skips > 0, std::to_string(skips) + " frames skipped");
  v.inStep = r.ran && v.why.empty();
  v.starved = r.ran && Percentile(s.sampleGapMs, 99) > kStarvedGapMs;
  return v;
}

std::string PerPc(const std::vector<int>& v) {
  std::string t;
  for (int n : v) t += (t.empty() ? "" : " ") + std::to_string(n);
  return t;
}

// One row of the table: the measure, the quiet and the hog run's value, the limit; a value
// over its limit is marked.
struct Row {
  std::string what, quiet, hog, limit;
};

void PrintTable(const std::vector<Row>& rows) {
  size_t w[4] = {0, 5, 5, 5};
  for (const Row& r : rows) {
    w[0] = std::max(w[0], r.what.size());
    w[1] = std::max(w[1], r.quiet.size());
    w[2] = std::max(w[2], r.hog.size());
    w[3] = std::max(w[3], r.limit.size());
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    std::printf("  %-*s  %*s  %*s  %-*s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                static_cast<int>(w[2]), c.c_str(), static_cast<int>(w[3]), d.c_str());
  };
  line("measure", "quiet", "hog", "limit (quiet | hog)");
  for (const Row& r : rows) line(r.what, r.quiet, r.hog, r.limit);
}

// A percentile of v, marked when over the limit.
std::string PctCell(const std::vector<double>& v, double p, std::optional<double> limit = std::nullopt) {
  if (v.empty()) return "none";
  const double x = Percentile(v, p);
  return Fmt("%.1f", x) + (limit && x > *limit ? " *" : "");
}

// The two runs side by side; a column is "-" for a run that did not run.
void Compare(const Run& quiet, const Run& hog, const Limits& lq, const Limits& lh) {
  std::vector<Row> rows;
  auto add = [&](const std::string& what, const std::function<std::string(const Run&, const Limits&)>& f,
                 const std::string& limit) {
    rows.push_back({what, quiet.ran ? f(quiet, lq) : "-", hog.ran ? f(hog, lh) : "-", limit});
  };
  auto both = [](double a, double b) { return a == b ? Fmt("%.1f", a) : Fmt("%.1f", a) + Fmt(" | %.1f", b); };
  auto same = [](const Run& r, const Limits&) {
    const auto& v = r.sum.framesApart;
    return v.empty() ? std::string("none") : Fmt("%.1f", 100.0 * std::count(v.begin(), v.end(), 0.0) / v.size());
  };
  auto skipped = [](const Run& r, const Limits&) {
    int n = 0;
    for (int k : r.sum.skipped) n += k;
    return PerPc(r.sum.skipped) + (n > 0 ? " *" : "");
  };
  add("presented-frame skew p50, any two PCs (ms)", [](const Run& r, const Limits&) { return PctCell(r.sum.frameSkewMs, 50); }, "");
  add("presented-frame skew p99 (ms)", [](const Run& r, const Limits& l) { return PctCell(r.sum.frameSkewMs, 99, l.skewMs); },
      both(lq.skewMs, lh.skewMs));
  add("presented-frame skew max (ms)", [](const Run& r, const Limits&) { return PctCell(r.sum.frameSkewMs, 100); }, "");
  add(Fmt("frames seen on all %.0f PCs, from ", Pcs()) + Fmt("%.0f s into each showing", kSettleMs / 1000),
      [](const Run& r, const Limits&) { return std::to_string(r.sum.framesCounted); }, "");
  for (size_t i = 1; i < static_cast<size_t>(Pcs()); ++i)
    add("PC " + std::to_string(i + 1) + " shows a frame from PC 1, p50 (ms)",
        [i](const Run& r, const Limits& l) {
          const auto& v = r.sum.offsetMs[i];
          if (v.empty()) return std::string("none");
          const double x = Percentile(v, 50);
          return Fmt("%+.1f", x) + (std::abs(x) > l.skewMs ? " *" : "");
        },
        both(lq.skewMs, lh.skewMs));
  add(Fmt("scene changes seen on all %.0f PCs", Pcs()), [](const Run& r, const Limits&) { return std::to_string(r.sum.sceneSpreadMs.size()); },
      "2 or more");
  add("scene-change spread p99 (ms)", [](const Run& r, const Limits& l) { return PctCell(r.sum.sceneSpreadMs, 99, l.sceneMs); },
      both(lq.sceneMs, lh.sceneMs));
  add("scene-change spread max (ms)", [](const Run& r, const Limits&) { return PctCell(r.sum.sceneSpreadMs, 100); }, "");
  add("frames apart at one instant, p99", [](const Run& r, const Limits&) { return PctCell(r.sum.framesApart, 99, 1.0); }, "1");
  add("pairs on the same frame at one instant (%)", same, "");
  add(Fmt("frames skipped from %.0f s into each showing, ", kSkipFromMs / 1000) + Fmt("PC 1-%.0f", Pcs()), skipped, "0");
  add(Fmt("frames jumped over in a sample gap over %.0f ms, ", kSureGapMs) + Fmt("PC 1-%.0f", Pcs()),
      [](const Run& r, const Limits&) { return PerPc(r.sum.unsure); }, "");
  add("bench: gap between samples p50 (ms)", [](const Run& r, const Limits&) { return PctCell(r.sum.sampleGapMs, 50); }, "");
  add("bench: gap between samples p99 (ms)",
      [](const Run& r, const Limits&) { return PctCell(r.sum.sampleGapMs, 99, kStarvedGapMs); }, Fmt("%.1f", kStarvedGapMs));
  add("bench: gap between samples max (ms)", [](const Run& r, const Limits&) { return PctCell(r.sum.sampleGapMs, 100); }, "");
  add(Fmt("bench: %.0f displays read in, p99 (us)", Pcs()),
      [](const Run& r, const Limits&) {
        return Fmt("%.0f", Percentile(r.readUs, 99)) + (r.realtime ? "" : " (normal priority)");
      },
      "");
  add("machine's load average, start / end of the run",
      [](const Run& r, const Limits&) {
        return r.loadStart.substr(0, r.loadStart.find(' ')) + " / " + r.loadEnd.substr(0, r.loadEnd.find(' '));
      },
      "");
  PrintTable(rows);
  std::printf("  (* over its limit)\n");
}

// The sync datagrams of a run: what each PC sent a second (the clock master apart), by kind,
// and what each PC received: every broadcast of the wall reaches every PC, its own included.
void PrintDatagrams(Kind kind, const Run& r) {
  const Datagrams& d = r.datagrams;
  if (!r.ran || d.seconds <= 0 || d.sent.empty()) return;
  const wallsim::SyncPorts ports;
  auto rate = [&](uint64_t n) { return static_cast<double>(n) / d.seconds; };
  std::vector<double> perPc;
  std::map<uint16_t, uint64_t> byPort;
  std::string master;
  for (const auto& [pc, counts] : d.sent) {
    uint64_t n = 0;
    for (const auto& [port, k] : counts) {
      n += k;
      byPort[port] += k;
    }
    perPc.push_back(rate(n));
    if (counts.count(ports.clock) != 0 && counts.at(ports.clock) > d.seconds / 2)
      master += (master.empty() ? "" : ", ") + wallsim::AddressText(pc) + Fmt(" %.1f", rate(n));
  }
  std::sort(perPc.begin(), perPc.end());
  auto name = [&](uint16_t port) {
    return port == ports.clock ? std::string("clock") : port == ports.scene ? std::string("scene")
           : port == ports.media ? std::string("media") : port == ports.text ? std::string("text")
           : port == ports.rtp ? std::string("stream") : std::to_string(port);
  };
  std::string kinds;
  for (const auto& [port, k] : byPort) kinds += (kinds.empty() ? "" : ", ") + name(port) + Fmt(" %.1f", rate(k));
  std::printf("%s: sync datagrams a second over %.0f s, %zu PCs sending: each PC sends %.1f to %.1f (median %.1f; "
              "clock master %s) and receives %.1f, every PC's broadcasts with its own; the wall's by kind: %s\n",
              Name(kind), d.seconds, perPc.size(), perPc.front(), perPc.back(), perPc[perPc.size() / 2],
              master.empty() ? "none" : master.c_str(), rate(d.all), kinds.c_str());
}

void PrintVerdict(Kind kind, const Run& r, const Verdict& v) {
  if (!r.ran) {
    std::printf("%s: %s\n", Name(kind), r.skipped.empty() ? "did not run" : ("skipped (" + r.skipped + ")").c_str());
    return;
  }
  std::string why;
  for (const std::string& w : v.why) why += (why.empty() ? "" : "; ") + w;
  std::printf("%s: %s%s [clocks: %s]\n", Name(kind), v.Text().c_str(), why.empty() ? "" : ("  (" + why + ")").c_str(),
              ClocksText().c_str());
  if (v.starved)
    std::printf("%s: the bench's samples were p99 %.1f ms apart (over %.1f ms): its figures tell of the bench, "
                "not of the wall\n",
                Name(kind), Percentile(r.sum.sampleGapMs, 99), kStarvedGapMs);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 40;
  if (const char* e = std::getenv("WALLSYNC_SECONDS")) seconds = std::max(20, std::atoi(e));
  Media media = Media::Video;
  bool quietRun = true, hogRun = true, controlRun = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::max(20, std::atoi(argv[++i]));
    else if (a == "--media" && i + 1 < argc) media = std::strcmp(argv[++i], "pictures") == 0 ? Media::Pictures : Media::Video;
    else if (a == "--pcs" && i + 1 < argc && (std::strcmp(argv[i + 1], "4") == 0 || std::strcmp(argv[i + 1], "9") == 0 ||
                                                std::strcmp(argv[i + 1], "16") == 0))
      g_cells = static_cast<int>(std::lround(std::sqrt(std::atoi(argv[++i]))));
    else if (a == "--no-quiet") quietRun = false;
    else if (a == "--no-hog") hogRun = false;
    else if (a == "--no-control") controlRun = false;
    else if (a == "--clock" && i + 1 < argc && ParseClock(argv[i + 1])) g_clocks.push_back(*ParseClock(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: wallsync_bench [--seconds S] [--media video|pictures] [--pcs 4|9|16] [--no-quiet] [--no-hog]\n"
                   "                      [--no-control] [--clock PC:OFFSET_MS[:RATE_PPM[:STEP_MS@AT_S]]]...\n");
      return 2;
    }
  }
  for (const ClockSpec& c : g_clocks)
    if (c.pc >= Pcs()) {
      std::fprintf(stderr, "--clock names PC %d of a wall of %d\n", c.pc + 1, Pcs());
      return 2;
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
  // The hog is started from here too, so it competes with the players on equal terms.
  if (::setpriority(PRIO_PROCESS, 0, -10) != 0) std::printf("wallsync: players at normal priority\n");
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  const fs::path dir = fs::temp_directory_path() / ("wallsync-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The video scene, then the grid picture, round and round: a scene change every few
  // seconds, and after each change's first second 5 s of video for the skew. The coded
  // pictures change every 2 s.
  const int videoMs = 6000, gridMs = 2000, itemMs = 2000;
  std::string err;
  bool made = MakePicture(dir / "grid.bmp");
  made = made && (media == Media::Video ? MakeVideo(dir / "wall.mp4", videoMs / 1000 * kFps, &err, g_cells)
                                        : MakeCodedPictures(dir, g_cells));
  LayoutOptions layout;
  layout.media = media, layout.firstMs = videoMs, layout.pictureMs = gridMs, layout.itemMs = media == Media::Video ? 0 : itemMs;
  layout.cells = g_cells, layout.monitorW = MonitorW(), layout.monitorH = MonitorH();
  layout.wallId = 1;
  std::ofstream(dir / "wall.tll") << WallLayout(layout);
  layout.wallId = 2;
  std::ofstream(dir / "apart.tll") << WallLayout(layout);
  if (!made) {
    std::fprintf(stderr, "cannot make the content: %s\n", err.c_str());
    return 1;
  }
  const fs::path player = fs::read_symlink("/proc/self/exe").parent_path() / "screenrunner";
  const int step = media == Media::Video ? 1 : CodedPictureFrame(1) - CodedPictureFrame(0);
  // A frame-locked wall: one display refresh apart with nothing else running, one video
  // frame under the hog. Pictures change on the wall clock's ticks.
  const Limits quietLimits = media == Media::Video ? Limits{kRefreshMs, kRefreshMs} : Limits{kTickMs, kTickMs};
  const Limits hogLimits = media == Media::Video ? Limits{1000.0 / kFps, 1000.0 / kFps} : Limits{kTickMs, kTickMs};
  // The framebuffers in memory: on a disk every frame the players show would be written out.
  const fs::path fbRoot = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") / dir.filename() : dir / "fb";
  fs::create_directories(fbRoot);
  std::printf("wallsync: clocks: %s\n", ClocksText().c_str());
  std::printf("wallsync: %d PCs (%dx%d, monitors %dx%d), %s, %d s a run; video %d s and grid picture %d s a round\n",
              Pcs(), g_cells, g_cells, MonitorW(), MonitorH(), media == Media::Video ? "video 25 fps" : "coded pictures",
              seconds, videoMs / 1000, gridMs / 1000);
  std::fflush(stdout);

  Run quiet, hog;
  if (!quietRun) quiet.skipped = "--no-quiet";
  else quiet = Play(player, dir, fbRoot, seconds, Kind::Quiet, step);
  if (!hogRun) hog.skipped = "--no-hog";
  else if (!OnPath("stress-ng")) hog.skipped = "stress-ng is not installed; scripts/setup installs it";
  else if (!g_stop) hog = Play(player, dir, fbRoot, seconds, Kind::Hog, step);
  const Verdict vq = Judge(quiet, quietLimits), vh = Judge(hog, hogLimits);
  int rc = 0;
  if (quiet.ran || hog.ran) {
    std::printf("wallsync: quiet and under a CPU hog (stress-ng --cpu %d --cpu-load 50) side by side\n", AllowedCpus());
    Compare(quiet, hog, quietLimits, hogLimits);
  }
  for (auto [kind, r, v] : {std::tuple{Kind::Quiet, &quiet, &vq}, std::tuple{Kind::Hog, &hog, &vh}}) {
    PrintDatagrams(kind, *r);
    PrintVerdict(kind, *r, *v);
    const bool asked = kind == Kind::Quiet ? quietRun : hogRun;
    if (r->ran && (!v->inStep || v->starved)) rc = 1;
    if (asked && !r->ran && r->skipped.empty()) rc = 1;  // asked for and failed to play
  }
  if (controlRun && !g_stop) {
    const Run ctl = Play(player, dir, fbRoot, seconds, Kind::Control, step);
    const Verdict v = Judge(ctl, quietLimits);
    if (ctl.ran) {
      const auto& s = ctl.sum;
      std::printf("control (PC %d on another wall id, 1 s late): skew p99 %.1f ms, scene changes p99 %.1f ms apart, "
                  "PC %d %+.1f ms from PC 1 (p50), frames apart p99 %.0f\n",
                  Pcs(), Percentile(s.frameSkewMs, 99), Percentile(s.sceneSpreadMs, 99), Pcs(),
                  Percentile(s.offsetMs.back(), 50), Percentile(s.framesApart, 99));
    }
    const bool flagged = ctl.ran && !v.inStep && !v.starved;
    std::printf("control: %s\n", flagged ? "flagged, as it must be"
                                 : !ctl.ran ? "did not run"
                                 : v.starved ? "cannot tell (the bench's sampling was starved)"
                                             : "NOT flagged (the measure missed an unsynchronised PC)");
    if (!flagged) rc = 1;
  }
  fs::remove_all(dir);
  fs::remove_all(fbRoot);
  return rc;
}
