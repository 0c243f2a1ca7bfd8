/*
 * Builds the switcher's command bytes from templates that LoadConfig reads out of an XML script.
 * Each Make method clears the one shared buffer, adds values and templates in a fixed order and
 * ends in Finish, so a new command replaces the one before it. GetByteData then hands out the
 * bytes built last. LoadConfig has to come before the Make methods, which otherwise have no
 * templates to expand.
 */
#include "matrixdrive1/ExtronCmd.h"

#include <layoutcore/CXmlHandler.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>

namespace {

// Template indices of the script, as the builder uses them.
enum : size_t {
  // Each number is a row of kExtronScriptKeys: ESC is row 0, SPACE row 4, GetInfo row 6. A row
  // added or moved there shifts the numbers here, and a number left behind would put the wrong
  // template into a command.
  T_ESC = 0,
  T_SPACE = 4,
  T_GET_INFO = 6,
  T_GET_INPUT = 7,
  T_TIE_CMD = 8,
  T_VIDEO = 9,
  T_AUDIO = 10,
  T_VIDEO_AUDIO = 11,
  T_MULTI_TIE_CMD = 12,
  // First of the nine mute rows, 13 to 21; MakeMuteCmd reaches the other eight by an offset from
  // here.
  T_VIDEO_MUTE = 13,
  T_SAVE = 22,
  T_RECALL = 23,
  T_SRC_INPUT = 26,
  T_SRC_OUTPUT = 27,
  T_RESET_SWITCHER = 30,
  T_RESET_ABSOLUTE = 31,
  T_RESET_ECIP = 32,
  T_NAME = 33,
  T_TIME = 34,
  T_GMT = 35,
  T_IP = 36,
  T_HW = 37,
  T_ADMIN_PW = 39,
  T_USER_PW = 40,
};

struct ScriptKey {
  const char* section;
  const char* key;
};

// The order is what the T_ numbers rely on, so rows without a number must stay too. A row left out
// still compiles: the entries missing at the end become null pointers that LoadConfig would hand
// to Read.
constexpr ScriptKey kExtronScriptKeys[ExtronCmd::kTemplateCount] = {
    {"Common", "ESC"},
    {"Common", "CR"},
    {"Common", "LF"},
    {"Common", "DEL"},
    {"Common", "SPACE"},
    {"Common", "PLUS"},
    {"ViewInfo", "GetInfo"},
    {"ViewInfo", "GetInput"},
    {"Tie", "Tie_cmd"},
    {"Tie", "Video"},
    {"Tie", "Audio"},
    {"Tie", "Video_Audio"},
    {"Tie", "MultiTie_cmd"},
    {"Mute", "Video_Mute"},
    {"Mute", "Video_UnMute"},
    {"Mute", "Video_Global_Mute"},
    {"Mute", "Video_Global_UnMute"},
    {"Mute", "Audio_Mute"},
    {"Mute", "Audio_UnMute"},
    {"Mute", "Audio_Global_Mute"},
    {"Mute", "Audio_Global_UnMute"},
    {"Mute", "Get_All_Mute"},
    {"Presets", "Save"},
    {"Presets", "Recall"},
    {"Presets", "Write"},
    {"Presets", "Clear"},
    {"SrcName", "Input"},
    {"SrcName", "Output"},
    {"Reset", "Global_Preset"},
    {"Reset", "Mute"},
    {"Reset", "Switcher"},
    {"Reset", "Absolute"},
    {"Reset", "EcIp"},
    {"Device_Setting", "Name"},
    {"Device_Setting", "Time"},
    {"Device_Setting", "GMT"},
    {"Device_Setting", "IP"},
    {"Device_Setting", "HW"},
    {"Device_Setting", "Connection"},
    {"Device_Setting", "Admin_PW"},
    {"Device_Setting", "User_PW"},
    {"Device_Setting", "DHCP"},
    {"Device_Setting", "Port"},
    {"Device_Setting", "TimeOut"},
};

}  // namespace

