// The layout locator and its commands: play and hand-over over the bus, scene control
// over UDP, templates, the idle pattern and single media, and the switcher ties its scene
// source reads from the layout.

#include "LocatorRig.h"
#include "locator/LocatorSceneSource.h"

// SDL, under the compositor, keeps small tables of its own to the end of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libSDL2-2.0.so\n"; }

namespace {

using namespace locatortest;

TEST_F(LocatorRig, PlayOverTheBusHandsTheLayoutOverAndRecordsIt) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes, 3));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed)) << "first visible scene on screen";
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), Playing());
  EXPECT_EQ(locator_.GetSceneCount(), 2);
  EXPECT_EQ(sync_.wall.load(), 3);
  EXPECT_TRUE(WaitFor([&] { return Notices(0x6002) == 1; })) << "wall id notice";
  std::string cfg = Cfg();
  EXPECT_NE(cfg.find("<wallid>3</wallid>"), std::string::npos) << cfg;
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<filename>two.tll</filename>") != std::string::npos; })) << Cfg();
  EXPECT_NE(Cfg().find("<id>L1</id>"), std::string::npos);
  // No status file: none is made.
  EXPECT_FALSE(fs::exists(root_ / "status" / "CurrentPlayStatus.dat"));

  // A published layout: recorded in the status file that exists, and the agent is told.
  std::ofstream(root_ / "status" / "CurrentPlayStatus.dat") << "[PlayStatus]\r\n0:Frame_0_Content_Id=old\r\nkeep=1\r\n";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_SCHEDULE_PUBLISH_TLL,
                        ServerMessage("0123", "D:\\anywhere\\deep\\L1\\two.tll")));
  EXPECT_TRUE(WaitFor([&] { return playStatus_.load() == 1; }));
  std::string status = ReadFile(root_ / "status" / "CurrentPlayStatus.dat");
  EXPECT_NE(status.find("0:Frame_0_Content_Id=c0ffee00-0000-0000-0000-000000000001"), std::string::npos) << status;
  EXPECT_NE(status.find("keep=1"), std::string::npos);

  // The stop message empties the message id and keeps the rest.
  std::ofstream(root_ / "status" / "CurrentPlayStatus.dat", std::ios::app) << "[MessageStatus]\r\nMessage_Id=M7\r\n";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_SCHEDULE_STOP_MSG, ServerMessage("0124", "M7")));
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(root_ / "status" / "CurrentPlayStatus.dat").find("Message_Id=M7") == std::string::npos;
  }));
  status = ReadFile(root_ / "status" / "CurrentPlayStatus.dat");
  EXPECT_NE(status.find("Message_Id="), std::string::npos) << status;
  EXPECT_NE(status.find("keep=1"), std::string::npos) << status;
}

TEST_F(LocatorRig, FailedLoadsAndHandOvers) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  WriteLayout("L1", "broken.tll", "<Content><Scene");
  WriteLayout("L1", "hidden.tll", Layout(kGroups, {{1, true, {{1, 0, 0, 0, 1920, 1080}}}}));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  TlRtContent* playing = Playing();

  // Unreadable layouts and names that leave the contents folder: the layout plays on.
  for (auto [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"L1", "broken.tll"}, {"..", "two.tll"}, {"L1", "../L1/two.tll"}, {"/etc", "two.tll"}, {"L1", "x.doc"}}) {
    ASSERT_TRUE(Play(id, name, 0));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(Settled());
    EXPECT_EQ(Playing(), playing) << id << "/" << name;
    EXPECT_EQ(sync_.Content(), playing) << id << "/" << name;
    EXPECT_TRUE(Near(At(0.5f, 0.5f), kRed)) << id << "/" << name;
  }

  // Every scene hidden: the hand-over fails, nothing keeps the freed content, the idle
  // content takes the screen.
  ASSERT_TRUE(Play("L1", "hidden.tll", 0));
  ASSERT_TRUE(WaitFor([&] { return Playing() != playing; }));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), nullptr);
  EXPECT_TRUE(locator_.IsSingleMedia());

  // A scene past the layout's scenes: loaded, not handed over; the next play works.
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(Play("L1", "two.tll", 5));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), nullptr);
  ASSERT_TRUE(Play("L1", "two.tll", 1));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen)) << "scene at position 1";
  ASSERT_TRUE(Settled());
  EXPECT_EQ(sync_.Content(), Playing());
}

