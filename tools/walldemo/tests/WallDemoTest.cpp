// The demonstration wall end to end: the walldemo program on four simulated PCs, and the
// seam check it relies on, which must tell a wall in step from one a frame apart.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <walldemo/Content.h>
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

// Lines of the wall server's log holding every part.
static std::vector<std::string> ServerLog(const fs::path& out, const std::vector<std::string>& parts) {
  std::ifstream in(out / "wallserver.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) lines.push_back(line);
  }
  return lines;
}

// The wall got its content through the server: every PC downloaded the layout, its media
// and the ticker, and reported both updates done.
static void ExpectDelivered(const fs::path& out, size_t pcs) {
  const size_t files = ServerLog(out, {"\"via\": \"download\""}).size();
  EXPECT_EQ(files, pcs * (2 + kCodedPictures + 2)) << "layout, pictures, grid, ticker and message per PC";
  EXPECT_EQ(ServerLog(out, {"\"0x1012\"", "\"Contents Update\"", "[\"Status\", \"Ok\"]"}).size(), pcs);
  EXPECT_EQ(ServerLog(out, {"\"0x1012\"", "\"Text Update\"", "[\"Status\", \"Ok\"]"}).size(), pcs);
}

// The ticker's band along the bottom of a stitched wall: dark blue behind white text.
static bool TickerAtTheBottom(const Image& wall) {
  int blue = 0;
  for (int x = 0; x < wall.w; ++x) {
    const uint8_t* p = wall.At(x, wall.h - 8);
    blue += p[2] > 90 && p[0] < 70 && p[1] < 70;
  }
  return blue * 10 > wall.w * 3;
}

// The stitched wall the run wrote: the bar continuous across the seams, the four quarters'
// codes all read and agree, the ticker along the bottom; and it came through the server.
static void ExpectWallDelivered(const fs::path& out, size_t pcs) {
  std::optional<Image> wall = ReadPng(out / "stitched.png");
  ASSERT_TRUE(wall.has_value());
  EXPECT_TRUE(CheckSeams(*wall).Continuous());
  std::optional<int> codes[4];
  for (int k = 0; k < 4; ++k) codes[k] = ReadCode(*wall, (k % 2) * kQuarterW + kCodeX, (k / 2) * kQuarterH + kCodeY);
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(codes[k].has_value()) << k;
    EXPECT_EQ(*codes[k], *codes[0]);
  }
  EXPECT_TRUE(TickerAtTheBottom(*wall));
  ExpectDelivered(out, pcs);
}

TEST(WallDemoTest, RunCommandEndsWithAStitchedWallWhoseBarCrossesTheSeams) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-test-" + std::to_string(::getpid()));
  // The players in windows on virtual displays, their captures and the screenshots.
  const bool windows = fs::exists("/usr/bin/Xvfb");
  ASSERT_EQ(RunDemo(windows ? "--quick --windows" : "--quick", out), 0);
  // The written pictures are checked again here, from the files.
  if (windows) {
    std::optional<Image> shots = ReadPng(out / "windows-stitched.png");
    ASSERT_TRUE(shots.has_value());
    EXPECT_TRUE(CheckSeams(*shots).Continuous());
  }
  ExpectWallDelivered(out, 4);
  fs::remove_all(out);
}

// How far behind a starved PC may be found for one round: a quarter of a second.
constexpr int kStarvedFrames = kFps / 4;

