// walldemo: brings up the demonstration 2x2 wall on simulated PCs and shows that it plays
// in step: makes the content, starts a player and an agent on every PC and the wall server,
// which offers the layout and the ticker; each agent downloads them, waits for the rest of
// the wall and tells its player to play. Then it judges the wall round by round: every PC's
// composed picture captured at one wall instant, stitched into the whole wall and checked
// for one frame on all PCs, the bar running on across the seams and the ticker joining at
// the bottom seam. Without root (or with --one-pc) one PC on this host shows the whole
// layout, still through the server and its agent.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ContentRun.h"
#include "Demo.h"
#include "RunGuard.h"
#include "RunConsole.h"
#include "Serve.h"
#include "platform/Time.h"

namespace {

namespace fs = std::filesystem;
using namespace walldemo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

const char* kUsage =
    "usage: walldemo [--out DIR] [--media pictures|video] [--seconds S] [--rounds N] [--quick]\n"
    "                [--kill-rejoin] [--soak-minutes M] [--windows] [--one-pc] [--content DIR]\n"
    "       walldemo --serve A,B,... --bind ADDR [--content DIR [--grid CxR] [--keep-layout]] [--out DIR]\n"
    "  --out DIR          where content, captures and the stitched picture go (default ./wall-run)\n"
    "  --media KIND       the first scene: the coded frames as a picture playlist (default) or\n"
    "                     the demonstration video\n"
    "  --seconds S        length of the first scene (default 60 for the video, 12 for pictures)\n"
    "  --rounds N         rounds to judge, a second apart, each of the four PCs' captures of one\n"
    "                     instant (default 60 for the video, 12 for pictures); a round out of\n"
    "                     step fails the run\n"
    "  --quick            end as soon as the wall is seen in step with its seams continuous\n"
    "  --kill-rejoin      kill one player mid-play, start it again, play again: it must rejoin\n"
    "  --soak-minutes M   play for M minutes, sampling memory and open files of every player\n"
    "  --windows          each player in a window on a virtual display (Xvfb) of its own; the\n"
    "                     screenshots are stitched and checked too\n"
    "  --one-pc           one PC on this host showing the whole layout (no namespaces; the\n"
    "                     mode without root)\n"
    "  --content DIR      play your own videos and pictures from DIR (its files, by name) one\n"
    "                     after the other across the whole wall, each round judged on pixels\n"
    "                     against your files (default 2 passes of them; with --quick until\n"
    "                     each was seen in step)\n";

// Captures until one round shows every PC on one frame past `after` with continuous
// seams (so the wall has advanced together at least once); writes that round.
bool WaitInStep(DemoWall& wall, const fs::path& out, std::chrono::seconds limit, const char* what, int after) {
  const std::vector<size_t> all = AllPcs(wall);
  for (auto end = Clock::now() + limit; Clock::now() < end && !g_stop && !OutOfDisk();) {
    Round r = TakeRound(wall, all);
    bool full = std::all_of(r.caps.begin(), r.caps.end(), [](auto& c) { return c.has_value(); });
    Progress(std::string(what) + ": frames on the PCs " + Frames(r));
    if (!full || r.Spread() != 0 || *r.frames[0] <= after) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    std::vector<Image> caps;
    for (auto& c : r.caps) caps.push_back(*c);
    Image stitched = Stitched(caps);
    SeamScore s = CheckSeams(stitched);
    for (size_t i = 0; i < caps.size(); ++i) {
      const fs::path f = out / ("pc" + std::to_string(i + 1) + ".png");
      NoteWrite(WritePng(f, caps[i]), f);
    }
    NoteWrite(WritePng(out / "stitched.png", stitched), out / "stitched.png");
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s: all PCs on frame %d; seams: vertical %.3f, horizontal %.3f of pixels off -> %s",
                  what, *r.frames[0], s.vertical, s.horizontal, s.Continuous() ? "continuous" : "BROKEN");
    Line(buf);
    if (s.Continuous()) return true;
  }
  return false;
}

