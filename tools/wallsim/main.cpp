// wallsim: starts a wall of simulated PCs, runs a command on each, records the wall's sync
// datagrams and reports them when the run ends (duration over, every command ended, or
// SIGINT/SIGTERM).
#include <signal.h>
#include <sys/signalfd.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Observer.h"
#include "Wall.h"

namespace {

const char* kUsage =
    "usage: wallsim [options] -- COMMAND [ARGS...] [:: COMMAND [ARGS...]]...\n"
    "  Starts a wall and runs command group i on PC i (the last group on the remaining PCs).\n"
    "  In arguments {pc}, {addr}, {bcast}, {root}, {netns} stand for the PC's index, address,\n"
    "  broadcast address, data root and network namespace.\n"
    "options:\n"
    "  --pcs N              number of PCs (default 3)\n"
    "  --subnet A.B.C       the wall's /24 (default 10.60.0)\n"
    "  --link PC:DELAY_MS:JITTER_MS[:LOSS_PCT]   shape one PC's link (both ways)\n"
    "  --clock-offset PC:MS shift the PC's monotonic clock by MS milliseconds\n"
    "  --before-wrap PC:S   put the PC's 32-bit millisecond tick S seconds before its wrap\n"
    "  --duration S         end after S seconds (default: when every command ended)\n"
    "  --wall-id N          report only datagrams of this wall id\n"
    "  --report FILE        write the text report there too; --json FILE: the JSON form\n"
    "  --no-observe         do not record the sync datagrams\n"
    "  --show               print each PC's namespace, address and data root at start\n"
    "  --keep-output DIR    copy each command's output there at the end\n";

bool ParsePcValue(const std::string& s, int& pc, std::vector<double>& vals) {
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the end so the last part is closed like the others: "1:20:5:0.5" gives PC 1
  // and the values 20, 5 and 0.5.
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == ':') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() < 2) return false;
  // stoi and stod throw on text that is no number and on values out of range; either makes the
  // setting invalid as a whole.
  try {
    pc = std::stoi(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) vals.push_back(std::stod(parts[i]));
  } catch (...) {
    return false;
  }
  return pc >= 0;
}

