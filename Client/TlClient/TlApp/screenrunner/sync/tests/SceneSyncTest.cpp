// Scene sync: following the master's scene, catching up with the players ahead, ties of
// switcher inputs; and the intake over a real socket, whose address names the sender.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <routerhub/CMatSwitchMgr.h>

#include "FakeScenes.h"
#include "sync/ClockCaster.h"
#include "sync/SceneSync.h"

namespace wallsync {
namespace {

constexpr const char* kOwn = "10.9.0.1";
constexpr const char* kPeer = "10.9.0.2";

class SceneSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now = 1000000;
    caster.SetTickSource([this] { return now.load(); });
    caster.SetOwnAddress(kOwn);
    caster.SetWallID(7);
    sync.SetTickSource([this] { return now.load(); });
    sync.SetWallID(7);
    sync.SetClockCaster(&caster);
    scenes.SetTickSource([this] { return now.load(); });
    scenes.SetCurrent(0, now);
    sync.SetContent(&scenes, nullptr);
  }
  _SyncPacket Scene(int index, uint64_t a, uint8_t type = TLC_SCENE_SYNC, uint64_t b = 0) {
    _SyncPacket p;
    p.type = type;
    p.wallId = 7;
    p.sceneIndex = static_cast<int16_t>(index);
    p.valueA = a;
    p.valueB = b;
    return p;
  }
  bool From(const char* who, const _SyncPacket& p) { return sync.PlayNextScene(p, InetAddr(who)); }

  std::atomic<uint32_t> now{1000000};
  ClockCaster caster;
  SceneSync sync;
  FakeScenes scenes{{10000, 10000, 10000}};
};

TEST_F(SceneSyncTest, ChangesToTheAnnouncedSceneOnTheTickItHearsIt) {
  now += 10000;
  EXPECT_TRUE(From(kPeer, Scene(1, ~0ULL)));
  ASSERT_EQ(scenes.Changes().size(), 1u);
  EXPECT_EQ(scenes.Changes()[0].from, 0);
  EXPECT_EQ(scenes.Changes()[0].to, 1);
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 1);
  EXPECT_EQ(scenes.Started(1), now.load());
  EXPECT_FALSE(caster.IsIgnoreClock());
}

TEST_F(SceneSyncTest, DatagramsThatChangeNothing) {
  struct Case {
    const char* name;
    const char* from;
    _SyncPacket p;
  } cases[] = {
      {"other player on the same scene", kPeer, Scene(0, 4000)},
      {"no scene decision", kPeer, Scene(-1, ~0ULL)},
      {"edit mode with another index", kPeer, Scene(2, 0, TLC_EDIT_SYNC, 1234)},
      {"index past the last scene", kOwn, Scene(3, ~0ULL)},
      {"negative index", kOwn, Scene(-7, ~0ULL)},
      {"elapsed an hour into a scene of 10 s", kPeer, Scene(0, 3600000)},
      {"elapsed past the 32-bit wrap", kPeer, Scene(0, (1ULL << 32) + 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(From(c.from, c.p));
    EXPECT_TRUE(scenes.Changes().empty());
    EXPECT_EQ(scenes.GetCurrentScenePosition(), 0);
    EXPECT_FALSE(caster.IsIgnoreClock());
  }
}

TEST_F(SceneSyncTest, PlayerBehindMovesItsSceneStartUnlessItChangedSceneLately) {
  // Scene 1 started by a change at `now`; the others are 600 ms further on.
  EXPECT_TRUE(From(kOwn, Scene(1, ~0ULL)));
  uint32_t started = scenes.Started(1);
  now += 1000;
  From(kPeer, Scene(1, 1600));
  EXPECT_FALSE(From(kOwn, Scene(1, 1000)));  // 1 s after the change: left alone
  EXPECT_EQ(scenes.Started(1), started);
  EXPECT_EQ(sync.GetPeerElapsed(), 0u);

  now += 2000;
  From(kPeer, Scene(1, 3600));
  From(kPeer, Scene(1, 3500));  // the largest peer counts
  EXPECT_FALSE(From(kOwn, Scene(1, 3000)));
  EXPECT_EQ(scenes.Started(1), started - 600);
  EXPECT_EQ(sync.GetPeerElapsed(), 0u);

  // Within the margin: no move.
  now += 1000;
  From(kPeer, Scene(1, 4500));
  From(kOwn, Scene(1, 4100));
  EXPECT_EQ(scenes.Started(1), started - 600);
  EXPECT_TRUE(scenes.Changes().size() == 1u);
}

TEST_F(SceneSyncTest, ReportOfTheSceneBeforeDoesNotTakeTheWallBack) {
  // The master announced scene 1; a player still on scene 0 reports it on the same tick.
  now += 10000;
  EXPECT_TRUE(From(kOwn, Scene(1, ~0ULL)));
  now += 5;
  EXPECT_FALSE(From(kPeer, Scene(0, 9995)));
  now += 1900;
  EXPECT_FALSE(From(kPeer, Scene(0, 9999)));
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 1);
  ASSERT_EQ(scenes.Changes().size(), 1u);
  // The master's next announcement is followed at once.
  EXPECT_TRUE(From(kPeer, Scene(2, ~0ULL)));
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 2);
  // Long after a change, a player that plays another scene is joined (a player that came
  // back to the wall follows the others this way).
  now += 3000;
  EXPECT_TRUE(From(kPeer, Scene(1, 4000)));
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 1);
}

