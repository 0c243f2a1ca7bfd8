/*
 * Runs CMatSwitchMgr against two real drivers and a fake one in a temporary program folder. The
 * tests follow the order the manager needs: CreatePlugIn loads, SetPlugIn selects by model name,
 * then address, login and ties go to the selected driver. Results are read from return values,
 * from the driver behind ReturnCtrl and from the log the fake driver writes. The last test talks
 * to a FakeSwitcher on a local port instead and examines the sessions it recorded.
 */
#include <gtest/gtest.h>

#include <routerhub/CMatSwitchMgr.h>
#include <routerhub/tests/PlugInFolder.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace {

// The folder is a member, so each test gets a fresh one, and its environment variables are set
// before the test body creates a manager.
class MatSwitchMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder.AddReal("matrixdrive1.so", "matrixdrive1.so");
    folder.AddReal("matrixdrive2.so", "matrixdrive2.so");
    // The zz_ prefix makes this driver load last, which the list positions expected below depend
    // on.
    folder.AddFake("fake_dup.so", "zz_dup.so");
  }
  PlugInFolder folder;
};

TEST_F(MatSwitchMgrTest, NothingWorksBeforeThePlugInsAreLoaded) {
  CMatSwitchMgr mgr;
  EXPECT_FALSE(mgr.SetPlugIn("EXTRON DXP DVI 8X8"));
  EXPECT_EQ(mgr.SetMatSwitchInfo("127.0.0.1", 23), 0);
  EXPECT_EQ(mgr.SetAuthorityInfo("TRUE", "admin", "pw"), 0);
  EXPECT_FALSE(mgr.SendTie(CMD_MULTI_TIE, {{"1", "2", 2}}));
  EXPECT_FALSE(mgr.SendMsg(CMD_GET_INFO, ""));
  EXPECT_EQ(mgr.GetModelList(), nullptr);
}

TEST_F(MatSwitchMgrTest, ModelListHoldsEveryDriversModelsInLoadOrder) {
  CMatSwitchMgr mgr;
  ASSERT_TRUE(mgr.CreatePlugIn());
  EXPECT_EQ(mgr.GetModelList(), nullptr);
  EXPECT_TRUE(mgr.SetPlugIn("AMX OPTIMA HDMI 4X4"));
  MatrixModelList* list = mgr.GetModelList();
  ASSERT_NE(list, nullptr);
  // The two real drivers list four models each and fill places 0 to 7; the fake one adds places 8
  // and 9.
  ASSERT_EQ(list->size(), 10u);
  EXPECT_EQ((*list)[0].modelName, "EXTRON DXP HDMI 8X8");
  EXPECT_EQ((*list)[4].modelName, "AMX OPTIMA HDMI 8X8");
  EXPECT_EQ((*list)[9].modelName, "FAKE SWITCHER 2X2");
  // Built again, not appended, by the next selection.
  EXPECT_FALSE(mgr.SetPlugIn("NO SUCH MODEL"));
  EXPECT_EQ(mgr.GetModelList()->size(), 10u);
  int port = 0;
  mgr.ReturnCtrl()->GetPort(port);
  // 52001 is the AMX driver's port, so the failed selection left the earlier driver in place.
  EXPECT_EQ(port, 52001);
}