TEST_F(LocatorRig, SceneControlDatagramsChangeWhatIsComposed) {
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  ASSERT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());

  SendUdp(port_, WallMessage(0x3001));
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<editmode>Edit</editmode>") != std::string::npos; })) << Cfg();
  EXPECT_TRUE(WaitFor([&] { return Notices(0x3001) == 1; }));
  EXPECT_TRUE(locator_.IsEditMode());
  SendUdp(port_, WallMessage(0x3002));
  EXPECT_TRUE(WaitFor([&] { return Cfg().find("<editmode>Play</editmode>") != std::string::npos; })) << Cfg();
  EXPECT_FALSE(locator_.IsEditMode());

  // Move the red screen to the left half.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{1, 1, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kRed));
  ASSERT_TRUE(Settled());
  // Add group 3 (not in the scene) on the right half, then hide the red one.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{3, 2, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlue));
  ASSERT_TRUE(Settled());
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{1, -1, 0, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kBlack));
  EXPECT_TRUE(Near(At(0.75f, 0.5f), kBlue));
  ASSERT_TRUE(Settled());
  // A group the layout lacks is not added.
  SendUdp(port_, WallMessage(0x3003, SceneBody(1, {{9, 2, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlack));

  // Scene change, then a scene change with a move in the new scene.
  SendUdp(port_, WallMessage(0x3004, SceneBody(2, {})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kGreen));
  EXPECT_EQ(locator_.GetCurrentScenePosition(), 1);
  ASSERT_TRUE(Settled());
  // Back in scene 1 the hidden red screen stays hidden (a move finds it unloaded and
  // changes nothing); the added blue one comes back and moves to the left half.
  SendUdp(port_, WallMessage(0x3005, SceneBody(1, {{1, 1, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}},
                                                  {3, 2, 100, {0, 0, 1, 1}, {0, 0, 960, 1080}}})));
  EXPECT_TRUE(Shows(0.25f, 0.5f, kBlue));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  // The scene that plays already: no change, no moves.
  ASSERT_TRUE(Settled());
  SendUdp(port_, WallMessage(0x3005, SceneBody(1, {{3, 2, 100, {0, 0, 1, 1}, {960, 0, 960, 1080}}})));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlue));
  EXPECT_TRUE(Near(At(0.75f, 0.5f), kBlack));
}

TEST_F(LocatorRig, TemplateStartChangeAndCancelLeaveTheTemplateAsItWas) {
  fs::path dir = root_ / "TLL" / "T1";
  fs::create_directories(dir);
  std::string original = "<Content>original bytes \x01\x02</Content>";
  std::ofstream(dir / "wall.tlt", std::ios::binary) << original;
  std::ofstream(dir / "other.tlt.BAK") << "not this one";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_START, ServerMessage("g", "")));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir / "wall.tlt.BAK"); }));
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_SET_LAYOUT, ServerMessage("g", "C:\\TLL\\T1\\wall.tlt")));
  ASSERT_TRUE(WaitFor([&] { return Notices(0x6001) == 1; }));
  std::ofstream(dir / "wall.tlt", std::ios::binary) << "changed";
  ASSERT_TRUE(SendAgent(DT_KSGN2KTLR_LAYOUT_CONF_CANCEL, ServerMessage("g", "")));
  ASSERT_TRUE(WaitFor([&] { return Notices(0x6001) == 2; }));
  EXPECT_EQ(ReadFile(dir / "wall.tlt"), original);
  ASSERT_TRUE(Settled());
  ASSERT_TRUE(WaitFor([&] { return Applied().size() == 2; })) << "applied at the change and the cancel";
  EXPECT_EQ(fs::path(Applied().back()).filename(), "wall.tlt");

  // Backups and restores stay inside the template folder.
  TemplateFile escape{(root_ / "TLL").string(), "..", "wall.tlt"};
  std::string f, b;
  EXPECT_FALSE(escape.Paths(&f, &b));
  EXPECT_FALSE(MakeTLTBackup(TemplateFile{(root_ / "TLL").string(), "T1", "missing.tlt"}).DoProcess(nullptr))
      << "a backup that was not made is reported";
}

