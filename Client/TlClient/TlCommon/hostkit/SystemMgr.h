#pragma once
// Everything about the PC that is not a network adapter: host name, display size,
// memory and processors, processes by image name, services, folder size, recursive
// deletion, file search, program versions, running a command line, shutdown.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "hostkit/ServiceControl.h"
#include "hostkit/SysInfo.h"

class SystemMgr {
 public:
  // How long KillProcesses waits for a process to end after asking it to, before it
  // is killed outright.
  static constexpr int kTermGraceMs = 3000;
  // How long ExecuteCommand waits for the program it started.
  static constexpr int kExecuteWaitMs = 4000;

  explicit SystemMgr(std::shared_ptr<IServiceBackend> services = nullptr);
  virtual ~SystemMgr();

  bool GetHostname(std::string* name, int* length, bool netbios);
  bool GetDisplayInformation(int& width, int& height, int& bitsPerPixel);
  int GetMemoryStatus(uint64_t& total, uint64_t& available);
  int GetMemoryUsage();
  bool GetProductName(std::string* text, int* length);
  bool GetProductVersion(std::string* text, int* length);
  bool GetProcessorInfo(int& count, std::string* type, int* length);
  // The processor's brand text; length in characters.
  bool GetProcessorName(std::string* name, int* length);

  bool StartSvc(std::string_view displayName);
  bool StopSvc(std::string_view displayName);
  bool RestartSvc(std::string_view displayName);

  // Ends every process of the caller's user with that image name (first asked to end,
  // then killed). False when there was none, or when one did not end.
  bool KillProcesses(std::string_view imageName);
  // The same, only for processes whose command line equals commandLine (case ignored).
  // False also when nothing matched.
  bool KillProcesseByCmdLine(std::string_view imageName, std::string_view commandLine);
  bool IsProcessesAlive(std::string_view imageName, std::string_view commandLine);
  bool GetSystemMessageStatus() { return true; }

  // Bytes of the files below folder; links are not followed.
  int64_t GetFolderSize(std::string_view folder);
  // Deletes what the pattern ("<folder>/*.*") matches, folders with their content, then
  // the folder itself. Links are removed, never followed. False when anything stayed.
  bool DeleteDirectoryR(std::string_view pattern);
  // The first file (by name) the pattern matches whose name contains text anywhere.
  bool FindFirstFileNameWithExtension(std::string_view pattern, std::string_view text, std::string* fileName);

  // There is no per-program firewall exception on this system: these report failure.
  void* GetFirewallProfile() { return nullptr; }
  int RegisterProgramFirewallException(std::string_view imagePath, std::string_view name);
  bool SetFirewallExcetion(std::string_view name, std::string_view programPath = {});

  // Programs carry no version resource here: 0 and an empty version.
  unsigned long GetAppVersion(std::string_view modulePath, std::string* version);
  // The first display adapter's driver and its memory in megabytes (0 when unknown).
  bool GetVideoAdapterInfo(std::string& name, unsigned long& memory);
  std::string GetVideoDriverVersion(std::string_view description);
  std::string GetClassDriverVersion(std::string_view classId, std::string_view description);
  std::string GetClassDriverVersion(std::string_view classId, std::string_view valueName, std::string_view wanted);

  // Starts the command line (program and arguments, never through a shell) in folder
  // and waits up to 4 s; true when it started and ended or still runs.
  bool ExecuteCommand(std::string_view commandLine, std::string_view folder = {});
  bool ShutdownSystem(int reboot, unsigned long timeout, std::string_view message);
  bool RestartSystem(unsigned long timeout, std::string_view message) { return ShutdownSystem(1, timeout, message); }

  // Processor load and the time, zone and name settings, handed over to UsageCounter
  // and TimeSettings.
  int GetProcessorUsage(std::string_view instance = {});
  bool GetTimezoneInfo(std::string& zone, bool& daylight, int& version);
  bool UpdateDate(std::string_view date, std::string_view zone, int daylight, std::string_view display);
  bool UpdateTime(std::string_view time, std::string_view ntpServer, unsigned long pollInterval);
  bool GetLocalTime(std::string& text);
  bool ChangeNamingServiceInfo(std::string_view mac, std::string_view dns1, std::string_view dns2,
                               std::string_view wins1, std::string_view wins2);
  bool ChangeHostName(std::string_view name);

 private:
  bool EndProcess(unsigned long pid);

  SysInfo m_sysInfo;
  ServiceControl m_service;
};
