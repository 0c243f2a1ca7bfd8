/*
 * Composes switcher commands by joining script templates and caller values in one shared buffer.
 * LoadConfig fills the templates and has to run first. A build method clears the buffer, adds its
 * pieces in sending order and ends in Finish, which logs a refusal. Requests with no counterpart
 * on these switchers, and an empty list of ties, skip all this and return the buffer as it stands.
 * GetByteData then hands out the result with its length.
 */
#include "matrixdrive2/AmxCmd.h"

#include <layoutcore/CXmlHandler.h>
#include <platform/DebugOut.h>
#include <platform/Paths.h>
#include <platform/Text.h>

namespace {

// These values index both m_templates and kAmxScriptKeys, so the two lists must keep the same
// order.
enum : size_t { T_INFO = 0, T_TIE = 1, T_ACTION = 2, T_MULTI_TIE = 3, T_INPUT = 4, T_OUTPUT = 5, T_FROM = 6,
                T_DISCONNECT = 7, T_STATUS = 8 };

constexpr const char* kAmxScriptKeys[AmxCmd::kTemplateCount] = {"Info",   "Tie",  "Action",     "MultiTie", "Input",
                                                                 "Output", "From", "Disconnect", "Status"};

}  // namespace

AmxCmd::AmxCmd(std::string name) : m_sName(std::move(name)) {}

AmxCmd::~AmxCmd() = default;

// A script that cannot be read returns before the templates are touched. Results of the single
// reads are not looked at, so a missing key does not change the 1.
int AmxCmd::LoadConfig() {
  const std::string path = (plat::InstallDir() / kScriptName).string();
  m_pXml = std::make_unique<CXmlHandler>();
  if (m_pXml->CreateDocument() != S_OK || m_pXml->LoadFile(path) != S_OK) {
    plat::DebugPrintf("AmxCmd::LoadConfig, cannot read %s\n", path.c_str());
    m_pXml->ReleaseDocument();
    return 0;
  }
  for (size_t i = 0; i < kTemplateCount; ++i) m_util.Read("Common", kAmxScriptKeys[i], m_templates[i], m_pXml.get());
  m_pXml->ReleaseDocument();
  return 1;
}

const uint8_t* AmxCmd::Finish() {
  // Asked first because a bad value counts as refused too and would otherwise be logged as a
  // command that is too long. The messages name the cause but not the value.
  if (m_buffer.BadValue())
    plat::DebugOut("AmxCmd: command refused: a value holds a control character\n");
  else if (m_buffer.Refused())
    plat::DebugPrintf("AmxCmd: command longer than %d bytes refused\n", static_cast<int>(kMatrixCmdBufferSize));
  return m_buffer.Finish();
}

const uint8_t* AmxCmd::MakeTieCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Add(m_templates[T_TIE]);
  m_buffer.Add(m_templates[T_INPUT]);
  m_buffer.Value(tie.input);
  m_buffer.Add(m_templates[T_OUTPUT]);
  m_buffer.Value(tie.output);
  m_buffer.Add(m_templates[T_ACTION]);
  return Finish();
}

// Ties 1 to 2, 1 to 3 and 2 to 4 give one group for input 1 with "2 3 " and, after the action and
// a blank, one for input 2 with "4 ". Only neighbours are merged: inputs in the order 1, 2, 1 make
// three groups.
const uint8_t* AmxCmd::MakeMultiTieCmd(const SourceInfoList& ties) {
  if (ties.empty()) return m_buffer.Data();  // no first input: nothing to build
  plat::DebugPrintf("======== AmxCmd::MakeMultiTieCmd nCount=%d\n", static_cast<int>(ties.size()));
  m_buffer.Clear();
  std::string current = ties.front().input;
  m_buffer.Add(m_templates[T_TIE]);
  m_buffer.Add(m_templates[T_INPUT]);
  m_buffer.Value(current);
  m_buffer.Add(m_templates[T_OUTPUT]);
  // Ties that share an input form one group: its outputs one after the other.
  for (const _SOURCEINFO& tie : ties) {
    if (!plat::EqualsNoCase(tie.input, current)) {
      m_buffer.Add(m_templates[T_ACTION]);
      m_buffer.Add(" ");
      m_buffer.Add(m_templates[T_TIE]);
      m_buffer.Add(m_templates[T_INPUT]);
      m_buffer.Value(tie.input);
      m_buffer.Add(m_templates[T_OUTPUT]);
      current = tie.input;
    }
    m_buffer.Value(tie.output);
    m_buffer.Add(" ");
  }
  m_buffer.Add(m_templates[T_ACTION]);
  return Finish();
}

// The output of the tie is ignored: the command spans output 1 to m_nOutputCount, joined by the
// "From" template.
const uint8_t* AmxCmd::MakeTieAllCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Add(m_templates[T_TIE]);
  m_buffer.Add(m_templates[T_INPUT]);
  m_buffer.Value(tie.input);
  m_buffer.Add(m_templates[T_OUTPUT]);
  m_buffer.Add("1");
  m_buffer.Add(m_templates[T_FROM]);
  m_buffer.Add(std::to_string(m_nOutputCount));
  m_buffer.Add(m_templates[T_ACTION]);
  return Finish();
}

const uint8_t* AmxCmd::MakeViewTieCmd(_SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Add(m_templates[T_STATUS]);
  // The input wins when both are given; with neither, the status and action templates stand alone.
  if (!tie.input.empty()) {
    m_buffer.Add(m_templates[T_INPUT]);
    m_buffer.Value(tie.input);
  } else if (!tie.output.empty()) {
    m_buffer.Add(m_templates[T_OUTPUT]);
    m_buffer.Value(tie.output);
  }
  m_buffer.Add(m_templates[T_ACTION]);
  return Finish();
}

// Whatever the mute code, the result is a disconnect of the given output.
const uint8_t* AmxCmd::MakeMuteCmd(COMMON_CMD, _SOURCEINFO tie) {
  m_buffer.Clear();
  m_buffer.Add(m_templates[T_DISCONNECT]);
  m_buffer.Add(m_templates[T_OUTPUT]);
  m_buffer.Value(tie.output);
  m_buffer.Add(m_templates[T_ACTION]);
  return Finish();
}

// The AMX switchers have no such commands: the buffer keeps the command built last.
const uint8_t* AmxCmd::MakePresetCmd(COMMON_CMD, const std::string&) { return m_buffer.Data(); }
const uint8_t* AmxCmd::MakeSourceNameCmd(COMMON_CMD, const std::string&, const std::string&) { return m_buffer.Data(); }
const uint8_t* AmxCmd::MakeIPCmd(COMMON_CMD, const std::string&) { return m_buffer.Data(); }
const uint8_t* AmxCmd::MakePWCmd(COMMON_CMD, AUTHORITY, const std::string&) { return m_buffer.Data(); }
const uint8_t* AmxCmd::MakeMSNameCmd(COMMON_CMD, const std::string&) { return m_buffer.Data(); }

// A code other than CMD_GET_INFO leaves an empty command, unlike the methods above, which keep the
// previous one.
const uint8_t* AmxCmd::MakeCommonCmd(COMMON_CMD code, const std::string&) {
  m_buffer.Clear();
  if (code == CMD_GET_INFO) m_buffer.Add(m_templates[T_INFO]);
  return Finish();
}

const uint8_t* AmxCmd::GetByteData(std::vector<uint8_t>& copy) {
  // The copy keeps its contents when the next command is built in the buffer.
  copy.assign(m_buffer.Data(), m_buffer.Data() + m_buffer.Length());
  return m_buffer.Data();
}
