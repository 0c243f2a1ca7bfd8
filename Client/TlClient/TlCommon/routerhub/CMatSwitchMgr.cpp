/*
 * Forwards switcher settings and ties to whichever driver the plug-in loader has selected.
 * Plug-ins are loaded first, then a model is selected, then address and login are set, because a
 * selection hands the new driver only the time-out. A send has two steps: the driver builds a
 * command, then its Connect carries out the exchange.
 */
#include "routerhub/CMatSwitchMgr.h"

#include <platform/DebugOut.h>
#include <platform/Text.h>

CMatSwitchMgr::CMatSwitchMgr() = default;

CMatSwitchMgr::~CMatSwitchMgr() {
  m_pMatSwCtrl = nullptr;
  m_pLoader.reset();
  m_pModelList.reset();
}

bool CMatSwitchMgr::CreatePlugIn() {
  // The loader is kept between calls, so a repeated call appends to its drivers and the result
  // counts earlier ones too.
  if (!m_pLoader) m_pLoader = std::make_unique<CPlugInLoader>();
  return m_pLoader->LoadPlugIns() > 0;
}

bool CMatSwitchMgr::SetPlugIn(const std::string& modelName) {
  if (!m_pLoader) {
    plat::DebugOut("CMatSwitchMgr::SetPlugIn, no plug-ins loaded.\n");
    return false;
  }
  bool found = m_pLoader->SetMatSwitcherType(modelName) == 1;
  // Taken even when no driver matched: the loader then still returns its earlier selection, or
  // null if there was none.
  m_pMatSwCtrl = m_pLoader->ReturnCtrl();
  if (m_pMatSwCtrl == nullptr)
    plat::DebugOut("CMatSwitchMgr::SetPlugIn, m_pMatSwCtrl is NULL.\n");
  else
    m_pMatSwCtrl->SetTimeOut(m_nTimeOutMs);
  if (!m_pModelList) m_pModelList = std::make_unique<MatrixModelList>();
  // The loader appends, so without this a second selection would list 3 models as 6.
  m_pModelList->clear();
  m_pLoader->GetMatSwitcherModel(m_pModelList.get());
  return found;
}

int CMatSwitchMgr::SetMatSwitchInfo(const std::string& address, int port) {
  m_sAddress = address;
  m_nPort = port;
  if (m_pMatSwCtrl == nullptr) return 0;
  int result = m_pMatSwCtrl->SetIpAddress(address);
  // The port is tried only once the driver has accepted the address.
  if (result != 0) result = m_pMatSwCtrl->SetPort(port);
  return result;
}

int CMatSwitchMgr::SetAuthorityInfo(const std::string& useAuthority, const std::string& level,
                                    const std::string& password) {
  m_sUseAuthority = useAuthority;
  m_sLevel = level;
  m_sPassword = password;
  if (m_pMatSwCtrl == nullptr) return 0;
  return m_pMatSwCtrl->SetAuthority(plat::EqualsNoCase(useAuthority, "TRUE") ? 1 : 0, level, password);
}

int CMatSwitchMgr::SetTimeOut(int ms) {
  if (ms <= 0) return 0;
  m_nTimeOutMs = ms;
  if (m_pMatSwCtrl != nullptr) m_pMatSwCtrl->SetTimeOut(ms);
  return 1;
}

bool CMatSwitchMgr::SendTie(COMMON_CMD code, const SourceInfoList& ties) {
  if (m_pMatSwCtrl == nullptr) {
    plat::DebugOut("CMatSwitchMgr::SendTie, m_pMatSwCtrl is NULL.\n");
    return false;
  }
  // Stays 1 for codes that build nothing, so they go straight to Connect.
  int built = 1;
  if (code == CMD_TIE) {
    if (ties.empty()) {
      plat::DebugOut("CMatSwitchMgr::SendTie, no tie to send.\n");
      return false;
    }
    built = m_pMatSwCtrl->CreateTie(ties.front());
  } else if (code == CMD_MULTI_TIE) {
    built = m_pMatSwCtrl->CreateMultiTie(ties);
  }
  // Any other code builds nothing; the driver sends the command it built last again.
  if (built == 0) {
    plat::DebugOut("CMatSwitchMgr::SendTie, the tie command was refused.\n");
    return false;
  }
  return m_pMatSwCtrl->Connect();
}

bool CMatSwitchMgr::SendMsg(COMMON_CMD code, const std::string& text) {
  if (m_pMatSwCtrl == nullptr) {
    plat::DebugOut("CMatSwitchMgr::SendMsg, m_pMatSwCtrl is NULL.\n");
    return false;
  }
  // On 0 no exchange is started.
  if (m_pMatSwCtrl->CreateCmd(code, text) == 0) {
    plat::DebugOut("CMatSwitchMgr::SendMsg, Connect False! \n");
    return false;
  }
  return m_pMatSwCtrl->Connect();
}
