/*
 * Builds text commands for AMX Optima switchers and carries each one out in a single TCP exchange.
 * CreateTie, CreateMultiTie and CreateCmd leave their bytes in one shared builder, and Connect
 * sends whatever that builder holds, so a Create call comes before Connect. Address, port and
 * timeout are plain members that take effect at the next Connect. The reply text and its time stay
 * in the object until a later exchange replaces them.
 */
#include "matrixdrive2/ConnectAmx.h"

#include <cstring>
#include <new>

#include <platform/DebugOut.h>
#include <routerhub/PlugInMarker.h>
#include <switchscript/MsDialog.h>
#include <switchscript/MsTcpConnection.h>

TL_MATRIX_PLUGIN_MARKER(::routerhub::kPlugInFileTypeDll, 0)

namespace {

// The position in this table is the index GetType takes: index 2 gives "AMX OPTIMA HDMI 4X4".
const _MATRIX_MODEL kAmxModels[] = {
    {"", "AMX OPTIMA HDMI 8X8", "8", "8", "HDMI Source"},
    {"", "AMX OPTIMA DVI 8X8", "8", "8", "DVI Source"},
    {"", "AMX OPTIMA HDMI 4X4", "4", "4", "HDMI Source"},
    {"", "AMX OPTIMA DVI 4X4", "4", "4", "DVI Source"},
};

constexpr size_t kMinAddressLength = 7;

}  // namespace

// The unmangled name lets a host find the factory by symbol lookup. Nothing here keeps the
// pointer, so the caller owns the object.
extern "C" __attribute__((visibility("default"))) IConnectMatrix* CreateConnect() {
  return new (std::nothrow) ConnectAmx();
}

ConnectAmx::ConnectAmx() { LoadModelList(); }

ConnectAmx::~ConnectAmx() = default;

// The constructor has already loaded the table and LoadModelList appends, so without the clear the
// list would hold 8 entries instead of 4.
int ConnectAmx::Create() {
  m_models.clear();
  return LoadModelList();
}

int ConnectAmx::LoadModelList() {
  m_models.insert(m_models.end(), std::begin(kAmxModels), std::end(kAmxModels));
  return 1;
}

// The caller supplies the list; its former contents are replaced.
int ConnectAmx::GetModelList(MatrixModelList** list) {
  if (list == nullptr || *list == nullptr) return 0;
  (*list)->clear();
  (*list)->insert((*list)->end(), m_models.begin(), m_models.end());
  return 1;
}

// Copies the name with its terminator or not at all. The 19 characters of "AMX OPTIMA HDMI 8X8"
// need a capacity of 20; with 19 the result is 0 and the buffer stays untouched.
int ConnectAmx::GetType(char* name, int capacity, int index) {
  if (name == nullptr || index < 0 || static_cast<size_t>(index) >= m_models.size()) return 0;
  const std::string& model = m_models[static_cast<size_t>(index)].modelName;
  if (capacity <= 0 || model.size() + 1 > static_cast<size_t>(capacity)) return 0;
  std::memcpy(name, model.c_str(), model.size() + 1);
  return 1;
}

int ConnectAmx::GetSupportModelCount(int& count) {
  count = static_cast<int>(m_models.size());
  return 1;
}

int ConnectAmx::GetIpAddress(std::string& out) {
  out = m_sAddress;
  return 1;
}

int ConnectAmx::SetIpAddress(const std::string& address) {
  m_sAddress = address;
  return 1;
}

int ConnectAmx::GetPort(int& out) {
  out = m_nPort;
  return 1;
}

int ConnectAmx::SetPort(int port) {
  m_nPort = port;
  return 1;
}

int ConnectAmx::SetTimeOut(int ms) {
  if (ms <= 0) return 0;
  m_nTimeOutMs = ms;
  return 1;
}

// These switchers have no login: nothing of it is kept.
int ConnectAmx::GetAuthority(int&, std::string&, std::string&) { return 1; }
int ConnectAmx::SetAuthority(int, const std::string&, const std::string&) { return 1; }

// The script is loaded when the builder is made here, on first use, and later calls reuse that
// builder.
AmxCmd& ConnectAmx::Builder() {
  if (!m_pAmxCmd) {
    m_pAmxCmd = std::make_unique<AmxCmd>();
    m_pAmxCmd->LoadConfig();
  }
  return *m_pAmxCmd;
}

int ConnectAmx::CreateTie(_SOURCEINFO tie) {
  Builder().MakeTieCmd(std::move(tie));
  return m_pAmxCmd->LastRefused() ? 0 : 1;
}

// An empty list is turned away before the builder is touched, so the command built last is still
// there.
int ConnectAmx::CreateMultiTie(const SourceInfoList& ties) {
  if (ties.empty()) {
    plat::DebugOut("ConnectAmx::CreateMultiTie, no tie to build.\n");
    return 0;
  }
  Builder().MakeMultiTieCmd(ties);
  return m_pAmxCmd->LastRefused() ? 0 : 1;
}

int ConnectAmx::CreateCmd(COMMON_CMD code, const std::string&) {
  AmxCmd& cmd = Builder();
  switch (code) {
    case CMD_GET_IP: cmd.MakeIPCmd(code, {}); break;
    case CMD_GET_INFO:
    case CMD_GET_INPUT:
    case CMD_VIEW_ALL_TIES: cmd.MakeCommonCmd(code, {}); break;
    default: break;  // nothing built: the command built last stays
  }
  return 1;
}

// The switcher speaks first: its greeting has to arrive before the command goes out, and its text
// is not kept. True means the whole command was sent; the reply is only recorded.
bool ConnectAmx::Connect() {
  if (m_sAddress.size() < kMinAddressLength || m_nPort <= 0) return false;
  if (!m_pAmxCmd) {
    plat::DebugOut("\nm_pAmxCmd == NULL!!!\n");
    m_pAmxCmd = std::make_unique<AmxCmd>();
  }
  MsTcpConnection link;
  if (!link.NonBlockConnect(m_sAddress, m_nPort, m_nTimeOutMs)) {
    plat::DebugOut("\n Fail to Connect to AMX MatrixSwitcher\n");
    link.Close();
    return false;
  }
  uint8_t buf[msdialog::kReplyBytes];
  int n = link.Receive(buf, sizeof buf);
  if (n <= 0) {
    plat::DebugPrintf("\n Fail to Receive Data to AMX ip=%s\n", m_sAddress.c_str());
    link.Close();
    return false;
  }
  std::vector<uint8_t> command;
  m_pAmxCmd->GetByteData(command);
  plat::DebugPrintf("\nSend To AMX MS : %s\n", msdialog::ReplyText(command.data(), static_cast<int>(command.size())).c_str());
  // An empty or refused command ends here, after the greeting, and a partly sent one counts as
  // failed too.
  if (command.empty() || link.Send(command.data(), command.size()) < static_cast<int>(command.size())) {
    plat::DebugOut("Send fail!!\n");
    link.Close();
    return false;
  }
  n = link.Receive(buf, sizeof buf);
  m_sRevData = msdialog::ReplyText(buf, n);
  plat::DebugPrintf("=== Receive Data : %s\n", m_sRevData.c_str());
  m_sRevTime = msdialog::RevTimeText();
  plat::DebugPrintf("Rev Time : %s", m_sRevTime.c_str());
  link.Close();
  return true;
}
