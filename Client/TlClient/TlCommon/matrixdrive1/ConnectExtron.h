#pragma once
// Driver of the Extron DXP matrix switchers: one TCP dialogue per command on port 23
// (connect, greeting, login when the switcher asks for a password, command, reply).
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <matrixdrive1/ExtronCmd.h>
#include <matrixdrive1/ExtronMsgParser.h>
#include <routerhub/IConnectMatrix.h>

// Address used until the player names the switcher: the switchers' factory address.
constexpr char kExtronDefaultAddress[] = "192.168.254.254";
constexpr int kExtronDefaultPort = 23;

class ConnectExtron : public IConnectMatrix {
 public:
  ConnectExtron();
  ~ConnectExtron() override;

  int Create() override;
  bool Connect() override;
  int GetIpAddress(std::string& out) override;
  int SetIpAddress(const std::string& address) override;
  int GetPort(int& out) override;
  int SetPort(int port) override;
  int CreateCmd(COMMON_CMD code, const std::string& text) override;
  int CreateMultiTie(const SourceInfoList& ties) override;
  int CreateTie(_SOURCEINFO tie) override;
  int GetType(char* name, int capacity, int index) override;
  int GetSupportModelCount(int& count) override;
  int GetAuthority(int& use, std::string& level, std::string& password) override;
  int SetAuthority(int use, const std::string& level, const std::string& password) override;
  int LoadModelList() override;
  int GetModelList(MatrixModelList** list) override;
  int SetTimeOut(int ms) override;

  // The last reply and its local time text, for diagnostics.
  const std::string& LastReply() const { return m_sRevData; }
  const std::string& LastReplyTime() const { return m_sRevTime; }

 private:
  ExtronCmd& Builder();
  // Remembers what the command just built carries, for the log lines of Connect.
  int Built(COMMON_CMD code);

  std::string m_sAddress = kExtronDefaultAddress;
  int m_nPort = kExtronDefaultPort;
  std::unique_ptr<ExtronCmd> m_pExtronCmd;
  std::string m_sRevTime;
  uint32_t m_dwRevTick = 0;
  std::string m_sRevData;
  int m_nUseAuthority = 0;
  std::string m_sLevel;
  std::string m_sPw;
  std::array<uint8_t, kMatrixCmdBufferSize> m_loginLine{};
  uint16_t m_nLoginLength = 0;  // 0: the password was refused
  MatrixModelList m_models;
  int m_nTimeOutMs = kMatrixDefaultTimeOutMs;
  bool m_bCmdHoldsSecret = false;    // the command built last carries a password
  bool m_bReplyHoldsSecret = false;  // the switcher answers it with a password
};
