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
  // The dispatcher polls every 100 ms; this test sees the log line within 20 ms of it.
  EXPECT_LE(worst, 200) << players_->Output(kTarget);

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

}  // namespace wallflood
