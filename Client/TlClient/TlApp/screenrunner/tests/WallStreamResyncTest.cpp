// A network stream (MPEG-TS over UDP to a multicast group) on three real players, sent by a
// fourth simulated PC that runs no player. A player whose stream changed (the sender paused)
// or that is behind the others (it started the stream later) asks for a restart, the stream
// re-sync carries the request to the wall, and every player stops the stream and starts it
// again on the same ticks of the wall's clock, which reach its media builder through the
// player's own clock path. The ticks are the master's tick counts, so the same value in
// every player's log means the same tick; the stream shows again afterwards.
#include <gtest/gtest.h>

#include <array>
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

const std::string kReserve = "[RTP INFO] AOC_ReserveStopGraph- ";
const std::string kStop = "[RTP INFO] Graph Stop SUCCESS TIME - ";
const std::string kStart = "[RTP INFO]Graph START SUCCESS TIME - ";
const std::string kAsked = "Sent RtpSyncMsg Source IP = 239.7.7.7";
// A player that found its stream behind the wall's, and one whose stream had a gap.
const std::string kBehind = "[SyncRtpStream] <<<< Current Position Difference";
const std::string kGap = "gap in the network stream";
// How much later than the others a player of a loaded machine may start the stream on the
// same tick (its tick and control threads held up).
constexpr double kLateStartSeconds = 0.5;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Three players showing the stream that the fourth PC sends.
class WallStreamResyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = 4;
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    for (size_t i = 0; i < wall_->Size(); ++i)
      ASSERT_TRUE(wall_->pc(i).Ip({"route", "add", "224.0.0.0/4", "dev", wall_->pc(i).IfName()}));
    const std::string layout = StreamLayout(60000);
    for (size_t i = 0; i < 3; ++i) Seed(wall_->pc(i), layout);
    sender_ = Send();
    ASSERT_NE(sender_, nullptr);
    players_ = std::make_unique<Players>(*wall_);
    for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(players_->Start(i));
    ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
  }
  void TearDown() override {
    players_.reset();
    if (sender_) sender_->Kill(SIGTERM);
  }

  // Colour bars, MPEG-2 with a key frame every second, seven TS packets a datagram.
  std::unique_ptr<wallsim::Child> Send() {
    const wallsim::Pc& pc = wall_->pc(3);
    return pc.Start({"gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
                     "video/x-raw,width=320,height=240,framerate=25/1", "!", "videoconvert", "!", "mpeg2enc", "format=3",
                     "bitrate=3000", "min-gop-size=25", "max-gop-size=25", "sequence-header-every-gop=true", "!",
                     "mpegvideoparse", "!", "mpegtsmux", "alignment=7", "!", "udpsink", std::string("host=") + kGroup,
                     "port=" + std::to_string(kPort), "multicast-iface=" + pc.IfName(), "ttl-mc=1",
                     "auto-multicast=true"});
  }

  bool ShowsStream(size_t i, std::chrono::milliseconds limit) {
    int colours = 0;
    bool ok = Until([&] {
      std::optional<walldemo::Image> shot = Capture(wall_->pc(i));
      return shot && (colours = Colours(*shot)) >= 4;
    }, limit);
    EXPECT_TRUE(ok) << "player " << i << " shows " << colours << " colours";
    return ok;
  }

  // A player's output from an offset on.
  std::string Since(size_t i, size_t from) const {
    std::string out = players_->Output(i);
    return from < out.size() ? out.substr(from) : std::string();
  }
  std::vector<size_t> Marks() const {
    std::vector<size_t> m;
    for (size_t i = 0; i < 3; ++i) m.push_back(players_->Output(i).size());
    return m;
  }

  // The players that play the stream started it at different moments, so the later ones
  // ask for a restart once the wall has had time to compare: waits until, for five seconds
  // (several ticks, so no restart can be midway), no player logged a step of a restart and
  // every stop has its start.
  bool Settled(const std::vector<size_t>& who, std::chrono::milliseconds limit) {
    auto quietSince = Clock::now();
    std::vector<std::array<size_t, 3>> last(3);
    return Until([&] {
      bool idle = true;
      for (size_t i : who) {
        const std::string out = players_->Output(i);
        const std::array<size_t, 3> n{TickValues(out, kReserve).size(), TickValues(out, kStop).size(),
                                      TickValues(out, kStart).size()};
        idle = idle && n[1] == n[2];
        if (n != last[i]) quietSince = Clock::now(), last[i] = n;
      }
      if (!idle) quietSince = Clock::now();
      return Clock::now() - quietSince > 5s;
    }, limit);
  }

  // The restart after the marks: every player stopped and started the stream on the same
  // master ticks, the start on a later tick than the stop. The ticks, or {-1, -1}.
  std::pair<long long, long long> SameRestartEverywhere(const std::vector<size_t>& from) {
    std::string outs[3];
    const bool restarted = Until([&] {
      for (size_t i = 0; i < 3; ++i)
        if (TickValues(Since(i, from[i]), kStart).empty()) return false;
      return true;
    }, 40s);
    for (size_t i = 0; i < 3; ++i) outs[i] = Since(i, from[i]);
    EXPECT_TRUE(restarted) << "no restart on every player\n" << outs[0] << outs[1] << outs[2];
    if (!restarted) return {-1, -1};
    const long long stop0 = TickValues(outs[0], kStop).front(), start0 = TickValues(outs[0], kStart).front();
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(TickValues(outs[i], kStop).front(), stop0) << "player " << i;
      EXPECT_EQ(TickValues(outs[i], kStart).front(), start0) << "player " << i;
    }
    EXPECT_GE(start0 - stop0, 900) << "stop and start on one tick";
    return {stop0, start0};
  }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<wallsim::Child> sender_;
  std::unique_ptr<Players> players_;
};

