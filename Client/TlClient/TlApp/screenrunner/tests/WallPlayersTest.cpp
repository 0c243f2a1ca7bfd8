// Three wall players, each the real program on a PC of its own (tools/wallsim), play one
// layout whose screen shows a playlist of three pictures in one sync group: the wall's
// clock and media reports advance the playlist on every PC together.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/WallMediaRig.h"

namespace {

using namespace layoutfiles;
using namespace wallmedia;

TEST(WallPlayersTest, ThreePlayersAdvanceOnePlaylistTogether) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kItemMs = 5000;
  wallsim::WallOptions opt;
  opt.pcs = 3;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  // One scene of a minute; its one screen shows three pictures of kItemMs each.
  const std::string layout =
      PlaylistLayout({{"red.bmp", kItemMs}, {"green.bmp", kItemMs}, {"blue.bmp", kItemMs}}, 60000);
  for (size_t i = 0; i < wall.Size(); ++i) Seed(wall.pc(i), layout);
  std::vector<std::unique_ptr<wallsim::Child>> players;
  for (size_t i = 0; i < wall.Size(); ++i) {
    players.push_back(wall.pc(i).Start({Bin("screenrunner").string(), "restart"}, {"TILORA_HEADLESS=1"}));
    ASSERT_NE(players.back(), nullptr);
  }
  auto all = [&](const std::string& what) {
    for (auto& p : players)
      if (p->Output().find(what) == std::string::npos) return false;
    return true;
  };
  auto until = [](const std::function<bool()>& ok, std::chrono::seconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (ok()) return true;
    return ok();
  };
  ASSERT_TRUE(until([&] { return all("START WITH"); }, 60s)) << players[0]->Output();
  for (size_t i = 0; i < wall.Size(); ++i)
    ASSERT_TRUE(SendToPlayer(wall.pc(i), PlayMessage("L1", "media.tll", 0, "VM001")));

  // When each player first loaded each picture, as seen from here.
  std::vector<std::vector<std::optional<Clock::time_point>>> seen(players.size(),
                                                                 std::vector<std::optional<Clock::time_point>>(3));
  const char* files[] = {"red.bmp]", "green.bmp]", "blue.bmp]"};
  auto done = [&] {
    bool complete = true;
    for (size_t p = 0; p < players.size(); ++p) {
      std::string out = players[p]->Output();
      for (int f = 0; f < 3; ++f) {
        if (!seen[p][f] && out.find(files[f]) != std::string::npos) seen[p][f] = Clock::now();
        complete = complete && seen[p][f];
      }
    }
    return complete;
  };
  bool complete = until(done, 60s);
  for (size_t p = 0; p < players.size(); ++p)
    EXPECT_EQ(players[p]->Output().find("Can't load media"), std::string::npos) << players[p]->Output();
  ASSERT_TRUE(complete) << players[0]->Output();
  // Each picture change came to all three within the media sync's hold-off.
  for (int f = 1; f < 3; ++f) {
    auto lo = *seen[0][f], hi = *seen[0][f];
    for (size_t p = 1; p < players.size(); ++p) {
      lo = std::min(lo, *seen[p][f]);
      hi = std::max(hi, *seen[p][f]);
    }
    auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(hi - lo);
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(lo - *seen[0][f - 1]);
    std::printf("%s on every player within %lld ms, %lld ms after the picture before\n", files[f],
                static_cast<long long>(spread.count()), static_cast<long long>(after.count()));
    EXPECT_LT(spread, 1500ms) << files[f];
    // The playlist moved on when the picture before had played its time, not at once.
    EXPECT_GT(after, std::chrono::milliseconds(kItemMs - 1500)) << files[f];
  }
  for (auto& p : players) p->Kill(SIGTERM);
  for (auto& p : players) EXPECT_TRUE(p->Wait(30s).has_value());
}

}  // namespace