TEST_F(LocatorRig, IdlePatternAndSingleMedia) {
  std::string idle = (root_ / "idle" / "idle.bmp").string();
  std::string pattern = (root_ / "pattern" / "pattern.bmp").string();
  ASSERT_TRUE(locator_.DisposeIdleContent(idle));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kBlue));
  uint32_t id = locator_.GetSingleMediaId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(sync_.single.load(), id);
  ASSERT_TRUE(locator_.DisposeIdleContent(idle)) << "already playing";
  EXPECT_EQ(locator_.GetSingleMediaId(), id);
  EXPECT_FALSE(locator_.DisposeIdleContent("a")) << "path too short";

  // Pattern without a template: fills the window; the locator keeps no single media.
  ASSERT_TRUE(locator_.DisposePatternImage(pattern));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kGreen));
  EXPECT_EQ(builder_.GetSize(), 1);
  std::string last;
  ASSERT_TRUE(locator_.GetLastPatternImage(&last));
  EXPECT_EQ(last, pattern);
  EXPECT_FALSE(locator_.StopPatternImage()) << "nothing single plays";

  // With a template: placed like the template's first screen (its right half here).
  TlRtContent tpl;
  auto scene = std::make_unique<TlRtScene>();
  auto screen = std::make_unique<TlRtScreen>();
  screen->SetSourceWidth(1);
  screen->SetSourceHeight(1);
  screen->SetDestinationPositionX(960);
  screen->SetDestinationWidth(960);
  screen->SetDestinationHeight(1080);
  scene->AddScreen(std::move(screen));
  tpl.AddScene(std::move(scene));
  auto monitor = std::make_unique<TlRtMonitor>();
  auto model = std::make_unique<TlRtMonitorModel>();
  model->SetResolutionWidth(1920);
  model->SetResolutionHeight(1080);
  monitor->SetModel(std::move(model));
  tpl.SetMonitor(std::move(monitor));
  locator_.SetTemplateContent(&tpl);
  builder_.DeleteAllSource();
  ASSERT_TRUE(locator_.DisposeMediaWithTLT(pattern));
  EXPECT_TRUE(Shows(0.75f, 0.5f, kGreen));
  EXPECT_TRUE(Near(At(0.25f, 0.5f), kBlack));
  EXPECT_TRUE(locator_.IsSingleMedia());
  ASSERT_TRUE(locator_.StopPatternImage());
  EXPECT_FALSE(locator_.IsSingleMedia());
  EXPECT_EQ(locator_.GetSingleMediaId(), 0u);
  EXPECT_EQ(sync_.single.load(), 0u);
  EXPECT_TRUE(Shows(0.75f, 0.5f, kBlack));
  EXPECT_EQ(builder_.GetSize(), 0);

  // A layout after an idle content takes its place.
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.DisposeIdleContent(idle));
  ASSERT_TRUE(Play("L1", "two.tll", 0));
  EXPECT_TRUE(Shows(0.5f, 0.5f, kRed));
  ASSERT_TRUE(Settled());
  EXPECT_FALSE(locator_.IsSingleMedia());
  EXPECT_EQ(builder_.GetSize(), 1);
}

// A screen of the layout for the switcher test: group 9 on a monitor, from a start time,
// routed to the named switcher outputs.
std::string SwitcherScreen(const char* monitor, int startMs, const std::string& outputs) {
  return std::string("<Screen name=\"s\" duration=\"60000\"><ID>") + monitor + "</ID><Z-Order>0</Z-Order><StartTime>" +
         std::to_string(startMs) + "</StartTime><Duration>60000</Duration><McID>9</McID><SyncGroupId>-1</SyncGroupId>"
         "<Resolution><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height>"
         "</Resolution><Angle>0</Angle><Source><PositionX>0</PositionX><PositionY>0</PositionY><Width>1</Width>"
         "<Height>1</Height></Source><Destination><PositionX>0</PositionX><PositionY>0</PositionY><Width>1920</Width>"
         "<Height>1080</Height><RBXTLPositionX>1</RBXTLPositionX><RBXTLPositionY>1</RBXTLPositionY><Outputs>" + outputs +
         "</Outputs></Destination></Screen>";
}