TEST_F(SceneSyncTest, PeerElapsedCountsOnlyWithinTheRunningScene) {
  // Scene 1 has run 3 s here; a peer says 3.7 s, another host says far more, or speaks of
  // another scene. Only the peer within the running scene moves this player's start.
  EXPECT_TRUE(From(kOwn, Scene(1, ~0ULL)));
  const uint32_t started = scenes.Started(1);
  now += 3000;
  From(kPeer, Scene(1, 3700));
  From(kPeer, Scene(1, 9999999));
  From(kPeer, Scene(1, (1ULL << 40) | 3000));
  EXPECT_EQ(sync.GetPeerElapsed(), 3700u);
  EXPECT_FALSE(From(kOwn, Scene(1, 3000)));
  EXPECT_EQ(scenes.Started(1), started - 700);
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 1);
  EXPECT_EQ(scenes.Changes().size(), 1u);
}

TEST_F(SceneSyncTest, CatchUpIsRightAcrossTheTickWrap) {
  now = 0xFFFFFE00u;
  EXPECT_TRUE(From(kOwn, Scene(1, ~0ULL)));
  uint32_t started = scenes.Started(1);
  now += 1000;  // past the wrap: 1 s after the change, still recent
  From(kPeer, Scene(1, 1700));
  From(kOwn, Scene(1, 1000));
  EXPECT_EQ(scenes.Started(1), started);
  now += 2500;
  From(kPeer, Scene(1, 4200));
  From(kOwn, Scene(1, 3500));
  EXPECT_EQ(scenes.Started(1), started - 700);
}

TEST_F(SceneSyncTest, PlaylistDigestGuardsThePeerTracking) {
  FakeScenes list{{10000, 10000}};
  list.playlist_ = true;
  list.SetTickSource([this] { return now.load(); });
  list.SetCurrent(0, now);
  std::array<uint8_t, 16> digest{};
  digest.fill(0x5A);
  sync.SetContent(&list, &digest);
  _SyncPacket other = Scene(0, 3000);
  From(kPeer, other);  // digest of another playlist
  EXPECT_EQ(sync.GetPeerElapsed(), 0u);
  std::copy(digest.begin(), digest.end(), other.contentId.begin());
  From(kPeer, other);
  EXPECT_EQ(sync.GetPeerElapsed(), 3000u);
  // A playlist that loops to its first scene sends no proof-of-play notice; a layout does.
  From(kOwn, Scene(1, ~0ULL));
  From(kOwn, Scene(0, ~0ULL));
  EXPECT_EQ(list.Restarts(), 0);
  sync.SetContent(&scenes, nullptr);
  From(kOwn, Scene(1, ~0ULL));
  From(kOwn, Scene(0, ~0ULL));
  EXPECT_EQ(scenes.Restarts(), 1);
}

TEST_F(SceneSyncTest, FailedChangeClearsTheIgnoreFlag) {
  scenes.failChange_ = true;
  EXPECT_FALSE(From(kOwn, Scene(2, ~0ULL)));
  EXPECT_FALSE(caster.IsIgnoreClock());
  EXPECT_EQ(scenes.GetCurrentScenePosition(), 0);
}

TEST_F(SceneSyncTest, TiesGoOutOnlyFromThePlayerWhoseDatagramChangedTheScene) {
  CMatSwitchMgr mgr;
  sync.SetMatSwitchMgr(&mgr);
  scenes.switcher_ = true;
  SwitcherScreen atStart{1, 0, {{"3", "1"}, {"4", "2"}}};
  SwitcherScreen later{2, 5000, {{"5", "3"}, {"6", "1"}}};
  scenes.switcherScreens_ = {{}, {atStart, later}, {}};

  From(kPeer, Scene(1, ~0ULL));
  EXPECT_TRUE(sync.GetSourceInfo().empty());
  From(kOwn, Scene(0, ~0ULL));
  From(kOwn, Scene(1, ~0ULL));
  ASSERT_EQ(sync.GetSourceInfo().size(), 2u);
  EXPECT_EQ(sync.GetSourceInfo()[0].input, "3");
  EXPECT_EQ(sync.GetSourceInfo()[1].output, "2");

  // The later screen's ties fall due when the scene's position crosses its start.
  now += 4000;
  From(kOwn, Scene(1, 4000));
  From(kOwn, Scene(1, 5100));
  ASSERT_EQ(sync.GetSourceInfo().size(), 2u);
  EXPECT_EQ(sync.GetSourceInfo()[0].input, "5");
  EXPECT_EQ(sync.GetSourceInfo()[1].input, "6");
}

