/*
 * Runs the driver against a fake switcher on the loopback address and compares the login and
 * command bytes the fake received with the results the driver reported. A connection test scripts
 * the fake, aims the driver at its port, builds a command, calls Connect and then reads the
 * recorded sessions. The last two tests need no connection: one feeds texts straight to the
 * parser, the other asks the driver for its models and default port. The fixture points an
 * environment variable at the script folder for the duration of a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <matrixdrive1/ConnectExtron.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace {

// The prompt has no line end, as a switcher waiting for input leaves it. The parser drops the last
// character, here the colon, and still finds "Password".
constexpr char kGreeting[] = "(c) Copyright 2026, Extron Electronics, DXP HDMI\r\nV1.02, 60-1234-01\r\nPassword:";
constexpr char kPassword[] = "s3cretPw";
// Generous for a loaded test machine; the 30 ms default is for a switcher on the LAN.
constexpr int kTestTimeOutMs = 3000;

class ConnectExtronTest : public ::testing::Test {
 protected:
  // The shipped script is read from its source folder.
  void SetUp() override {
    ::setenv("TILORA_INSTALL_DIR", std::filesystem::path(TL_EXTRON_SCRIPT).parent_path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TILORA_INSTALL_DIR"); }

  // A driver aimed at the fake, with the given password configured.
  void Aim(ConnectExtron& d, const FakeSwitcher& fake, const std::string& password = kPassword) {
    // The port is known once the fake exists, so a test constructs the fake before it calls this.
    d.SetIpAddress("127.0.0.1");
    d.SetPort(fake.Port());
    d.SetTimeOut(kTestTimeOutMs);
    d.SetAuthority(1, "admin", password);
  }

  static SourceInfoList ThreeTies() { return {{"1", "2", 2}, {"3", "4", 2}, {"5", "6", 2}}; }

  // A switcher that greets with the password prompt, expects the given password and answers a
  // command with the given reply.
  static FakeSwitcher::Script Asking(const char* password, const char* reply = "Qik\r\n") {
    FakeSwitcher::Script s;
    s.greeting = kGreeting;
    s.password = password;
    s.reply = reply;
    return s;
  }
};

// Connect logs in, sends the command built last and ends up as one session in the fake. The second
// build on the same driver therefore shows up as a second session, and nothing of the multi-tie
// may be left in it.
TEST_F(ConnectExtronTest, LogsInWithThePasswordThenSendsTheTie) {
  FakeSwitcher fake(Asking(kPassword));
  ConnectExtron d;
  Aim(d, fake);
  ASSERT_EQ(d.CreateMultiTie(ThreeTies()), 1);
  EXPECT_TRUE(d.Connect());
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].login, std::string(kPassword) + "\r");
  EXPECT_EQ(s[0].command, "\x1b+Q1*2!3*4!5*6!\r");
  EXPECT_EQ(d.LastReply(), "Qik\r\n");

  ASSERT_EQ(d.CreateTie({"3", "7", 1}), 1);
  EXPECT_TRUE(d.Connect());
  s = fake.Sessions(2);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].command, "3*7%");
}

// A failed login must keep the command back: the fake still records the password that was tried,
// but an empty command. The type 2 tie of input 1 to output 2 reads "1*2!" when it does go out.
TEST_F(ConnectExtronTest, LoginOutcomes) {
  const struct {
    const char* what;
    const char* switcherPassword;
    const char* configured;
    const char* loginAnswer;
    bool ok;
  } cases[] = {
      {"right password", kPassword, kPassword, "Login Administrator\r\n", true},
      {"user login", kPassword, kPassword, "\r\nLogin User\r\n", true},
      {"wrong password", kPassword, "wrong", "", false},
      {"no password set: CR alone", "", "", "Login User\r\n", true},
      {"answer without a login line", kPassword, kPassword, "Welcome\r\n", false},
  };
  for (const auto& c : cases) {
    FakeSwitcher::Script script = Asking(c.switcherPassword);
    // An empty answer in the table leaves the fake's own default in place.
    if (*c.loginAnswer) script.loginOk = c.loginAnswer;
    FakeSwitcher fake(script);
    ConnectExtron d;
    Aim(d, fake, c.configured);
    d.CreateTie({"1", "2", 2});
    EXPECT_EQ(d.Connect(), c.ok) << c.what;
    auto s = fake.Sessions();
    ASSERT_EQ(s.size(), 1u) << c.what;
    // With no password configured the expected login is "\r" alone, so the driver has to answer
    // the prompt even then.
    EXPECT_EQ(s[0].login, std::string(c.configured) + "\r") << c.what;
    EXPECT_EQ(s[0].command, c.ok ? "1*2!" : "") << c.what;
  }
}

TEST_F(ConnectExtronTest, GreetingWithoutPasswordPromptSendsTheCommandAtOnce) {
  FakeSwitcher::Script script;
  script.greeting = "(c) Copyright 2026, Extron Electronics, DXP HDMI\r\n";
  script.reply = "Out2 In1 All\r\n";
  FakeSwitcher fake(script);
  ConnectExtron d;
  Aim(d, fake);
  d.CreateTie({"1", "2", 2});
  EXPECT_TRUE(d.Connect());
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].command, "1*2!");  // no password went out
}

// SetTimeOut is left out on purpose, so the driver's default wait applies. The limit of five
// seconds is loose: it catches a hang, not a slightly slow machine.
TEST_F(ConnectExtronTest, NoGreetingWithinTheDefaultTimeOutFails) {
  FakeSwitcher fake({});  // accepts and says nothing
  ConnectExtron d;
  d.SetIpAddress("127.0.0.1");
  d.SetPort(fake.Port());
  d.CreateTie({"1", "2", 2});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(d.Connect());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].command, "");
}

// The command does reach the switcher here; it is the reply line "E01" that turns the result into
// false.
TEST_F(ConnectExtronTest, ErrorReplyIsAFailure) {
  FakeSwitcher fake(Asking(kPassword, "E01\r\n"));
  ConnectExtron d;
  Aim(d, fake);
  d.CreateTie({"99", "2", 2});
  EXPECT_FALSE(d.Connect());
  EXPECT_EQ(fake.Sessions()[0].command, "99*2!");
}

// Both refusals have to happen before a connection is opened, so the fake must not record even an
// empty session.
TEST_F(ConnectExtronTest, NoTrafficForAShortAddressOrNoPort) {
  FakeSwitcher fake(Asking(kPassword));
  ConnectExtron d;
  Aim(d, fake);
  d.CreateTie({"1", "2", 2});
  d.SetIpAddress("1.2.3");
  EXPECT_FALSE(d.Connect());
  d.SetIpAddress("127.0.0.1");
  d.SetPort(0);
  EXPECT_FALSE(d.Connect());
  // Gives a stray connection time to arrive; without the pause the empty list could just mean that
  // the fake had not noticed it yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(fake.Sessions(0).empty());
}

// The missing command does not stop the login: the session is opened and the password sent, and
// then Connect reports false because there is nothing to send.
TEST_F(ConnectExtronTest, ConnectBeforeAnyBuildLogsInAndSendsNothing) {
  FakeSwitcher fake(Asking(kPassword));
  ConnectExtron d;
  Aim(d, fake);
  EXPECT_FALSE(d.Connect());
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].login, std::string(kPassword) + "\r");
  EXPECT_EQ(s[0].command, "");
}

// The fake would accept this very password, so a login that got through would show up in the
// session. The connection is opened all the same, but neither login nor command bytes follow.
TEST_F(ConnectExtronTest, OverLongPasswordIsRefusedAndNeverSentOrLogged) {
  const std::string longPw(70, 'k');
  DebugCapture log;
  FakeSwitcher fake(Asking(longPw.c_str()));
  ConnectExtron d;
  d.SetIpAddress("127.0.0.1");
  d.SetPort(fake.Port());
  d.SetTimeOut(kTestTimeOutMs);
  EXPECT_EQ(d.SetAuthority(1, "admin", longPw), 0);
  d.CreateTie({"1", "2", 2});
  EXPECT_FALSE(d.Connect());
  EXPECT_EQ(d.CreateCmd(CMD_SET_ADMIN_PW, longPw), 0);
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].login, "");
  EXPECT_EQ(s[0].command, "");
  // Looks for the first 20 characters, so that a shortened copy of the password in the log is
  // found too.
  EXPECT_FALSE(log.Contains(longPw.substr(0, 20)));
}

TEST_F(ConnectExtronTest, APasswordWithALineEndIsRefusedAndNeverSent) {
  // Sent as it stands, "pw" would log in and the rest would reset the switcher.
  const std::string bad = "pw\r\x1bZXXX";
  FakeSwitcher fake(Asking("pw"));
  ConnectExtron d;
  Aim(d, fake, "pw");
  // The valid "pw" was configured just before. Were it kept after the refusal, the fake would
  // record the login "pw\r"; the empty login expected below shows that the old password is no
  // longer used either.
  EXPECT_EQ(d.SetAuthority(1, "admin", bad), 0);
  d.CreateTie({"1", "2", 2});
  EXPECT_FALSE(d.Connect());
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].login, "");
  EXPECT_EQ(s[0].command, "");
}

// The password can reach the log along several paths: the login itself, the echo in the login
// answer, the reply to the read command and the command that sets it. Two sessions cover them all.
TEST_F(ConnectExtronTest, ThePasswordNeverReachesTheLog) {
  DebugCapture log;
  // A switcher that echoes the password and answers the read-password command with it.
  FakeSwitcher::Script script = Asking(kPassword, "s3cretPw\r\n");
  script.loginOk = std::string(kPassword) + "\r\nLogin Administrator\r\n";
  FakeSwitcher fake(script);
  ConnectExtron d;
  Aim(d, fake);
  EXPECT_EQ(d.CreateCmd(CMD_GET_ADMIN_PW, ""), 1);
  EXPECT_TRUE(d.Connect());
  EXPECT_EQ(d.CreateCmd(CMD_SET_ADMIN_PW, kPassword), 1);
  EXPECT_TRUE(d.Connect());
  auto s = fake.Sessions(2);
  ASSERT_EQ(s.size(), 2u);
  // The literal is split because C and A are hex digits and would otherwise be read as part of the
  // escape.
  EXPECT_EQ(s[0].command, "\x1b" "CA\r");
  EXPECT_EQ(s[1].command, std::string("\x1b") + kPassword + "CA\r");
  // An empty log would let the loop below pass without checking anything.
  ASSERT_FALSE(log.Lines().empty());
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// "E12abc" starts like an error code but is longer than three characters, so Connect must succeed
// and hand the reply back whole. It also differs from the configured password, so masking that one
// alone would not keep it out of the log.
TEST_F(ConnectExtronTest, APasswordReadBackThatLooksLikeAnErrorIsNeitherAnErrorNorLogged) {
  DebugCapture log;
  const std::string readBack = "E12abc";
  FakeSwitcher fake(Asking(kPassword, (readBack + "\r\n").c_str()));
  ConnectExtron d;
  Aim(d, fake);
  ASSERT_EQ(d.CreateCmd(CMD_GET_ADMIN_PW, ""), 1);
  EXPECT_TRUE(d.Connect());
  EXPECT_EQ(d.LastReply(), readBack + "\r\n");
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("E12"), std::string::npos) << line;
}

// One parser answers all three questions for a row, which works because the checks that use the
// stored lines split the text afresh. A row may be true for two of them: a prompt followed by
// "Login User" both asks for a login and reports one.
TEST(ExtronMsgParserTest, RepliesReadLineByLine) {
  const struct {
    const char* text;
    int needLogin;
    int loggedIn;
    const char* error;
  } cases[] = {
      {"", 0, 0, ""},
      {"(c) Copyright\r\nV1.02\r\n", 0, 0, ""},
      {"(c) Copyright\r\nPassword:", 1, 0, ""},
      {"Password", 0, 0, ""},  // its last character is taken for the line end
      {" Password:\r\n", 0, 0, ""},
      {"\r\nLogin Administrator\r\n", 0, 1, ""},
      {"\r\nLogin User\r\n", 0, 1, ""},
      {"\r\nPassword:\r\nLogin User\r\n", 1, 1, ""},
      {"login user\r\n", 0, 0, ""},
      {"E10\r\n", 0, 0, "E10"},
      {"Qik\r\nE01\r\n", 0, 0, "E01"},
      {"E13", 0, 0, "E13"},
      {"E12abc\r\n", 0, 0, ""},
      {"E1\r\n", 0, 0, ""},
      {"Out1 In1 All\r\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    ExtronMsgParser p;
    EXPECT_EQ(p.NeedLogin(c.text), c.needLogin) << c.text;
    EXPECT_EQ(p.CheckRevData(c.text), c.loggedIn) << c.text;
    EXPECT_EQ(p.ErrorCode(c.text), c.error) << c.text;
  }
  ExtronMsgParser p;
  EXPECT_TRUE(p.CheckTieReply("Out1 In1 All\r\n"));
  EXPECT_FALSE(p.CheckTieReply("Out2 In1 All\r\n"));
}

TEST_F(ConnectExtronTest, ModelsAndTypeNames) {
  ConnectExtron d;
  int count = 0;
  d.GetSupportModelCount(count);
  ASSERT_EQ(count, 4);
  char name[32];
  EXPECT_EQ(d.GetType(name, sizeof name, 0), 1);
  EXPECT_STREQ(name, "EXTRON DXP HDMI 8X8");
  // Exactly as long as the name: no room for the terminator, the buffer stays as it was.
  char tight[19];
  std::memset(tight, 'z', sizeof tight);
  EXPECT_EQ(d.GetType(tight, sizeof tight, 0), 0);
  for (char ch : tight) EXPECT_EQ(ch, 'z');
  EXPECT_EQ(d.GetType(nullptr, 32, 0), 0);
  // Index 4 is one past the last of the four models.
  EXPECT_EQ(d.GetType(name, sizeof name, 4), 0);

  // The list starts with three blank entries and must end with exactly four, so the driver has to
  // replace the contents and not append to them.
  MatrixModelList list(3);
  MatrixModelList* p = &list;
  EXPECT_EQ(d.GetModelList(&p), 1);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].modelName, "EXTRON DXP DVI 4X4");
  EXPECT_EQ(list[3].sourceLabel, "DVI Source");
  int port = 0;
  d.GetPort(port);
  EXPECT_EQ(port, 23);
}

}  // namespace
