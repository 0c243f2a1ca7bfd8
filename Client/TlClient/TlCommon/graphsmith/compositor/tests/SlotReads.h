#pragma once
// Frames timed on the slot grid and captures of slots, judged by the instant each capture
// was composed for: a busy machine may miss a slot (the capture then shows the picture still
// on screen, or the next one), never the frame a slot shows.
#include "Scene.h"

#include <graphsmith/compositor/OutputTiming.h>
#include <platform/Time.h>

#include <future>

namespace slots {

using namespace graphsmith;
using scene::Rgb;

constexpr int64_t kMs = 1000000LL;

struct Due {
  Rgb colour;
  int64_t at;
};

struct Shot {
  int64_t asked = 0;
  int64_t calledAt = 0;  // when the capture was asked for
  int64_t at = 0;        // the instant the frame was composed for
  Rgb colour{-1, -1, -1};
  // Asked for before its slot's compose could have started (at most a period ahead).
  bool InTime(int64_t periodNs) const { return calledAt < asked - periodNs; }
};

// The colour of a frame composed at wall time at: the newest frame due by then, else none.
inline Rgb Rule(const std::vector<Due>& frames, int64_t at, Rgb none) {
  Rgb c = none;
  for (const Due& d : frames)
    if (d.at <= at) c = d.colour;
  return c;
}

inline void Push(IVideoSink& sink, const Due& d) {
  VideoFrame f = scene::SolidBgrx(8, 8, d.colour);
  f.presentNs = d.at;
  sink.PushFrame(std::move(f));
}

// A slot of the grid a second or more ahead: time to queue frames and ask for captures
// before its frame is composed.
inline int64_t SlotAhead(int fps) {
  const sdl::SlotGrid grid(fps);
  return grid.Time(grid.AtOrAfter(plat::WallNs() + 1000 * kMs));
}

// Captures of the output at these instants, all asked for at once; the colour at (x, y).
inline std::vector<Shot> ReadAt(IMultiVMR9Wizard& wizard, const std::vector<int64_t>& instants, int x, int y) {
  std::vector<std::future<Shot>> pending;
  for (int64_t asked : instants)
    pending.push_back(std::async(std::launch::async, [&wizard, asked, x, y] {
      Shot s;
      s.asked = asked;
      s.calledAt = plat::WallNs();
      int w = 0, h = 0;
      std::vector<uint8_t> px;
      if (wizard.ReadFrameAt(asked, &w, &h, &px, &s.at) != S_OK || x >= w || y >= h) return s;
      EXPECT_GE(plat::WallNs(), asked) << "a slot's picture is handed over once its instant has come";
      s.colour = scene::At(px, w, x, y);
      return s;
    }));
  std::vector<Shot> out;
  for (auto& p : pending) out.push_back(p.get());
  return out;
}

inline uint64_t Missed(IMultiVMR9Wizard& wizard) {
  IMultiVMR9Wizard::OutputStats st;
  EXPECT_EQ(wizard.GetOutputStats(&st), S_OK);
  return st.slotsMissed;
}

// Each capture shows the frame due at the instant it was composed for, an instant of the
// grid; with no slot missed and the capture asked for in time, the very slot asked for.
inline void ExpectByRule(const std::vector<Shot>& shots, const std::vector<Due>& frames, Rgb none,
                         int64_t periodNs, bool noneMissed) {
  for (const Shot& s : shots) {
    const double slotMs = (s.asked - shots.front().asked) / 1e6;
    EXPECT_EQ(s.at % periodNs, 0) << "slot at +" << slotMs << " ms: composed off the grid";
    EXPECT_TRUE(scene::Near(s.colour, Rule(frames, s.at, none), 0))
        << "slot at +" << slotMs << " ms, composed for +" << (s.at - shots.front().asked) / 1e6 << " ms";
    if (noneMissed && s.InTime(periodNs)) {
      EXPECT_EQ(s.at, s.asked) << "slot at +" << slotMs << " ms";
    }
  }
}

}  // namespace slots
