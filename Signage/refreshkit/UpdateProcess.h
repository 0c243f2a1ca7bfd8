#pragma once
// The update run: stops the programs, checks and unpacks the signed package into a
// private temporary folder, runs the optional installer, copies the new files over the
// installation while saving every replaced one, runs the update script, recreates the
// shortcuts and restarts the machine.
#include <filesystem>
#include <set>
#include <string>

#include "BaseProcess.h"

namespace refreshkit {

class CUpdateProcess : public CBaseProcess {
 public:
  CUpdateProcess(WorkerHandler handler, RefreshEnv env = RefreshEnv::Default());
  ~CUpdateProcess() override;

  // Runs a script by /bin/sh; its standard output and error together in output. A script
  // (or what it left running) still busy after limitMs is killed with its process group.
  static bool RunScript(const std::filesystem::path& script, std::string& output, int limitMs = 60000);
  // Checks the package's signature, then unpacks it below root.
  bool UnpackPackage(const std::string& fileName, const std::filesystem::path& root);

 protected:
  void Run() override;

 private:
  void Fail(int code, const char* text);
  std::filesystem::path m_runDir;
  std::set<std::filesystem::path> m_modeless;  // unpacked files that came without permission bits
};

}  // namespace refreshkit
