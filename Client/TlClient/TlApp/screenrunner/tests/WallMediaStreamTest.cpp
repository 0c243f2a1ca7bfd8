// A picture stream in a playlist, played by the real player on a simulated PC while another
// PC of the wall streams a camera's JPEG pictures to the stream's group (tools/picsender): the media
// step starts a receiver, shows its pictures in the composed frame, and stops the receiver
// (it leaves the group) when the playlist moves on.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/WallMediaRig.h"

namespace {

using namespace wallmedia;

constexpr int kStreamPort = 50432;  // a camera's group: 235.18.11.41

// Whether a PC's adapter has joined the multicast group.
bool Joined(const wallsim::Pc& pc, const std::string& group) {
  std::string err;
  const fs::path out = pc.DataRoot() / "maddr.txt";
  std::string cmd = "ip -n " + pc.Netns() + " maddr show dev " + pc.IfName() + " > " + out.string();
  if (wallsim::RunProgram({"sh", "-c", cmd}, &err) != 0) return false;
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.find(group) != std::string::npos;
}

// The share of sampled pixels of a capture that are none of the playlist's plain colours.
double OtherThanPlainColours(const walldemo::Image& img) {
  int other = 0, all = 0;
  for (int y = img.h / 8; y < img.h; y += img.h / 8)
    for (int x = img.w / 8; x < img.w; x += img.w / 8) {
      const uint8_t* p = img.At(x, y);
      ++all;
      auto near = [&](int r, int g, int b) { return std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40; };
      if (!near(255, 0, 0) && !near(0, 0, 255) && !near(0, 0, 0)) ++other;
    }
  return all ? static_cast<double>(other) / all : 0;
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadChecked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadChecked = true;
#else
constexpr bool kThreadChecked = false;
#endif
#else
constexpr bool kThreadChecked = false;
#endif

TEST(WallMediaStreamTest, PictureStreamOfAPlaylistShowsAndItsReceiverStopsAfterIt) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The picture source reads the receiver's display buffer at every frame without the
  // receiver's lock, by design: the stream path runs in the other trees, as the receiver's
  // own tests do.
  if (kThreadChecked) GTEST_SKIP() << "picture streams are not run under the thread checker";
  if (!fs::exists(Bin("tl_picsender"))) GTEST_SKIP() << "no tl_picsender beside the test";
  wallsim::WallOptions opt;
  opt.pcs = 2;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const std::string group = "235.18.11.41";
  for (size_t i = 0; i < wall.Size(); ++i)
    ASSERT_TRUE(wall.pc(i).Ip({"route", "add", "224.0.0.0/4", "dev", wall.pc(i).IfName()}));
  Seed(wall.pc(0), PlaylistLayout({{"red.bmp", 2000}, {"", 6000, kStreamPort}, {"blue.bmp", 2000}}, 60000));
  std::unique_ptr<wallsim::Child> sender =
      wall.pc(1).Start({Bin("tl_picsender").string(), "--port", std::to_string(kStreamPort), "--camera", "--interface",
                        wall.pc(1).Address(), "--fps", "10", "--frames", "100000", "--width", "640", "--height",
                        "360", "--quality", "95"});
  ASSERT_NE(sender, nullptr);
  Players players(wall);
  ASSERT_TRUE(players.Start(0));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  EXPECT_FALSE(Joined(wall.pc(0), group));
  ASSERT_TRUE(players.Play(0));
  const auto t0 = Clock::now();
  auto at = [&](const char* what) {
    std::printf("%s at %lld ms\n", what,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count()));
  };

  const std::string kAdded = "Added Stream Source[";
  players.Watch({kAdded}, [&] { return players.Seen(0, kAdded).has_value(); }, 20s);
  ASSERT_TRUE(players.Seen(0, kAdded)) << players.Output(0) << sender->Output();
  at("stream shown");
  EXPECT_NE(players.Output(0).find("Received First Image[640, 360]"), std::string::npos) << players.Output(0);
  // The stream's pictures in the composed frame, and the group joined.
  std::this_thread::sleep_for(500ms);
  std::optional<walldemo::Image> shot = Capture(wall.pc(0));
  ASSERT_TRUE(shot);
  const double other = OtherThanPlainColours(*shot);
  std::printf("%.0f%% of the sampled pixels are the stream's\n", 100 * other);
  EXPECT_GT(other, 0.5);
  EXPECT_TRUE(Joined(wall.pc(0), group));

  // The playlist moves on (to the picture the scene's time gives: the stream's wait for its
  // first picture may carry it past the next one): the receiver leaves the group and a plain
  // picture shows.
  EXPECT_TRUE(Until([&] { return !Joined(wall.pc(0), group); }, 15000ms)) << "the receiver still listens";
  at("receiver gone");
  std::optional<walldemo::Image> after = Capture(wall.pc(0));
  ASSERT_TRUE(after);
  const uint8_t* mid = after->At(after->w / 2, after->h / 2);
  EXPECT_TRUE((mid[0] > 200 && mid[1] < 60 && mid[2] < 60) || (mid[0] < 60 && mid[1] < 60 && mid[2] > 200))
      << "the picture after the stream: " << int(mid[0]) << " " << int(mid[1]) << " " << int(mid[2]);
  EXPECT_EQ(players.Output(0).find("Can't load media"), std::string::npos) << players.Output(0);
  sender->Kill(SIGTERM);
}

}  // namespace
