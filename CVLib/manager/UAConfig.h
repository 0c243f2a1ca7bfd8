// The engine's tuning file "./AMData/UAConfig_Win32.ini", section "Common". The values are
// process-wide and persist from one start to the next: a key the file no longer sets keeps
// the value an earlier start read.
#pragma once

#include <string>
#include <string_view>

constexpr const char* UA_CONFIG_PATH = "./AMData/UAConfig_Win32.ini";

struct UAConfigValues {
  int CORE_ID = 3;
  int NUM_MAX_USER = 10;
  int NUM_MAX_AUDIENCE = 10;
  int NUM_MAX_PEDESTRIAN = 10;
  int AI_ATTENTION_ANGLE = 10;
  int AIE_NUM_FDFAIL_FRAME_FOR_DEACTIVATION = 9;
  int AIE_NUM_FRAME_FOR_OCCLUSION = 60;
  int AIE_NUM_FRAME_FOR_WAITING_INIT_FD = 3;
  int AIE_NUM_FRAME_FOR_WAITING_INIT_MVFD = 3;
  int AIE_INIT_COUNTER_COMPENSATE_MEERROR = 2;
  std::string COST_TB_FILE;
  int GAD_FRONT_FACE_ANGLE = 10;
  int HPE_PROCESS_PERIOD = 15;
  int AIE_NUM_GA_REDUNDANT_DETECTION = 3;
  int MAIN_USER_GAE_FACESIZE = 100;
  int MAIN_USER_CHANGE_COUNT = 30;
  int UACPU_CHECK_PERIOD = 30;
  int UALIMIT_AVAILABLE_CPU = 140;
  int UACPU_USAGE_PER_AUDIENCE1USER = 10;
  int UACPU_USAGE_PER_PEDESTRIAN1USER = 5;
  int DEFAULT_MAXNUMAUDIENCEUSER = 10;
  int DEFAULT_MAXNUMPEDESTRIANUSER = 15;
  int UACPU_CHECK_VARIATION_PERIOD = 10;
  std::string MVFD_DB = "../../../AMData/MVFD_DB/";
  std::string GAE_DB = "../../../AMData/GAE_DB/";
  int AIA_NUM_MAX_USER_FOR_AMREPORT = 100;
  int AIA_REPORT_PERIOD = 1000;
  int COST_PER_FRAME = 1000;
  int ALLOWED_COST_PER_FRAME = 10000;
  int MAX_SAVED_COST = 1000;
};

// Parses configuration text into values (pairs read before a stop stay set). Returns 0
// when the whole text was read, else the 1-based number of the line piece it stopped at.
int UAParseConfigText(std::string_view text, UAConfigValues& values);

// Reads the file into the process-wide settings: 0 read whole, -1 cannot be opened, else
// the number of the line piece it stopped at. Logs the outcome.
int UAReadConfigFile(const char* path);

// A copy of the process-wide settings, for one start.
UAConfigValues UAConfigSnapshot();
// Puts the defaults back (tests only: the engine itself never resets a setting).
void UAConfigRestoreDefaults();
