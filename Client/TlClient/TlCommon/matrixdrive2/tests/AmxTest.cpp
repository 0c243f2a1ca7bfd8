/*
 * Checks the exact bytes the command builder makes from the script, then the driver's whole
 * exchange against a fake switcher on the loopback address. The fixture points TILORA_INSTALL_DIR
 * at the script's folder, so it must be set before LoadConfig runs; one test redirects it to a
 * script of its own. Driver tests take the port from the fake and compare the command it recorded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <matrixdrive2/ConnectAmx.h>
#include <switchscript/tests/FakeSwitcher.h>

namespace fs = std::filesystem;

namespace {

// Far above the driver's 30 ms default, so a busy machine does not fail an exchange that should
// succeed.
constexpr int kTestTimeOutMs = 3000;

std::string Bytes(IMatrixCmd& cmd) {
  std::vector<uint8_t> copy;
  cmd.GetByteData(copy);
  return std::string(copy.begin(), copy.end());
}

class AmxTest : public ::testing::Test {
 protected:
  // The shipped script is read from its source folder.
  void SetUp() override {
    ::setenv("TILORA_INSTALL_DIR", std::filesystem::path(TL_AMX_SCRIPT).parent_path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TILORA_INSTALL_DIR"); }
};

TEST_F(AmxTest, BuildsEachCommandFromTheShippedScript) {
  AmxCmd c;
  ASSERT_EQ(c.LoadConfig(), 1);
  // The rows share one builder and run in order: the preset row expects the bytes of the
  // disconnect row before it, so it cannot be moved alone. In the grouped row, ties 1-2 and 1-3
  // share one "CL0I1O2 3 T" and 4-5 starts a new group. Inputs "a" and "A" count as one, written
  // as first given.
  const struct {
    const char* what;
    std::function<void()> build;
    std::string bytes;
  } cases[] = {
      {"tie", [&] { c.MakeTieCmd({"3", "7", 0}); }, "CL0I3O7T"},
      {"grouped ties", [&] { c.MakeMultiTieCmd({{"1", "2", 2}, {"1", "3", 2}, {"4", "5", 2}}); },
       "CL0I1O2 3 T CL0I4O5 T"},
      {"one input", [&] { c.MakeMultiTieCmd({{"2", "1", 2}, {"2", "3", 2}, {"2", "4", 2}}); }, "CL0I2O1 3 4 T"},
      {"inputs differing in case", [&] { c.MakeMultiTieCmd({{"a", "1", 2}, {"A", "2", 2}}); }, "CL0IaO1 2 T"},
      {"tie to all", [&] { c.MakeTieAllCmd({"2", "", 2}); }, "CL0I2O1 THRU 4T"},
      {"status of an input", [&] { c.MakeViewTieCmd({"2", "5", 2}); }, "SL0I2T"},
      {"status of an output", [&] { c.MakeViewTieCmd({"", "5", 2}); }, "SL0O5T"},
      {"disconnect", [&] { c.MakeMuteCmd(CMD_AUDIO_MUTE, {"", "5", 2}); }, "DL0O5T"},
      {"preset keeps the last command", [&] { c.MakePresetCmd(CMD_PRESET_SAVE, "1"); }, "DL0O5T"},
      {"information", [&] { c.MakeCommonCmd(CMD_GET_INFO, ""); }, "~scri4v3!"},
      {"inputs: nothing", [&] { c.MakeCommonCmd(CMD_GET_INPUT, ""); }, ""},
  };
  for (const auto& k : cases) {
    k.build();
    EXPECT_EQ(Bytes(c), k.bytes) << k.what;
  }
}

TEST_F(AmxTest, TemplatesAreNeverExpandedAndLongCommandsAreRefused) {
  // The process id keeps test runs at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("amx-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before LoadConfig reads it.
  std::ofstream(dir / "amx_script.scp") << "<S><Common><Tie>{ESC}</Tie><Action>{CR}</Action></Common></S>";
  ::setenv("TILORA_INSTALL_DIR", dir.c_str(), 1);
  AmxCmd c;
  EXPECT_EQ(c.LoadConfig(), 1);
  c.MakeTieCmd({"3", "7", 2});
  EXPECT_EQ(Bytes(c), "{ESC}37{CR}");
  fs::remove_all(dir);

  SourceInfoList many;
  // Inputs run 1 to 8 and start again, so neighbouring ties never share an input. The command
  // grows too long and is refused as a whole, not cut.
  for (int i = 0; i < 100; ++i) many.push_back({std::to_string(i % 8 + 1), std::to_string(i % 8 + 1), 2});
  c.MakeMultiTieCmd(many);
  EXPECT_TRUE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "");
}

// Control characters, or a space followed by a second command, must not reach the wire inside a
// value. One bad tie refuses the whole list, even though 1-2 in front of it is valid.
TEST_F(AmxTest, ValuesThatWouldBreakOutOfTheCommandAreRefused) {
  AmxCmd c;
  ASSERT_EQ(c.LoadConfig(), 1);
  c.MakeTieCmd({"3\r", "7", 2});
  EXPECT_TRUE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "");
  c.MakeMultiTieCmd({{"1", "2", 2}, {"4", "5T DL0O1", 2}, {"4\n", "6", 2}});
  EXPECT_TRUE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "");
  c.MakeMuteCmd(CMD_VIDEO_MUTE, {"", "5\x1b", 2});
  EXPECT_TRUE(c.LastRefused());
}

TEST_F(AmxTest, SwitcherReceivesTheGroupedTie) {
  FakeSwitcher::Script script;
  // Connect waits for this greeting before it sends anything, so the fake must have one.
  script.greeting = "AMX Optima\r\n";
  script.reply = "CL0I1O2 3 T CL0I4O5 T\r\n";
  FakeSwitcher fake(script);
  ConnectAmx d;
  d.SetIpAddress("127.0.0.1");
  d.SetPort(fake.Port());
  d.SetTimeOut(kTestTimeOutMs);
  EXPECT_EQ(d.SetAuthority(1, "admin", "ignored"), 1);  // no login on these switchers
  ASSERT_EQ(d.CreateMultiTie({{"1", "2", 2}, {"1", "3", 2}, {"4", "5", 2}}), 1);
  EXPECT_TRUE(d.Connect());
  auto s = fake.Sessions();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].command, "CL0I1O2 3 T CL0I4O5 T");
  // The reply is kept with its line end.
  EXPECT_EQ(d.LastReply(), script.reply);
}

TEST_F(AmxTest, FailuresOfTheExchange) {
  FakeSwitcher::Script script;
  script.greeting = "AMX Optima\r\n";
  script.reply = "ok\r\n";
  FakeSwitcher fake(script);
  ConnectAmx d;
  d.SetIpAddress("127.0.0.1");
  d.SetPort(fake.Port());
  d.SetTimeOut(kTestTimeOutMs);
  // Code 33 builds an empty command: the send fails.
  d.CreateCmd(CMD_GET_INPUT, "");
  EXPECT_FALSE(d.Connect());
  EXPECT_EQ(d.CreateMultiTie({}), 0);
  // A port of 0 fails before a socket is opened.
  d.SetPort(0);
  EXPECT_FALSE(d.Connect());

  // Without a greeting the driver gives up before sending, which is why the recorded command is
  // empty.
  FakeSwitcher silent({});
  ConnectAmx quiet;
  quiet.SetIpAddress("127.0.0.1");
  quiet.SetPort(silent.Port());
  quiet.CreateTie({"1", "2", 2});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quiet.Connect());  // no greeting within the 30 ms default
  // The limit is loose: it only shows that the wait ends, not how exact the timeout is.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(silent.Sessions()[0].command, "");
}

TEST_F(AmxTest, DefaultsAndModels) {
  ConnectAmx d;
  int port = 0;
  d.GetPort(port);
  EXPECT_EQ(port, 52001);
  // GetModelList fills a list the caller owns, so it needs a pointer to a valid list pointer.
  MatrixModelList list;
  MatrixModelList* p = &list;
  d.GetModelList(&p);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].modelName, "AMX OPTIMA HDMI 8X8");
  EXPECT_EQ(list[2].inputs, "4");
}

}  // namespace
