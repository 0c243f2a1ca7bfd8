/*
 * Run undoes a broken-off update on the worker's thread and reports progress as numbered
 * UM_UPDATE_STEP messages, with Fail closing a run that cannot go on. The backup is deleted after
 * both restores have succeeded, so a run that fails before that can be repeated from the same
 * backup.
 */
#include "RecoveryProcess.h"

#include <sys/stat.h>

#include "DsFileFolControl.h"

namespace fs = std::filesystem;

namespace refreshkit {

CRecoveryProcess::CRecoveryProcess(WorkerHandler handler, RefreshEnv env)
    : CBaseProcess(kWorkerRecovery, std::move(handler), std::move(env)) {}

// The thread executes this class's Run, so it must have ended before this part of the object is
// gone.
CRecoveryProcess::~CRecoveryProcess() {
  RequestStop();
  Join();
}

void CRecoveryProcess::Fail(int code, int waitMs, const char* text) {
  Send(UM_UPDATE_STEP, code);
  Wait(waitMs);
  Send(UM_UPDATE_FAILED);
  RK_LOG("{}", text);
}

void CRecoveryProcess::Run() {
  RK_LOG("{}", ClearTempFolders() ? "Update Temp Folder Clear" : "Update Temp Folder Clear Fail");
  if (StopRequested()) return;
  KillPrograms();
  Send(UM_UPDATE_STEP, 1);
  Send(UM_UPDATE_STEP, 5);
  // Copies that a cut-off run left unfinished are neither installation files nor saved ones.
  if (!DsFileFolControl::RemovePartials(m_strClientFolder) || !DsFileFolControl::RemovePartials(m_env.backupRoot))
    RK_LOG("Recovery can't remove every unfinished copy");

  fs::path clientBackup = m_env.backupRoot / "Client";
  fs::path added = AddedRecordOf(clientBackup);
  struct stat st {};
  // An empty record counts as none. A record without backup files is enough to go on, since an
  // update may have added files and replaced none.
  bool hasAdded = ::stat(added.c_str(), &st) == 0 && st.st_size > 0;
  bool hasClient = HasFiles(clientBackup) != 0;
  if (hasClient || hasAdded) {
    // The replaced files go back, then what the broken-off update added goes away.
    if ((hasClient && !CopyWithBackup(clientBackup, m_strClientFolder, {})) ||
        !RemoveAdded(added, m_strClientFolder)) {
      Fail(7, 1000, "Recovery Lumetra File Fail");
      return;
    }
    Send(UM_UPDATE_STEP, 6);
    RK_LOG("Recovery Lumetra File OK");
  }
  fs::path vncBackup = m_env.backupRoot / "UltraVnc";
  bool hasVnc = HasFiles(vncBackup) != 0;
  if (hasVnc) {
    if (!CopyWithBackup(vncBackup, m_strClientFolder / "UltraVNC", {})) {
      Fail(7, 1000, "Recovery VNC File Fail");
      return;
    }
    Send(UM_UPDATE_STEP, 6);
    RK_LOG("Recovery VNC File OK");
  }
  if (!hasClient && !hasAdded && !hasVnc) {
    // Set before Fail, because the dialog asks for it while Fail waits in Send for
    // UM_UPDATE_FAILED to be handled.
    m_nothingToRestore = true;
    Fail(7, 500, "Recovery Fail : No Update Files");
    return;
  }

  Send(UM_UPDATE_STEP, 8);
  if (!DeleteBackup()) {
    Fail(10, 1000, "Recovery File Delete Fail");
    return;
  }
  Send(UM_UPDATE_STEP, 9);
  RK_LOG("Recovery File Delete OK");

  Send(UM_UPDATE_STEP, 11);
  uint32_t state = GetEwfState();
  if (state == 0) {
    Commit();
  } else {
    RK_LOG("!!! EWF is not Enabled  rtn = {}\n", state);
    Send(UM_UPDATE_STEP, 13);
    Wait(1000);
    Send(UM_UPDATE_FAILED);
  }
  MakeShortcuts();
  RK_LOG("Make Lumetra ShortCut");
  RK_LOG("After Recovery Reboot....");
  // The dialog clears the update status on step 12 while this thread waits, so the clearing comes
  // before the reboot.
  Send(UM_UPDATE_STEP, 12);
  Reboot();
  Wait(2000);
  Send(UM_UPDATE_DONE);
}

}  // namespace refreshkit