// Rounds of captures of one wall instant each, a second apart, from the first one in which
// a PC shows a frame code until `rounds` of them have been judged (rounds in the picture
// scene have no code and are not counted). Each round's stitched wall goes to frames/, the
// first one in step to stitched.png. Reports how many were in step and which were not, and
// how far apart the ticker was at the bottom seam; false when a round was broken.
// `before`: a round just taken, to read the first round's ticker by.
bool RunRounds(DemoWall& wall, const fs::path& out, int rounds, std::chrono::seconds limit, std::optional<Round> before) {
  // Rounds fall half a second past whole seconds of wall time: the demonstration's content
  // changes on whole seconds (pictures, scenes) or on whole frames from them, so a round
  // judges what the PCs show and not on which side of a change each PC's refresh fell
  // (the wall keeps those within a refresh, not to the nanosecond).
  constexpr int64_t kRoundNs = 1'000'000'000, kRoundPhaseNs = 500'000'000;
  auto nextRound = [&](int64_t afterNs) {
    const int64_t k = (afterNs - kRoundPhaseNs + kRoundNs - 1) / kRoundNs;
    return k * kRoundNs + kRoundPhaseNs;
  };
  // Judging a round takes up to this long; a round whose requests are due sooner is asked
  // for first. Asking takes a few milliseconds.
  constexpr int64_t kJudgeNs = 300'000'000, kAskNs = 20'000'000;
  // The first round at or after afterNs whose requests can still go out in time.
  auto nextFeasible = [&](int64_t afterNs) {
    return nextRound(std::max(afterNs, DemoWall::EarliestCaptureInstant(plat::WallNs() + kAskNs)));
  };
  std::optional<DemoWall::CaptureAsk> ask;
  // The ticker is read by the right screen's capture of the round before, if that is recent
  // enough for both screens to show some of its text.
  constexpr int64_t kRulerMinNs = 200'000'000, kRulerMaxNs = 1'600'000'000;
  const std::vector<size_t> all = AllPcs(wall);
  std::error_code ec;
  fs::create_directories(out / "frames", ec);
  int taken = 0, inStep = 0, tickerRead = 0, tickerMax = 0, waited = 0;
  std::map<int, int> tickerSteps;  // |steps| -> rounds
  std::vector<std::string> broken;
  // frames/rounds.txt: every judged round, in step or not and why, beside its picture.
  std::string summary;
  bool wrote = false;
  for (auto end = Clock::now() + limit; taken < rounds && !g_stop && !OutOfDisk();) {
    if (Clock::now() > end) {
      Line("the rounds ran out of time: " + std::to_string(taken) + " of " + std::to_string(rounds) + " taken");
      break;
    }
    // A round's requests go out at their time even when the round before is still being
    // judged; one that missed its time is asked for a second later.
    if (!ask) ask = wall.AskCaptures(all, nextFeasible(before ? before->atNs + kRoundNs : plat::WallNs()));
    Round r;
    r.atNs = ask->atNs;
    r.caps = wall.CollectCaptures(*ask, 3000ms);
    ask.reset();
    for (auto& cap : r.caps) r.frames.push_back(cap ? FrameIn(*cap) : std::nullopt);
    if (const int64_t next = nextFeasible(r.atNs + kRoundNs); DemoWall::AskTimeFor(next) - plat::WallNs() < kJudgeNs)
      ask = wall.AskCaptures(all, next);
    const bool ruler = before && r.atNs - before->atNs >= kRulerMinNs && r.atNs - before->atNs <= kRulerMaxNs;
    const RoundCheck c = CheckRound(r.caps, ruler ? &before->caps : nullptr, g_onePc);
    before = std::move(r);
    const Round& cur = *before;
    const bool started = taken > 0 || std::any_of(c.frames.begin(), c.frames.end(), [](auto& f) { return f.has_value(); });
    if (!started) {
      Progress("playing: waiting for the first frame on the PCs (" + std::to_string(++waited) + ")");
      continue;
    }
    if (c.PictureScene()) {
      Progress("playing: the picture scene (not counted), " + std::to_string(inStep) + " of " + std::to_string(taken) +
               " rounds in step so far");
      continue;
    }
    std::vector<Image> caps;
    for (auto& cap : cur.caps) caps.push_back(cap ? *cap : Image{});
    const Image stitched = Stitched(caps);
    char name[64];
    std::snprintf(name, sizeof name, "wall-%04d.png", ++taken);
    NoteWrite(WritePng(out / "frames" / name, stitched), out / "frames" / name);
    if (c.ticker && c.ticker->kind == SeamTicker::Kind::Measured) {
      const int steps = static_cast<int>(std::lround(std::abs(c.ticker->Steps())));
      ++tickerRead;
      ++tickerSteps[steps];
      tickerMax = std::max(tickerMax, steps);
    }
    summary += std::string(name) + "  wall instant " + std::to_string(cur.atNs / 1000000) + " ms  " +
               (c.InStep() ? "in step" : "BROKEN") + "  " + c.Describe() + "\n";
    if (c.InStep()) {
      ++inStep;
      if (!wrote) {
        for (size_t i = 0; i < caps.size(); ++i) {
          const fs::path f = out / ("pc" + std::to_string(i + 1) + ".png");
          NoteWrite(WritePng(f, caps[i]), f);
        }
        NoteWrite(WritePng(out / "stitched.png", stitched), out / "stitched.png");
        wrote = true;
      }
    } else {
      // The instant as the players' logs give it, for a look at what each did then.
      broken.push_back("round " + std::to_string(taken) + " (frames/" + name + ", wall instant " +
                       std::to_string(cur.atNs / 1000000) + " ms): " + c.Describe());
      Line("playing: round " + std::to_string(taken) + " broken: " + c.Describe());
    }
    std::string frames;
    for (const auto& f : c.frames) frames += " " + (f ? std::to_string(*f) : std::string("-"));
    Progress("playing: round " + std::to_string(taken) + "/" + std::to_string(rounds) + ", frames" + frames + ", " +
             std::to_string(inStep) + " in step");
  }
  if (g_stop) return false;
  std::string report = "rounds: " + std::to_string(inStep) + " of " + std::to_string(taken) + " rounds in step";
  if (taken < rounds) report += " (" + std::to_string(rounds) + " asked for)";
  if (!broken.empty()) report += "; broken:";
  for (const std::string& b : broken) report += "\n  " + b;
  if (!g_onePc) {
    report += "\nticker at the bottom seam: read in " + std::to_string(tickerRead) + " of " + std::to_string(taken) +
              " rounds";
    if (tickerRead > 0) {
      report += ", at most " + std::to_string(tickerMax) + (tickerMax == 1 ? " step" : " steps") + " apart (";
      for (auto it = tickerSteps.begin(); it != tickerSteps.end(); ++it)
        report += (it == tickerSteps.begin() ? "" : ", ") + std::to_string(it->first) + " in " + std::to_string(it->second);
      report += ")";
    }
  }
  Line(report);
  {
    std::ofstream f(out / "frames" / "rounds.txt");
    f << summary << report << "\n";
    f.close();
    NoteWrite(static_cast<bool>(f), out / "frames" / "rounds.txt");
  }
  return taken == rounds && broken.empty() && wrote;
}

