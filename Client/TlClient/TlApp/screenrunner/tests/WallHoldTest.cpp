// Three wall players on tools/wallsim, and a fourth PC that runs no player: a host on the
// wall's subnet. One pause datagram from that host to the media port's broadcast address
// holds the media of every player. Scene control, sent to each player as an operator's
// console does, ends the hold: the pictures that were due load on every PC, and the
// composed pictures show them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <wallsim/Observer.h>

#include "sync/SyncPacket.h"
#include "tests/WallMediaRig.h"

namespace {

using namespace wallmedia;

// A pause datagram from the host to the subnet's broadcast address on the media port.
bool BroadcastPause(const wallsim::Wall& wall, const wallsim::Pc& host, int16_t wallId) {
  wallsync::_SyncPacket p;
  p.type = wallsync::TLC_PAUSE_SYNC;
  p.wallId = wallId;
  p.sender = wallsync::InetAddr(host.Address());
  const wallsync::SyncBytes bytes = p.Encode();
  return BroadcastFrom(wall, host, wallsync::kDefaultMediaSyncPort, bytes.data(), bytes.size());
}

constexpr size_t kPlayers = 3;

class WallHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    wallsim::WallOptions opt;
    opt.pcs = kPlayers + 1;  // the last PC is the outside host
    wall_ = std::make_unique<wallsim::Wall>(opt);
    ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
    // Scene 1 plays red, then green, in its group; scene 2 plays blue.
    const std::string layout =
        ScenesLayout({{60000, {{"red.bmp", 8000}, {"green.bmp", 60000}}}, {60000, {{"blue.bmp", 60000}}}});
    for (size_t i = 0; i < kPlayers; ++i) Seed(wall_->pc(i), layout);
    players_ = std::make_unique<Players>(*wall_);
    for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Start(i));
    ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
  }
  void TearDown() override {
    if (players_) players_->Stop();
  }
  const wallsim::Pc& Host() const { return wall_->pc(kPlayers); }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Players> players_;
};

// The pause arrives while red shows; green is due 8 s into the scene (time enough for the
// slowest PC to show red on a loaded machine before the pause goes out). Held, no PC loads it,
// however long the wall waits. Scene control ends the hold on each PC it reaches: a content
// move without positions (it changes nothing on screen) lets green load; after a second
// pause, a scene change makes every PC load the next scene's blue.
TEST_F(WallHoldTest, PauseHoldsMediaUntilSceneControl) {
  if (IsSkipped() || HasFatalFailure()) return;
  wallsim::Observer observer(*wall_);
  ASSERT_TRUE(observer.Error().empty()) << observer.Error();
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Play(i));
  players_->Watch({"red.bmp]"}, [&] { return players_->AllSeen("red.bmp]"); }, 30s);
  ASSERT_TRUE(players_->AllSeen("red.bmp]")) << players_->Outputs();
  const std::optional<int16_t> wallId = WallIdHeard(observer, wallsync::kDefaultMediaSyncPort, 5s);
  ASSERT_TRUE(wallId) << "no media reports on the wall\n" << players_->Outputs();
  const Clock::time_point redAt = Clock::now();
  ASSERT_TRUE(BroadcastPause(*wall_, Host(), *wallId));
  for (size_t i = 0; i < kPlayers; ++i)
    ASSERT_TRUE(Until([&] { return players_->Output(i).find("Media Sync Paused") != std::string::npos; }, 10s))
        << "PC " << i + 1 << " never held\n"
        << players_->Output(i);

  // Green was due 8 s after red; three ticks past that, nothing has loaded it.
  players_->Watch({"green.bmp]"}, [] { return false; }, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            redAt + 11s - Clock::now()));
  for (size_t i = 0; i < kPlayers; ++i) EXPECT_FALSE(players_->Seen(i, "green.bmp]")) << players_->Outputs();
  for (size_t i = 0; i < kPlayers; ++i) EXPECT_TRUE(ShowsColour(wall_->pc(i), layoutfiles::kRed)) << "PC " << i + 1;

  struct Case {
    const char* what;
    uint16_t id;
    int16_t scene;
    std::string shows;
    layoutfiles::Rgb colour;
  };
  const Case cases[] = {
      {"content move without positions", 0x3003, 1, "green.bmp]", layoutfiles::kGreen},
      {"scene change to scene 2", 0x3004, 2, "blue.bmp]", layoutfiles::kBlue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.id != 0x3003) {
      // Held again before this case's scene control.
      const size_t pausedBefore = players_->Output(0).size();
      ASSERT_TRUE(BroadcastPause(*wall_, Host(), *wallId));
      ASSERT_TRUE(Until([&] { return players_->Output(0).find("Media Sync Paused", pausedBefore) != std::string::npos; },
                        10s));
    }
    const Clock::time_point sent = Clock::now();
    for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(SendToPlayer(wall_->pc(i), SceneControl(c.id, c.scene)));
    players_->Watch({c.shows}, [&] { return players_->AllSeen(c.shows); }, 20s);
    for (size_t i = 0; i < kPlayers; ++i) {
      ASSERT_TRUE(players_->Seen(i, c.shows)) << "PC " << i + 1 << " never loaded " << c.shows << "\n" << players_->Outputs();
      std::printf("%s: PC %zu loaded %s %lld ms after the scene control\n", c.what, i + 1, c.shows.c_str(),
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(*players_->Seen(i, c.shows) - sent).count()));
    }
    for (size_t i = 0; i < kPlayers; ++i)
      EXPECT_TRUE(Until([&] { return ShowsColour(wall_->pc(i), c.colour); }, 5s)) << "PC " << i + 1;
  }
}

}  // namespace