// A content with a scene change of its own gets the decided change and does it: the scene
// sync neither stamps the start nor touches the clock's flag itself.
TEST_F(SceneSyncTest, ContentsOwnSceneChangeDoesTheChange) {
  struct Change : ISceneChange {
    bool ChangeScene(const SceneChangeOrder& o, uint32_t* started) override {
      orders.push_back(o);
      if (started != nullptr) *started = 4242;
      return ok;
    }
    std::vector<SceneChangeOrder> orders;
    bool ok = true;
  } change;
  scenes.change_ = &change;
  scenes.switcher_ = true;
  SwitcherScreen atStart{1, 0, {{"3", "1"}}};
  scenes.switcherScreens_ = {{atStart}, {atStart}, {}};
  EXPECT_TRUE(From(kPeer, Scene(1, ~0ULL)));
  ASSERT_EQ(change.orders.size(), 1u);
  EXPECT_EQ(change.orders[0].from, 0);
  EXPECT_EQ(change.orders[0].to, 1);
  EXPECT_TRUE(change.orders[0].keepSwitcherInputs);  // the next scene shows a switcher input at once
  EXPECT_TRUE(scenes.Changes().empty());
  EXPECT_FALSE(caster.IsIgnoreClock());
  change.ok = false;
  EXPECT_FALSE(From(kPeer, Scene(2, ~0ULL)));
  ASSERT_EQ(change.orders.size(), 2u);
  EXPECT_FALSE(change.orders[1].keepSwitcherInputs);
}

// The scene change is the content's alone: a content handed over without one plays its
// scene on, whoever announces the next.
TEST_F(SceneSyncTest, ContentWithoutASceneChangePlaysItsSceneOn) {
  struct NoChange : FakeScenes {
    using FakeScenes::FakeScenes;
    ISceneChange* GetSceneChange() override { return nullptr; }
  } plain{{10000, 10000}};
  plain.SetCurrent(0, now);
  sync.SetContent(&plain, nullptr);
  now += 10000;
  EXPECT_FALSE(From(kPeer, Scene(1, ~0ULL)));
  EXPECT_FALSE(From(kOwn, Scene(1, ~0ULL)));
  now += 3000;
  EXPECT_FALSE(From(kPeer, Scene(1, 2000)));
  EXPECT_EQ(plain.GetCurrentScenePosition(), 0);
  EXPECT_TRUE(plain.Changes().empty());
  EXPECT_EQ(plain.Started(0), now.load() - 13000);
  EXPECT_FALSE(caster.IsIgnoreClock());
}

// Over a real socket: the sender is the address the datagram came from, and a datagram
// whose sender field names another address is dropped.
TEST(SceneSyncSocketTest, SenderIsTheDatagramsSourceAddressAndTheOneItNames) {
  ClockCaster caster;
  caster.SetOwnAddress("127.0.0.1");
  FakeScenes scenes{{10000, 10000, 10000}};
  scenes.SetCurrent(0, 0);
  SceneSync sync;
  sync.SetWallID(kUnsetWallId);
  sync.SetClockCaster(&caster);
  sync.SetContent(&scenes, nullptr);
  ASSERT_TRUE(sync.StartUnicast("127.0.0.1", 0));
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = InetAddr("127.0.0.5");  // another PC, as the loopback lets us be
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(sync.GetUnicastPort()));
  auto scene = [](int16_t index, const char* sender) {
    _SyncPacket p;
    p.type = TLC_SCENE_SYNC;
    p.wallId = kUnsetWallId;
    p.sceneIndex = index;
    p.valueA = ~0ULL;
    p.sender = InetAddr(sender);
    return p.Encode();
  };
  // A 50-byte datagram and one naming another sender first: both ignored.
  uint8_t longer[50] = {};
  ::sendto(fd, longer, sizeof longer, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const SyncBytes forged = scene(2, "10.1.1.1");
  ::sendto(fd, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const SyncBytes b = scene(1, "127.0.0.5");
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scenes.Changes().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::close(fd);
  ASSERT_EQ(scenes.Changes().size(), 1u);
  EXPECT_EQ(scenes.Changes()[0].to, 1);
  sync.StopUnicast();
}

}  // namespace
}  // namespace wallsync
