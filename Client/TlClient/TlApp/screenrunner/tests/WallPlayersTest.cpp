// Three wall players, each the real program on a PC of its own (tools/wallsim), play one
// layout whose screen shows a playlist of three pictures in one sync group: the wall's
// clock and media reports advance the playlist on every PC together, each picture shown its
// time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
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

  // When each player loaded each picture, as seen from here: red, green, blue and red again
  // (the playlist starting over), so that each of the three is seen shown to its end.
  constexpr int kLoads = 4;
  std::vector<std::vector<std::optional<Clock::time_point>>> seen(
      players.size(), std::vector<std::optional<Clock::time_point>>(kLoads));
  const char* files[kLoads] = {"red.bmp]", "green.bmp]", "blue.bmp]", "red.bmp]"};
  auto done = [&] {
    bool complete = true;
    for (size_t p = 0; p < players.size(); ++p) {
      std::string out = players[p]->Output();
      size_t at = 0;
      for (int f = 0; f < kLoads; ++f) {
        at = out.find(files[f], at);
        if (at == std::string::npos) break;
        if (!seen[p][f]) seen[p][f] = Clock::now();
        at += std::strlen(files[f]);
      }
      complete = complete && seen[p][kLoads - 1];
    }
    return complete;
  };
  bool complete = until(done, 60s);
  for (size_t p = 0; p < players.size(); ++p)
    EXPECT_EQ(players[p]->Output().find("Can't load media"), std::string::npos) << players[p]->Output();
  ASSERT_TRUE(complete) << players[0]->Output();
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); };
  // The wall changes picture when its first player does.
  std::vector<Clock::time_point> lo(kLoads), hi(kLoads);
  for (int f = 0; f < kLoads; ++f) {
    lo[f] = hi[f] = *seen[0][f];
    for (size_t p = 1; p < players.size(); ++p) {
      lo[f] = std::min(lo[f], *seen[p][f]);
      hi[f] = std::max(hi[f], *seen[p][f]);
    }
  }
  for (int f = 1; f < kLoads; ++f) {
    auto spread = ms(hi[f] - lo[f]), after = ms(lo[f] - lo[f - 1]);
    std::printf("%s on every player within %lld ms, %lld ms after the picture before\n", files[f],
                static_cast<long long>(spread.count()), static_cast<long long>(after.count()));
    // Each picture change came to all three within the media sync's hold-off.
    EXPECT_LT(spread, 1500ms) << files[f];
    // The picture before was shown its time, to within a tick of the wall's clock: changes
    // come at its ticks, a picture due within half a tick changes at the tick before it, one
    // due just after a tick at the next. The bounds leave a loaded machine's late tick and
    // this test's reading of the output some room, and no more: a picture cut short or held
    // on by a whole tick falls outside them.
    EXPECT_GT(after, std::chrono::milliseconds(kItemMs - 700)) << files[f - 1] << " cut short";
    EXPECT_LT(after, std::chrono::milliseconds(kItemMs + 1500)) << files[f - 1] << " held on";
  }
  for (auto& p : players) p->Kill(SIGTERM);
  for (auto& p : players) EXPECT_TRUE(p->Wait(30s).has_value());
}

}  // namespace
