#pragma once
// What a run of the demonstration shares between its phases: its lines on the console (a
// progress line that is overwritten on a terminal, lines that stay), its verdict when it
// fails, its output folder, and the rounds of captures it judges.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Demo.h"

namespace walldemo {

// A progress line (replaced by the next one on a terminal; a line that says nothing new is
// not written again) and a line that stays.
void Progress(const std::string& s);
void Line(const std::string& s);

// The run's output folder, once known.
extern std::filesystem::path g_out;
// A run that did not do its job: says why (and when the output's disk is full, that too)
// and gives the exit status.
int Fail(const std::string& why);
// A full disk stops the run at once: the players' captures and the pictures cannot land.
bool OutOfDisk();

std::filesystem::path SelfDir();

// One PC of the wall shows it all: its capture is the whole wall.
extern bool g_onePc;
std::optional<int> FrameIn(const Image& capture);
Image Stitched(const std::vector<Image>& caps);

struct Round {
  std::vector<std::optional<Image>> caps;
  std::vector<std::optional<int>> frames;
  int64_t atNs = 0;  // the wall instant the captures show
  int Spread() const;  // frames between the first and last PC; -1 when a code did not read
};
Round TakeRound(DemoWall& wall, const std::vector<size_t>& pcs, int64_t notBeforeNs = 0);
std::string Frames(const Round& r);
std::vector<size_t> AllPcs(const DemoWall& wall);

}  // namespace walldemo
