// Both programs of a PC start again (a package upgrade, a power cut) with no word from the
// wall server: a real player goes on showing the layout and the text layout it showed,
// whichever program starts first; a PC whose layout the server stopped, or that never had
// one, shows none.
#include "AgentPlayerRig.h"

namespace {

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

  // A ticker along the bottom of this PC's monitor served and played.
  void ServeText(Pc& p, const std::string& textId) {
    const std::string messageId = Guid(0xA4);
    WriteText(files_ / textId / "news.tlx",
              "<?xml version=\"1.0\"?><textcontent id=\"" + textId + "\" version=\"1\"><starttime>2099:01:01-00:00:00"
              "</starttime><messagefiles><filename id=\"" + messageId + "\">news.xml</filename></messagefiles>"
              "</textcontent>");
    WriteText(files_ / messageId / "news.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<message id=\"" + messageId +
                  "\" version=\"1\"><wallsize><columns>1</columns><rows>1</rows></wallsize><position>bottom</position>"
                  "<boundary><width>1920</width><height>1080</height></boundary><resolution><width>1920</width>"
                  "<height>1080</height></resolution><font><name>Liberation Sans</name><size>30</size><style>none"
                  "</style><color>16777215</color></font><screenmap><screen id=\"VM042\"><resolution><width>1920"
                  "</width><height>1080</height></resolution><column>0</column><row>0</row><source><PositionX>0"
                  "</PositionX><PositionY>0</PositionY><Width>1</Width><Height>1</Height></source><destination>"
                  "<PositionX>0</PositionX><PositionY>1000</PositionY><Width>1920</Width><Height>80</Height>"
                  "</destination></screen></screenmap><bgcolor>128</bgcolor><align>left</align><crawl><direction>"
                  "left</direction><speed>normal</speed></crawl><duration>3600000</duration><text><![CDATA[News]]>"
                  "</text></message>\n");
    const std::vector<std::string> parts{"\"hex\": \"0x1012\"", "\"Text Update\"", "[\"ID\", \"" + textId + "\"]"};
    Offer(*server_, "text", textId, "news.tlx");
    Udp(*p.a, "0x1006", kControlPort, ", \"object\": \"Text Update\", \"attrs\": [[\"Text ID\", \"" + textId + "\"]]");
    ASSERT_TRUE(WaitLog(parts, 90s)) << Tail(p.a->agent->Text());
    EXPECT_NE(Log(parts).back().find("[\"Status\", \"Ok\"]"), std::string::npos) << Log(parts).back();
    ASSERT_TRUE(p.player->WaitText(kTextSaved, 30s)) << Tail(p.player->Text(), 6000);
  }
  static constexpr const char* kLayoutSaved = "Saving Latest Contents";
  static constexpr const char* kTextSaved = "Saving Latest Text Message";
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

constexpr const char* kRestartHandedOver = "Handed the player the layout it played before";
constexpr const char* kRestartNothing = "Nothing played before: the player waits for the server";

TEST_F(AgentRestartTest, BothProgramsStartedAgainShowTheLayoutAndTextLayoutTheyShowed) {
  const std::string layout = Guid(0xA0), text = Guid(0xA3);
  Pc p = StartPc(1);
  if (HasFatalFailure()) return;
  ServeRed(p, layout);
  if (HasFatalFailure()) return;
  ServeText(p, text);
  if (HasFatalFailure()) return;
  auto asked = [&] { return Log({"\"hex\": \"0x1002\""}).size() + Log({"\"hex\": \"0x1006\""}).size(); };
  const size_t offers = asked();

  // The agent first, as the services start; then the player first.
  for (bool agentFirst : {true, false}) {
    SCOPED_TRACE(agentFirst ? "agent first" : "player first");
    StopPrograms(p);
    StartPrograms(p, agentFirst);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitShows(p, kRed)) << ShowsText(p) << "\n"
                                    << Tail(p.a->agent->Text(), 4000) << "\n"
                                    << Tail(p.player->Text(), 6000);
    EXPECT_EQ(Occurrences(p.a->agent->Text(), kRestartHandedOver), 1u) << Tail(p.a->agent->Text(), 4000);
    // The text layout once the layout is on screen.
    EXPECT_TRUE(p.player->WaitText(kTextSaved, 45s)) << Tail(p.a->agent->Text(), 4000) << "\n"
                                                     << Tail(p.player->Text(), 6000);
    const std::string played = p.player->Text();
    EXPECT_EQ(Occurrences(played, kLayoutSaved), 1u);
    EXPECT_EQ(Occurrences(played, kTextSaved), 1u);
    EXPECT_LT(played.find(kLayoutSaved), played.find(kTextSaved));
    if (HasFailure()) return;
  }
  // The server was not asked for anything after the offers.
  EXPECT_EQ(asked(), offers);
}

TEST_F(AgentRestartTest, AStoppedOrNewPcIsGivenNoLayoutAtStart) {
  const std::string layout = Guid(0xA2);
  // A new PC: one line says so; no wait for the player, nothing handed over.
  Pc p = StartPc(1);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(p.a->agent->WaitText(kRestartNothing, 20s)) << Tail(p.a->agent->Text(), 4000);
  ServeRed(p, layout);
  if (HasFatalFailure()) return;
  const std::string agentText = p.a->agent->Text();
  EXPECT_EQ(Occurrences(agentText, kRestartNothing), 1u);
  EXPECT_EQ(Occurrences(agentText, "Waiting for the player's window"), 0u);
  EXPECT_EQ(Occurrences(agentText, kRestartHandedOver), 0u);

  // The server stops the layout: the PC forgets it and stays stopped after a restart.
  Udp(*p.a, "0x1011", kControlPort,
      ", \"object\": \"Stop Play\", \"attrs\": [[\"Type\", \"TLL\"], [\"ID\", \"" + layout + "\"]]");
  ASSERT_TRUE(WaitFor([&] { return CfgOf(p).find(layout) == std::string::npos; }, 20s)) << CfgOf(p);
  ASSERT_TRUE(p.player->WaitText("StopContents::DoProcess", 20s)) << Tail(p.player->Text(), 4000);
  StopPrograms(p);
  StartPrograms(p, true);
  if (HasFatalFailure()) return;
  // The hand-over is decided before the agent is ready: nothing can follow this line.
  EXPECT_TRUE(p.a->agent->WaitText(kRestartNothing, 5s)) << Tail(p.a->agent->Text(), 4000);
  auto shows = Shows(p);
  ASSERT_TRUE(shows.has_value()) << Tail(p.player->Text(), 4000);
  EXPECT_FALSE(Near(*shows, kRed)) << ShowsText(p);
  EXPECT_EQ(Occurrences(p.player->Text(), "LoadTLLContents"), 0u) << Tail(p.player->Text(), 4000);
  EXPECT_EQ(Occurrences(p.a->agent->Text(), kRestartHandedOver), 0u);
}

}  // namespace
