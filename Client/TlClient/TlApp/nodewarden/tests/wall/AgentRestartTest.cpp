// Both programs of a PC start again (a package upgrade, a power cut) with no word from the
// wall server: a real player goes on showing the layout it showed, whichever program
// starts first; a PC whose layout the server stopped, or that never had one, shows none.
#include "AgentPlayerRig.h"

namespace agent_restart_test {

class AgentRestartTest : public AgentPlayerTest {
 protected:
  // A red picture layout served and on screen.
  void ServeRed(Pc& p, const std::string& layout) {
    const std::string red = Guid(0xA1);
    WriteBmp(files_ / red / "red.bmp", 64, 64, kRed);
    WriteText(files_ / layout / "wall.tll", PictureLayout(layout, red, "red.bmp"));
    std::string r = Update(p, layout, "wall.tll");
    ASSERT_NE(r.find("[\"Status\", \"Ok\"]"), std::string::npos) << r;
    ASSERT_TRUE(WaitShows(p, kRed)) << ShowsText(p) << "\n" << Tail(p.player->Text(), 6000);
  }
  std::string CfgOf(Pc& p) { return ReadAll(p.a->base / "Config" / "tilora.cfg"); }
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr const char* kHandedOver = "Handed the player the layout it played before";
constexpr const char* kNothing = "Nothing played before: the player waits for the server";

TEST_F(AgentRestartTest, BothProgramsStartedAgainShowTheLayoutTheyShowed) {
  const std::string layout = Guid(0xA0);
  Pc p = StartPc(1);
  if (HasFatalFailure()) return;
  ServeRed(p, layout);
  if (HasFatalFailure()) return;
  const size_t offers = Log({"\"hex\": \"0x1002\""}).size();

  // The agent first, as the services start; then the player first.
  for (bool agentFirst : {true, false}) {
    SCOPED_TRACE(agentFirst ? "agent first" : "player first");
    StopPrograms(p);
    StartPrograms(p, agentFirst);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitShows(p, kRed)) << ShowsText(p) << "\n"
                                    << Tail(p.a->agent->Text(), 4000) << "\n"
                                    << Tail(p.player->Text(), 6000);
    EXPECT_EQ(Count(p.a->agent->Text(), kHandedOver), 1u) << Tail(p.a->agent->Text(), 4000);
    if (HasFailure()) return;
  }
  // The server was not asked for anything after the first offer.
  EXPECT_EQ(Log({"\"hex\": \"0x1002\""}).size(), offers);
}

TEST_F(AgentRestartTest, AStoppedOrNewPcIsGivenNoLayoutAtStart) {
  const std::string layout = Guid(0xA2);
  // A new PC: one line says so; no wait for the player, nothing handed over.
  Pc p = StartPc(1);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(p.a->agent->WaitText(kNothing, 20s)) << Tail(p.a->agent->Text(), 4000);
  ServeRed(p, layout);
  if (HasFatalFailure()) return;
  const std::string agentText = p.a->agent->Text();
  EXPECT_EQ(Count(agentText, kNothing), 1u);
  EXPECT_EQ(Count(agentText, "Waiting for the player's window"), 0u);
  EXPECT_EQ(Count(agentText, kHandedOver), 0u);

  // The server stops the layout: the PC forgets it and stays stopped after a restart.
  Udp(*p.a, "0x1011", kControlPort,
      ", \"object\": \"Stop Play\", \"attrs\": [[\"Type\", \"TLL\"], [\"ID\", \"" + layout + "\"]]");
  ASSERT_TRUE(WaitFor([&] { return CfgOf(p).find(layout) == std::string::npos; }, 20s)) << CfgOf(p);
  ASSERT_TRUE(p.player->WaitText("StopContents::DoProcess", 20s)) << Tail(p.player->Text(), 4000);
  StopPrograms(p);
  StartPrograms(p, true);
  if (HasFatalFailure()) return;
  // The hand-over is decided before the agent is ready: nothing can follow this line.
  EXPECT_TRUE(p.a->agent->WaitText(kNothing, 5s)) << Tail(p.a->agent->Text(), 4000);
  auto shows = Shows(p);
  ASSERT_TRUE(shows.has_value()) << Tail(p.player->Text(), 4000);
  EXPECT_FALSE(Near(*shows, kRed)) << ShowsText(p);
  EXPECT_EQ(Count(p.player->Text(), "LoadTLLContents"), 0u) << Tail(p.player->Text(), 4000);
  EXPECT_EQ(Count(p.a->agent->Text(), kHandedOver), 0u);
}

}  // namespace agent_restart_test
