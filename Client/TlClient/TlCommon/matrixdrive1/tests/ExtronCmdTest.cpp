/*
 * Checks the exact bytes the command builder composes from a script file. A test first sets up a
 * ScriptFolder, because LoadConfig looks for the script in the folder named by the environment
 * variable, then loads the templates, builds commands and compares the copied bytes. Besides the
 * shipped script, a partial one and a missing one are tried. The remaining tests cover refusal: a
 * command over 64 bytes or a value with a control character must leave no bytes at all.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <matrixdrive1/ExtronCmd.h>

namespace fs = std::filesystem;

namespace {

// Takes the copy and not the returned pointer, since the copy carries its length: a refused or
// empty command compares equal to "".
std::string Bytes(IMatrixCmd& cmd) {
  std::vector<uint8_t> copy;
  cmd.GetByteData(copy);
  return std::string(copy.begin(), copy.end());
}

_SOURCEINFO Tie(const char* in, const char* out, int type = 2) { return {in, out, type}; }

// Points the program folder at a folder holding the given script (or none).
class ScriptFolder {
 public:
  explicit ScriptFolder(const std::string& script) {
    // Process id and counter together keep test processes running side by side, and several
    // folders within one process, from sharing a directory.
    m_dir = fs::temp_directory_path() / ("extron-" + std::to_string(::getpid()) + "-" + std::to_string(++s_count));
    fs::create_directories(m_dir);
    if (!script.empty()) std::ofstream(m_dir / "extron_script.scp") << script;
    ::setenv("TILORA_INSTALL_DIR", m_dir.c_str(), 1);
  }
  // The variable is removed and not restored, so a value set before the test is gone afterwards.
  ~ScriptFolder() {
    ::unsetenv("TILORA_INSTALL_DIR");
    fs::remove_all(m_dir);
  }

 private:
  static inline int s_count = 0;
  fs::path m_dir;
};

// A file that cannot be opened gives an empty string; ScriptFolder then writes no script, and the
// LoadConfig check in the test fails.
std::string ShippedScript() {
  std::ifstream in(TL_EXTRON_SCRIPT);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ExtronCmdTest, ShippedScriptGivesEveryTemplate) {
  ScriptFolder folder(ShippedScript());
  ExtronCmd cmd;
  EXPECT_EQ(cmd.LoadConfig(), 1);
  // Templates are stored with their placeholders unexpanded; {ESC} becomes a byte when the command
  // is built. This one is the prefix of the multi-tie.
  EXPECT_EQ(cmd.Template(12), "{ESC}+Q");
}

TEST(ExtronCmdTest, BuildsEachCommandFromTheShippedScript) {
  ScriptFolder folder(ShippedScript());
  ExtronCmd c;
  ASSERT_EQ(c.LoadConfig(), 1);
  // Kept as a separate string because a hex escape takes in the hex digits after it: written in
  // one literal, the digit of "2NI" would become part of the escape.
  const std::string E = "\x1b";
  const struct {
    const char* what;
    std::function<void()> build;
    std::string bytes;
  } cases[] = {
      {"tie video and audio", [&] { c.MakeTieCmd(Tie("1", "2")); }, "1*2!"},
      {"tie audio", [&] { c.MakeTieCmd(Tie("1", "2", 0)); }, "1*2$"},
      {"tie video", [&] { c.MakeTieCmd(Tie("1", "2", 1)); }, "1*2%"},
      {"multi-tie", [&] { c.MakeMultiTieCmd({Tie("1", "2"), Tie("3", "4"), Tie("5", "6")}); }, E + "+Q1*2!3*4!5*6!\r"},
      {"tie to all", [&] { c.MakeTieAllCmd(Tie("3", "")); }, "3*!"},
      {"view tie", [&] { c.MakeViewTieCmd(Tie("3", "")); }, "3!"},
      {"video mute", [&] { c.MakeMuteCmd(CMD_VIDEO_MUTE, Tie("", "4")); }, "4*1B"},
      {"all mutes", [&] { c.MakeMuteCmd(CMD_GET_ALL_MUTE, Tie("", "4")); }, "4" + E + "VM\r"},
      {"mute, other code", [&] { c.MakeMuteCmd(CMD_PRESET_SAVE, Tie("", "4")); }, "4"},
      {"preset save", [&] { c.MakePresetCmd(CMD_PRESET_SAVE, "5"); }, "5,"},
      {"preset recall", [&] { c.MakePresetCmd(CMD_PRESET_RECALL, "5"); }, "5."},
      {"write input name", [&] { c.MakeSourceNameCmd(CMD_SET_INPUT_NAME, "2", "Cam"); }, E + "2,CamNI\r"},
      {"read input name", [&] { c.MakeSourceNameCmd(CMD_GET_INPUT_NAME, "2", ""); }, E + "2NI\r"},
      {"write output name", [&] { c.MakeSourceNameCmd(CMD_SET_OUTPUT_NAME, "2", "Wall"); }, E + "2,WallNO\r"},
      {"read output name", [&] { c.MakeSourceNameCmd(CMD_GET_OUTPUT_NAME, "2", ""); }, E + "2NO\r"},
      {"set address", [&] { c.MakeIPCmd(CMD_SET_IP, "10.0.0.5"); }, E + "10.0.0.5CI\r"},
      {"read address", [&] { c.MakeIPCmd(CMD_GET_IP, ""); }, E + "CI\r"},
      {"set admin password", [&] { c.MakePWCmd(CMD_SET_ADMIN_PW, AUTHORITY_ADMIN, "pw"); }, E + "pwCA\r"},
      {"read admin password", [&] { c.MakePWCmd(CMD_GET_ADMIN_PW, AUTHORITY_ADMIN, ""); }, E + "CA\r"},
      {"set user password", [&] { c.MakePWCmd(CMD_SET_USER_PW, AUTHORITY_USER, "pw"); }, E + "pwCU\r"},
      {"clear admin password", [&] { c.MakePWCmd(CMD_CLEAR_ADMIN_PW, AUTHORITY_USER, ""); }, E + " CA\r"},
      {"clear user password", [&] { c.MakePWCmd(CMD_CLEAR_USER_PW, AUTHORITY_USER, ""); }, E + " CU\r"},
      {"password alone", [&] { c.MakePWCmd(CMD_PASSWORD, AUTHORITY_ADMIN, "pw"); }, "pw"},
      {"read name", [&] { c.MakeMSNameCmd(CMD_GET_MS_NAME, ""); }, E + "CN\r"},
      {"write name", [&] { c.MakeMSNameCmd(CMD_SET_MS_NAME, "Wall"); }, E + "WallCN\r"},
      {"clear name", [&] { c.MakeMSNameCmd(CMD_CLEAR_MS_NAME, ""); }, E + " CN\r"},
      {"name, other code", [&] { c.MakeMSNameCmd(CMD_GET_INFO, ""); }, E},
      {"reset", [&] { c.MakeCommonCmd(CMD_RESET_SWITCHER, ""); }, E + "ZXXX\r"},
      {"information", [&] { c.MakeCommonCmd(CMD_GET_INFO, ""); }, "I"},
      {"inputs", [&] { c.MakeCommonCmd(CMD_GET_INPUT, ""); }, "0LS"},
      {"every tie", [&] { c.MakeCommonCmd(CMD_VIEW_ALL_TIES, ""); }, "1!2!3!4!5!6!7!8!"},
      {"hardware", [&] { c.MakeCommonCmd(CMD_GET_HW, ""); }, "N"},
      {"set time", [&] { c.MakeCommonCmd(CMD_SET_TIME, "12:00"); }, E + "12:00CT\r"},
      {"read GMT", [&] { c.MakeCommonCmd(CMD_GET_GMT, ""); }, E + "CZ\r"},
      {"code 36", [&] { c.MakeCommonCmd(CMD_UNUSED_36, ""); }, ""},
  };
  // One builder serves all rows, so a build that failed to clear the buffer would show the
  // previous row's bytes. The last row, which expects nothing, depends on this as well.
  for (const auto& k : cases) {
    k.build();
    EXPECT_EQ(Bytes(c), k.bytes) << k.what;
  }
}

// Placeholders in the separator and the prefix turn into bytes, but the suffix goes out literally:
// {SPACE} becomes one blank, while {CR} stays four characters.
TEST(ExtronCmdTest, TieSuffixIsSentAsWritten) {
  ScriptFolder folder(
      "<S><Tie><Tie_cmd>{SPACE}</Tie_cmd><Video_Audio>{CR}</Video_Audio><MultiTie_cmd>{ESC}Q</MultiTie_cmd></Tie></S>");
  ExtronCmd c;
  EXPECT_EQ(c.LoadConfig(), 0);  // most keys are missing
  c.MakeTieCmd(Tie("1", "2"));
  EXPECT_EQ(Bytes(c), "1 2{CR}");
  c.MakeMultiTieCmd({Tie("1", "2"), Tie("3", "4")});
  EXPECT_EQ(Bytes(c), "\x1bQ1 2{CR}3 4{CR}\r");
}

// Missing templates count as empty text, so the ties 1 to 2 and 3 to 4 shrink to "1234". The
// closing CR comes from the builder itself and not from the script.
TEST(ExtronCmdTest, WithoutAScriptCommandsHoldTheCallerValuesOnly) {
  ScriptFolder folder("");
  ExtronCmd c;
  EXPECT_EQ(c.LoadConfig(), 0);
  c.MakeTieCmd(Tie("1", "2"));
  EXPECT_EQ(Bytes(c), "12");
  c.MakeMultiTieCmd({Tie("1", "2"), Tie("3", "4")});
  EXPECT_EQ(Bytes(c), "1234\r");
}

TEST(ExtronCmdTest, CommandsLongerThanTheBufferAreRefusedNotCut) {
  ScriptFolder folder(ShippedScript());
  ExtronCmd c;
  ASSERT_EQ(c.LoadConfig(), 1);
  SourceInfoList many;
  // 100 ties of 4 bytes make 400, far beyond the 64 that fit.
  for (int i = 0; i < 100; ++i) many.push_back(Tie("1", std::to_string(i % 8 + 1).c_str()));
  c.MakeMultiTieCmd(many);
  EXPECT_TRUE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "");

  c.MakePWCmd(CMD_SET_ADMIN_PW, AUTHORITY_ADMIN, std::string(70, 'p'));
  EXPECT_TRUE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "");

  // 15 ties of 4 bytes, the 3-byte prefix and CR: exactly 64 bytes still go.
  SourceInfoList fits(15, Tie("1", "2"));
  c.MakeMultiTieCmd(fits);
  // The builds before this one were refused, so this also shows that a new build resets the flag.
  EXPECT_FALSE(c.LastRefused());
  EXPECT_EQ(Bytes(c).size(), 64u);
  // A sixteenth tie makes 3 + 64 + 1 = 68 bytes, which no longer fit.
  fits.push_back(Tie("1", "2"));
  c.MakeMultiTieCmd(fits);
  EXPECT_TRUE(c.LastRefused());
}

// The check concerns the caller's values, not the templates, whose own ESC and CR must still go
// out. One bad value drops the whole command, even when the ties before it were fine.
TEST(ExtronCmdTest, ValuesThatWouldBreakOutOfTheCommandAreRefused) {
  ScriptFolder folder(ShippedScript());
  ExtronCmd c;
  ASSERT_EQ(c.LoadConfig(), 1);
  const struct {
    const char* what;
    std::function<void()> build;
  } cases[] = {
      {"CR in an input", [&] { c.MakeTieCmd(Tie("1\r\x1bZXXX", "2")); }},
      {"ESC in an output", [&] { c.MakeMultiTieCmd({Tie("1", "2"), Tie("3", "\x1b" "ZQQQ")}); }},
      {"LF in a name", [&] { c.MakeSourceNameCmd(CMD_SET_INPUT_NAME, "2", "Cam\n"); }},
      // U+010D goes out as its low byte, 13.
      {"a letter whose low byte is CR", [&] { c.MakeMSNameCmd(CMD_SET_MS_NAME, "Wall\xc4\x8d"); }},
      {"DEL in a password", [&] { c.MakePWCmd(CMD_SET_ADMIN_PW, AUTHORITY_ADMIN, "pw\x7f"); }},
      {"CR in a time", [&] { c.MakeCommonCmd(CMD_SET_TIME, "12:00\r"); }},
  };
  for (const auto& k : cases) {
    k.build();
    EXPECT_TRUE(c.LastRefused()) << k.what;
    EXPECT_EQ(Bytes(c), "") << k.what;
  }
  // Letters outside ASCII whose low byte is printable still go, as the switchers take them.
  c.MakeMSNameCmd(CMD_SET_MS_NAME, "Caf\xc3\xa9");
  // C3 A9 is the UTF-8 form of U+00E9, which goes out as the single byte E9.
  EXPECT_FALSE(c.LastRefused());
  EXPECT_EQ(Bytes(c), "\x1b" "Caf\xe9" "CN\r");
}

}  // namespace
