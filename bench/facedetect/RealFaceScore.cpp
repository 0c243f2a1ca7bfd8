/*
 * Runs a detector over frames with known faces, matches its boxes to those faces and prints the
 * tallies as one line. Run adds to the Score it is given, so several calls can share one, and
 * Merge sums Scores gathered apart. Rates are worked out only in Print, from the summed counts.
 */
#include "RealFaceScore.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace realface {

bool Finds(const Box& d, const Box& f) {
  const double dx = d.x + d.w / 2 - (f.x + f.w / 2), dy = d.y + d.h / 2 - (f.y + f.h / 2);
  // Height has no limit of its own: both offsets are held to the face's width. For a face 100
  // wide, a box 60 wide whose centre is 10 off passes (10 <= 40, 60 >= 50).
  return std::fabs(dx) <= 0.4 * f.w && std::fabs(dy) <= 0.4 * f.w && d.w >= 0.5 * f.w && d.w <= 2.0 * f.w;
}

int SizeClass(double width) { return width < 40 ? 0 : width <= 80 ? 1 : 2; }

void Score::Merge(const Score& o) {
  auto add = [](Tally& a, const Tally& b) {
    a.faces += b.faces;
    a.found += b.found;
  };
  add(all, o.all);
  for (int k = 0; k < kSizeClasses; ++k) {
    add(bySize[k], o.bySize[k]);
  }
  add(byTurn[0], o.byTurn[0]);
  add(byTurn[1], o.byTurn[1]);
  falsePositives += o.falsePositives;
  frames += o.frames;
  ms += o.ms;
}

void Run(const Detector& det, const std::vector<Frame>& frames, Score& s) {
  for (const Frame& f : frames) {
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<Box> found = det(f.image);
    s.ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ++s.frames;
    std::vector<bool> used(found.size(), false);
    for (const Face& face : f.faces) {
      bool hit = false;
      // The first unclaimed box that fits wins, not the nearest, and a claimed box cannot count
      // for a second face.
      for (size_t i = 0; i < found.size() && !hit; ++i) {
        if (!used[i] && Finds(found[i], face.box)) {
          used[i] = true;
          hit = true;
        }
      }
      s.all.Add(hit);
      s.bySize[SizeClass(face.box.w)].Add(hit);
      s.byTurn[static_cast<int>(face.turn)].Add(hit);
    }
    for (size_t i = 0; i < found.size(); ++i) {
      // Two boxes on one face give one found and no false positive; in a frame without faces each
      // box is false.
      bool onFace = used[i];
      for (const Face& face : f.faces) {
        // A second box on a found face is no false face of the scene.
        onFace = onFace || Finds(found[i], face.box);
      }
      s.falsePositives += onFace ? 0 : 1;
    }
  }
}

namespace {

void PrintTally(const char* label, const Tally& t) {
  if (t.faces == 0) {
    std::printf("  %s    -   ", label);
  } else {
    std::printf("  %s %3.0f (%2d/%2d)", label, 100.0 * t.found / t.faces, t.found, t.faces);
  }
}

}  // namespace

void Print(const std::string& name, const Score& faces, const Score& free) {
  std::printf("%-32s recall %5.1f %% (%3d/%3d)", name.c_str(), 100.0 * faces.all.found / std::max(1, faces.all.faces),
              faces.all.found, faces.all.faces);
  PrintTally("<40", faces.bySize[0]);
  PrintTally("40-80", faces.bySize[1]);
  PrintTally(">80", faces.bySize[2]);
  PrintTally("frontal", faces.byTurn[0]);
  PrintTally("turned", faces.byTurn[1]);
  std::printf("  false/frame:");
  if (free.frames > 0) {
    std::printf(" face-free %.2f,", double(free.falsePositives) / free.frames);
  }
  // Pooled over frames: 300 ms in 30 and 40 ms in 10 give 8.5, not 7.
  std::printf(" with faces %.2f  scan %.1f ms\n", double(faces.falsePositives) / std::max(1, faces.frames),
              (faces.ms + free.ms) / std::max(1, faces.frames + free.frames));
}

}  // namespace realface
