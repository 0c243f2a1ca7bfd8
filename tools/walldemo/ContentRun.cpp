#include "ContentRun.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "RunConsole.h"
#include "RunGuard.h"
#include "platform/Time.h"

namespace walldemo {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace contentrun {

// The wall instant (ms) of a player's last capture, from its log; -1 when it has none. A
// player that takes up the capture request late (a busy PC) captures the next instant of its
// grid instead of the one the others captured.
int64_t LastCaptureInstantMs(const std::string& out) {
  static const std::string kSaid = "CapturePlayerScreen: wall instant ";
  const size_t at = out.rfind(kSaid);
  if (at == std::string::npos) return -1;
  return std::strtoll(out.c_str() + at + kSaid.size(), nullptr, 10);
}

}  // namespace contentrun

bool RunContentRounds(DemoWall& wall, const fs::path& out, const UserContent& uc, bool quick, int rounds,
                      std::chrono::seconds limit, const std::atomic<bool>& stop) {
  const std::vector<size_t> all = AllPcs(wall);
  std::error_code ec;
  fs::create_directories(out / "frames", ec);
  // --quick looks twice a second, to be done soon; judged runs a round a second.
  const int64_t apartNs = quick ? 500'000'000 : 1'000'000'000;
  const bool anyVideo = uc.Has(true);
  std::vector<bool> seen(uc.items.size(), false);
  int taken = 0, inStep = 0, notJudged = 0, waited = 0, retaken = 0;
  std::vector<std::string> broken;
  std::string summary;
  bool wrote = false;
  int64_t notBefore = 0;
  FreezeWatch frozen;  // a wall that stays on one frame is in step with itself every round
  auto allSeen = [&] { return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }); };
  for (auto end = Clock::now() + limit; !stop && !OutOfDisk();) {
    if (quick ? allSeen() && wrote : taken >= rounds) break;
    if (Clock::now() > end) {
      Line("the rounds ran out of time: " + std::to_string(taken) + " taken");
      break;
    }
    const Round r = TakeRound(wall, all, notBefore);
    notBefore = r.atNs + apartNs;
    // The captures of a round must show one instant; a PC that captured another one makes a
    // round that cannot be judged as one, and it is taken again.
    std::string elsewhen;
    for (size_t k = 0; k < r.caps.size(); ++k) {
      const int64_t ms = r.caps[k] ? contentrun::LastCaptureInstantMs(wall.Output(all[k])) : -1;
      if (ms >= 0 && ms != r.atNs / 1000000)
        elsewhen += " PC " + std::to_string(all[k] + 1) + " at " + std::to_string(ms - r.atNs / 1000000) + " ms;";
    }
    if (!elsewhen.empty()) {
      Progress("playing: a round of captures of other instants (" + elsewhen + " taken again)");
      ++retaken;
      continue;
    }
    std::vector<Image> caps;
    std::vector<bool> given;
    for (const auto& c : r.caps) {
      caps.push_back(c ? *c : Image{});
      given.push_back(c.has_value());
    }
    const Image stitched = Stitched(caps);
    PixelRound p = JudgeOnPixels(stitched, uc, given, g_onePc);
    frozen.Check(stitched, r.atNs, uc, g_onePc, &p);
    // Until the user's content first shows (the players start it at the wall's agreed
    // instant), there is nothing to judge.
    if (taken == 0 && p.item < 0) {
      Progress("playing: waiting for your content on the PCs (" + std::to_string(++waited) + ")");
      continue;
    }
    char name[64];
    std::snprintf(name, sizeof name, "wall-%04d.png", ++taken);
    NoteWrite(WritePng(out / "frames" / name, stitched), out / "frames" / name);
    const char* verdict = p.verdict == PixelRound::Verdict::InStep     ? "in step"
                          : p.verdict == PixelRound::Verdict::NotJudged ? "not judged"
                                                                        : "BROKEN";
    summary += std::string(name) + "  wall instant " + std::to_string(r.atNs / 1000000) + " ms  " + verdict + "  " +
               p.Describe(uc) + "\n";
    if (p.verdict == PixelRound::Verdict::InStep) {
      ++inStep;
      const bool video = uc.items[p.item].video;
      seen[p.item] = true;
      if (!wrote && (video || !anyVideo)) {
        for (size_t i = 0; i < caps.size(); ++i) {
          const fs::path f = out / ("pc" + std::to_string(i + 1) + ".png");
          NoteWrite(WritePng(f, caps[i]), f);
        }
        NoteWrite(WritePng(out / "stitched.png", stitched), out / "stitched.png");
        Line("playing: " + p.Describe(uc) + ": in step; stitched wall in " + (out / "stitched.png").string());
        wrote = true;
      }
    } else if (p.verdict == PixelRound::Verdict::NotJudged) {
      ++notJudged;
    } else {
      broken.push_back("round " + std::to_string(taken) + " (frames/" + name + ", wall instant " +
                       std::to_string(r.atNs / 1000000) + " ms): " + p.Describe(uc));
      Line("playing: round " + std::to_string(taken) + " broken: " + p.Describe(uc));
    }
    Progress("playing: round " + std::to_string(taken) + (quick ? "" : "/" + std::to_string(rounds)) + ", " +
             p.Describe(uc) + ", " + std::to_string(inStep) + " in step");
  }
  if (stop) return false;
  std::string report = "rounds: " + std::to_string(inStep) + " of " + std::to_string(taken) +
                       " rounds in step on pixels, " + std::to_string(notJudged) + " not judged (a still picture" +
                       " cannot tell), " + std::to_string(broken.size()) + " broken";
  if (retaken > 0)
    report += " (" + std::to_string(retaken) + " more taken again: a PC captured another instant than the others)";
  for (const std::string& b : broken) report += "\n  " + b;
  report += "\nfiles seen on the wall in step:";
  for (size_t i = 0; i < uc.items.size(); ++i)
    report += "\n  " + uc.origin[i] + " (" + uc.items[i].name + ", " + (uc.items[i].video ? "video" : "picture") +
              "): " + (seen[i] ? "yes" : "NO");
  Line(report);
  {
    std::ofstream f(out / "frames" / "rounds.txt");
    f << summary << report << "\n";
    f.close();
    NoteWrite(static_cast<bool>(f), out / "frames" / "rounds.txt");
  }
  // --quick ends once every file was seen in step; a judged run must keep every round.
  return wrote && (quick ? allSeen() : taken == rounds && broken.empty());
}

}  // namespace walldemo