ExtronCmd::ExtronCmd(std::string name) : m_sName(std::move(name)) {}

ExtronCmd::~ExtronCmd() = default;

// Returns 1 only if every template was read. A missing key gives 0, but the loop goes on and loads
// the others; if the file itself cannot be read, the templates keep what they held before.
int ExtronCmd::LoadConfig() {
  const std::string path = (plat::InstallDir() / kScriptName).string();
  if (!m_pXml) m_pXml = std::make_unique<CXmlHandler>();
  if (m_pXml->CreateDocument() != S_OK || m_pXml->LoadFile(path) != S_OK) {
    plat::DebugPrintf("ExtronCmd::LoadConfig, cannot read %s\n", path.c_str());
    // The document is released on both ways out, as the templates are kept apart from it; the
    // handler stays for the next load.
    m_pXml->ReleaseDocument();
    return 0;
  }
  int all = 1;
  for (size_t i = 0; i < kTemplateCount; ++i)
    if (m_util.Read(kExtronScriptKeys[i].section, kExtronScriptKeys[i].key, m_templates[i], m_pXml.get()) == 0)
      all = 0;
  m_pXml->ReleaseDocument();
  return all;
}

// 0 stands for audio and 1 for video; any other number gives the suffix for both.
const std::string& ExtronCmd::Suffix(int signalType) const {
  if (signalType == 0) return m_templates[T_AUDIO];
  if (signalType == 1) return m_templates[T_VIDEO];
  return m_templates[T_VIDEO_AUDIO];
}

// BadValue is asked first, so that a control character gets its own message and not the one about
// the length.
const uint8_t* ExtronCmd::Finish() {
  if (m_buffer.BadValue())
    plat::DebugOut("ExtronCmd: command refused: a value holds a control character\n");
  else if (m_buffer.Refused())
    plat::DebugPrintf("ExtronCmd: command longer than %d bytes refused\n", static_cast<int>(kMatrixCmdBufferSize));
  return m_buffer.Finish();
}

// The order is input, tie template, output, signal suffix: input 3, output 5 and signal type 1
// give "3", Tie_cmd, "5", Video.
const uint8_t* ExtronCmd::MakeTieCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Value(tie.input);
  m_buffer.Expand(m_templates[T_TIE_CMD]);
  m_buffer.Value(tie.output);
  m_buffer.Add(Suffix(tie.signalType));
  return Finish();
}

// The ties follow one another in list order behind a single prefix, and one CR closes them all.
// Since they form one command, a list that does not fit the buffer is refused as a whole.
const uint8_t* ExtronCmd::MakeMultiTieCmd(const SourceInfoList& ties) {
  m_buffer.Clear();
  m_buffer.Expand(m_templates[T_MULTI_TIE_CMD]);
  for (const _SOURCEINFO& tie : ties) {
    m_buffer.Value(tie.input);
    m_buffer.Expand(m_templates[T_TIE_CMD]);
    m_buffer.Value(tie.output);
    m_buffer.Add(Suffix(tie.signalType));
  }
  m_buffer.Add("\r");
  return Finish();
}

// Like a single tie with the output number left out; tie.output is not read.
const uint8_t* ExtronCmd::MakeTieAllCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Value(tie.input);
  m_buffer.Expand(m_templates[T_TIE_CMD]);
  m_buffer.Expand(Suffix(tie.signalType));
  return Finish();
}

// The suffix follows the number directly; the missing tie template is the whole difference from
// MakeTieAllCmd.
const uint8_t* ExtronCmd::MakeViewTieCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Value(tie.input);
  m_buffer.Expand(Suffix(tie.signalType));
  return Finish();
}

