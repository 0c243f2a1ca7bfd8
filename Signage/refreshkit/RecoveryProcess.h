#pragma once
// The recovery run: puts back the files that a broken-off update replaced, removes the
// files it added, deletes the backup and restarts the machine.
#include "BaseProcess.h"

namespace refreshkit {

class CRecoveryProcess : public CBaseProcess {
 public:
  CRecoveryProcess(WorkerHandler handler, RefreshEnv env = RefreshEnv::Default());
  ~CRecoveryProcess() override;

 protected:
  void Run() override;

 private:
  void Fail(int code, int waitMs, const char* text);
};

}  // namespace refreshkit
