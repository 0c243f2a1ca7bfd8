// Scoring of face detectors on frames with known faces: faces found by size and by turn, false
// faces, scan time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "FaceKit.h"

namespace realface {

struct Box {
  double x, y, w, h;
};

// A face looking at the camera, or clearly turned aside (judged from its marked points).
enum class Turn { kFrontal = 0, kTurned = 1 };

struct Face {
  Box box;
  Turn turn = Turn::kFrontal;
};

struct Frame {
  facekit::GreyImage image;
  std::vector<Face> faces;
};

// A detection finds a face when its centre lies within 40 % of the face's width of the face's
// centre and its width is between half and twice the face's.
bool Finds(const Box& d, const Box& f);

using Detector = std::function<std::vector<Box>(const facekit::GreyImage&)>;

// Face widths: under 40, 40-80, over 80 pixels.
constexpr int kSizeClasses = 3;
int SizeClass(double width);

struct Tally {
  int faces = 0, found = 0;
  void Add(bool hit) {
    ++faces;
    found += hit ? 1 : 0;
  }
};

struct Score {
  Tally all;
  Tally bySize[kSizeClasses];
  Tally byTurn[2];
  int falsePositives = 0, frames = 0;
  double ms = 0;
  void Merge(const Score& o);
};

void Run(const Detector& det, const std::vector<Frame>& frames, Score& s);
// One line: recall, recall by size and by turn, false faces per frame (face-free frames and
// frames with faces) and the mean scan time. `free` may be empty (no face-free frames).
void Print(const std::string& name, const Score& faces, const Score& free);

}  // namespace realface