// Whether a capture shows the ticker's dark blue band along the bottom of its picture.
bool ShowsTicker(const Image& cap) {
  const Rect r = PictureInCapture(cap);
  const int y = r.y + r.h - 1 - r.h * 3 / 100;
  if (y < 0 || y >= cap.h) return false;
  int blue = 0;
  for (int x = r.x; x < r.x + r.w; ++x) {
    const uint8_t* p = cap.At(x, y);
    blue += p[2] > 90 && p[0] < 70 && p[1] < 70;
  }
  return blue * 10 > r.w * 3;
}

// Captures the wall until the PCs the ticker crawls across all show it; the round that saw
// it in *last.
bool WaitTicker(DemoWall& wall, std::chrono::seconds limit, std::optional<Round>* last = nullptr) {
  const std::vector<size_t> bottom = g_onePc ? std::vector<size_t>{0} : std::vector<size_t>{2, 3};
  for (auto end = Clock::now() + limit; Clock::now() < end && !g_stop && !OutOfDisk();) {
    Progress("playing: waiting for the ticker");
    Round r = TakeRound(wall, AllPcs(wall));
    if (std::all_of(bottom.begin(), bottom.end(), [&](size_t i) { return r.caps[i] && ShowsTicker(*r.caps[i]); })) {
      if (last) *last = std::move(r);
      return true;
    }
    std::this_thread::sleep_for(200ms);
  }
  if (!g_stop && !OutOfDisk()) Line("the ticker did not show on the bottom row");
  return false;
}

constexpr int kControlPort = 51002, kDownloadPort = 51005;

// The wall server of the demonstration, on PC 1 (or this host) beside its player, and
// what it is told to offer.
class Server {
 public:
  Server(DemoWall& wall, fs::path files, fs::path log, std::vector<OfferedFile> offered)
      : wall_(wall), files_(std::move(files)), log_(std::move(log)), offered_(std::move(offered)) {}

  bool Start() {
    std::error_code ec;
    fs::remove(log_, ec);
    proc_ = wall_.StartOn(0,
                          {"python3", (SelfDir() / "wallserver.py").string(), "--bind", Address(), "--control-port",
                           std::to_string(kControlPort), "--download-port", std::to_string(kDownloadPort), "--files",
                           files_.string(), "--log", log_.string(), "--oper-mode", "Scene Control", "--sniff-port", "20005"},
                          {}, "wallserver", true);
    return proc_ && proc_->WaitOutput("READY", 30s);
  }
  // On this host the server listens on the loopback only: nothing of it reaches the network.
  std::string Address() const { return wall_.Simulated() ? wall_.Site(0).address : "127.0.0.1"; }
  std::string Output() const { return proc_ ? proc_->Output() : std::string(); }

  // The node id PC i's agent sends: its adapter's MAC.
  std::string Node(size_t i) const {
    std::string node;
    for (char c : wall_.Site(i).mac)
      if (c != ':') node += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return node;
  }

