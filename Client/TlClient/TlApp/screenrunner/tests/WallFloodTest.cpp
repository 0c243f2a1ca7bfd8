// Three real players on tools/wallsim while a fourth PC, a host that runs no player, sends
// datagrams too long for any of the player's ports to every UDP port of one of them: that
// PC keeps changing scenes with the others and handles its scene-control requests at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <platform/Time.h>

#include "tests/WallMediaRig.h"

namespace wallflood {

using namespace wallmedia;

constexpr size_t kPlayers = 3;
constexpr size_t kTarget = 2;  // PC 3
constexpr int kTickMs = 1000;  // the wall clock's default tick

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The tick counts at which a player's scenes started, in order.
std::vector<uint32_t> SceneStarts(const std::string& out) {
  std::vector<uint32_t> starts;
  const std::string key = "Scene started at ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size()))
    starts.push_back(static_cast<uint32_t>(std::strtoul(out.c_str() + at + key.size(), nullptr, 10)));
  return starts;
}

// A header-only wall message.
std::vector<uint8_t> WallMessage(uint16_t id) {
  std::vector<uint8_t> m = {'Q', 'R', 'T', 'A', 2, 2, 1, 2, 3, 4, 5, 6, static_cast<uint8_t>(id),
                            static_cast<uint8_t>(id >> 8)};
  m.resize(24, 0);
  return m;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class WallFloodTest : public ::testing::Test {
 protected:
  void TearDown() override {
    flooding_ = false;
    if (flood_.joinable()) flood_.join();
    if (players_) players_->Stop();
  }
  // From the host, 3,000-byte datagrams at perSecond to each of the PC's UDP ports.
  void Flood(const wallsim::Pc& host, const wallsim::Pc& pc, int perSecond) {
    const std::string to = pc.Address();
    flood_ = std::thread([this, &host, to, perSecond] {
      host.RunInside([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::vector<uint8_t> big(3000, 0x5A);
        const int ports[] = {51007, 20001, 20002, 20003, 20004, 20006};
        auto next = Clock::now();
        while (flooding_) {
          for (int port : ports) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
            if (::sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) ++sent_;
          }
          next += std::chrono::milliseconds(1000 / perSecond);
          std::this_thread::sleep_until(next);
        }
        ::close(fd);
      });
    });
  }

  // From the host, scene-control requests at perSecond to the PC's scene-control port, each
  // asking for the next of the layout's scenes 1 to 3.
  void FloodSceneControls(const wallsim::Pc& host, const wallsim::Pc& pc, int perSecond) {
    const std::string to = pc.Address();
    flood_ = std::thread([this, &host, to, perSecond] {
      host.RunInside([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(51007);
        ::inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        auto next = Clock::now();
        for (int16_t k = 0; flooding_; ++k) {
          const std::vector<uint8_t> m = SceneControl(0x3004, static_cast<int16_t>(1 + k % 3));
          if (::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) > 0) ++sent_;
          next += std::chrono::microseconds(1000000 / perSecond);
          std::this_thread::sleep_until(next);
        }
        ::close(fd);
      });
    });
  }

  std::unique_ptr<wallsim::Wall> wall_;
  std::unique_ptr<Players> players_;
  std::atomic<bool> flooding_{true};
  std::atomic<uint64_t> sent_{0};
  std::thread flood_;
};