// One round of frames/rounds.txt: its wall instant and what it read of the ticker.
struct RoundLine {
  long long atMs = 0;
  bool tickerRead = false;  // measured at the seam
  bool noText = false;      // judged, but no text at the seam
  int steps = 0;            // how far apart, when measured
  bool full = true;         // every PC gave its capture
  bool inStep = false;
  // Every PC that shows the video shows a frame of its first three seconds, or the wall is
  // between scenes: a showing that starts (or a scene that comes) late on a busy PC.
  bool atAChange = false;
  int top = -1;  // the furthest frame a PC shows; -1 for the picture scene
  int low = -1;  // the frame furthest behind, when every PC shows the video
  std::string line;
};
static std::vector<RoundLine> RoundLines(const fs::path& file) {
  std::vector<RoundLine> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("wall instant ");
    if (line.rfind("wall-", 0) != 0 || at == std::string::npos) continue;
    RoundLine r;
    r.atMs = std::atoll(line.c_str() + at + 13);
    const size_t t = line.find(", ticker ");
    r.tickerRead = t != std::string::npos && (line[t + 9] == '+' || line[t + 9] == '-');
    if (r.tickerRead) r.steps = std::abs(std::atoi(line.c_str() + t + 9));
    r.noText = line.find("ticker: no text at the seam") != std::string::npos;
    r.full = line.find("a PC gave no picture") == std::string::npos;
    r.inStep = line.find(" in step ") != std::string::npos;
    if (const size_t f = line.find(" frames "); f != std::string::npos) {
      std::istringstream frames(line.substr(f + 8, line.find(',', f) - f - 8));
      bool any = false, all = true;
      for (std::string one; frames >> one;)
        if (one != "-") {
          any = true;
          r.top = std::max(r.top, std::atoi(one.c_str()));
          r.low = r.low < 0 ? std::atoi(one.c_str()) : std::min(r.low, std::atoi(one.c_str()));
        } else {
          all = false;
        }
      if (!all) r.low = -1;
      r.atAChange = any && r.top < 3 * kFps;
    }
    r.line = line;
    lines.push_back(r);
  }
  return lines;
}

// The video on the 2x2 wall judged round by round from the first round on: each round's
// four captures show one instant of wall time, and a round in step shows one frame on all
// four PCs with the bar continuous across the seams and the ticker at most a step apart
// where it crosses the bottom seam. The video scene is short, so the rounds always take in
// the change to the picture scene and the video starting again after it. On a machine as
// busy as a test run makes it, a PC whose video starts late (its first frame after the
// scene's start moves its start a tick on) or that changes scene late leaves the rounds
// of a showing's first three seconds out of step (the run then fails, as it must) until the
// master's next report and its seek bring it back; and the layout's first showing has no
// agreed start (each PC counts it from its own load), so its rounds hold only once the
// reports have brought the PCs together. Every other round holds.
TEST(WallDemoTest, VideoRoundsOfOneInstantAreInStep) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-rounds-" + std::to_string(::getpid()));
  fs::remove_all(out);
  const fs::path said = out.string() + ".txt";
  const std::string cmd = Bin("walldemo").string() + " --media video --seconds 6 --rounds 10 --out " + out.string() +
                          " > " + said.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream in(said);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  fs::remove(said);
  // The report at the end: the rounds, the broken ones and the ticker.
  const size_t report = all.rfind("rounds: ");
  ASSERT_NE(report, std::string::npos) << all.substr(all.size() > 4000 ? all.size() - 4000 : 0) << "\nlogs in "
                                       << out.string();
  const std::string text = all.substr(report);
  ASSERT_TRUE(WIFEXITED(status)) << text;
  int inStep = -1, rounds = -1;
  ASSERT_EQ(std::sscanf(text.c_str(), "rounds: %d of %d rounds in step", &inStep, &rounds), 2) << text;
  EXPECT_EQ(rounds, 10) << text;
  EXPECT_GE(inStep, rounds / 2) << text;
  // Exit status 0 exactly when every round was in step.
  EXPECT_EQ(WEXITSTATUS(status) == 0, inStep == rounds) << text;
  // The ticker at the seam is read by the round before, when that came at most 1.6 s
  // earlier; a busy machine judges rounds late and skips some, so how many rounds have one
  // varies. Every round whose listed predecessor came that shortly before it (both with all
  // captures) read the ticker or found no text at the seam, and some rounds read it.
  // The PCs start their tickers when each has its text, and one that starts later takes the
  // clock master's crawl at the master's next report, a clock tick later; the first round
  // comes about a tick after the run saw the ticker on both, so it may still find them as far
  // apart as their starts. From then on they are at most a step apart.
  const std::vector<RoundLine> listed = RoundLines(out / "frames" / "rounds.txt");
  ASSERT_EQ(listed.size(), static_cast<size_t>(rounds)) << text;
  int ruled = 0, read = 0;
  bool firstShowing = true;
  for (size_t k = 0; k < listed.size(); ++k) {
    if (listed[k].top < 0 || (k > 0 && listed[k].top < listed[k - 1].top)) firstShowing = false;
    // A PC whose decoder gets no processor for a moment (the load beside the run) shows its
    // last frame until the decoder is back; its sink passes over the frames that came too
    // late, and the next round finds it on the due frame. A PC ahead, one further behind or
    // one still behind a round later is out of step.
    const bool caughtUp = listed[k].low >= 0 && listed[k].top - listed[k].low <= kStarvedFrames &&
                          k + 1 < listed.size() && listed[k + 1].inStep;
    EXPECT_TRUE(listed[k].inStep || listed[k].atAChange || firstShowing || caughtUp)
        << "out of step past a showing's start: " << listed[k].line;
    read += listed[k].tickerRead;
    if (k > 0 && listed[k].tickerRead) {
      EXPECT_LE(listed[k].steps, 1) << listed[k].line;
    }
    if (k == 0 || listed[k].atMs - listed[k - 1].atMs > 1600 || !listed[k].full || !listed[k - 1].full) continue;
    ++ruled;
    EXPECT_TRUE(listed[k].tickerRead || listed[k].noText) << listed[k].line;
  }
  const std::string tickerRead = "ticker at the bottom seam: read in ";
  const size_t at = text.find(tickerRead);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(std::atoi(text.c_str() + at + tickerRead.size()), read) << text;
  EXPECT_GE(read, 1) << text;
  std::printf("ticker read in %d rounds, %d of them a second after the round before; the first round's %s\n", read,
              ruled, listed[0].tickerRead ? (std::to_string(listed[0].steps) + " steps apart").c_str() : "not read");
  // A broken round's pictures and the players' logs stay for a look.
  if (HasFailure()) std::printf("%sthe run's pictures and logs: %s\n", text.c_str(), out.c_str());
  else fs::remove_all(out);
}