  // Offers the layout (contents) or the ticker (text) to every PC, each with its own
  // monitor, and tells every agent to ask for it. The layout goes out as the update that
  // plays it (0x1014): 0x1002 is the editor's, which puts the players in edit mode, where
  // scenes never change and no player takes the wall's scene time.
  // `only`: to that PC alone (a PC that joins a wall already playing).
  void Announce(bool text, std::optional<size_t> only = std::nullopt) {
    for (size_t i = 0; i < wall_.Size(); ++i) {
      if (only && i != *only) continue;
      const PcSite& s = wall_.Site(i);
      const std::string node = Node(i);
      std::string offer = std::string("{\"cmd\": \"offer\", \"kind\": \"") + (text ? "text" : "contents") +
                          "\", \"vmid\": \"VM00" + std::to_string(i + 1) + "\", \"id\": \"" +
                          (text ? kTickerId : kLayoutId) + "\", \"filename\": \"" + (text ? kTickerName : kLayoutName) +
                          "\", \"scene\": 1";
      if (!node.empty()) offer += ", \"node\": \"" + node + "\"";
      proc_->Send(offer + "}");
      proc_->Send("{\"cmd\": \"udp\", \"to\": \"" + s.address + "\", \"port\": " + std::to_string(kControlPort) +
                  (text ? ", \"id\": \"0x1006\", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" +
                              std::string(kTickerId) + "\"]]}"
                        : ", \"id\": \"0x1014\"}"));
    }
  }

  // The result reports of one kind the server got from PC i so far.
  std::vector<std::string> Reports(size_t i, bool text) const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    const std::string from = "\"node\": \"" + Node(i) + "\"";
    for (std::string line; std::getline(in, line);)
      if (line.find("\"hex\": \"0x1012\"") != std::string::npos && line.find(from) != std::string::npos &&
          line.find(text ? "\"Text Update\"" : "\"Contents Update\"") != std::string::npos)
        out.push_back(line);
    return out;
  }

  // Files of PC i's repository that arrived whole.
  int Downloaded(size_t i) const {
    int n = 0;
    std::error_code ec;
    for (const OfferedFile& f : offered_)
      n += fs::file_size(wall_.Site(i).root / "repo" / "Contents" / f.id / f.name, ec) == f.size && !ec;
    return n;
  }
  int Files() const { return static_cast<int>(offered_.size()); }

 private:
  DemoWall& wall_;
  fs::path files_, log_;
  std::vector<OfferedFile> offered_;
  std::unique_ptr<Program> proc_;
};

// The server offers the layout, then the ticker; every agent downloads both, waits for the
// wall and tells its player to play. Ends once every PC reported both updates done.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// After PC `pc`'s player got its play command: whether it shows the frame the others show
// within `limit` of it. The wall is judged on the captures of one instant, the last one of
// the players' capture grid within the limit: what the PCs showed then, however long the
// captures take to come back on a loaded machine. A PC that had not joined by then is
// followed a while longer, so a late join is reported with its time.
// How soon a restarted PC shows the wall's frame after its play command. In the picture scene
// it joins on the next tick. One that joins the running playlist scene counts that scene from
// its own load until its scene reports go out (a new content sends none on its first four
// ticks) and the wall's time moves its scene start on; the next media step shows the wall's
// picture: about six ticks, and the loads take longer on a busy machine (8 s seen beside
// other work). At the latest it joins the next scene on its tick: the playlist scene's 12 s
// and a few seconds bound it.
constexpr std::chrono::milliseconds kRejoinLimit{15000};

bool RejoinsWithin(DemoWall& wall, size_t pc, std::chrono::milliseconds limit) {
  const auto played = [&] { return Count(wall.Output(pc), "LoadTLLContents()") > 0; };
  for (auto end = Clock::now() + 60s; !played(); std::this_thread::sleep_for(20ms))
    if (g_stop || Clock::now() > end) {
      Line("PC " + std::to_string(pc + 1) + "'s player got no play command");
      return false;
    }
  const int64_t startNs = plat::WallNs();
  const int64_t limitNs = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  const int64_t judgedNs = (startNs + limitNs) / kCaptureGridNs * kCaptureGridNs;
  const std::vector<size_t> all = AllPcs(wall);
  for (auto end = Clock::now() + limit + 8s; !g_stop && Clock::now() < end;) {
    const Round r = TakeRound(wall, all, judgedNs);
    const int64_t at = (r.atNs - startNs) / 1'000'000;
    Progress("rejoining: frames on the PCs " + Frames(r) + " at " + std::to_string(at) + " ms");
    // The picture scene has no frame code: every PC on it is the same picture.
    const bool grid = CheckRound(r.caps, nullptr, g_onePc).PictureScene();
    if (r.Spread() == 0 || grid) {
      Line("PC " + std::to_string(pc + 1) + " shows the wall's " +
           (grid ? std::string("picture scene") : "frame " + std::to_string(*r.frames[0])) + " " + std::to_string(at) +
           " ms after its play command");
      if (r.atNs <= startNs + limitNs) return true;
      Line("  later than " + std::to_string(limit.count()) + " ms");
      return false;
    }
  }
  Line("PC " + std::to_string(pc + 1) + " did not show the wall's frame");
  return false;
}

