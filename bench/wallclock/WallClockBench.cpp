// A wall of four players, each in a simulated PC, one PC's link delayed by 5 ms ±2 ms each
// way; the observer records the wall's sync datagrams for the run and reports the spread
// of scene changes between PCs (goal: the same tick on every PC) and the jitter of the
// clock datagrams.
//   wallclock_bench [--seconds S] [--pcs N] [--players core|screenrunner] [--json FILE] [--keep DIR]
// The run lasts 600 s unless told otherwise (WALLCLOCK_SECONDS works too). The players are
// the wall sync core over a content of 5-second scenes (the sync tests' player, run from
// their test program), or the whole player program, which changes scenes only when it
// has a layout to play.
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <hostkit/RegHandler.h>
#include <settingstore/CConfigManager.h>
#include <settingstore/DefaultConfig.h>
#include <wallsim/Observer.h>
#include <wallsim/Wall.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The data root of one player: where its configuration lives, the adapter it binds.
bool Seed(const wallsim::Pc& pc) {
  // Each call replaces this process's TILORA_ROOT, so the PCs are seeded one after another, and
  // all of them before the first player starts.
  const fs::path root = pc.DataRoot();
  ::setenv("TILORA_ROOT", root.c_str(), 1);
  const fs::path base = root / "base";
  std::error_code ec;
  fs::create_directories(base / "Config", ec);
  fs::create_directories(root / "repo", ec);
  RegHandler reg;
  // The size counts two bytes a character plus a two-byte terminator: 20 characters give 42.
  if (!reg.SetStringValue(HKEY_LOCAL_MACHINE, CConfigManager::kPlayerKey1, "ConfigMainPath", base.string(),
                          static_cast<unsigned long>(2 * base.string().size() + 2)))
    return false;
  // The temporary streams close at the end of their statements, so the files are written out when
  // Seed returns.
  std::ofstream(base / "Config" / "tilora.cfg") << TiloraDefaultConfigText();
  std::ofstream(base / "Config" / "Configuration.ini")
      << "[Admin]\r\nRepositoryDir=" << (root / "repo").string() << "\r\n[Network]\r\nSelectedAdapter=" << pc.IfName()
      << "\r\n";
  return true;
}