// Relies on the mute codes having the same order as script rows 13 to 21: the code two after
// CMD_VIDEO_MUTE picks row 15, Video_Global_Mute. The range test keeps the index within these
// rows, so a new mute code needs its row at the matching place.
const uint8_t* ExtronCmd::MakeMuteCmd(COMMON_CMD code, _SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Value(tie.output);
  if (code >= CMD_VIDEO_MUTE && code <= CMD_GET_ALL_MUTE) m_buffer.Expand(m_templates[T_VIDEO_MUTE + (code - CMD_VIDEO_MUTE)]);
  return Finish();
}

// The number stands before the template, and the code only chooses between Save and Recall.
const uint8_t* ExtronCmd::MakePresetCmd(COMMON_CMD code, const std::string& number) {
  m_buffer.Clear();
  m_buffer.Value(number);
  if (code == CMD_PRESET_SAVE) m_buffer.Expand(m_templates[T_SAVE]);
  if (code == CMD_PRESET_RECALL) m_buffer.Expand(m_templates[T_RECALL]);
  return Finish();
}

const uint8_t* ExtronCmd::MakeSourceNameCmd(COMMON_CMD code, const std::string& number, const std::string& name) {
  m_buffer.Clear();
  m_buffer.Expand(m_templates[T_ESC]);
  switch (code) {
    case CMD_SET_INPUT_NAME:
    case CMD_SET_OUTPUT_NAME:
      m_buffer.Value(number);
      // The Save template of the presets also parts the number from the name here, so changing
      // that script key changes naming as well.
      m_buffer.Expand(m_templates[T_SAVE]);
      m_buffer.Value(name);
      m_buffer.Expand(m_templates[code == CMD_SET_INPUT_NAME ? T_SRC_INPUT : T_SRC_OUTPUT]);
      break;
    case CMD_GET_INPUT_NAME:
    case CMD_GET_OUTPUT_NAME:
      m_buffer.Value(number);
      // A query carries neither the Save template nor a name; the last template tells input from
      // output.
      m_buffer.Expand(m_templates[code == CMD_GET_INPUT_NAME ? T_SRC_INPUT : T_SRC_OUTPUT]);
      break;
    default:
      break;
  }
  return Finish();
}

// Reading and setting end in the same template; the address in front of it is what makes the
// command a set.
const uint8_t* ExtronCmd::MakeIPCmd(COMMON_CMD code, const std::string& address) {
  m_buffer.Clear();
  m_buffer.Expand(m_templates[T_ESC]);
  if (code == CMD_SET_IP) {
    m_buffer.Value(address);
    m_buffer.Expand(m_templates[T_IP]);
  } else if (code == CMD_GET_IP) {
    m_buffer.Expand(m_templates[T_IP]);
  }
  const uint8_t* data = Finish();
  plat::DebugPrintf("ExtronCmd::MakeIPCmd//  m_wDataLength : %d\n", m_buffer.Length());
  return data;
}

// The code alone chooses between the admin and the user template; the level plays no part. A bare
// template reads the password, a value in front sets it, and the SPACE template in front clears
// it.
const uint8_t* ExtronCmd::MakePWCmd(COMMON_CMD code, AUTHORITY /*level*/, const std::string& password) {
  m_buffer.Clear();
  m_buffer.Expand(m_templates[T_ESC]);
  switch (code) {
    case CMD_SET_ADMIN_PW:
      m_buffer.Value(password);
      m_buffer.Expand(m_templates[T_ADMIN_PW]);
      break;
    case CMD_GET_ADMIN_PW:
      m_buffer.Expand(m_templates[T_ADMIN_PW]);
      break;
    case CMD_SET_USER_PW:
      m_buffer.Value(password);
      m_buffer.Expand(m_templates[T_USER_PW]);
      break;
    case CMD_GET_USER_PW:
      m_buffer.Expand(m_templates[T_USER_PW]);
      break;
    case CMD_CLEAR_ADMIN_PW:
      m_buffer.Expand(m_templates[T_SPACE]);
      m_buffer.Expand(m_templates[T_ADMIN_PW]);
      break;
    case CMD_CLEAR_USER_PW:
      m_buffer.Expand(m_templates[T_SPACE]);
      m_buffer.Expand(m_templates[T_USER_PW]);
      break;
    case CMD_PASSWORD:
      // The login form has no ESC, so the prefix added above is dropped before the password goes
      // in.
      m_buffer.Clear();
      m_buffer.Value(password);
      break;
    default:
      break;
  }
  return Finish();
}