bool Deliver(DemoWall& wall, Server& server, std::chrono::seconds limit, std::optional<size_t> only = std::nullopt) {
  const size_t n = only ? 1 : wall.Size();
  const int all = static_cast<int>(n) * server.Files();
  auto pc = [&](size_t k) { return only ? *only : k; };
  for (bool text : {false, true}) {
    std::vector<size_t> before(n);
    for (size_t k = 0; k < n; ++k) before[k] = server.Reports(pc(k), text).size();
    server.Announce(text, only);
    for (auto end = Clock::now() + limit;;) {
      int got = 0;
      size_t reported = 0;
      for (size_t k = 0; k < n; ++k) {
        got += server.Downloaded(pc(k));
        reported += server.Reports(pc(k), text).size() > before[k];
      }
      // The counts only go up: the layout's PCs stay counted while the ticker comes.
      Progress("downloading " + std::to_string(got) + "/" + std::to_string(all) + " files, " +
               (text ? std::to_string(n) + "/" + std::to_string(n) + " PCs done with the layout, " +
                           std::to_string(reported) + "/" + std::to_string(n) + " with the ticker"
                     : std::to_string(reported) + "/" + std::to_string(n) + " PCs done with the layout"));
      if (reported == n) break;
      if (g_stop || OutOfDisk()) return false;
      if (Clock::now() > end) {
        Line(std::string("the PCs did not all report the ") + (text ? "ticker" : "layout") + " downloaded; agent 1 said:\n" +
             wall.AgentOutput(0).substr(0, 4000));
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    for (size_t i = 0; i < n; ++i) {
      const std::string report = server.Reports(i, text).back();
      if (report.find("[\"Status\", \"Ok\"]") == std::string::npos) {
        Line("PC " + std::to_string(i + 1) + " reported a failed update: " + report);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out = "wall-run";
  int seconds = 0, soakMinutes = 0, rounds = -1;
  Media media = Media::Pictures;
  bool quick = false, killRejoin = false, windows = false;
  ServeOptions serve;
  std::optional<fs::path> userDir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--out" && (v = next())) out = v;
    else if (a == "--seconds" && (v = next())) seconds = std::max(5, std::atoi(v));
    else if (a == "--soak-minutes" && (v = next())) soakMinutes = std::max(1, std::atoi(v));
    else if (a == "--rounds" && (v = next())) rounds = std::max(1, std::atoi(v));
    else if (a == "--media" && (v = next()) && (std::strcmp(v, "video") == 0 || std::strcmp(v, "pictures") == 0))
      media = std::strcmp(v, "video") == 0 ? Media::Video : Media::Pictures;
    else if (a == "--quick") quick = true;
    else if (a == "--windows") windows = true;
    else if (a == "--kill-rejoin") killRejoin = true;
    else if (a == "--one-pc") g_onePc = true;
    else if (a == "--content" && (v = next())) userDir = fs::absolute(v);
    else if (std::string err; const int taken = TakeServeOption(a, i + 1 < argc ? argv[i + 1] : nullptr, &serve, &err)) {
      if (taken < 0) {
        std::fprintf(stderr, "%s\n%s%s", err.c_str(), kUsage, kServeUsage);
        return 2;
      }
      i += taken - 1;
    } else {
      std::fputs(kUsage, stderr);
      std::fputs(kServeUsage, stderr);
      return 2;
    }
  }
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // A helper program that dies (the encoder) fails its step with a message, not this run.
  ::signal(SIGPIPE, SIG_IGN);

  Progress("setting up");
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty() && !g_onePc) {
    Line("no simulated PCs here (" + why + "): one PC on this host shows the whole wall");
    g_onePc = true;
  }
  if (userDir && serve.pcs.empty() && (windows || killRejoin || soakMinutes > 0 || media != Media::Pictures)) {
    Line("--content plays your files with --quick, --rounds, --one-pc, --out or --serve; not with --media, --windows, "
         "--kill-rejoin or --soak-minutes");
    return 2;
  }
  if ((serve.columns > 0 || serve.keepLayout) && serve.pcs.empty()) {
    Line("--grid and --keep-layout place your content on the PCs of --serve");
    return 2;
  }
  if (g_onePc && killRejoin) {
    Line("--kill-rejoin needs the 2x2 wall of simulated PCs (root)");
    return 2;
  }
  std::error_code ec;
  out = fs::absolute(out);
  g_out = out;
  // One run per folder: a second one would mix its pictures, logs and PCs' data roots
  // into the first one's.
  RunLock runLock;
  std::string lockErr;
  if (!runLock.Take(out, &lockErr)) {
    Line("refused: " + lockErr);
    return 1;
  }
  if (!serve.pcs.empty()) {
    serve.out = out;
    serve.serverScript = SelfDir() / "wallserver.py";
    if (serve.bind.empty()) {
      Line("--serve needs --bind ADDR: this host's address that the PCs were pointed at (tilora-pcsetup --server)");
      return 2;
    }
    if (seconds > 0) serve.seconds = seconds;
    serve.content = userDir;
    return ServePcs(serve, g_stop);
  }
  // Made afresh: a file left by an earlier run in this folder (another mode, other files of
  // the user's) would be offered to the wall with this run's.
  fs::remove_all(out / "content", ec);
  fs::create_directories(out / "content", ec);
  const fs::path content = out / "content";
  if (seconds == 0) seconds = media == Media::Video ? 60 : 12;
  const bool roundsGiven = rounds >= 0;
  if (rounds < 0) rounds = media == Media::Video ? 60 : 12;
  std::string err;
  UserContent user;
  if (userDir) {
    // The user's files instead of the demonstration's: a scene each, across the whole wall.
    Progress("reading your content in " + userDir->string());
    if (!LoadUserContent(*userDir, content, &user, &err, &g_stop, g_onePc)) {
      if (!g_stop) return Fail("--content: " + err);
      Line("stopped (interrupted) while reading your content; the run did not finish");
      return 130;
    }
    int videos = 0, ms = 0;
    for (const PlayItem& it : user.items) videos += it.video, ms += it.ms;
    Line("your content: " + std::to_string(videos) + " videos and " + std::to_string(user.items.size() - videos) +
         " pictures, " + std::to_string((ms + 999) / 1000) + " s a pass");
    for (const std::string& n : user.notes) Line("  left out " + n);
    if (!roundsGiven) rounds = 2 * ((ms + 999) / 1000);  // two passes, a round a second
    if (!MakeTicker(content, g_onePc,
                    "Your own content on the demonstration wall: " + std::to_string(videos) + " videos and " +
                        std::to_string(user.items.size() - videos) +
                        " pictures, one after the other across every screen, every PC on the same frame."))
      return Fail("cannot make the ticker");
  } else {
    bool made = MakePicture(content / "grid.bmp") && MakeTicker(content, g_onePc);
    if (media == Media::Video) {
      Progress("making content: video of " + std::to_string(seconds) + " s");
      made = made && MakeVideo(content / "wall.mp4", seconds * kFps, &err);
    } else {
      Progress("making content: " + std::to_string(kCodedPictures) + " coded pictures");
      made = made && MakeCodedPictures(content);
    }
    if (!made) return Fail("cannot make the content" + (err.empty() ? std::string() : ": " + err));
  }
  LayoutOptions layout;
  layout.media = media;
  layout.firstMs = seconds * 1000;
  layout.pictureMs = 5000;
  layout.onePc = g_onePc;
  layout.content = content;
  layout.items = user.items;
  if (soakMinutes > 0 && media == Media::Pictures) {
    // The coded pictures go round for the whole soak, a change every 2 s.
    layout.firstMs = (soakMinutes * 60 + 120) * 1000;
    layout.itemMs = 2000;
  }
  {
    std::ofstream layoutFile(content / kLayoutName);
    layoutFile << WallLayout(layout);
    layoutFile.close();
    if (!NoteWrite(static_cast<bool>(layoutFile), content / kLayoutName)) return Fail(WriteFailure());
  }
  std::vector<std::string> userFiles;
  for (const PlayItem& it : user.items) userFiles.push_back(it.name);
  std::vector<OfferedFile> offered = StageServerFiles(content, out / "server", &err, userFiles);
  if (offered.empty()) return Fail("cannot lay out the server's files: " + err);

  const int pcs = g_onePc ? 1 : 4;
  Progress("setting up: a wall of " + std::to_string(pcs) + (g_onePc ? " PC" : " PCs"));
  std::unique_ptr<DemoWall> wallPtr = g_onePc ? std::make_unique<DemoWall>(DemoWall::OnThisHost{}, out, SelfDir() / "screenrunner")
                                              : std::make_unique<DemoWall>(pcs, SelfDir() / "screenrunner");
  DemoWall& wall = *wallPtr;
  if (!wall.Error().empty()) return Fail("cannot build the wall: " + wall.Error());
  // Each program's output goes beside the pictures, however the run ends.
  struct KeepLogs {
    DemoWall& wall;
    fs::path out;
    bool written = false;
    // False when a log could not be written whole (noted for the run's verdict).
    bool Write() {
      written = true;
      bool ok = true;
      for (size_t i = 0; i < wall.Size(); ++i) {
        for (bool agent : {false, true}) {
          const fs::path f = out / ("pc" + std::to_string(i + 1) + (agent ? "-agent.log" : ".log"));
          std::ofstream o(f);
          o << (agent ? wall.AgentOutput(i) : wall.Output(i));
          o.close();
          ok = NoteWrite(static_cast<bool>(o), f) && ok;
        }
      }
      return ok;
    }
    ~KeepLogs() {
      if (!written) Write();
    }
  } keepLogs{wall, out};
  Server server(wall, out / "server", out / "wallserver.jsonl", offered);
  for (size_t i = 0; i < wall.Size(); ++i)
    if (!WritePcSettings(wall.Site(i).root, wall.Site(i).ifName, server.Address(), &err))
      return Fail("cannot prepare PC " + std::to_string(i + 1) + ": " + err);
  std::vector<std::unique_ptr<VirtualDisplay>> displays;
  if (windows) {
    Progress("setting up: virtual displays");
    for (size_t i = 0; i < wall.Size(); ++i) {
      displays.push_back(std::make_unique<VirtualDisplay>(1920, 1080));
      if (!displays.back()->Ok()) return Fail("cannot start a virtual display (Xvfb)");
      wall.SetPlayerEnv(i, {"DISPLAY=" + displays.back()->Name()});
    }
  }
  for (size_t i = 0; i < wall.Size() && !g_stop; ++i) {
    Progress("starting players " + std::to_string(i + 1) + "/" + std::to_string(wall.Size()));
    if (!wall.StartPlayer(i)) return Fail("player " + std::to_string(i + 1) + " did not start:\n" + wall.Output(i));
  }
  for (size_t i = 0; i < wall.Size() && !g_stop; ++i) {
    Progress("starting agents " + std::to_string(i + 1) + "/" + std::to_string(wall.Size()));
    if (!wall.StartAgent(i, SelfDir() / "nodewarden"))
      return Fail("agent " + std::to_string(i + 1) + " did not start:\n" + wall.AgentOutput(i).substr(0, 4000));
  }
  Progress("starting the wall server");
  if (!g_stop && !server.Start()) return Fail("the wall server did not start:\n" + server.Output());
  int rc = 0;
  std::optional<Round> tickerSeen;
  if (!g_stop && (!Deliver(wall, server, 180s) || !WaitTicker(wall, 60s, &tickerSeen))) rc = 1;
  const auto playStart = Clock::now();
  const int firstFrame = media == Media::Video ? 0 : CodedPictureFrame(0);
  // A run that plays the layout judges its rounds from the first one; the others go on
  // once the wall is seen in step.
  const bool judged = !quick && !killRejoin && soakMinutes == 0;
  if (rc == 0 && !g_stop && userDir) {
    int passMs = 0;
    for (const PlayItem& it : user.items) passMs += it.ms;
    const auto limit = std::chrono::seconds(60 + (quick ? 2 * passMs / 1000 : rounds * 3 / 2));
    if (!RunContentRounds(wall, out, user, quick, rounds, limit, g_stop) && !g_stop) rc = 1;
  } else if (rc == 0 && !g_stop && judged) {
    const auto limit = std::chrono::seconds(60 + rounds * 3 / 2);
    if (!RunRounds(wall, out, rounds, limit, std::move(tickerSeen)) && !g_stop) rc = 1;
  } else if (rc == 0 && !g_stop && !WaitInStep(wall, out, 60s, "playing", firstFrame) && !g_stop) {
    if (!OutOfDisk())
      Line("the wall was not seen in step with continuous seams; player 1 said:\n" + wall.Output(0).substr(0, 4000));
    rc = 1;
  }
  if (rc == 0 && windows && !g_stop) {
    // The windows themselves, from screenshots of the displays taken at once.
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
        std::optional<int> f = sh ? FrameIn(*sh) : std::nullopt;
        frames += (frames.empty() ? "" : " ") + (f ? std::to_string(*f) : std::string("-"));
        if (!f0) f0 = f;
        same = same && f && f0 && *f == *f0 && *f > firstFrame;
        caps.push_back(sh ? *sh : Image{});
      }
      Progress("windows: frames on the displays " + frames);
      if (!same) continue;
      Image stitched = Stitched(caps);
      SeamScore sc = CheckSeams(stitched);
      NoteWrite(WritePng(out / "windows-stitched.png", stitched), out / "windows-stitched.png");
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
    // The rest plays on when it is seen in step on one picture and later on another. The
    // playlist and the scenes loop, so a lower frame number is moving on too; a PC that was
    // the clock master takes the wall's clock with it for 5 s until another one claims it.
    std::optional<int> first, last;
    for (auto end = Clock::now() + 20s; Clock::now() < end && !g_stop && !last;) {
      Round r = TakeRound(wall, rest);
      Progress("playing on without PC " + std::to_string(victim + 1) + ": frames " + Frames(r));
      if (r.Spread() < 0 || r.Spread() > 1) continue;
      if (!first)
        first = r.frames[0];
      else if (*r.frames[0] != *first)
        last = r.frames[0];
    }
    if (!first || !last) {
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
        // The wall server offers the layout to the restarted PC alone: its agent's play
        // command. It joins the show the others play on; they are told nothing.
        auto plays = [&](size_t i) { return Count(wall.Output(i), "LoadTLLContents()"); };
        std::vector<size_t> playsBefore;
        for (size_t i : rest) playsBefore.push_back(plays(i));
        if (!Deliver(wall, server, 180s, victim) || !RejoinsWithin(wall, victim, kRejoinLimit) || !WaitTicker(wall, 60s) ||
            !WaitInStep(wall, out, 60s, "rejoined", -1))
          rc = 1;
        for (size_t k = 0; k < rest.size(); ++k)
          if (plays(rest[k]) != playsBefore[k]) {
            Line("PC " + std::to_string(rest[k] + 1) + " started its show again while PC " + std::to_string(victim + 1) +
                 " rejoined");
            rc = 1;
          }
      }
    }
  }
  if (rc == 0 && soakMinutes > 0 && !g_stop) {
    // Player and agent of every PC.
    const size_t n = wall.Size() * 2;
    auto pidOf = [&](size_t k) { return k % 2 == 0 ? wall.PlayerPid(k / 2) : wall.AgentPid(k / 2); };
    std::vector<std::optional<Usage>> first(n), last(n);
    std::vector<long> maxRss(n);
    std::vector<int> maxFiles(n);
    const auto end = Clock::now() + std::chrono::minutes(soakMinutes);
    int rounds = 0, inStep = 0, coded = 0;
    const std::vector<size_t> all = AllPcs(wall);
    while (Clock::now() < end && !g_stop) {
      for (size_t k = 0; k < n; ++k) {
        auto u = ProcessUsage(pidOf(k));
        if (!u) {
          Line(std::string(k % 2 == 0 ? "player" : "agent") + " of PC " + std::to_string(k / 2 + 1) + " is gone");
          rc = 1;
          break;
        }
        if (!first[k] && Clock::now() - playStart > 20s) first[k] = u;
        last[k] = u;
        maxRss[k] = std::max(maxRss[k], u->rssKiB);
        maxFiles[k] = std::max(maxFiles[k], u->files);
      }
      if (rc != 0) break;
      Round r = TakeRound(wall, all);
      ++rounds;
      coded += r.Spread() >= 0;
      inStep += r.Spread() >= 0 && r.Spread() <= 1;
      auto left = std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()).count();
      Progress("soak: " + std::to_string(left) + " s left, frames " + Frames(r) + ", RSS KiB of player 1 " +
               std::to_string(last[0] ? last[0]->rssKiB : 0));
      for (int k = 0; k < 50 && !g_stop; ++k) std::this_thread::sleep_for(100ms);
    }
    std::string report = "soak of " + std::to_string(soakMinutes) + " min: " + std::to_string(inStep) + "/" +
                         std::to_string(rounds) + " rounds in step (rounds in the grid scene read no code)\n";
    bool flat = true;
    for (size_t k = 0; k < n && rc == 0; ++k) {
      if (!first[k] || !last[k]) continue;
      const bool memFlat = last[k]->rssKiB <= first[k]->rssKiB + std::max(8192L, first[k]->rssKiB / 10);
      const bool filesFlat = last[k]->files <= first[k]->files + 2;
      flat = flat && memFlat && filesFlat;
      char buf[260];
      std::snprintf(buf, sizeof buf, "  PC %zu: %s RSS %ld -> %ld KiB (max %ld), open files %d -> %d (max %d): %s\n",
                    k / 2 + 1, k % 2 == 0 ? "player" : "agent ", first[k]->rssKiB, last[k]->rssKiB, maxRss[k],
                    first[k]->files, last[k]->files, maxFiles[k], memFlat && filesFlat ? "flat" : "GROWING");
      report += buf;
    }
    // A round's captures show one wall instant; a change of picture a frame late on one PC
    // is let pass here, the rounds of a played layout judge the frames strictly.
    const bool together = coded > 0 && inStep * 10 >= coded * 8;
    report += together ? "the PCs stayed in step\n" : "the PCs went OUT OF STEP\n";
    Line(report + (flat ? "memory and open files flat on every PC" : "memory or open files grew"));
    std::ofstream soakFile(out / "soak.txt");
    soakFile << report;
    soakFile.close();
    NoteWrite(static_cast<bool>(soakFile), out / "soak.txt");
    if (!flat || !together) rc = 1;
  }
  keepLogs.Write();
  if (g_stop) {
    Line(g_onePc ? "stopped (interrupted); the run did not finish" : "stopped (interrupted); the run did not finish; removing the simulated PCs");
    return 130;
  }
  // Whatever the wall did, a run whose pictures or logs did not reach the disk whole did
  // not do its job.
  std::string cause = WriteFailure();
  if (cause.empty() && OutOfDisk()) cause = DiskFull(g_out);
  if (!cause.empty()) return Fail(cause);
  if (rc != 0) return Fail("see above");
  Line("done: " + (out / "stitched.png").string());
  return 0;
}
