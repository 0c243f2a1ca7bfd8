/*
 * Checks how configuration text becomes settings, first on strings and then through files.
 * UAParseConfigText fills a UAConfigValues the caller owns, so the table tests need no clean-up.
 * UAReadConfigFile changes the process-wide settings that UAConfigSnapshot returns, so the test
 * using it restores the defaults before and after. Reading stops at the first line it cannot
 * accept, and the values read up to there stay.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <manager/UAConfig.h>

#include "ScriptedCore.h"

namespace {

// The result is 0 when the text was read to its end, otherwise the number of the line that stopped
// it, counted from 1. The other columns are the values after reading; a key that was not reached
// keeps its default of 10, 1000 or an empty path.
struct Case {
  const char* name;
  std::string text;
  int result;
  int numMaxUser;
  int reportPeriod;
  std::string costFile;
};

TEST(UAConfig, ReadingTable) {
  const std::string longKey(300, 'K');
  const Case cases[] = {
      {"empty text", "", 0, 10, 1000, ""},
      {"key before any section stops there", "# tuning\nNUM_MAX_USER = 20\n[Common]\nAIA_REPORT_PERIOD = 5\n", 2, 10,
       1000, ""},
      {"blanks around the equals sign", "[Common]\n  NUM_MAX_USER   =   20  \n", 0, 20, 1000, ""},
      {"tabs and CRLF", "[Common]\r\n\tNUM_MAX_USER\t=\t21\r\n", 0, 21, 1000, ""},
      {"lower-case section stops at its first key", "[common]\nNUM_MAX_USER = 20\n", 2, 10, 1000, ""},
      {"other section stops", "[Common]\nNUM_MAX_USER = 20\n[Other]\nAIA_REPORT_PERIOD = 5\n", 4, 20, 1000, ""},
      {"unknown key on line 7",
       "[Common]\nNUM_MAX_USER = 11\n# c\n\nAIA_REPORT_PERIOD = 2000\nCOST_TB_FILE = ./a.txt\nNO_SUCH = 1\n"
       "NUM_MAX_USER = 99\n",
       7, 11, 2000, "./a.txt"},
      {"key case matters", "[Common]\nnum_max_user = 20\n", 2, 10, 1000, ""},
      {"hash comment after blanks", "[Common]\n   # NUM_MAX_USER = 20\nNUM_MAX_USER = 12\n", 0, 12, 1000, ""},
      {"semicolon line with equals stops", "[Common]\n; NUM_MAX_USER = 20\nNUM_MAX_USER = 12\n", 2, 10, 1000, ""},
      {"line without equals stops", "[Common]\nNUM_MAX_USER 20\n", 2, 10, 1000, ""},
      {"header without bracket stops", "[Common\nNUM_MAX_USER = 20\n", 1, 10, 1000, ""},
      {"text after the bracket ignored", "[Common] trailing\nNUM_MAX_USER = 20\n", 0, 20, 1000, ""},
      {"zero", "[Common]\nAIA_REPORT_PERIOD = 0\n", 0, 10, 0, ""},
      {"minus one", "[Common]\nAIA_REPORT_PERIOD = -1\n", 0, 10, -1, ""},
      {"not a number gives 0", "[Common]\nAIA_REPORT_PERIOD = abc\n", 0, 10, 0, ""},
      {"digits up to the first other character", "[Common]\nAIA_REPORT_PERIOD = 250ms\n", 0, 10, 250, ""},
      {"plus sign", "[Common]\nAIA_REPORT_PERIOD = +300\n", 0, 10, 300, ""},
      {"saturates high", "[Common]\nAIA_REPORT_PERIOD = 99999999999999\n", 0, 10, 2147483647, ""},
      {"saturates low", "[Common]\nAIA_REPORT_PERIOD = -99999999999999\n", 0, 10, -2147483647 - 1, ""},
      {"empty value", "[Common]\nAIA_REPORT_PERIOD =\nCOST_TB_FILE =   \n", 0, 10, 0, ""},
      {"path keeps inner blanks", "[Common]\nCOST_TB_FILE =  ./My Costs/t.txt  \n", 0, 10, 1000, "./My Costs/t.txt"},
      // A line longer than 255 bytes is read as several pieces: the rest is its own line.
      {"long line splits", "[Common]\n" + longKey + "=1\n", 2, 10, 1000, ""},
      {"long comment splits into a key line", "[Common]\n#" + std::string(254, 'x') + "NUM_MAX_USER=30\n", 0, 30,
       1000, ""},
      {"text after a NUL is not read", std::string("[Common]\nNUM_MAX_USER = 31\0garbage\n", 34), 0, 31, 1000, ""},
      {"no line end at the end", "[Common]\nNUM_MAX_USER = 32", 0, 32, 1000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so no value carries over from the row before.
    UAConfigValues v;
    EXPECT_EQ(UAParseConfigText(c.text, v), c.result);
    EXPECT_EQ(v.NUM_MAX_USER, c.numMaxUser);
    EXPECT_EQ(v.AIA_REPORT_PERIOD, c.reportPeriod);
    EXPECT_EQ(v.COST_TB_FILE, c.costFile);
  }
}

TEST(UAConfig, EveryKeyIsKnown) {
  // Each numeric key gets its own number from 1 to 27, and the three paths get distinct texts. A
  // key stored in the wrong field then shows up as a wrong number, which equal values would hide.
  const std::string text =
      "[Common]\nCORE_ID=1\nNUM_MAX_USER=2\nNUM_MAX_AUDIENCE=3\nNUM_MAX_PEDESTRIAN=4\nAI_ATTENTION_ANGLE=5\n"
      "AIE_NUM_FDFAIL_FRAME_FOR_DEACTIVATION=6\nAIE_NUM_FRAME_FOR_OCCLUSION=7\nAIE_NUM_FRAME_FOR_WAITING_INIT_FD=8\n"
      "AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD=9\nAIE_INIT_COUNTER_COMPENSATE_MEERROR=10\nCOST_TB_FILE=c\n"
      "GAD_FRONT_FACE_ANGLE=11\nHPE_PROCESS_PERIOD=12\nAIE_NUM_GA_REDUNDANT_DETECTION=13\n"
      "MAIN_USER_GAE_FACESIZE=14\nMAIN_USER_CHANGE_COUNT=15\nUACPU_CHECK_PERIOD=16\nUALIMIT_AVAILABLE_CPU=17\n"
      "UACPU_USAGE_PER_AUDIENCE1USER=18\nUACPU_USAGE_PER_PEDESTRIAN1USER=19\nDEFAULT_MAXNUMAUDIENCEUSER=20\n"
      "DEFAULT_MAXNUMPEDESTRIANUSER=21\nUACPU_CHECK_VARIATION_PERIOD=22\nMVFD_DB=m/\nGAE_DB=g/\n"
      "AIA_NUM_MAX_USER_FOR_AMREPORT=23\nAIA_REPORT_PERIOD=24\nCOST_PER_FRAME=25\nALLOWED_COST_PER_FRAME=26\n"
      "MAX_SAVED_COST=27\n";
  UAConfigValues v;
  // A key the parser does not know would stop it and give that line's number instead of 0.
  ASSERT_EQ(UAParseConfigText(text, v), 0);
  // Listed in the order of the numbers in the text, so entry i must hold i + 1. A new numeric key
  // needs a line in the text, an entry here and a higher loop bound.
  const int got[] = {v.CORE_ID, v.NUM_MAX_USER, v.NUM_MAX_AUDIENCE, v.NUM_MAX_PEDESTRIAN, v.AI_ATTENTION_ANGLE,
                     v.AIE_NUM_FDFAIL_FRAME_FOR_DEACTIVATION, v.AIE_NUM_FRAME_FOR_OCCLUSION,
                     v.AIE_NUM_FRAME_FOR_WAITING_INIT_FD, v.AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD,
                     v.AIE_INIT_COUNTER_COMPENSATE_MEERROR, v.GAD_FRONT_FACE_ANGLE, v.HPE_PROCESS_PERIOD,
                     v.AIE_NUM_GA_REDUNDANT_DETECTION, v.MAIN_USER_GAE_FACESIZE, v.MAIN_USER_CHANGE_COUNT,
                     v.UACPU_CHECK_PERIOD, v.UALIMIT_AVAILABLE_CPU, v.UACPU_USAGE_PER_AUDIENCE1USER,
                     v.UACPU_USAGE_PER_PEDESTRIAN1USER, v.DEFAULT_MAXNUMAUDIENCEUSER, v.DEFAULT_MAXNUMPEDESTRIANUSER,
                     v.UACPU_CHECK_VARIATION_PERIOD, v.AIA_NUM_MAX_USER_FOR_AMREPORT, v.AIA_REPORT_PERIOD,
                     v.COST_PER_FRAME, v.ALLOWED_COST_PER_FRAME, v.MAX_SAVED_COST};
  for (int i = 0; i < 27; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(v.COST_TB_FILE, "c");
  EXPECT_EQ(v.MVFD_DB, "m/");
  EXPECT_EQ(v.GAE_DB, "g/");
}

TEST(UAConfig, DefaultsAndFile) {
  UAConfigValues d;
  EXPECT_EQ(d.MVFD_DB, "../../../AMData/MVFD_DB/");
  EXPECT_EQ(d.GAE_DB, "../../../AMData/GAE_DB/");
  EXPECT_EQ(d.AIA_NUM_MAX_USER_FOR_AMREPORT, 100);
  EXPECT_EQ(d.ALLOWED_COST_PER_FRAME, 10000);
  EXPECT_TRUE(d.COST_TB_FILE.empty());

  // Makes the relative ./AMData paths below point into a folder of this test's own.
  uatest::WorkFolder work;
  UAConfigRestoreDefaults();
  uatest::StderrCapture err;
  // A file that cannot be opened gives -1, which no stop line can give, and leaves the settings
  // alone.
  EXPECT_EQ(UAReadConfigFile("./AMData/none.ini"), -1);
  EXPECT_EQ(UAConfigSnapshot().NUM_MAX_USER, 10);
  // Values before the stop line stay in force, in the process-wide settings too.
  work.WriteConfig("[Common]\nNUM_MAX_USER = 40\nBAD LINE\nAIA_REPORT_PERIOD = 7\n");
  // BAD LINE is the third line. The 40 before it is taken over, while the period of 7 after it is
  // never read and stays at 1000.
  EXPECT_EQ(UAReadConfigFile(UA_CONFIG_PATH), 3);
  EXPECT_EQ(UAConfigSnapshot().NUM_MAX_USER, 40);
  EXPECT_EQ(UAConfigSnapshot().AIA_REPORT_PERIOD, 1000);
  // Read once after both attempts, so it holds the messages of the missing file and of the stopped
  // one.
  const std::string log = err.Text();
  EXPECT_NE(log.find("]UAConfig.ini file read fail !!! -- (./AMData/none.ini)\n"), std::string::npos);
  EXPECT_NE(log.find("]UAConfig.ini file read fail !!! -- (./AMData/UAConfig_Win32.ini)\n"), std::string::npos);
  EXPECT_NE(log.find("stopped at line 3"), std::string::npos);
  // The 40 would otherwise stay in force for later tests in this process.
  UAConfigRestoreDefaults();
}

// The shipped file reads whole and keeps the defaults, with a cost table beside it.
TEST(UAConfig, ShippedFile) {
  const char* src = std::getenv("TILORA_TEST_SRC");
  // The shipped file is found only through this variable; there is no fallback to the current
  // folder.
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/../AMData/UAConfig_Win32.ini");
  ASSERT_TRUE(in.good());
  // The parentheses around the first iterator keep the line from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  UAConfigValues v;
  EXPECT_EQ(UAParseConfigText(text, v), 0);
  EXPECT_EQ(v.COST_TB_FILE, "./AMData/ModuleCost.txt");
  EXPECT_EQ(v.NUM_MAX_USER, 10);
  EXPECT_EQ(v.AIA_NUM_MAX_USER_FOR_AMREPORT, 100);
  // The configured path is relative to the program's working directory, so the table is looked for
  // next to the shipped file instead.
  EXPECT_TRUE(std::ifstream(std::string(src) + "/../AMData/ModuleCost.txt").good());
}

}  // namespace
