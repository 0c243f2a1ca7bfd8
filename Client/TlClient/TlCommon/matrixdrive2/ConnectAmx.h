#pragma once
// Driver of the AMX Optima matrix switchers: one TCP dialogue per command on port
// 52001 (connect, greeting, command, reply); these switchers ask for no login.
#include <cstdint>
#include <memory>
#include <string>

#include <matrixdrive2/AmxCmd.h>
#include <routerhub/IConnectMatrix.h>

// Address used until the player names the switcher.
constexpr char kAmxDefaultAddress[] = "192.168.1.2";
constexpr int kAmxDefaultPort = 52001;

class ConnectAmx : public IConnectMatrix {
 public:
  ConnectAmx();
  ~ConnectAmx() override;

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

  const std::string& LastReply() const { return m_sRevData; }
  const std::string& LastReplyTime() const { return m_sRevTime; }

 private:
  AmxCmd& Builder();

  std::string m_sRevTime;
  std::string m_sRevData;
  std::string m_sAddress = kAmxDefaultAddress;
  int m_nPort = kAmxDefaultPort;
  std::unique_ptr<AmxCmd> m_pAmxCmd;
  MatrixModelList m_models;
  int m_nTimeOutMs = kMatrixDefaultTimeOutMs;
};
