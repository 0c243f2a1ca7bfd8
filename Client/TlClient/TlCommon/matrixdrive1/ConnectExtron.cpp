/*
 * Drives a matrix switcher in two steps: a Create call builds one command in the ExtronCmd
 * builder, and Connect then opens a TCP connection, logs in if the switcher asks for it, sends the
 * command, reads the reply and closes. The setters only store address, port, time limit and login
 * line for the next Connect. The command stays in the builder after sending, so a further Connect
 * without a new Create call sends it again. Two flags set together with the command tell Connect
 * which texts to keep out of the log.
 */
#include "matrixdrive1/ConnectExtron.h"

#include <cstring>
#include <new>

#include <platform/DebugOut.h>
#include <platform/Time.h>
#include <routerhub/PlugInMarker.h>
#include <switchscript/MSUtil.h>
#include <switchscript/MsDialog.h>
#include <switchscript/MsTcpConnection.h>

TL_MATRIX_PLUGIN_MARKER(::routerhub::kPlugInFileTypeDll, 0)

namespace {

const _MATRIX_MODEL kExtronModels[] = {
    {"", "EXTRON DXP HDMI 8X8", "8", "8", "HDMI Source"},
    {"", "EXTRON DXP DVI 8X8", "8", "8", "DVI Source"},
    {"", "EXTRON DXP HDMI 4X4", "4", "4", "HDMI Source"},
    {"", "EXTRON DXP DVI 4X4", "4", "4", "DVI Source"},
};

// Shortest address text worth a connection attempt ("1.2.3.4").
constexpr size_t kMinAddressLength = 7;

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up in the loaded library. The object is
// the caller's to delete; nothing here keeps a pointer to it. Null means that its memory could not
// be allocated.
extern "C" __attribute__((visibility("default"))) IConnectMatrix* CreateConnect() {
  return new (std::nothrow) ConnectExtron();
}

// A lone CR (13) is the login line of an empty password, so Connect can answer a password request
// even if SetAuthority was never called.
ConnectExtron::ConnectExtron() {
  m_loginLine[0] = 13;
  m_nLoginLength = 1;
  LoadModelList();
}

ConnectExtron::~ConnectExtron() = default;

// LoadModelList appends, and the constructor has already called it; without the clear the four
// models would be listed twice.
int ConnectExtron::Create() {
  m_models.clear();
  return LoadModelList();
}

int ConnectExtron::LoadModelList() {
  m_models.insert(m_models.end(), std::begin(kExtronModels), std::end(kExtronModels));
  return 1;
}

// The caller provides the list object: both pointers must be set, and the former contents are
// replaced by copies of the models.
int ConnectExtron::GetModelList(MatrixModelList** list) {
  if (list == nullptr || *list == nullptr) return 0;
  (*list)->clear();
  (*list)->insert((*list)->end(), m_models.begin(), m_models.end());
  return 1;
}

// Copies the whole name with its terminator or nothing: a name of 18 characters needs a capacity
// of 19.
int ConnectExtron::GetType(char* name, int capacity, int index) {
  if (name == nullptr || index < 0 || static_cast<size_t>(index) >= m_models.size()) return 0;
  const std::string& model = m_models[static_cast<size_t>(index)].modelName;
  if (capacity <= 0 || model.size() + 1 > static_cast<size_t>(capacity)) return 0;
  std::memcpy(name, model.c_str(), model.size() + 1);
  return 1;
}

int ConnectExtron::GetSupportModelCount(int& count) {
  count = static_cast<int>(m_models.size());
  return 1;
}

int ConnectExtron::GetIpAddress(std::string& out) {
  out = m_sAddress;
  return 1;
}

// Stored unchecked; it is Connect that turns down an address shorter than seven characters.
int ConnectExtron::SetIpAddress(const std::string& address) {
  m_sAddress = address;
  return 1;
}

int ConnectExtron::GetPort(int& out) {
  out = m_nPort;
  return 1;
}

int ConnectExtron::SetPort(int port) {
  m_nPort = port;
  return 1;
}

// Zero and negative values are refused and the former limit stays.
int ConnectExtron::SetTimeOut(int ms) {
  if (ms <= 0) return 0;
  m_nTimeOutMs = ms;
  return 1;
}

int ConnectExtron::GetAuthority(int& use, std::string& level, std::string& password) {
  use = m_nUseAuthority;
  level = m_sLevel;
  password = m_sPw;
  return 1;
}

// The three values are stored even when 0 is returned, so GetAuthority reports a refused password
// too. The use flag is only kept: whether a login takes place is decided by the switcher's
// greeting.
int ConnectExtron::SetAuthority(int use, const std::string& level, const std::string& password) {
  m_nUseAuthority = use;
  m_sLevel = level;
  m_sPw = password;
  // The login line is the password and CR; one that does not fit is never cut, since a
  // cut password would only earn a refused login.
  std::string line = MSUtil::Bytes(password) + "\r";
  // Cleared before the checks, so that no part of an earlier password remains when the new one is
  // refused.
  m_loginLine.fill(0);
  // A CR inside the password would end the login early and send the rest as a command.
  if (!MSUtil::IsPlainValue(password)) {
    m_nLoginLength = 0;
    plat::DebugOut("ConnectExtron::SetAuthority, the password holds a control character; refused\n");
    return 0;
  }
  // The CR counts as well, so the longest password is one byte shorter than the buffer.
  if (line.size() > m_loginLine.size()) {
    m_nLoginLength = 0;
    plat::DebugPrintf("ConnectExtron::SetAuthority, the password is longer than %d bytes; refused\n",
                      static_cast<int>(m_loginLine.size() - 1));
    return 0;
  }
  std::memcpy(m_loginLine.data(), line.data(), line.size());
  m_nLoginLength = static_cast<uint16_t>(line.size());
  return 1;
}

// The script is loaded once, together with the creation of the builder; later commands reuse those
// templates.
ExtronCmd& ConnectExtron::Builder() {
  if (!m_pExtronCmd) {
    m_pExtronCmd = std::make_unique<ExtronCmd>();
    m_pExtronCmd->LoadConfig();
  }
  return *m_pExtronCmd;
}

// Must come right after a Make call, since LastRefused speaks of the command built last, and
// Builder must have run because the pointer is used unchecked. Reading a password marks the reply
// only; setting one marks both command and reply.
int ConnectExtron::Built(COMMON_CMD code) {
  m_bCmdHoldsSecret = code == CMD_SET_ADMIN_PW || code == CMD_SET_USER_PW || code == CMD_PASSWORD;
  m_bReplyHoldsSecret = code == CMD_GET_ADMIN_PW || code == CMD_GET_USER_PW || m_bCmdHoldsSecret;
  return m_pExtronCmd->LastRefused() ? 0 : 1;
}

int ConnectExtron::CreateTie(_SOURCEINFO tie) {
  Builder().MakeTieCmd(std::move(tie));
  return Built(CMD_TIE);
}

// An empty list returns before the builder is touched, so the earlier command and its flags
// remain.
int ConnectExtron::CreateMultiTie(const SourceInfoList& ties) {
  if (ties.empty()) {
    plat::DebugOut("ConnectExtron::CreateMultiTie, no tie to build.\n");
    return 0;
  }
  Builder().MakeMultiTieCmd(ties);
  return Built(CMD_MULTI_TIE);
}

// Only the two codes that set a password use the text; the others pass an empty one on.
int ConnectExtron::CreateCmd(COMMON_CMD code, const std::string& text) {
  ExtronCmd& cmd = Builder();
  switch (code) {
    case CMD_GET_IP: cmd.MakeIPCmd(code, {}); break;
    case CMD_SET_ADMIN_PW: cmd.MakePWCmd(code, AUTHORITY_ADMIN, text); break;
    case CMD_GET_ADMIN_PW: cmd.MakePWCmd(code, AUTHORITY_ADMIN, {}); break;
    case CMD_SET_USER_PW: cmd.MakePWCmd(code, AUTHORITY_USER, text); break;
    case CMD_CLEAR_ADMIN_PW: cmd.MakePWCmd(code, AUTHORITY_ADMIN, {}); break;
    case CMD_CLEAR_USER_PW: cmd.MakePWCmd(code, AUTHORITY_USER, {}); break;
    case CMD_RESET_SWITCHER:
    case CMD_GET_INFO:
    case CMD_GET_INPUT:
    case CMD_VIEW_ALL_TIES: cmd.MakeCommonCmd(code, {}); break;
    default:
      // Nothing is built: the command built last stays and would be sent again.
      return 1;
  }
  return Built(code);
}

// Runs the whole dialogue before it returns. True means that the command was sent completely and
// the parser found no error code in the reply.
bool ConnectExtron::Connect() {
  if (m_sAddress.size() < kMinAddressLength || m_nPort <= 0) return false;
  // No Create call came before. The new builder has neither loaded templates nor built a command;
  // it gives GetByteData below an object to work on.
  if (!m_pExtronCmd) {
    plat::DebugOut("\nm_pExtronCmd == NULL!!!\n");
    m_pExtronCmd = std::make_unique<ExtronCmd>();
  }
  MsTcpConnection link;
  if (!link.NonBlockConnect(m_sAddress, m_nPort, m_nTimeOutMs)) {
    plat::DebugPrintf("\n Fail to Connect to Extron MatrixSwitcher ip=%s\n", m_sAddress.c_str());
    link.Close();
    return false;
  }
  uint8_t buf[msdialog::kReplyBytes];
  ExtronMsgParser parser;
  parser.SetSecret(m_sPw);

  // The switcher speaks first, and its greeting decides whether a login is due, so it is read
  // before anything is sent.
  int n = link.Receive(buf, sizeof buf);
  std::string greeting = msdialog::ReplyText(buf, n);
  // The kept and logged text is masked, while the parser below works on the greeting as received.
  m_sRevData = msdialog::MaskSecret(greeting, m_sPw);
  plat::DebugPrintf("==== Extron Connect Rev from Connect // RevData = %s ============ \n", m_sRevData.c_str());
  if (n <= 0) {
    plat::DebugOut("Fail to Receive Initial message.\n");
    link.Close();
    return false;
  }

  int needLogin = parser.NeedLogin(greeting);
  plat::DebugOut("ConnectExtron::Connect () LogIn0 \n");
  if (needLogin) {
    bool loggedIn = false;
    plat::DebugOut("ConnectExtron::Connect () LogIn1 \n");
    plat::DebugPrintf("ConnectExtron::Connect () login line of %d bytes\n", m_nLoginLength);
    // SetAuthority sets the length to 0 for a password it refused; nothing is sent then and the
    // dialogue ends.
    if (m_nLoginLength == 0) {
      plat::DebugOut("ConnectExtron::Connect () the password was refused (too long or with a control character)\n");
    } else if (link.Send(m_loginLine.data(), m_nLoginLength) < m_nLoginLength) {
      // A login line that went out only in part counts as a failed login, so no command follows
      // it.
      plat::DebugPrintf("ConnectExtron::Connect () LogIn2 nLen=%d\n", m_nLoginLength);
    } else {
      plat::DebugOut("ConnectExtron::Connect () LogIn3 \n");
      plat::DebugOut("ConnectExtron::Connect () LogIn4 \n");
      n = link.Receive(buf, sizeof buf);
      std::string answer = msdialog::ReplyText(buf, n);
      m_sRevData = msdialog::MaskSecret(answer, m_sPw);
      plat::DebugPrintf("==== Extron::Connect() Rev from PW // RevData = %s ============ \n", m_sRevData.c_str());
      // Only a result of exactly 1 counts as logged in.
      loggedIn = parser.CheckRevData(answer) == 1;
      if (!loggedIn) plat::DebugOut("Fail to Connect LogIn. \n");
      plat::DebugOut("ConnectExtron::Connect () LogIn5 \n");
    }
    if (!loggedIn) {
      plat::DebugOut("ConnectExtron::Connect (), Fail!! \n");
      link.Close();
      return false;
    }
  }

  std::vector<uint8_t> command;
  m_pExtronCmd->GetByteData(command);
  // Nothing masks the command text, so a command carrying a password is logged by its length
  // alone.
  if (m_bCmdHoldsSecret)
    plat::DebugPrintf("\n=== Extron::Connect Send To MS : (%d bytes holding a password)\n", static_cast<int>(command.size()));
  else
    plat::DebugPrintf("\n=== Extron::Connect Send To MS : %s\n", msdialog::ReplyText(command.data(), static_cast<int>(command.size())).c_str());
  if (command.empty() || link.Send(command.data(), command.size()) < static_cast<int>(command.size())) {
    plat::DebugOut("Send fail!!\n");
    link.Close();
    return false;
  }

  n = link.Receive(buf, sizeof buf);
  std::string reply = msdialog::ReplyText(buf, n);
  // Kept as received for LastReply; masking applies to the log line only.
  m_sRevData = reply;
  m_sRevTime = msdialog::RevTimeText();
  m_dwRevTick = plat::TickCount();
  plat::DebugPrintf("Rev Time : %s", m_sRevTime.c_str());
  // MaskSecret is given the login password, which need not be the one the reply holds, so such a
  // reply is left out of the log altogether.
  if (m_bReplyHoldsSecret)
    plat::DebugOut("==== Extron::Connect() Rev from send// RevData = (not shown: it holds a password) ============ \n");
  else
    plat::DebugPrintf("==== Extron::Connect() Rev from send// RevData = %s ============ \n",
                      msdialog::MaskSecret(reply, m_sPw).c_str());
  parser.CheckTieReply(reply);
  std::string error = parser.ErrorCode(reply);
  link.Close();
  // After a refusal the reply, its time and its tick stay set, so LastReply still shows what the
  // switcher answered.
  if (!error.empty()) {
    plat::DebugPrintf("ConnectExtron::Connect (), the switcher refused the command: %s\n",
                      m_bReplyHoldsSecret ? "(not shown)" : error.c_str());
    return false;
  }
  return true;
}
