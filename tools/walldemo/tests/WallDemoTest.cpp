// The demonstration wall end to end: the walldemo program on four simulated PCs, and the
// seam check it relies on, which must tell a wall in step from one a frame apart.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <walldemo/Demo.h>

namespace fs = std::filesystem;
using namespace walldemo;

namespace {

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Quarter k of frame n as a player's capture shows it: letterboxed into 640 x 480.
Image CaptureOf(int n, int k) {
  Image f = VideoFrame(n);
  Image c{640, 480, std::vector<uint8_t>(640 * 480 * 3, 0)};
  const int ox = (k % 2) * kQuarterW, oy = (k / 2) * kQuarterH;
  for (int y = 0; y < kQuarterH; ++y)
    for (int x = 0; x < kQuarterW; ++x) std::memcpy(c.At(x, 60 + y), f.At(ox + x, oy + y), 3);
  return c;
}

}  // namespace

TEST(WallDemoTest, SeamCheckTellsAWallInStepFromOneOutOfStep) {
  struct Case {
    int frames[4];
    bool continuous;
  } cases[] = {
      {{40, 40, 40, 40}, true},
      {{40, 40, 40, 41}, false},  // one PC a frame ahead
      {{40, 39, 40, 40}, false},  // one a frame behind
      {{40, 40, 42, 42}, false},  // the bottom row two frames ahead
  };
  for (const Case& c : cases) {
    std::vector<Image> caps;
    for (int k = 0; k < 4; ++k) {
      caps.push_back(CaptureOf(c.frames[k], k));
      ASSERT_EQ(DemoWall::FrameOf(caps.back()), c.frames[k]);
    }
    SeamScore s = CheckSeams(Stitch(caps));
    EXPECT_EQ(s.Continuous(), c.continuous) << c.frames[0] << c.frames[1] << c.frames[2] << c.frames[3] << ": "
                                            << s.vertical << " " << s.horizontal;
  }
  // Quarters in the wrong places are not a wall either.
  std::vector<Image> swapped = {CaptureOf(7, 1), CaptureOf(7, 0), CaptureOf(7, 2), CaptureOf(7, 3)};
  EXPECT_FALSE(CheckSeams(Stitch(swapped)).Continuous());
}

// Runs walldemo with `args` into a fresh folder; its exit code.
static int RunDemo(const std::string& args, const fs::path& out) {
  fs::remove_all(out);
  const std::string cmd = Bin("walldemo").string() + " " + args + " --out " + out.string() + " 2>&1";
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WallDemoTest, RunCommandEndsWithAStitchedWallWhoseBarCrossesTheSeams) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-test-" + std::to_string(::getpid()));
  // The players in windows on virtual displays, their captures and the screenshots.
  const bool windows = fs::exists("/usr/bin/Xvfb");
  ASSERT_EQ(RunDemo(windows ? "--quick --windows" : "--quick", out), 0);
  // The written pictures are checked again here, from the files.
  if (windows) {
    std::optional<Image> shots = ReadPpm(out / "windows-stitched.ppm");
    ASSERT_TRUE(shots.has_value());
    EXPECT_TRUE(CheckSeams(*shots).Continuous());
  }
  std::optional<Image> wall = ReadPpm(out / "stitched.ppm");
  ASSERT_TRUE(wall.has_value());
  EXPECT_TRUE(CheckSeams(*wall).Continuous());
  std::optional<int> codes[4];
  for (int k = 0; k < 4; ++k) codes[k] = ReadCode(*wall, (k % 2) * kQuarterW + kCodeX, (k / 2) * kQuarterH + kCodeY);
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(codes[k].has_value()) << k;
    EXPECT_EQ(*codes[k], *codes[0]);
  }
  fs::remove_all(out);
}

// A player killed mid-play: the other three play on, and the player started again rejoins
// the wall at the next play command (the program checks each step and fails otherwise).
TEST(WallDemoTest, KilledPlayerRejoinsTheWallAtTheNextPlayCommand) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-rejoin-" + std::to_string(::getpid()));
  ASSERT_EQ(RunDemo("--kill-rejoin", out), 0);
  std::optional<Image> wall = ReadPpm(out / "stitched.ppm");  // the round after the rejoin
  ASSERT_TRUE(wall.has_value());
  EXPECT_TRUE(CheckSeams(*wall).Continuous());
  fs::remove_all(out);
}