// Works as the password commands do: the bare template reads, a name in front sets, and the SPACE
// template in front clears.
const uint8_t* ExtronCmd::MakeMSNameCmd(COMMON_CMD code, const std::string& name) {
  m_buffer.Clear();
  m_buffer.Expand(m_templates[T_ESC]);
  if (code == CMD_GET_MS_NAME) {
    m_buffer.Expand(m_templates[T_NAME]);
  } else if (code == CMD_SET_MS_NAME) {
    m_buffer.Value(name);
    m_buffer.Expand(m_templates[T_NAME]);
  } else if (code == CMD_CLEAR_MS_NAME) {
    m_buffer.Expand(m_templates[T_SPACE]);
    m_buffer.Expand(m_templates[T_NAME]);
  }
  return Finish();
}

// Only the two codes that set the time or the GMT offset use the value; the others ignore it.
const uint8_t* ExtronCmd::MakeCommonCmd(COMMON_CMD code, const std::string& value) {
  m_buffer.Clear();
  switch (code) {
    case CMD_RESET_SWITCHER: m_buffer.Expand(m_templates[T_RESET_SWITCHER]); break;
    case CMD_RESET_ABSOLUTE: m_buffer.Expand(m_templates[T_RESET_ABSOLUTE]); break;
    case CMD_RESET_ECIP: m_buffer.Expand(m_templates[T_RESET_ECIP]); break;
    case CMD_GET_INFO: m_buffer.Expand(m_templates[T_GET_INFO]); break;
    case CMD_GET_INPUT: m_buffer.Expand(m_templates[T_GET_INPUT]); break;
    case CMD_VIEW_ALL_TIES:
      // Output numbers start at 1. With m_nOutputCount at 4, the numbers 1 to 4 each get the
      // Video_Audio template, all in one buffer, so the queries together must keep within the
      // length limit.
      for (int n = 1; n <= m_nOutputCount; ++n) {
        m_buffer.Add(std::to_string(n));
        m_buffer.Expand(m_templates[T_VIDEO_AUDIO]);
      }
      break;
    case CMD_GET_HW: m_buffer.Expand(m_templates[T_HW]); break;
    // From here on the ESC template has to be put in front, which the cases above do without.
    case CMD_GET_TIME:
      m_buffer.Expand(m_templates[T_ESC]);
      m_buffer.Expand(m_templates[T_TIME]);
      break;
    case CMD_SET_TIME:
      m_buffer.Expand(m_templates[T_ESC]);
      // The value goes between ESC and the template; without it the same bytes would be the query
      // of CMD_GET_TIME.
      m_buffer.Value(value);
      m_buffer.Expand(m_templates[T_TIME]);
      break;
    case CMD_GET_GMT:
      m_buffer.Expand(m_templates[T_ESC]);
      m_buffer.Expand(m_templates[T_GMT]);
      break;
    case CMD_SET_GMT:
      m_buffer.Expand(m_templates[T_ESC]);
      m_buffer.Value(value);
      m_buffer.Expand(m_templates[T_GMT]);
      break;
    default:
      break;
  }
  return Finish();
}

// The copy stays as it is when the next Make call rewrites the buffer; the returned pointer leads
// into the buffer itself and must not be used beyond that call.
const uint8_t* ExtronCmd::GetByteData(std::vector<uint8_t>& copy) {
  copy.assign(m_buffer.Data(), m_buffer.Data() + m_buffer.Length());
  return m_buffer.Data();
}