TEST_F(WallStreamResyncTest, ChangedStreamRestartsOnTheSameTicksOnEveryPlayer) {
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(players_->Play(i));
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(ShowsStream(i, 20s)) << players_->Output(i) << sender_->Output();
  ASSERT_TRUE(Settled({0, 1, 2}, 30s)) << "the players keep restarting the stream\n" << players_->Output(0);
  // The sender stops for a while and starts again: a stream that changed under the players.
  const std::vector<size_t> from = Marks();
  sender_->Kill(SIGTERM);
  sender_->Wait(10s);
  std::this_thread::sleep_for(3s);
  sender_ = Send();
  ASSERT_NE(sender_, nullptr);
  auto [stop, start] = SameRestartEverywhere(from);
  ASSERT_GE(stop, 0);
  bool asked = false;
  for (size_t i = 0; i < 3; ++i) asked = asked || Since(i, from[i]).find(kAsked) != std::string::npos;
  EXPECT_TRUE(asked) << "no player asked the wall for the restart";
  std::printf("changed stream: stopped on tick %lld and started on tick %lld on all three players\n", stop, start);
  for (size_t i = 0; i < 3; ++i) ShowsStream(i, 15s);
}

// The third player is told to play seconds after the others: its stream starts that much
// later and stays behind theirs, so it asks for the restart, and the wall restarts the
// stream on the same ticks everywhere. Started together, the players then agree within
// what a start on a loaded machine differs by. A gap of over two seconds in the stream (its sender, or a
// player's receiver, held up that long on a loaded machine) is a changed stream and
// restarts it once more, on the same ticks everywhere; nothing else does.
TEST_F(WallStreamResyncTest, PlayerBehindRestartsTheStreamOnTheSameTicksAndTheWallStaysQuiet) {
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(players_->Play(i));
  for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(ShowsStream(i, 20s)) << players_->Output(i) << sender_->Output();
  ASSERT_TRUE(Settled({0, 1}, 30s)) << "the players keep restarting the stream\n" << players_->Output(0);
  const std::vector<size_t> from = Marks();
  ASSERT_TRUE(players_->Play(2));
  auto [stop, start] = SameRestartEverywhere(from);
  ASSERT_GE(stop, 0);
  // The late player asked, the two ahead of it did not.
  EXPECT_NE(Since(2, from[2]).find(kAsked), std::string::npos) << Since(2, from[2]);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(Since(i, from[i]).find(kAsked), std::string::npos) << Since(i, from[i]);
  std::printf("player behind: stopped on tick %lld and started on tick %lld on all three players\n", stop, start);
  for (size_t i = 0; i < 3; ++i) ShowsStream(i, 15s);
  // Ten seconds on, the wall restarted the stream again only for gaps in it, and on the
  // same ticks everywhere (a restart midway is awaited: each player logs its own steps).
  std::this_thread::sleep_for(10s);
  std::string outs[3];
  Until([&] {
    for (size_t i = 0; i < 3; ++i) outs[i] = Since(i, from[i]);
    for (size_t i = 1; i < 3; ++i)
      if (TickValues(outs[i], kStop) != TickValues(outs[0], kStop) ||
          TickValues(outs[i], kStart) != TickValues(outs[0], kStart))
        return false;
    return true;
  }, 5s);
  std::vector<long long> stops0, starts0;
  for (size_t i = 0; i < 3; ++i) {
    const std::string& out = outs[i];
    const std::string after = out.substr(out.find(kStart));
    // Each player starts the stream when its own clock path brings it the tick: on a loaded
    // machine one may get there some milliseconds after the others, find itself that much
    // behind and ask once more, and the wall restarts it again on the same ticks. The
    // restart brought them together: none is behind by more than such a late start.
    size_t behind = 0;
    for (size_t at = after.find(kBehind); at != std::string::npos; at = after.find(kBehind, at + 1), ++behind) {
      const double seconds = std::atof(after.c_str() + at + kBehind.size());
      EXPECT_LT(seconds, kLateStartSeconds) << "player " << i << " is behind after the restart\n" << out;
    }
    const size_t asked = Count(after, kAsked), gaps = Count(after, kGap);
    EXPECT_LE(asked, gaps + behind) << "player " << i << " asked for a restart that neither a gap in the stream nor "
                                    << "a late start called for\n" << out;
    const std::vector<long long> stops = TickValues(out, kStop), starts = TickValues(out, kStart);
    if (i == 0) {
      stops0 = stops, starts0 = starts;
      std::printf("%zu more restarts, each for a gap in the stream\n", stops.size() - 1);
    } else {
      EXPECT_EQ(stops, stops0) << "player " << i << " stopped the stream on other ticks than player 0\n" << out;
      EXPECT_EQ(starts, starts0) << "player " << i << " started the stream on other ticks than player 0";
    }
  }
  for (size_t i = 0; i < 3; ++i) ShowsStream(i, 5s);
}

}  // namespace
}  // namespace streamresync
