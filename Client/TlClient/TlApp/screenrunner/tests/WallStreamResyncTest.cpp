// A network stream (MPEG-TS over UDP to a multicast group) on three real players, sent by a
// fourth simulated PC that runs no player. The sender pauses for a few seconds: each
// player's stream source sees its stream change and asks for a restart, the stream re-sync
// carries the request to the wall, and every player stops the stream and starts it again
// on the same ticks of the wall's clock, which reach its media builder through the
// player's own clock path. The ticks are the master's tick counts, so the same value in
// every player's log means the same tick; the stream shows again afterwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "tests/WallMediaRig.h"

namespace streamresync {
namespace {

using namespace wallmedia;

constexpr const char* kGroup = "239.7.7.7";
constexpr int kPort = 5004;

// One scene of sceneMs whose screen shows the stream.
std::string StreamLayout(int sceneMs) {
  Item stream{"", sceneMs, kPort};
  stream.streamType = "Content Stream";
  std::string x = ScenesLayout({{sceneMs, {stream}}});
  const std::string any = "<IPAddress>0.0.0.0</IPAddress>";
  x.replace(x.find(any), any.size(), std::string("<IPAddress>") + kGroup + "</IPAddress>");
  const std::string end = "</Duration></MediaSource>";
  x.replace(x.find(end), end.size(), "</Duration><Protocol>UDP</Protocol></MediaSource>");
  return x;
}

// The tick values of a player's stream stop and start lines, in order.
std::vector<long long> TickValues(const std::string& out, const std::string& marker) {
  std::vector<long long> v;
  for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1))
    v.push_back(std::atoll(out.c_str() + at + marker.size()));
  return v;
}

// Colour bars: the sampled row holds several clearly different colours.
int Colours(const walldemo::Image& img) {
  std::set<int> seen;
  for (int x = img.w / 16; x < img.w; x += img.w / 8) {
    const uint8_t* p = img.At(x, img.h / 3);
    seen.insert((p[0] / 64) * 16 + (p[1] / 64) * 4 + p[2] / 64);
  }
  return static_cast<int>(seen.size());
}

TEST(WallStreamResyncTest, ChangedStreamRestartsOnTheSameTicksOnEveryPlayer) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::WallOptions opt;
  opt.pcs = 4;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  for (size_t i = 0; i < wall.Size(); ++i)
    ASSERT_TRUE(wall.pc(i).Ip({"route", "add", "224.0.0.0/4", "dev", wall.pc(i).IfName()}));
  const std::string layout = StreamLayout(60000);
  for (size_t i = 0; i < 3; ++i) Seed(wall.pc(i), layout);
  // The sender: colour bars, MPEG-2 with a key frame every second, seven TS packets a datagram.
  auto send = [&] {
    return wall.pc(3).Start({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
                             "video/x-raw,width=320,height=240,framerate=25/1", "!", "videoconvert", "!", "mpeg2enc",
                             "format=3", "bitrate=3000", "min-gop-size=25", "max-gop-size=25",
                             "sequence-header-every-gop=true", "!", "mpegvideoparse", "!", "mpegtsmux", "alignment=7",
                             "!", "udpsink", std::string("host=") + kGroup, "port=" + std::to_string(kPort),
                             "multicast-iface=" + wall.pc(3).IfName(), "ttl-mc=1", "auto-multicast=true"});
  };
  std::unique_ptr<wallsim::Child> sender = send();
  ASSERT_NE(sender, nullptr);
  Players players(wall);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(players.Start(i));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(players.Play(i));
  auto showsStream = [&](size_t i, std::chrono::milliseconds limit) {
    int colours = 0;
    bool ok = Until([&] {
      std::optional<walldemo::Image> shot = Capture(wall.pc(i));
      return shot && (colours = Colours(*shot)) >= 4;
    }, limit);
    EXPECT_TRUE(ok) << "player " << i << " shows " << colours << " colours";
    return ok;
  };
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(showsStream(i, 20s)) << players.Output(i) << sender->Output();
  // The sender stops for a while and starts again: a stream that changed under the players.
  sender->Kill(SIGTERM);
  sender->Wait(10s);
  std::this_thread::sleep_for(3s);
  sender = send();
  ASSERT_NE(sender, nullptr);

  const std::string kStop = "[RTP INFO] Graph Stop SUCCESS TIME - ";
  const std::string kStart = "[RTP INFO]Graph START SUCCESS TIME - ";
  const bool restarted = Until([&] {
    for (size_t i = 0; i < 3; ++i)
      if (TickValues(players.Output(i), kStart).empty()) return false;
    return true;
  }, 40s);
  std::string outs[3];
  for (size_t i = 0; i < 3; ++i) outs[i] = players.Output(i);
  ASSERT_TRUE(restarted) << "no restart on every player\n" << outs[2];
  bool asked = false;
  for (const std::string& o : outs) asked = asked || o.find("Sent RtpSyncMsg Source IP = 239.7.7.7") != std::string::npos;
  EXPECT_TRUE(asked) << "no player asked the wall for the restart";
  // The first stop and the first start: the same master tick on every player, the start
  // on a later tick than the stop.
  const long long stop0 = TickValues(outs[0], kStop).front(), start0 = TickValues(outs[0], kStart).front();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(TickValues(outs[i], kStop).front(), stop0) << "player " << i;
    EXPECT_EQ(TickValues(outs[i], kStart).front(), start0) << "player " << i;
  }
  EXPECT_GE(start0 - stop0, 900) << "stop and start on one tick";
  std::printf("stream stopped on tick %lld and started on tick %lld on all three players\n", stop0, start0);

  // The stream shows again on every player.
  for (size_t i = 0; i < 3; ++i) showsStream(i, 15s);
  sender->Kill(SIGTERM);
}

}  // namespace
}  // namespace streamresync
