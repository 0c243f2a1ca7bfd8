// Your own content served to wall PCs as real ones run: two PCs in network namespaces, each
// with its own data root, agent and headless player pointed at the wall server, and
// `walldemo --serve --content` serving them a video and a picture of yours from beside PC 1,
// as on a real wall. Both must show their part of the video in step; a capture asked through
// the agents gives each PC's picture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <walldemo/Content.h>
#include <walldemo/Demo.h>
#include <walldemo/PcSettings.h>
#include <platform/Time.h>

namespace fs = std::filesystem;
using namespace walldemo;
using namespace std::chrono_literals;

namespace {

fs::path Bin(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

std::string ReadAll(const fs::path& f) {
  std::ifstream in(f);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

ino_t Inode(const fs::path& f) {
  struct stat st{};
  return ::stat(f.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(ServeContentTest, TwoPcsShowTheirPartsOfYourVideoInStep) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  const fs::path top = fs::temp_directory_path() / ("walldemo-serve-content-" + std::to_string(::getpid()));
  const fs::path mine = top / "my videos", out = top / "out";
  fs::remove_all(top);
  fs::create_directories(mine);
  // A video whose every frame differs from its neighbours over the whole picture (bars moving
  // on, never back where they were within its 4 s), then a picture.
  auto gst = [&](const std::string& pipeline, const std::string& file) {
    return std::system(("gst-launch-1.0 -q " + pipeline + " ! filesink location='" + (mine / file).string() + "'").c_str());
  };
  ASSERT_EQ(gst("videotestsrc num-buffers=100 pattern=smpte horizontal-speed=6 ! "
                "video/x-raw,width=640,height=360,framerate=25/1 ! videoconvert ! x264enc speed-preset=ultrafast "
                "bframes=0 key-int-max=25 ! h264parse ! mp4mux",
                "bars.mp4"),
            0);
  ASSERT_EQ(gst("videotestsrc num-buffers=1 pattern=pinwheel ! video/x-raw,width=800,height=600 ! videoconvert ! pngenc",
                "pinwheel.png"),
            0);

  // Two PCs, as the installed units run them: pointed at the wall server beside PC 1.
  DemoWall wall(2, Bin("screenrunner"));
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const std::string server = wall.Site(0).address;
  std::string err;
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(WritePcSettings(wall.Site(i).root, wall.Site(i).ifName, server, &err)) << err;
    ASSERT_TRUE(wall.StartPlayer(i)) << wall.Output(i);
    ASSERT_TRUE(wall.StartAgent(i, Bin("nodewarden"))) << wall.AgentOutput(i);
  }

  // The top row of a 2x2 wall: PC 1 shows the top left quarter of the video, PC 2 the top
  // right one.
  const fs::path said = top / "said.txt";
  const std::string cmd = "ip netns exec " + wall.Site(0).netns + " " + Bin("walldemo").string() + " --serve " +
                          wall.Site(0).address + "," + wall.Site(1).address + " --bind " + server +
                          " --grid 2x2 --content '" + mine.string() + "' --out " + out.string() + " > " +
                          said.string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string text = ReadAll(said);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("PC 1 at " + wall.Site(0).address), std::string::npos) << text;
  EXPECT_NE(text.find("monitor VM001: column 1 of 2, row 1 of 2 (the top left quarter)"), std::string::npos) << text;
  EXPECT_NE(text.find("monitor VM002: column 2 of 2, row 1 of 2 (the top right quarter)"), std::string::npos) << text;
  EXPECT_NE(text.find("done: every PC has the layout"), std::string::npos) << text;

  // The video as the wall shows it: stretched over the whole 2x2 wall, grey levels at
  // kRefW x kRefH; PC k's part is the quarter k of it.
  std::vector<std::vector<uint8_t>> frames;
  int64_t durationNs = 0;
  bool cut = false;
  ASSERT_TRUE(DecodeVideo(
      mine / "bars.mp4", kVideoW, kVideoH, 1000,
      [&](const uint8_t* rgb) {
        const Image f{kVideoW, kVideoH, std::vector<uint8_t>(rgb, rgb + static_cast<size_t>(kVideoW) * kVideoH * 3)};
        frames.push_back(GreyAt(f, kRefW, kRefH));
      },
      &durationNs, &cut, &err))
      << err;
  ASSERT_EQ(frames.size(), 100u);
  // How far PC k's capture (in the stitched wall's grey levels) is from frame f's part, a
  // mean over the part less a margin at its edges.
  auto off = [&](const std::vector<uint8_t>& wallGrey, int k, size_t f) {
    const int x0 = (k % 2) * kRefW / 2 + 2, y0 = (k / 2) * kRefH / 2 + 2;
    const int x1 = x0 + kRefW / 2 - 4, y1 = y0 + kRefH / 2 - 4;
    long sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        sum += std::abs(wallGrey[static_cast<size_t>(y) * kRefW + x] - frames[f][static_cast<size_t>(y) * kRefW + x]);
    return static_cast<double>(sum) / ((x1 - x0) * (y1 - y0));
  };

  // Rounds of both PCs' captures of one wall instant, half a second past whole seconds
  // (between two of the video's frames). Each PC's part tells the frame it shows: the frames
  // next to its best fit fit clearly worse. In step: one frame of the video fits both parts
  // (within a grey level of each one's best fit), or, on a busy machine, frames next to each
  // other, as the wall holds its PCs within a frame there (the last frame of one showing is
  // next to the first of the next). The layout's first scene (the video) starts on each PC as
  // its play command loads, so the video's rounds are judged once the picture's scene has
  // shown. A PC whose first load came late on a busy machine can still be catching up when
  // the wall shows the video again: the wall must settle into step, four rounds in a row in
  // which both PCs show the video in step.
  int judged = 0, inStep = 0, streak = 0;
  std::string rounds;
  int64_t notBefore = 0;
  bool videoSeen = false, pictureShown = false;
  for (auto end = std::chrono::steady_clock::now() + 120s; streak < 4 && std::chrono::steady_clock::now() < end;) {
    const int64_t now = plat::WallNs();
    const int64_t at = std::max(notBefore, (now / 1'000'000'000 + 1) * 1'000'000'000 + 500'000'000);
    const DemoWall::CaptureAsk ask = wall.AskCaptures({0, 1}, at);
    const std::vector<std::optional<Image>> caps = wall.CollectCaptures(ask, 3000ms);
    notBefore = ask.atNs + 1'000'000'000;
    if (!caps[0] || !caps[1]) continue;
    const std::vector<uint8_t> grey = GreyAt(Stitch({*caps[0], *caps[1]}), kRefW, kRefH);
    size_t best[2] = {0, 0};
    double bestOff[2] = {1e9, 1e9};
    for (int k = 0; k < 2; ++k)
      for (size_t f = 0; f < frames.size(); ++f)
        if (const double d = off(grey, k, f); d < bestOff[k]) bestOff[k] = d, best[k] = f;
    // A part more than this far off every frame shows something else (the picture).
    const bool video[2] = {bestOff[0] <= 12, bestOff[1] <= 12};
    const std::string seen = "\n  frames " + std::to_string(best[0]) + (video[0] ? "" : " (not the video)") + " " +
                             std::to_string(best[1]) + (video[1] ? "" : " (not the video)");
    if (!pictureShown) {
      videoSeen = videoSeen || video[0] || video[1];
      pictureShown = videoSeen && !video[0] && !video[1];
      rounds += seen + " (before the picture's scene)";
      continue;
    }
    if (!video[0] && !video[1]) {
      rounds += seen + " (the picture's scene)";
      continue;
    }
    // A PC whose load of the video's scene takes longer on a busy machine still shows the
    // picture; the wall's playing is judged where both show the video.
    if (!video[0] || !video[1]) {
      rounds += seen + " (one PC still on the picture)";
      continue;
    }
    ++judged;
    bool fits = false;
    for (size_t f = 0; f < frames.size(); ++f)
      fits = fits || (off(grey, 0, f) <= bestOff[0] + 1 && off(grey, 1, f) <= bestOff[1] + 1);
    const size_t n = frames.size(), apart = fits ? 0 : std::min((best[0] + n - best[1]) % n, (best[1] + n - best[0]) % n);
    inStep += apart == 0;
    rounds += "\n  frames " + std::to_string(best[0]) + " " + std::to_string(best[1]) + ", off by " +
              std::to_string(bestOff[0]) + " " + std::to_string(bestOff[1]) +
              (apart == 0 ? ": in step" : apart == 1 ? ": a frame apart" : ": NOT in step");
    streak = apart <= 1 ? streak + 1 : 0;
    for (int k = 0; k < 2; ++k) {
      if (best[k] > 0 && best[k] + 1 < frames.size()) {
        EXPECT_GT(std::min(off(grey, k, best[k] - 1), off(grey, k, best[k] + 1)), bestOff[k] + 1) << k << rounds;
      }
    }
  }
  std::printf("rounds:%s\n", rounds.c_str());
  EXPECT_EQ(streak, 4) << "the wall did not settle into step:" << rounds;
  std::printf("%d of %d rounds on one frame\n", inStep, judged);

  // Each PC's picture, asked through the agents: the wall's capture datagram to each PC's
  // agent, which has its player write its picture.
  const fs::path thumbs[2] = {wall.Site(0).root / "repo" / "Thumbnail" / "Thumbnail.jpg",
                              wall.Site(1).root / "repo" / "Thumbnail" / "Thumbnail.jpg"};
  const ino_t before[2] = {Inode(thumbs[0]), Inode(thumbs[1])};
  std::vector<uint8_t> datagram(49, 0);
  datagram[0] = 0x83;
  datagram[17] = 1;  // the wall id of the layout
  ASSERT_TRUE(wall.Wall().pc(0).RunInside([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    for (size_t i = 0; i < 2; ++i) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(20007);
      ::inet_pton(AF_INET, wall.Site(i).address.c_str(), &to.sin_addr);
      ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
  }));
  for (size_t i = 0; i < 2; ++i) {
    bool fresh = false;
    for (auto end = std::chrono::steady_clock::now() + 10s; !fresh && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      fresh = Inode(thumbs[i]) != 0 && Inode(thumbs[i]) != before[i] && DecodeJpeg(thumbs[i]).has_value();
    EXPECT_TRUE(fresh) << "PC " << i + 1 << " wrote no picture; its agent said:\n" << wall.AgentOutput(i).substr(0, 4000);
  }
  if (HasFailure()) std::printf("the run's files: %s\n", top.c_str());
  else fs::remove_all(top);
}
