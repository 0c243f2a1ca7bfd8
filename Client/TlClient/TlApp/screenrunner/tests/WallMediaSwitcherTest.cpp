// A matrix-switcher input in a layout, played by the real player on a simulated PC: the
// media step loads it through the player's matrix-switch manager, and the display's control
// service (a stand-in on the PC's own address, port 37001) is asked to select the input.
#include <gtest/gtest.h>

#include "mediasync/tests/DisplayStandIn.h"
#include "tests/WallMediaRig.h"

namespace {

using namespace wallmedia;

TEST(WallMediaSwitcherTest, SwitcherInputOfTheRunningPlayerSelectsTheDisplaysInput) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::WallOptions opt;
  opt.pcs = 1;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  Item input;
  input.switcher = true;
  input.ms = 60000;
  Seed(wall.pc(0), PlaylistLayout({input}, 60000));
  const wallsim::Pc& pc = wall.pc(0);
  mstest::DisplayStandIn display(pc.Address(), 37001, [&](const std::function<void()>& fn) { pc.RunInside(fn); });
  ASSERT_TRUE(display.Ok());
  Players players(wall);
  ASSERT_TRUE(players.Start(0));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  ASSERT_TRUE(players.Play(0));
  // The switcher's type is not "DVI Source": the display's HDMI input (33), selected by the
  // input command since the wall setting is off.
  ASSERT_TRUE(Until([&] { return !display.Lines().empty(); }, 15s)) << players.Output(0);
  EXPECT_EQ(display.Lines()[0], "GET /kpx?cmd=setd&id=0x14&param1=1&param2=33 HTTP/1.0");
  EXPECT_NE(players.Output(0).find("Added Matrix Switcher Source["), std::string::npos) << players.Output(0);
  EXPECT_EQ(players.Output(0).find("Can't load media"), std::string::npos) << players.Output(0);
}

}  // namespace
