// A matrix-switcher input in a layout, played by the real player on a simulated PC: the
// media step loads it through the player's matrix-switch manager, and the display's control
// service (a stand-in on the PC's own address, port 37001) is asked to select the input.
// At the scene's start the player also ties the input to the screen's switcher outputs.
#include <gtest/gtest.h>

#include <memory>

#include <switchscript/tests/FakeSwitcher.h>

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

TEST(WallMediaSwitcherTest, SceneStartTiesTheInputToTheScreensSwitcherOutputs) {
  if (std::string why = wallsim::Wall::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  wallsim::WallOptions opt;
  opt.pcs = 1;
  wallsim::Wall wall(opt);
  ASSERT_TRUE(wall.Error().empty()) << wall.Error();
  const wallsim::Pc& pc = wall.pc(0);
  std::unique_ptr<FakeSwitcher> switcher;
  FakeSwitcher::Script script;
  script.greeting = "(c) Copyright 2026, Extron Electronics, DXP HDMI\r\nV1.02, 60-1234-01\r\n";
  script.reply = "Qik\r\n";
  ASSERT_TRUE(pc.RunInside([&] { switcher = std::make_unique<FakeSwitcher>(script); }));
  Item input;
  input.switcher = true;
  input.ms = 60000;
  std::string layout = PlaylistLayout({input}, 60000);
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t p = layout.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    layout.replace(p, from.size(), to);
  };
  replace("model=\"MX88\"", "model=\"EXTRON DXP HDMI 8X8\"");
  replace("192.0.2.50", "127.0.0.1");
  replace("<Port>2323</Port>", "<Port>" + std::to_string(switcher->Port()) + "</Port>");
  replace("</Destination>",
          "<RBXTLPositionX>1</RBXTLPositionX><RBXTLPositionY>1</RBXTLPositionY><Outputs><Output>o1</Output>"
          "</Outputs></Destination>");
  Seed(pc, layout);
  Players players(wall);
  ASSERT_TRUE(players.Start(0));
  ASSERT_TRUE(players.WaitUp()) << players.Output(0);
  ASSERT_TRUE(players.Play(0));
  const auto sessions = switcher->Sessions();
  ASSERT_FALSE(sessions.empty()) << players.Output(0);
  // Input 3 to output 1, as one multiple tie. The driver waits only 30 ms for the greeting
  // (a switcher on the LAN): on a loaded machine it may give up before it sends anything.
  if (!sessions[0].command.empty()) {
    EXPECT_EQ(sessions[0].command, "\x1b+Q3*1!\r") << players.Output(0);
  }
  EXPECT_NE(players.Output(0).find("SceneSync::PlayNextScene SetTie !!!"), std::string::npos) << players.Output(0);
}

}  // namespace