TEST_F(WallFloodTest, OversizedDatagramsToEveryPortLeaveAPlayerInStep) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::WallOptions opt;
  opt.pcs = kPlayers + 1;  // the last PC is the outside host
  wall_ = std::make_unique<wallsim::Wall>(opt);
  ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
  const std::string layout =
      ScenesLayout({{2000, {{"red.bmp", 2000}}}, {2000, {{"green.bmp", 2000}}}, {2000, {{"blue.bmp", 2000}}}});
  for (size_t i = 0; i < kPlayers; ++i) Seed(wall_->pc(i), layout);
  players_ = std::make_unique<Players>(*wall_);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Start(i));
  ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Play(i));
  ASSERT_TRUE(players_->WaitAll("Scene started at ", 30s)) << players_->Outputs();

  const wallsim::Pc& target = wall_->pc(kTarget);
  Flood(wall_->pc(kPlayers), target, 50);
  const size_t startsBefore = SceneStarts(players_->Output(kTarget)).size();

  // Scene-control requests (identify off, which changes nothing on screen) to the flooded
  // PC, one a second: each is taken from its queue at the dispatcher's next poll.
  std::vector<long long> handled;
  for (int k = 0; k < 8; ++k) {
    const size_t before = Count(players_->Output(kTarget), "Show Identify..");
    const auto t0 = Clock::now();
    ASSERT_TRUE(SendToPlayer(target, WallMessage(0x3102)));
    const bool seen = Until([&] { return Count(players_->Output(kTarget), "Show Identify..") > before; }, 10s);
    handled.push_back(seen ? Ms(Clock::now() - t0) : -1);
    std::this_thread::sleep_for(1s);
  }
  // At least three scene changes of the flooded PC under the flood.
  ASSERT_TRUE(Until([&] { return SceneStarts(players_->Output(kTarget)).size() >= startsBefore + 3; }, 20s))
      << players_->Outputs();
  flooding_ = false;
  flood_.join();

  long long worst = 0;
  for (long long ms : handled) {
    EXPECT_GE(ms, 0) << "a scene-control request was never handled\n" << players_->Output(kTarget);
    worst = std::max(worst, ms);
  }
  std::printf("%llu oversized datagrams to PC %zu; its scene-control requests handled within %lld ms\n",
              static_cast<unsigned long long>(sent_.load()), kTarget + 1, worst);
  // The dispatcher polls every 100 ms; a busy machine adds its scheduling delay to a poll
  // (230 ms seen beside two CPU hogs on two cores). A queue the flood starves keeps a
  // request seconds, or drops it once it waited 2 s.
  EXPECT_LE(worst, 1000) << players_->Output(kTarget);

  // Each scene start of the flooded PC under the flood against the nearest of the others'
  // (the PCs share one clock, so their tick counts compare).
  const std::vector<uint32_t> mine = SceneStarts(players_->Output(kTarget));
  ASSERT_GE(mine.size(), startsBefore + 3);
  for (size_t k = startsBefore; k + 1 < mine.size(); ++k)
    for (size_t i = 0; i < kPlayers; ++i) {
      if (i == kTarget) continue;
      uint32_t best = UINT32_MAX;
      for (uint32_t u : SceneStarts(players_->Output(i))) best = std::min(best, u > mine[k] ? u - mine[k] : mine[k] - u);
      std::printf("scene start %zu of PC %zu: %u ms from PC %zu\n", k, kTarget + 1, best, i + 1);
      EXPECT_LT(best, static_cast<uint32_t>(kTickMs)) << "start " << k << "\n" << players_->Outputs();
    }
}

// The scene starts (tick counts) and the scenes they started, from a player's "Scene
// changing from a to b" lines, each with the "Scene started at" line before it. Two parts
// of the player may tell one change, within a second of each other.
struct Start {
  uint32_t tick;
  int scene;
};
std::vector<Start> SceneChanges(const std::string& out) {
  std::vector<Start> v;
  const std::string key = "Scene started at ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + key.size())) {
    const uint32_t tick = static_cast<uint32_t>(std::strtoul(out.c_str() + at + key.size(), nullptr, 10));
    const size_t change = out.find("Scene changing from ", at);
    const size_t nextStart = out.find(key, at + key.size());
    int a = 0, b = 0;
    if (change != std::string::npos && change < nextStart &&
        std::sscanf(out.c_str() + change, "Scene changing from %d to %d", &a, &b) == 2) {
      const bool same = !v.empty() && v.back().scene == b &&
                        std::abs(static_cast<int32_t>(tick - v.back().tick)) < 1000;
      if (!same) v.push_back({tick, b});
    }
  }
  return v;
}

