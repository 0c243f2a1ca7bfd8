#pragma once
// The wall player's door to matrix switchers: picks the driver of the layout's switcher
// model and forwards settings and ties to it. Knows nothing of any switcher protocol.
#include <memory>
#include <string>

#include <routerhub/CPlugInLoader.h>
#include <routerhub/IConnectMatrix.h>

class IMatSwitch {
 public:
  virtual ~IMatSwitch() = default;
};

class CMatSwitchMgr : public IMatSwitch {
 public:
  CMatSwitchMgr();
  ~CMatSwitchMgr() override;
  CMatSwitchMgr(const CMatSwitchMgr&) = delete;
  CMatSwitchMgr& operator=(const CMatSwitchMgr&) = delete;

  // Loads the plug-ins; true when at least one driver is held.
  bool CreatePlugIn();
  // Selects the driver of modelName and rebuilds the model list; true when a driver
  // lists that model (otherwise an earlier selection stays).
  bool SetPlugIn(const std::string& modelName);
  // 0 without a selected driver, else the driver's last result.
  int SetMatSwitchInfo(const std::string& address, int port);
  // useAuthority "TRUE" in any letter case asks for a login; 0 without a driver or when
  // the driver refuses the password.
  int SetAuthorityInfo(const std::string& useAuthority, const std::string& level, const std::string& password);
  // Receive and connect time-out of the switcher dialogue; kept and handed to every
  // driver selected later. 0 for a value that is not positive.
  int SetTimeOut(int ms);
  // Code 0 ties the first entry, code 1 all of them in one command; true only when the
  // command was built and the driver's exchange succeeded.
  bool SendTie(COMMON_CMD code, const SourceInfoList& ties);
  bool SendMsg(COMMON_CMD code, const std::string& text);
  // Models of every loaded driver, in load order; still owned by the manager; null
  // before the first SetPlugIn.
  MatrixModelList* GetModelList() { return m_pModelList.get(); }
  // The selected driver, owned by the loader; null until a model was selected.
  IConnectMatrix* ReturnCtrl() const { return m_pMatSwCtrl; }

 private:
  IConnectMatrix* m_pMatSwCtrl = nullptr;
  std::unique_ptr<CPlugInLoader> m_pLoader;
  std::string m_sAddress;
  int m_nPort = 23;
  std::string m_sUseAuthority;
  std::string m_sLevel;
  std::string m_sPassword;
  int m_nTimeOutMs = kMatrixDefaultTimeOutMs;
  std::unique_ptr<MatrixModelList> m_pModelList;
};