// Without root: one PC on the host itself shows the whole layout, still fed by the server
// and its agent. Run as an unprivileged user inside a network namespace of the test's own
// (so nothing reaches the host's network), with one adapter as a PC has.
TEST(WallDemoTest, WithoutRootOnePcShowsTheWholeWall) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-one-" + std::to_string(::getpid()));
  fs::remove_all(out);
  fs::create_directories(out);
  // The build folder may be closed to other users: then root runs it, told to use one PC.
  const bool asNobody = ::chown(out.c_str(), 65534, 65534) == 0 &&
                        std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -x " +
                                     Bin("walldemo").string() + " 2>/dev/null")
                                        .c_str()) == 0;
  const std::string run = (asNobody ? "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=" + out.string() + " "
                                    : std::string()) +
                          Bin("walldemo").string() + (asNobody ? "" : " --one-pc") + " --quick --out " + out.string();
  const std::string cmd = "unshare -n sh -c 'ip link set lo up && ip link add pc0 type veth peer name wire0 && "
                          "ip addr add 10.97.0.1/24 dev pc0 && ip link set wire0 up && ip link set pc0 up && " +
                          run + "' > " + out.string() + ".txt 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream said(out.string() + ".txt");
  const std::string text((std::istreambuf_iterator<char>(said)), {});
  fs::remove(out.string() + ".txt");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  if (asNobody) {
    EXPECT_NE(text.find("one PC on this host"), std::string::npos) << text;
  }
  ExpectWallDelivered(out, 1);
  EXPECT_FALSE(fs::exists(out / "pc2.log"));
  fs::remove_all(out);
}

// A player killed mid-play: the other three play on, and the player started again rejoins
// the wall at the next play command (the program checks each step and fails otherwise).
TEST(WallDemoTest, KilledPlayerRejoinsTheWallAtTheNextPlayCommand) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path out = fs::temp_directory_path() / ("walldemo-rejoin-" + std::to_string(::getpid()));
  ASSERT_EQ(RunDemo("--kill-rejoin", out), 0);
  std::optional<Image> wall = ReadPng(out / "stitched.png");  // the round after the rejoin
  ASSERT_TRUE(wall.has_value());
  EXPECT_TRUE(CheckSeams(*wall).Continuous());
  fs::remove_all(out);
}

