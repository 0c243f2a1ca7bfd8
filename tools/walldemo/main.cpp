// walldemo: brings up the demonstration 2x2 wall on simulated PCs and shows that it plays
// in step: makes the content, starts four players, plays the layout, captures each PC's
// composed picture and writes them with the stitched picture of the whole wall.
#include <signal.h>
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

#include "Demo.h"

namespace {

namespace fs = std::filesystem;
using namespace walldemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

const char* kUsage =
    "usage: walldemo [--out DIR] [--media pictures|video] [--seconds S] [--quick] [--kill-rejoin]\n"
    "                [--soak-minutes M] [--windows]\n"
    "  --out DIR          where content, captures and the stitched picture go (default ./wall-run)\n"
    "  --media KIND       the first scene: the coded frames as a picture playlist (default) or\n"
    "                     the demonstration video\n"
    "  --seconds S        length of the first scene (default 60 for the video, 12 for pictures)\n"
    "  --quick            end as soon as the wall is seen in step with its seams continuous\n"
    "  --kill-rejoin      kill one player mid-play, start it again, play again: it must rejoin\n"
    "  --soak-minutes M   play for M minutes, sampling memory and open files of every player\n"
    "  --windows          each player in a window on a virtual display (Xvfb) of its own; the\n"
    "                     screenshots are stitched and checked too\n";

bool g_tty = ::isatty(1) != 0;
void Progress(const std::string& s) {
  if (g_tty) std::printf("\r\033[K%s", s.c_str());
  else std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}
void Line(const std::string& s) {
  if (g_tty) std::printf("\r\033[K");
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

fs::path SelfDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

struct Round {
  std::vector<std::optional<Image>> caps;
  std::vector<std::optional<int>> frames;
  int Spread() const {  // frames between the first and last PC; -1 when a code did not read
    int lo = 1 << 30, hi = -1;
    for (auto& f : frames) {
      if (!f) return -1;
      lo = std::min(lo, *f), hi = std::max(hi, *f);
    }
    return hi - lo;
  }
};

Round TakeRound(DemoWall& wall, const std::vector<size_t>& pcs) {
  Round r;
  r.caps = wall.CaptureAll(pcs);
  for (auto& c : r.caps) r.frames.push_back(c ? DemoWall::FrameOf(*c) : std::nullopt);
  return r;
}

std::string Frames(const Round& r) {
  std::string s;
  for (auto& f : r.frames) s += (s.empty() ? "" : " ") + (f ? std::to_string(*f) : std::string("-"));
  return s;
}

// Captures until one round shows every PC on one frame past `after` with continuous
// seams (so the wall has advanced together at least once); writes that round.
bool WaitInStep(DemoWall& wall, const fs::path& out, std::chrono::seconds limit, const char* what, int after) {
  std::vector<size_t> all;
  for (size_t i = 0; i < wall.Size(); ++i) all.push_back(i);
  for (auto end = Clock::now() + limit; Clock::now() < end && !g_stop;) {
    Round r = TakeRound(wall, all);
    bool full = std::all_of(r.caps.begin(), r.caps.end(), [](auto& c) { return c.has_value(); });
    Progress(std::string(what) + ": frames on the PCs " + Frames(r));
    if (!full || r.Spread() != 0 || *r.frames[0] <= after) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::vector<Image> caps;
    for (auto& c : r.caps) caps.push_back(*c);
    Image stitched = Stitch(caps);
    SeamScore s = CheckSeams(stitched);
    for (size_t i = 0; i < caps.size(); ++i) WritePpm(out / ("pc" + std::to_string(i + 1) + ".ppm"), caps[i]);
    WritePpm(out / "stitched.ppm", stitched);
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s: all PCs on frame %d; seams: vertical %.3f, horizontal %.3f of pixels off -> %s",
                  what, *r.frames[0], s.vertical, s.horizontal, s.Continuous() ? "continuous" : "BROKEN");
    Line(buf);
    if (s.Continuous()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out = "wall-run";
  int seconds = 0, soakMinutes = 0;
  Media media = Media::Pictures;
  bool quick = false, killRejoin = false, windows = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--out" && (v = next())) out = v;
    else if (a == "--seconds" && (v = next())) seconds = std::max(5, std::atoi(v));
    else if (a == "--soak-minutes" && (v = next())) soakMinutes = std::max(1, std::atoi(v));
    else if (a == "--media" && (v = next()) && (std::strcmp(v, "video") == 0 || std::strcmp(v, "pictures") == 0))
      media = std::strcmp(v, "video") == 0 ? Media::Video : Media::Pictures;
    else if (a == "--quick") quick = true;
    else if (a == "--windows") windows = true;
    else if (a == "--kill-rejoin") killRejoin = true;
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  Progress("setting up");
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) {
    Line("cannot build the simulated PCs: " + why + " (run as root)");
    return 2;
  }
  std::error_code ec;
  fs::create_directories(out / "content", ec);
  out = fs::absolute(out);
  const fs::path content = out / "content";
  if (seconds == 0) seconds = media == Media::Video ? 60 : 12;
  std::string err;
  bool made = MakePicture(content / "grid.bmp");
  if (media == Media::Video) {
    Progress("making content: video of " + std::to_string(seconds) + " s");
    made = made && MakeVideo(content / "wall.mp4", seconds * kFps, &err);
  } else {
    Progress("making content: " + std::to_string(kCodedPictures) + " coded pictures");
    made = made && MakeCodedPictures(content);
  }
  if (!made) {
    Line("cannot make the content: " + err);
    return 1;
  }
  int videoMs = seconds * 1000, itemMs = 0;
  const int pictureMs = 5000;
  if (soakMinutes > 0 && media == Media::Pictures) {
    // The coded pictures go round for the whole soak, a change every 2 s.
    videoMs = (soakMinutes * 60 + 120) * 1000;
    itemMs = 2000;
  }
  std::ofstream(content / "wall.tll") << WallLayout(media, videoMs, pictureMs, 1, itemMs);

  Progress("setting up: a wall of 4 PCs");
  DemoWall wall(4, SelfDir() / "screenrunner");
  if (!wall.Error().empty()) {
    Line("cannot build the wall: " + wall.Error());
    return 1;
  }
  // Each player's output goes beside the pictures, however the run ends.
  struct KeepLogs {
    DemoWall& wall;
    fs::path out;
    ~KeepLogs() {
      for (size_t i = 0; i < wall.Size(); ++i) std::ofstream(out / ("pc" + std::to_string(i + 1) + ".log")) << wall.Output(i);
    }
  } keepLogs{wall, out};
  for (size_t i = 0; i < wall.Size(); ++i)
    if (!SeedPc(wall.Wall().pc(i), content, &err)) {
      Line("cannot prepare PC " + std::to_string(i + 1) + ": " + err);
      return 1;
    }
  std::vector<std::unique_ptr<VirtualDisplay>> displays;
  if (windows) {
    Progress("setting up: virtual displays");
    for (size_t i = 0; i < wall.Size(); ++i) {
      displays.push_back(std::make_unique<VirtualDisplay>(1920, 1080));
      if (!displays.back()->Ok()) {
        Line("cannot start a virtual display (Xvfb)");
        return 1;
      }
      wall.SetPlayerEnv(i, {"DISPLAY=" + displays.back()->Name()});
    }
  }
  for (size_t i = 0; i < wall.Size() && !g_stop; ++i) {
    Progress("starting players " + std::to_string(i + 1) + "/" + std::to_string(wall.Size()));
    if (!wall.StartPlayer(i)) {
      Line("player " + std::to_string(i + 1) + " did not start:\n" + wall.Output(i));
      return 1;
    }
  }
  for (size_t i = 0; i < wall.Size(); ++i) wall.Play(i);
  const auto playStart = Clock::now();
  int rc = 0;
  const int firstFrame = media == Media::Video ? 0 : CodedPictureFrame(0);
  if (!WaitInStep(wall, out, 60s, "playing", firstFrame) && !g_stop) {
    Line("the wall was not seen in step with continuous seams; player 1 said:\n" + wall.Output(0).substr(0, 4000));
    rc = 1;
  }
  if (rc == 0 && windows && !g_stop) {
    // The windows themselves, from screenshots of the four displays taken at once.
    bool seen = false;
    for (auto end = Clock::now() + 60s; Clock::now() < end && !g_stop && !seen;) {
      std::vector<std::optional<Image>> shots(displays.size());
      std::vector<std::thread> takers;
      for (size_t i = 0; i < displays.size(); ++i) takers.emplace_back([&, i] { shots[i] = displays[i]->Shot(out); });
      for (auto& t : takers) t.join();
      std::vector<Image> caps;
      std::string frames;
      bool same = true;
      std::optional<int> f0;
      for (auto& sh : shots) {
        std::optional<int> f = sh ? DemoWall::FrameOf(*sh) : std::nullopt;
        frames += (frames.empty() ? "" : " ") + (f ? std::to_string(*f) : std::string("-"));
        if (!f0) f0 = f;
        same = same && f && f0 && *f == *f0 && *f > firstFrame;
        caps.push_back(sh ? *sh : Image{});
      }
      Progress("windows: frames on the displays " + frames);
      if (!same) continue;
      Image stitched = Stitch(caps);
      SeamScore sc = CheckSeams(stitched);
      WritePpm(out / "windows-stitched.ppm", stitched);
      char buf[200];
      std::snprintf(buf, sizeof buf, "windows: all displays on frame %d; seams: vertical %.3f, horizontal %.3f -> %s", *f0,
                    sc.vertical, sc.horizontal, sc.Continuous() ? "continuous" : "BROKEN");
      Line(buf);
      seen = sc.Continuous();
    }
    for (size_t i = 0; i < displays.size(); ++i) fs::remove(out / ("shot" + displays[i]->Name().substr(1) + ".ppm"), ec);
    if (!seen) {
      Line("the windows were not seen in step with continuous seams");
      rc = 1;
    }
  }
  if (rc == 0 && killRejoin && !g_stop) {
    const size_t victim = wall.Size() - 1;
    Line("killing the player of PC " + std::to_string(victim + 1));
    wall.KillPlayer(victim, SIGKILL);
    std::vector<size_t> rest;
    for (size_t i = 0; i < victim; ++i) rest.push_back(i);
    std::optional<int> first, last;
    for (auto end = Clock::now() + 6s; Clock::now() < end && !g_stop;) {
      Round r = TakeRound(wall, rest);
      Progress("playing on without PC " + std::to_string(victim + 1) + ": frames " + Frames(r));
      if (r.Spread() >= 0 && r.Spread() <= 1) (first ? last : first) = r.frames[0];
    }
    if (!first || !last || *last <= *first) {
      Line("the rest of the wall did not play on");
      rc = 1;
    } else {
      Line("the rest of the wall played on: frame " + std::to_string(*first) + " -> " + std::to_string(*last));
    }
    if (rc == 0) {
      Progress("starting the player of PC " + std::to_string(victim + 1) + " again");
      if (!wall.StartPlayer(victim)) {
        Line("the player did not start again");
        rc = 1;
      } else {
        for (size_t i = 0; i < wall.Size(); ++i) wall.Play(i);
        if (!WaitInStep(wall, out, 60s, "rejoined", firstFrame)) rc = 1;
      }
    }
  }
  if (rc == 0 && soakMinutes > 0 && !g_stop) {
    std::vector<std::optional<Usage>> first(wall.Size()), last(wall.Size());
    std::vector<long> maxRss(wall.Size());
    std::vector<int> maxFiles(wall.Size());
    const auto end = Clock::now() + std::chrono::minutes(soakMinutes);
    int rounds = 0, inStep = 0;
    std::vector<size_t> all;
    for (size_t i = 0; i < wall.Size(); ++i) all.push_back(i);
    while (Clock::now() < end && !g_stop) {
      for (size_t i = 0; i < wall.Size(); ++i) {
        auto u = ProcessUsage(wall.PlayerPid(i));
        if (!u) {
          Line("player " + std::to_string(i + 1) + " is gone");
          rc = 1;
          break;
        }
        if (!first[i] && Clock::now() - playStart > 20s) first[i] = u;
        last[i] = u;
        maxRss[i] = std::max(maxRss[i], u->rssKiB);
        maxFiles[i] = std::max(maxFiles[i], u->files);
      }
      if (rc != 0) break;
      Round r = TakeRound(wall, all);
      ++rounds;
      inStep += r.Spread() >= 0 && r.Spread() <= 1;
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count();
      Progress("soak: " + std::to_string(left) + " s left, frames " + Frames(r) + ", RSS KiB of PC 1 " +
               std::to_string(last[0] ? last[0]->rssKiB : 0));
      for (int k = 0; k < 50 && !g_stop; ++k) std::this_thread::sleep_for(100ms);
    }
    std::string report = "soak of " + std::to_string(soakMinutes) + " min: " + std::to_string(inStep) + "/" +
                         std::to_string(rounds) + " rounds in step (rounds in the grid scene read no code)\n";
    bool flat = true;
    for (size_t i = 0; i < wall.Size() && rc == 0; ++i) {
      if (!first[i] || !last[i]) continue;
      const bool memFlat = last[i]->rssKiB <= first[i]->rssKiB + std::max(8192L, first[i]->rssKiB / 10);
      const bool filesFlat = last[i]->files <= first[i]->files + 2;
      flat = flat && memFlat && filesFlat;
      char buf[240];
      std::snprintf(buf, sizeof buf, "  PC %zu: RSS %ld -> %ld KiB (max %ld), open files %d -> %d (max %d): %s\n", i + 1,
                    first[i]->rssKiB, last[i]->rssKiB, maxRss[i], first[i]->files, last[i]->files, maxFiles[i],
                    memFlat && filesFlat ? "flat" : "GROWING");
      report += buf;
    }
    Line(report + (flat ? "memory and open files flat on every PC" : "memory or open files grew"));
    std::ofstream(out / "soak.txt") << report;
    if (!flat) rc = 1;
  }
  if (g_stop) {
    Line("stopped; removing the simulated PCs");
    return 130;
  }
  if (rc == 0 && !quick && !killRejoin && soakMinutes == 0) {
    // Play the layout to its end, writing the captures as it goes.
    const auto end = playStart + std::chrono::milliseconds(videoMs + pictureMs);
    std::vector<size_t> all;
    for (size_t i = 0; i < wall.Size(); ++i) all.push_back(i);
    int n = 0;
    fs::create_directories(out / "frames", ec);
    while (Clock::now() < end && !g_stop) {
      Round r = TakeRound(wall, all);
      std::vector<Image> caps;
      for (auto& c : r.caps) caps.push_back(c ? *c : Image{});
      char name[64];
      std::snprintf(name, sizeof name, "wall-%04d.ppm", n++);
      WritePpm(out / "frames" / name, Stitch(caps));
      Progress("playing: frames on the PCs " + Frames(r));
      std::this_thread::sleep_for(500ms);
    }
  }
  Line(rc == 0 ? "done: " + (out / "stitched.ppm").string() : "failed");
  return rc;
}
