#pragma once
// The rounds of a run that plays the user's own content: each round's captures of one wall
// instant judged on pixels against the user's files.
#include <atomic>
#include <chrono>
#include <filesystem>

#include "Content.h"
#include "Demo.h"

namespace walldemo {

// Rounds until every file was seen on the wall in step (quick), or until `rounds` rounds
// were judged, a second apart. Each judged round's stitched wall goes to frames/ with a line
// in frames/rounds.txt; the first round in step on a video (on a picture when there is no
// video) to stitched.png and pcN.png. False when a file was never seen in step, or (not
// quick) a round was out of step.
bool RunContentRounds(DemoWall& wall, const std::filesystem::path& out, const UserContent& uc, bool quick, int rounds,
                      std::chrono::seconds limit, const std::atomic<bool>& stop);

}  // namespace walldemo