// A user's own folder (two short videos of moving test patterns, one of them 4:3, and a
// picture, none with frame codes) played across the 2x2 wall with --quick: every file is seen
// on the wall in step, judged on pixels, and the stitched wall the run wrote is checked again
// here against the user's video, decoded apart from the run.
TEST(WallDemoTest, UsersOwnVideosAndPicturePlayInStepAcrossTheWall) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path top = fs::temp_directory_path() / ("walldemo-content-" + std::to_string(::getpid()));
  const fs::path mine = top / "my videos", out = top / "out";
  fs::remove_all(top);
  fs::create_directories(mine);
  auto gst = [&](const std::string& pipeline, const std::string& file) {
    return std::system(("gst-launch-1.0 -q " + pipeline + " ! filesink location='" + (mine / file).string() + "'").c_str()) == 0;
  };
  const std::string h264 = ",framerate=25/1 ! videoconvert ! x264enc speed-preset=ultrafast bframes=0 key-int-max=25 ! "
                           "h264parse ! mp4mux";
  ASSERT_TRUE(gst("videotestsrc num-buffers=75 pattern=smpte horizontal-speed=12 ! video/x-raw,width=640,height=360" + h264,
                  "bars.mp4"));
  ASSERT_TRUE(gst("videotestsrc num-buffers=75 pattern=circular horizontal-speed=6 ! video/x-raw,width=640,height=480" + h264,
                  "rings.mp4"));
  ASSERT_TRUE(gst("videotestsrc num-buffers=1 pattern=pinwheel ! video/x-raw,width=800,height=600 ! videoconvert ! pngenc",
                  "pinwheel.png"));
  const fs::path said = top / "said.txt";
  const int status = std::system((Bin("walldemo").string() + " --quick --content '" + mine.string() + "' --out " +
                                  out.string() + " > " + said.string() + " 2>&1")
                                     .c_str());
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  for (const char* f : {"bars.mp4 (media-01.mp4, video): yes", "pinwheel.png (media-02.png, picture): yes",
                        "rings.mp4 (media-03.mp4, video): yes"})
    EXPECT_NE(text.find(f), std::string::npos) << text;
  EXPECT_NE(text.find("done: " + (out / "stitched.png").string()), std::string::npos) << text;
  // The stitched wall: one frame of one of the user's videos on all four PCs.
  UserContent uc;
  std::string err;
  ASSERT_TRUE(LoadUserContent(mine, top / "check", &uc, &err)) << err;
  std::optional<Image> wall = ReadPng(out / "stitched.png");
  ASSERT_TRUE(wall.has_value());
  const PixelRound r = JudgeOnPixels(*wall, uc, {true, true, true, true}, false);
  EXPECT_EQ(r.verdict, PixelRound::Verdict::InStep) << r.Describe(uc);
  ASSERT_GE(r.item, 0);
  EXPECT_TRUE(uc.items[r.item].video) << r.Describe(uc);
  EXPECT_GE(r.Telling(), 2) << r.Describe(uc);
  EXPECT_TRUE(fs::exists(out / "frames" / "rounds.txt"));
  // Through the server: each PC downloaded the layout, the three files and the ticker's two.
  EXPECT_EQ(ServerLog(out, {"\"via\": \"download\""}).size(), 4u * 6) << text;
  if (HasFailure()) std::printf("the run's pictures and logs: %s\n", out.c_str());
  else fs::remove_all(top);
}