// 30 s of scene-control requests at 1000 a second to one PC of three: within 5 s after the
// flood no request of it changes the flooded PC's scene any more, and that PC is on the
// others' scenes and stays there; the others' scenes run their time throughout. Requests
// that waited longer than they can mean anything are dropped.
TEST_F(WallFloodTest, AFloodOfSceneControlsLeavesTheWallInStepSoonAfter) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kSceneMs = 3000;
  wallsim::WallOptions opt;
  opt.pcs = kPlayers + 1;
  wall_ = std::make_unique<wallsim::Wall>(opt);
  ASSERT_TRUE(wall_->Error().empty()) << wall_->Error();
  const std::string layout = ScenesLayout(
      {{kSceneMs, {{"red.bmp", kSceneMs}}}, {kSceneMs, {{"green.bmp", kSceneMs}}}, {kSceneMs, {{"blue.bmp", kSceneMs}}}});
  for (size_t i = 0; i < kPlayers; ++i) Seed(wall_->pc(i), layout);
  players_ = std::make_unique<Players>(*wall_);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Start(i));
  ASSERT_TRUE(players_->WaitUp()) << players_->Output(0);
  for (size_t i = 0; i < kPlayers; ++i) ASSERT_TRUE(players_->Play(i));
  ASSERT_TRUE(players_->WaitAll("Scene started at ", 30s)) << players_->Outputs();

  const size_t target = kTarget;
  const size_t before = SceneChanges(players_->Output(target)).size();
  FloodSceneControls(wall_->pc(kPlayers), wall_->pc(target), 1000);
  std::this_thread::sleep_for(30s);
  flooding_ = false;
  flood_.join();
  const uint32_t endTick = plat::TickCount();
  std::this_thread::sleep_for(5s);  // the time allowed
  const size_t controlled = Count(players_->Output(target), "by scene control");
  std::this_thread::sleep_for(12s);  // four scenes to watch
  // No request of the flood changes the scene any more.
  EXPECT_EQ(Count(players_->Output(target), "by scene control"), controlled)
      << "PC " << target + 1 << " still ran the flood's scene controls 5 s after it";

  const std::vector<Start> mine = SceneChanges(players_->Output(target));
  std::printf("%llu scene-control requests sent to PC %zu in 30 s; %zu scene changes there since\n",
              static_cast<unsigned long long>(sent_.load()), target + 1, mine.size() - before);
  // The other PCs' scenes run their time throughout, to within a tick: the flooded PC's
  // reports of the scenes its requests chose move none of their ends.
  for (size_t i = 0; i < kPlayers; ++i) {
    if (i == target) continue;
    const std::vector<Start> v = SceneChanges(players_->Output(i));
    int scenes = 0, off = 0;
    for (size_t k = 1; k < v.size(); ++k) {
      const int32_t ran = static_cast<int32_t>(v[k].tick - v[k - 1].tick);
      if (static_cast<int32_t>(v[k - 1].tick - (endTick - 40000)) < 0) continue;
      ++scenes;
      if (ran < kSceneMs - 700 || ran > kSceneMs + kTickMs + 700) {
        ++off;
        ADD_FAILURE() << "PC " << i + 1 << ": scene " << v[k - 1].scene << " ran " << ran << " ms";
      }
    }
    std::printf("PC %zu: %d of %d scenes off their time\n", i + 1, off, scenes);
    // 30 s of flood and the 17 s after it: about 15 scenes of 3 s.
    EXPECT_GE(scenes, 10) << "PC " << i + 1;
  }
  // From 5 s after the flood on, every scene the flooded PC started is one another PC
  // started within a tick of it, and it starts no other.
  const uint32_t from = endTick + 5000;
  int matched = 0;
  for (const Start& s : mine) {
    if (s.tick < from) continue;
    bool found = false;
    for (size_t i = 0; i < kPlayers && !found; ++i) {
      if (i == target) continue;
      for (const Start& o : SceneChanges(players_->Output(i)))
        found = found || (o.scene == s.scene && (o.tick > s.tick ? o.tick - s.tick : s.tick - o.tick) < kTickMs);
    }
    EXPECT_TRUE(found) << "PC " << target + 1 << " started scene " << s.scene << " at " << s.tick - endTick
                       << " ms after the flood alone";
    matched += found;
  }
  EXPECT_GE(matched, 3) << players_->Output(target);
}

}  // namespace wallflood