std::string Substitute(std::string a, const wallsim::Pc& pc) {
  const std::pair<std::string, std::string> keys[] = {{"{pc}", std::to_string(pc.Index())},
                                                       {"{addr}", pc.Address()},
                                                       {"{bcast}", pc.Broadcast()},
                                                       {"{root}", pc.DataRoot().string()},
                                                       {"{netns}", pc.Netns()}};
  for (const auto& [k, v] : keys)
    for (size_t at; (at = a.find(k)) != std::string::npos;) a.replace(at, k.size(), v);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  wallsim::WallOptions wopt;
  int pcs = 3;
  // Negative means not given: the run then lasts until every command has ended.
  double duration = -1;
  int wallId = -1;
  bool observe = true, show = false;
  std::string reportFile, jsonFile, keepDir;
  struct PcSetting {
    int pc;
    std::vector<double> v;
    char kind;
  };
  // Kept aside until all options are read, because --pcs may come after them and the PC index is
  // checked against it.
  std::vector<PcSetting> settings;
  std::vector<std::vector<std::string>> groups;
  int i = 1;
  // Moves i on to the value, so the loop's own step then lands on the next option.
  auto need = [&](const char* opt) -> std::string {
    if (i + 1 >= argc) {
      std::fprintf(stderr, "wallsim: %s needs a value\n%s", opt, kUsage);
      std::exit(2);
    }
    return argv[++i];
  };
  try {
    for (; i < argc; ++i) {
      const std::string a = argv[i];
      // Everything after "--" belongs to the commands, even words that look like options. "-- a 1
      // :: b" on three PCs runs "a 1" on PC 0 and "b" on PCs 1 and 2.
      if (a == "--") {
        groups.emplace_back();
        for (++i; i < argc; ++i) {
          if (std::strcmp(argv[i], "::") == 0)
            groups.emplace_back();
          else
            groups.back().emplace_back(argv[i]);
        }
        break;
      }
      if (a == "--pcs") pcs = std::stoi(need("--pcs"));
      else if (a == "--subnet") wopt.subnet = need("--subnet");
      else if (a == "--duration") duration = std::stod(need("--duration"));
      else if (a == "--wall-id") wallId = std::stoi(need("--wall-id"));
      else if (a == "--report") reportFile = need("--report");
      else if (a == "--json") jsonFile = need("--json");
      else if (a == "--keep-output") keepDir = need("--keep-output");
      else if (a == "--no-observe") observe = false;
      else if (a == "--show") show = true;
      else if (a == "--link" || a == "--clock-offset" || a == "--before-wrap") {
        PcSetting s{};
        // The third character tells the three options apart: 'l' for --link, 'c' for
        // --clock-offset, 'b' for --before-wrap.
        s.kind = a[2];
        if (!ParsePcValue(need(a.c_str()), s.pc, s.v)) throw std::invalid_argument(a);
        settings.push_back(s);
      } else if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else {
        throw std::invalid_argument(a);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wallsim: bad argument %s\n%s", e.what(), kUsage);
    return 2;
  }
  // The upper limit matches Build's. Zero must be refused here, since an empty PC list would make
  // Build fall back to WallOptions::pcs.
  if (pcs < 1 || pcs > 250) {
    std::fprintf(stderr, "wallsim: --pcs must be 1 to 250\n");
    return 2;
  }
  for (auto& g : groups)
    if (g.empty()) {
      std::fprintf(stderr, "wallsim: an empty command group\n%s", kUsage);
      return 2;
    }
  wopt.pc.resize(static_cast<size_t>(pcs));
  for (const auto& s : settings) {
    if (s.pc >= pcs) {
      std::fprintf(stderr, "wallsim: no PC %d on a wall of %d\n", s.pc, pcs);
      return 2;
    }
    // Settings apply in command-line order, and both clock options write the same field, so the
    // later one wins for a PC.
    auto& p = wopt.pc[static_cast<size_t>(s.pc)];
    if (s.kind == 'l') {
      if (s.v.size() < 2) {
        std::fprintf(stderr, "wallsim: --link PC:DELAY_MS:JITTER_MS[:LOSS_PCT]\n");
        return 2;
      }
      // Milliseconds with a fraction become whole microseconds: 2.5 gives 2500.
      p.link.delay = std::chrono::microseconds(static_cast<int64_t>(s.v[0] * 1000));
      p.link.jitter = std::chrono::microseconds(static_cast<int64_t>(s.v[1] * 1000));
      p.link.lossPercent = s.v.size() > 2 ? s.v[2] : 0;
    } else if (s.kind == 'c') {
      p.clockOffset = std::chrono::milliseconds(static_cast<int64_t>(s.v[0]));
    } else {
      // The offset is worked out from the clock at this moment, so the time spent building the
      // wall already uses up part of the S seconds.
      p.clockOffset = wallsim::OffsetBeforeTickWrap(std::chrono::milliseconds(static_cast<int64_t>(s.v[0] * 1000)));
    }
  }

  // Signals are taken through a descriptor, so an interrupted run still tears the wall down.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  // Blocked before the wall exists, because threads made later inherit the mask; an unblocked
  // thread would let the signal end the process with the namespaces still in place. Pc::Start
  // clears the mask for the commands.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  const int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);

  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "wallsim: %s\n", why.c_str());
    // A code of its own, so a caller can tell "cannot run here" from a failed wall (1) and bad
    // usage (2).
    return 77;
  }
  wallsim::Wall wall(wopt);
  if (!wall.Error().empty()) {
    std::fprintf(stderr, "wallsim: %s\n", wall.Error().c_str());
    return 1;
  }
  std::unique_ptr<wallsim::Observer> obs;
  // Set up before any command starts, so it is in place for their first datagrams. Declared after
  // the wall, it is destroyed before it.
  if (observe) {
    obs = std::make_unique<wallsim::Observer>(wall);
    if (!obs->Error().empty()) {
      std::fprintf(stderr, "wallsim: observer: %s\n", obs->Error().c_str());
      return 1;
    }
  }
  if (show) {
    std::printf("wall %s hub %s\n", wall.Name().c_str(), wall.HubNetns().c_str());
    for (size_t p = 0; p < wall.Size(); ++p)
      std::printf("pc %zu netns %s addr %s mac %s root %s\n", p, wall.pc(p).Netns().c_str(), wall.pc(p).Address().c_str(),
                  wall.pc(p).Mac().c_str(), wall.pc(p).DataRoot().c_str());
    std::fflush(stdout);
  }
  std::vector<std::unique_ptr<wallsim::Child>> children;
  for (size_t p = 0; p < wall.Size() && !groups.empty(); ++p) {
    // With two groups and four PCs the groups used are 0, 1, 1, 1. The copy is needed because the
    // placeholders are filled in differently for each PC.
    std::vector<std::string> cmd = groups[std::min(p, groups.size() - 1)];
    for (auto& a : cmd) a = Substitute(a, wall.pc(p));
    auto c = wall.pc(p).Start(cmd);
    if (!c) {
      std::fprintf(stderr, "wallsim: cannot start %s on pc %zu\n", cmd[0].c_str(), p);
      // Returning here destroys the children, the observer and then the wall, so the commands
      // already started are killed too.
      return 1;
    }
    std::printf("pc %zu: pid %d, output %s\n", p, c->Pid(), c->OutputFile().c_str());
    children.push_back(std::move(c));
  }
  std::fflush(stdout);

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(duration >= 0 ? static_cast<int64_t>(duration * 1000) : INT64_C(1) << 50);
  for (;;) {
    bool anyRunning = false;
    // Running() stands on the left so that it is called for every child; the other way round, the
    // first running one would stop the rest from being reaped.
    for (auto& c : children) anyRunning = c->Running() || anyRunning;
    if (!children.empty() && !anyRunning) break;
    // Without commands only a given duration keeps the wall standing; with neither, the run ends
    // at once.
    if (children.empty() && duration < 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{sfd, POLLIN, 0};
    // The descriptor turns readable when a signal arrives. Waiting at most 200 ms lets the loop
    // notice ended commands in between.
    if (::poll(&pf, 1, static_cast<int>(std::min<int64_t>(left.count(), 200))) > 0) {
      std::fprintf(stderr, "wallsim: interrupted\n");
      break;
    }
  }
  // All are told to stop before the first wait, so they shut down side by side. Kill does nothing
  // for those already reaped, and one that outlasts its five seconds gets SIGKILL and is reaped by
  // ~Child.
  for (auto& c : children) c->Kill(SIGTERM);
  for (auto& c : children)
    if (!c->Wait(std::chrono::seconds(5))) c->Kill(SIGKILL);
  if (!keepDir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(keepDir, ec);
    // Must happen while the wall lives, since its destructor removes the folder with the outputs.
    // Taking ec keeps one failed copy from throwing and losing the others.
    for (auto& c : children)
      std::filesystem::copy_file(c->OutputFile(), std::filesystem::path(keepDir) / c->OutputFile().filename(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
  }
  // Comes after the commands were stopped, so what they sent while shutting down can still be part
  // of the report.
  if (obs) {
    wallsim::ReportOptions ro;
    ro.wallId = wallId;
    const auto report = wallsim::Analyze(obs->Take(), ro);
    const std::string text = wallsim::ReportText(report);
    std::fputs(text.c_str(), stdout);
    if (!reportFile.empty()) std::ofstream(reportFile) << text;
    if (!jsonFile.empty()) std::ofstream(jsonFile) << wallsim::ReportJson(report);
  }
  return 0;
}