// Keeps the end of a long output, where the reason for a stop usually stands: 5000 bytes with n =
// 4000 start at byte 1000.
std::string Tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 600;
  // The environment is read before the arguments, so --seconds wins over WALLCLOCK_SECONDS.
  if (const char* e = std::getenv("WALLCLOCK_SECONDS")) seconds = std::atof(e);
  int pcs = 4;
  std::string json, keep, kind;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option without a value fails the i + 1 < argc test and falls through to the usage text,
    // like an unknown one.
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--pcs" && i + 1 < argc) pcs = std::atoi(argv[++i]);
    else if (a == "--json" && i + 1 < argc) json = argv[++i];
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--players" && i + 1 < argc) kind = argv[++i];
    else {
      std::fprintf(stderr, "usage: wallclock_bench [--seconds S] [--pcs N] [--players core|screenrunner] [--json FILE] "
                           "[--keep DIR]\n");
      return 2;
    }
  }
  // atof and atoi turn text that is no number into 0, which is refused here too. A spread needs at
  // least two PCs, and opt.pc.back() below needs a list that isn't empty.
  if (seconds <= 0 || pcs < 2 || pcs > 32) {
    std::fprintf(stderr, "wallclock_bench: --seconds above 0, --pcs 2 to 32\n");
    return 2;
  }
  // A machine that can't hold the simulated wall counts as skipped, with exit code 0, not as a
  // failure.
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) {
    std::printf("wallclock_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path core = bin / "screenrunner_sync_tests";
  // Without --players the sync core is taken if its test program lies beside this one, else the
  // whole player. The check comes after this choice, so it covers both ways of setting kind.
  if (kind.empty()) kind = fs::exists(core) ? "core" : "screenrunner";
  if (kind != "core" && kind != "screenrunner") {
    std::fprintf(stderr, "wallclock_bench: --players core or screenrunner\n");
    return 2;
  }
  const fs::path player = kind == "core" ? core : bin / "screenrunner";
  if (!fs::exists(player)) {
    std::fprintf(stderr, "wallclock_bench: no player at %s\n", player.c_str());
    return 1;
  }

  wallsim::WallOptions opt;
  opt.pc.resize(static_cast<size_t>(pcs));
  // Only the last PC gets the slow link; the others keep the default options and serve as the
  // comparison.
  opt.pc.back().link.delay = 5ms;
  opt.pc.back().link.jitter = 2ms;
  wallsim::Wall wall(opt);
  if (!wall.Error().empty()) {
    std::fprintf(stderr, "wallclock_bench: %s\n", wall.Error().c_str());
    return 1;
  }
  // Both observers are opened before the first player starts, so the recording takes in the start
  // of the run.
  wallsim::Observer obs(wall);
  if (!obs.Error().empty()) {
    std::fprintf(stderr, "wallclock_bench: observer: %s\n", obs.Error().c_str());
    return 1;
  }
  // What the jittered PC receives, as it leaves its delayed link.
  const wallsim::Pc& shaped = wall.pc(wall.Size() - 1);
  // A second recording at the last PC's port on the hub. It is needed because the first one can't
  // tell what the delayed link does to the datagrams on their way to that PC.
  wallsim::Observer atShaped(wall.HubNetns(), shaped.HubPort());
  if (!atShaped.Error().empty()) {
    std::fprintf(stderr, "wallclock_bench: observer at %s: %s\n", shaped.HubPort().c_str(), atShaped.Error().c_str());
    return 1;
  }
  for (size_t i = 0; i < wall.Size(); ++i)
    if (!Seed(wall.pc(i))) {
      std::fprintf(stderr, "wallclock_bench: cannot seed the data root of pc %zu\n", i);
      return 1;
    }

  std::printf("wallclock_bench: %d players (%s), %s (%s) linked 5 ms +-2 ms each way, %.0f s\n", pcs, kind.c_str(),
              wall.pc(wall.Size() - 1).Address().c_str(), wall.pc(wall.Size() - 1).Netns().c_str(), seconds);
  // Shows the line at once even when the output goes to a file or a pipe; the next one may be many
  // minutes away.
  std::fflush(stdout);
  // Filled in the order of the wall, so players[i] runs on wall.pc(i); the messages about a player
  // that ended early depend on that.
  std::vector<std::unique_ptr<wallsim::Child>> players;
  for (size_t i = 0; i < wall.Size(); ++i) {
    std::unique_ptr<wallsim::Child> c;
    // The core player is a gtest case marked DISABLED_, which a filter alone doesn't run; the
    // extra flag is needed. SYNC_SCENES gives it four scenes of 5000 ms.
    if (kind == "core")
      c = wall.pc(i).Start({player.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=WallNetnsTest.DISABLED_Player"},
                           {"TILORA_SYNC_TEST_PLAYER=" + wall.pc(i).Address(), "SYNC_SCENES=5000,5000,5000,5000"});
    else
      c = wall.pc(i).Start({player.string(), "restart"},
                           {"TILORA_HEADLESS=1", "TILORA_INSTALL_DIR=" + wall.pc(i).DataRoot().string()});
    if (!c) {
      std::fprintf(stderr, "wallclock_bench: cannot start the player on pc %zu\n", i);
      return 1;
    }
    players.push_back(std::move(c));
  }

  // The run is timed from here, after the last start, so starting the players doesn't shorten it.
  // Fractions count: 0.5 gives 500 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  bool failed = false;
  // Looks at the players every 200 ms. One that ends stops the run, but the inner loop still goes
  // through the rest, so all that have ended by then are reported.
  while (std::chrono::steady_clock::now() < end && !failed) {
    std::this_thread::sleep_for(200ms);
    for (size_t i = 0; i < players.size(); ++i)
      if (!players[i]->Running()) {
        std::fprintf(stderr, "wallclock_bench: the player on pc %zu ended early:\n%s\n", i,
                     Tail(players[i]->Output(), 4000).c_str());
        failed = true;
      }
  }
  // All players get SIGTERM before the first wait, so they shut down side by side; each wait then
  // allows 10 s before SIGKILL.
  for (auto& p : players) p->Kill(SIGTERM);
  for (auto& p : players)
    if (!p->Wait(10s)) p->Kill(SIGKILL);
  // Copied after the players have stopped, so the outputs are whole. The error code keeps a failed
  // copy from throwing and losing the report below.
  if (!keep.empty()) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (auto& p : players)
      fs::copy_file(p->OutputFile(), fs::path(keep) / p->OutputFile().filename(), fs::copy_options::overwrite_existing, ec);
  }

  // Runs after an early end too, so what was recorded until then is still reported.
  const auto report = wallsim::Analyze(obs.Take());
  std::fputs(wallsim::ReportText(report).c_str(), stdout);
  std::printf("wallclock_bench: scene-change spread p99 %lld ticks (goal 0: the same tick on every PC), "
              "max %lld; clock arrival jitter p99 %.3f ms, interval jitter p99 %.3f ms\n",
              static_cast<long long>(report.spreadP99Ticks), static_cast<long long>(report.spreadMaxTicks),
              report.arrivalJitterP99Ms, report.intervalJitterP99Ms);
  std::vector<wallsim::SyncDatagram> received;
  in_addr_t own = inet_addr(shaped.Address().c_str());
  for (auto& d : atShaped.Take())
    if (d.src != ntohl(own)) received.push_back(std::move(d));
  const auto there = wallsim::Analyze(received);
  std::printf("wallclock_bench: clock datagrams as the jittered PC %s receives them: %llu ticks, arrival jitter p50 %.3f "
              "p99 %.3f max %.3f ms, interval jitter p99 %.3f ms\n",
              shaped.Address().c_str(), static_cast<unsigned long long>(there.clockTicks), there.arrivalJitterP50Ms,
              there.arrivalJitterP99Ms, there.arrivalJitterMaxMs, there.intervalJitterP99Ms);
  if (report.sceneChanges.empty())
    std::printf("wallclock_bench: no scene changes were seen (the players had no content with scenes)\n");
  // The JSON holds the report of the whole wall; the figures at the jittered PC are only printed.
  if (!json.empty()) std::ofstream(json) << wallsim::ReportJson(report);
  // Only a player that ended early makes the result 1. A spread above the goal still returns 0, so
  // read the figures.
  return failed ? 1 : 0;
}