TEST_F(LocatorRig, SwitcherTiesComeFromTheScreensOfEveryMonitor) {
  // Scene 2 routes switcher input 3: on this monitor to no output, on the next PC's monitor
  // to outputs 1 and 2 at once and to output 3 five seconds in.
  std::string x = Layout(kGroups, {{1, false, {{1, 0, 0, 0, 1920, 1080}}}, {2, false, {}}});
  auto insertBefore = [&](const std::string& at, const std::string& text) {
    const size_t p = x.find(at);
    ASSERT_NE(p, std::string::npos) << at;
    x.insert(p, text);
  };
  insertBefore("</MonitorMap>",
               "<Monitor><Model><Name>P</Name><Resolution><Width>1920</Width><Height>1080</Height></Resolution>"
               "<PanelSize><Width>1</Width><Height>1</Height></PanelSize><BezelSize><LeftRight>0</LeftRight>"
               "<TopBottom>0</TopBottom></BezelSize></Model><ID>MON-2</ID><MapID>VM002</MapID><PositionX>1920"
               "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height><Angle>0</Angle></Monitor>");
  insertBefore("<MediaContents",
               "<MatrixSwitcherMap><MatrixSwitcher name=\"MX-1\" model=\"MX88\" type=\"HDMI\"><IPAddress>192.0.2.50"
               "</IPAddress><Port>2323</Port><UseAuthority>TRUE</UseAuthority><AuthorityLevel>admin</AuthorityLevel>"
               "<Password>pw</Password><Position><Output id=\"o1\" name=\"Out 1\">1</Output><Output id=\"o2\" "
               "name=\"Out 2\">2</Output><Output id=\"o3\" name=\"Out 3\">3</Output></Position></MatrixSwitcher>"
               "</MatrixSwitcherMap>");
  insertBefore("<SceneSize>",
               "<MediaContents id=\"9\"><Name>cam</Name><Size>1</Size><Z-Order>0</Z-Order><Resolution><PositionX>0"
               "</PositionX><PositionY>0</PositionY><Width>1920</Width><Height>1080</Height></Resolution><MediaSource "
               "name=\"cam\" type=\"Matrix Switcher Input\" typeGUID=\"g-9\"><StartTime>0</StartTime><Duration>60000"
               "</Duration><RBXTilora>False</RBXTilora><InputSource name=\"Cam 3\" id=\"i3\">3</InputSource>"
               "</MediaSource></MediaContents>");
  const std::string scene2 = "<Scene no=\"2\"";
  const size_t s2 = x.find(scene2);
  ASSERT_NE(s2, std::string::npos);
  const size_t size = x.find("<ScreenSize>0</ScreenSize>", s2);
  ASSERT_NE(size, std::string::npos);
  x.replace(size, std::strlen("<ScreenSize>0</ScreenSize>"),
            "<ScreenSize>3</ScreenSize>" + SwitcherScreen("MON-1", 0, "") +
                SwitcherScreen("MON-2", 0, "<Output>o1</Output><Output>O2</Output><Output>o9</Output>") +
                SwitcherScreen("MON-2", 5000, "<Output>o3</Output>"));
  WriteLayout("L1", "sw.tll", x);
  ASSERT_TRUE(locator_.LoadContents("L1", "sw.tll"));
  LocatorSceneSource source(&locator_);

  wallsync::SwitcherInfo info;
  ASSERT_TRUE(source.GetSwitcher(&info));
  EXPECT_EQ(info.model, "MX88");
  EXPECT_EQ(info.address, "192.0.2.50");
  EXPECT_EQ(info.port, 2323);
  EXPECT_EQ(info.useAuthority, "TRUE");
  EXPECT_EQ(info.level, "admin");
  EXPECT_EQ(info.password, "pw");
  EXPECT_TRUE(source.GetSwitcherScreens(0).empty());
  EXPECT_TRUE(source.GetSwitcherScreens(2).empty());
  EXPECT_TRUE(source.GetSwitcherScreens(-1).empty());
  const auto screens = source.GetSwitcherScreens(1);
  ASSERT_EQ(screens.size(), 3u);
  EXPECT_TRUE(screens[0].ties.empty());
  ASSERT_EQ(screens[1].ties.size(), 2u);  // o9 is no output of the switcher
  EXPECT_EQ(screens[1].startTimeMs, 0u);
  EXPECT_EQ(screens[1].ties[0].input, "3");
  EXPECT_EQ(screens[1].ties[0].output, "1");
  EXPECT_EQ(screens[1].ties[1].output, "2");
  EXPECT_EQ(screens[1].ties[1].signalType, 2);
  EXPECT_EQ(screens[2].startTimeMs, 5000u);
  ASSERT_EQ(screens[2].ties.size(), 1u);
  EXPECT_EQ(screens[2].ties[0].output, "3");

  // A layout without a switcher input leaves nothing of the last one's.
  WriteLayout("L1", "two.tll", Layout(kGroups, kTwoScenes));
  ASSERT_TRUE(locator_.LoadContents("L1", "two.tll"));
  EXPECT_FALSE(source.GetSwitcher(&info));
  EXPECT_TRUE(source.GetSwitcherScreens(1).empty());
}

}  // namespace