// Every codec an installed encoder makes, in every shape a wall owner brings (portrait,
// 160x120, odd width and height, non-square pixels, 23.976 to 60 frames a second, up to
// 3840x2160), one short file each, made by make-content.sh (the folder a wall owner's run
// uses), played across the 2x2 wall one after the other with --quick: each PC's captures are
// judged against the file decoded apart, every file must be seen in step and no round may
// be broken (black, frozen, partly decoded, out of step, a picture of none of the files). A
// file no decoder takes is left out with its reason; the 3840x2160 file is left out here
// (see below).
TEST(WallDemoTest, EveryCodecAndShapeAnInstalledEncoderMakesPlaysInStepAcrossTheWall) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path top = fs::temp_directory_path() / ("walldemo-codecs-" + std::to_string(::getpid()));
  const fs::path mine = top / "my videos", out = top / "out";
  fs::remove_all(top);
  fs::create_directories(mine);
  std::vector<std::string> made;
  {
    const fs::path listed = top / "made.txt";
    EXPECT_EQ(std::system(("'" + std::string(TL_MAKE_CONTENT) + "' '" + mine.string() + "' > '" + listed.string() +
                           "' 2>&1")
                              .c_str()),
              0);
    std::ifstream in(listed);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("made ", 0) == 0) made.push_back(line.substr(5));
      else std::printf("[ SKIPPED  ] %s\n", line.c_str());
    }
  }
  // The simulated wall's four players load and decode every whole 3840x2160 frame on one
  // machine, beside the rest of the tests: more than the four PCs of a real wall do, each
  // with processors of its own. On a busy two-core machine one PC's load of it outlasted the
  // file's scene, so that file is left to run-wall's --content on a wall of PCs.
  for (auto it = made.begin(); it != made.end();)
    if (it->find("3840x2160") != std::string::npos) {
      std::printf("[ SKIPPED  ] %s: left to a wall of PCs\n", it->c_str());
      fs::remove(mine / *it);
      it = made.erase(it);
    } else {
      ++it;
    }
  ASSERT_FALSE(made.empty()) << "no installed encoder made any file";
  // A file whose video no decoder takes: an MJPEG AVI with its codec's four letters changed.
  {
    const fs::path raw = top / "unknown.avi";
    ASSERT_EQ(std::system(("gst-launch-1.0 -q videotestsrc num-buffers=5 ! video/x-raw,width=64,height=48 ! jpegenc ! "
                           "avimux ! filesink location='" + raw.string() + "'")
                              .c_str()),
              0);
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (size_t at = bytes.find("MJPG"); at != std::string::npos; at = bytes.find("MJPG", at + 4)) bytes.replace(at, 4, "TLZZ");
    std::ofstream(mine / "unknown codec.avi", std::ios::binary) << bytes;
  }
  const fs::path said = top / "said.txt";
  const int status = std::system((Bin("walldemo").string() + " --quick --content '" + mine.string() + "' --out " +
                                  out.string() + " > " + said.string() + " 2>&1")
                                     .c_str());
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t report = text.rfind("rounds: ");
  ASSERT_NE(report, std::string::npos) << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
  const std::string summary = text.substr(report);
  std::printf("%s\n", summary.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << summary;
  int inStep = -1, rounds = -1, notJudged = -1, broken = -1;
  ASSERT_EQ(std::sscanf(summary.c_str(), "rounds: %d of %d rounds in step on pixels, %d not judged", &inStep, &rounds,
                        &notJudged),
            3)
      << summary;
  const size_t b = summary.find(" broken");
  ASSERT_NE(b, std::string::npos) << summary;
  broken = std::atoi(summary.c_str() + summary.rfind(' ', b - 1) + 1);
  // No round may be broken, but those of the layout's first showing: it has no agreed start
  // (each PC counts it from its own load) and holds once the reports brought the PCs together.
  // Its rounds are the first ones, up to the first that shows another file.
  std::vector<std::string> lines;
  {
    std::ifstream listed(out / "frames" / "rounds.txt");
    for (std::string line; std::getline(listed, line);)
      if (line.rfind("wall-", 0) == 0) lines.push_back(line);
  }
  auto fileOf = [&](const std::string& line) {
    size_t first = std::string::npos;
    std::string file;
    for (const std::string& f : made)
      if (const size_t at = line.find(f); at < first) first = at, file = f;
    return file;
  };
  int excused = 0, counted = 0;
  bool firstShowing = true;
  for (const std::string& line : lines) {
    firstShowing = firstShowing && !lines.empty() && fileOf(line) == fileOf(lines.front());
    const bool isBroken = line.find(" BROKEN ") != std::string::npos;
    if (isBroken && firstShowing) {
      ++excused;
      std::printf("the layout's first showing: %s\n", line.c_str());
    } else if (isBroken) {
      ++counted;
      ADD_FAILURE() << "broken round: " << line;
    }
  }
  EXPECT_EQ(excused + counted, broken) << summary;
  // Each file's line of the report: "  NAME (media-NN.ext, video): yes".
  for (const std::string& f : made) {
    const size_t at = summary.find("\n  " + f + " (media-");
    ASSERT_NE(at, std::string::npos) << f << " not played\n" << summary;
    const std::string line = summary.substr(at + 1, summary.find('\n', at + 1) - at - 1);
    EXPECT_NE(line.find(", video): yes"), std::string::npos) << line;
  }
  EXPECT_NE(text.find("left out unknown codec.avi: does not decode as a video"), std::string::npos) << text;
  // The stitched wall the run wrote, judged again here against the files decoded apart.
  UserContent uc;
  std::string err;
  ASSERT_TRUE(LoadUserContent(mine, top / "check", &uc, &err)) << err;
  std::optional<Image> wall = ReadPng(out / "stitched.png");
  ASSERT_TRUE(wall.has_value());
  const PixelRound r = JudgeOnPixels(*wall, uc, {true, true, true, true}, false);
  EXPECT_EQ(r.verdict, PixelRound::Verdict::InStep) << r.Describe(uc);
  if (HasFailure()) std::printf("the run's pictures and logs: %s\n", out.c_str());
  else fs::remove_all(top);
}