TEST_F(MatSwitchMgrTest, UseAuthorityTextAsksForALoginOnlyWhenItSaysTrue) {
  CMatSwitchMgr mgr;
  ASSERT_TRUE(mgr.CreatePlugIn());
  ASSERT_TRUE(mgr.SetPlugIn("FAKE SWITCHER 2X2"));
  // The whole text has to match, in any letter case: "TrUe" gives 1, while "TRUE " with its
  // trailing space gives 0.
  const struct {
    const char* text;
    int use;
  } cases[] = {{"TRUE", 1}, {"true", 1}, {"TrUe", 1}, {"1", 0}, {"yes", 0}, {"", 0}, {"TRUE ", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(mgr.SetAuthorityInfo(c.text, "admin", "pw"), 1);
    // Starts at -1 so that a call which writes nothing can't pass for 0 or 1.
    int use = -1;
    std::string level, password;
    mgr.ReturnCtrl()->GetAuthority(use, level, password);
    EXPECT_EQ(use, c.use) << '"' << c.text << '"';
    EXPECT_EQ(level, "admin");
  }
}

TEST_F(MatSwitchMgrTest, SendTieBuildsOnceAndConnectsOnce) {
  CMatSwitchMgr mgr;
  ASSERT_TRUE(mgr.CreatePlugIn());
  ASSERT_TRUE(mgr.SetPlugIn("FAKE SWITCHER 2X2"));
  EXPECT_EQ(mgr.SetMatSwitchInfo("10.1.2.3", 4001), 1);
  const SourceInfoList three = {{"1", "2", 2}, {"3", "4", 2}, {"5", "6", 2}};
  EXPECT_TRUE(mgr.SendTie(CMD_MULTI_TIE, three));
  // CMD_TIE takes just the first tie of the list, logged as "tie 1>2".
  EXPECT_TRUE(mgr.SendTie(CMD_TIE, three));
  EXPECT_FALSE(mgr.SendTie(CMD_TIE, {}));     // nothing to build: nothing sent
  EXPECT_TRUE(mgr.SendTie(CMD_VIDEO_MUTE, {}));  // builds nothing: the last command again
  // Four sends leave three connect lines, since the empty CMD_TIE adds none. The timeout of 30 is
  // logged at selection, before the address, though this test never sets one.
  EXPECT_EQ(folder.DriverLogText(),
            "timeout 30\n"
            "address 10.1.2.3\nport 4001\n"
            "connect multi 1>2 3>4 5>6\n"
            "connect tie 1>2\n"
            "connect tie 1>2\n");
}

TEST_F(MatSwitchMgrTest, TimeOutSettingReachesEveryDriverSelectedLater) {
  CMatSwitchMgr mgr;
  ASSERT_TRUE(mgr.CreatePlugIn());
  // Zero is refused and not kept; 250 is accepted with no driver selected yet and handed over by
  // SetPlugIn.
  EXPECT_EQ(mgr.SetTimeOut(0), 0);
  EXPECT_EQ(mgr.SetTimeOut(250), 1);
  ASSERT_TRUE(mgr.SetPlugIn("FAKE SWITCHER 2X2"));
  EXPECT_EQ(folder.DriverLogText(), "timeout 250\n");
}

TEST_F(MatSwitchMgrTest, SendTieReportsWhatTheSwitcherDid) {
  const std::string password = "wallPass1";
  FakeSwitcher::Script script;
  script.greeting = "(c) Copyright 2026, Extron Electronics, DXP DVI\r\nPassword:";
  script.password = password;
  script.reply = "Qik\r\n";
  FakeSwitcher fake(script);

  // Capturing starts before the manager exists, so the password search at the end covers the whole
  // run.
  DebugCapture log;
  CMatSwitchMgr mgr;
  ASSERT_TRUE(mgr.CreatePlugIn());
  mgr.SetTimeOut(3000);
  ASSERT_TRUE(mgr.SetPlugIn("EXTRON DXP DVI 8X8"));
  EXPECT_EQ(mgr.SetMatSwitchInfo("127.0.0.1", fake.Port()), 1);
  EXPECT_EQ(mgr.SetAuthorityInfo("TRUE", "admin", password), 1);
  EXPECT_TRUE(mgr.SendTie(CMD_MULTI_TIE, {{"1", "2", 2}, {"3", "4", 2}, {"5", "6", 2}}));

  EXPECT_EQ(mgr.SetAuthorityInfo("TRUE", "admin", "notThePassword"), 1);
  EXPECT_FALSE(mgr.SendTie(CMD_MULTI_TIE, {{"1", "2", 2}}));

  // 100 ties do not fit one command: refused, and no connection is made for it.
  EXPECT_EQ(mgr.SetAuthorityInfo("TRUE", "admin", password), 1);
  SourceInfoList many;
  for (int i = 0; i < 100; ++i) many.push_back({"1", std::to_string(i % 8 + 1), 2});
  EXPECT_FALSE(mgr.SendTie(CMD_MULTI_TIE, many));
  // A password of 70 characters is refused. The search below looks for just 20 of them, so a
  // shortened copy in the log would be found too.
  EXPECT_EQ(mgr.SetAuthorityInfo("TRUE", "admin", std::string(70, 'x')), 0);

  auto s = fake.Sessions(2);
  // One session for the right password and one for the wrong; the 100 ties and the long password
  // add none.
  ASSERT_EQ(s.size(), 2u);
  // Each tie becomes input*output!, so 1 to 2 is sent as "1*2!", and all three travel in one
  // command.
  EXPECT_EQ(s[0].command, "\x1b+Q1*2!3*4!5*6!\r");
  EXPECT_EQ(s[1].command, "");
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(std::string(20, 'x')), std::string::npos) << line;
  }
}

}  // namespace
