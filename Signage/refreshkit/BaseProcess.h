#pragma once
// The common base of the updater's two workers: the worker thread, the update log, the
// programs stopped before files are replaced, the shortcuts, the reboot, the write
// filter and thin wrappers over the file operations.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace refreshkit {

// Worker messages to the status handler; each waits until the handler returned.
constexpr uint32_t UM_UPDATE_STEP = 1025;
constexpr uint32_t UM_UPDATE_DONE = 1026;
constexpr uint32_t UM_KILL_PROGRESS = 1027;
constexpr uint32_t UM_UPDATE_FAILED = 1028;

// The message the player window gets before the player is stopped.
constexpr uint32_t kPlayerStopMessage = 1286;

constexpr int kWorkerUpdate = 1;
constexpr int kWorkerRecovery = 2;

using WorkerHandler = std::function<void(uint32_t msg, uint64_t wParam)>;

// Where a run works and how it reaches the machine; the defaults are the real ones.
struct RefreshEnv {
  std::filesystem::path tempParent;  // the private temporary folders "rmtemp.XXXXXX" are made here
  std::filesystem::path backupRoot;  // holds Client/ (replaced files) and UltraVnc/
  std::filesystem::path desktopDir;  // applications menu entries
  std::filesystem::path startupDir;  // autostart entries
  std::filesystem::path programDir;  // the folder the watcher is started from
  std::filesystem::path publicKey;   // PEM key that signs software packages
  // Restarts the machine: 0 or an error number.
  std::function<uint32_t()> reboot;
  // Ids of the running processes whose program file is named image.
  std::function<std::vector<pid_t>(const std::string& image)> findProcesses;
  // The run's pauses; the default sleeps and ends early when the worker is stopped.
  std::function<void(int ms)> wait;
  static RefreshEnv Default();
};

class CBaseProcess {
 public:
  CBaseProcess(int kind, WorkerHandler handler, RefreshEnv env);
  virtual ~CBaseProcess();
  CBaseProcess(const CBaseProcess&) = delete;
  CBaseProcess& operator=(const CBaseProcess&) = delete;

  // Starts the run on its thread for the client folder (empty: the program folder). 1.
  int Start(const std::filesystem::path& folder);
  // Waits until the run's thread ended (a run always ends, by its steps or a stop).
  void Join();
  // Asks the run to stop before its next file or step.
  void RequestStop();

  // ConfigMainPath of the player's key in the value store, "D:\Lumetra" without it.
  static std::string GetConfigRoot();
  // The folder of the update log, from the configuration root and its Configuration.ini.
  static std::filesystem::path LogFolder();
  // Appends one line to today's update log (UTF-16LE).
  static void WriteLog(const char* sourceFile, int line, const std::string& message);

  void KillPrograms();
  int KillByImageName(const std::string& imageName);
  int MakeShortcuts();
  static int32_t CreateShortcut(const std::filesystem::path& target, const std::filesystem::path& link,
                                const std::filesystem::path& workDir);
  uint32_t Reboot();

  bool DeleteTree(const std::filesystem::path& path);
  // Deletes the backup folder, taking it out of the recovery's sight in one step first.
  bool DeleteBackup();
  int HasFiles(const std::filesystem::path& folder);
  // keepExec: sources whose data came without permission bits (see DsFileFolControl).
  bool CopyWithBackup(const std::filesystem::path& source, const std::filesystem::path& destination,
                      const std::filesystem::path& backup, std::set<std::filesystem::path> keepExec = {});
  int ClearReadOnly(const std::filesystem::path& folder);

  // Write filter.
  uint32_t DoCommitAndDisableLive();
  uint32_t DoEnable();
  uint32_t Commit();
  uint32_t GetEwfState();

  // The record of what a copy with backup created, beside its backup folder.
  static std::filesystem::path AddedRecordOf(const std::filesystem::path& backup);
  // Removes what the record lists below folder; false when something stays.
  bool RemoveAdded(const std::filesystem::path& record, const std::filesystem::path& folder);

  int GetKind() const { return m_nKind; }
  // A recovery that found no backup at all: nothing of an update is left to take back, so
  // the installation is whole and no update is under way.
  bool FoundNothingToRestore() const { return m_nothingToRestore.load(); }
  const std::filesystem::path& GetClientFolder() const { return m_strClientFolder; }

 protected:
  virtual void Run() = 0;
  void Send(uint32_t msg, uint64_t wParam = 0);
  void Wait(int ms);
  bool StopRequested() const { return m_stop.load(); }
  // Deletes the private temporary folders that runs left behind.
  bool ClearTempFolders();

  std::atomic<bool> m_nothingToRestore{false};
  int m_bIsUsingEWF = 0;
  int m_nKind;
  std::filesystem::path m_strClientFolder;
  RefreshEnv m_env;

 private:
  uint32_t ApplyToFirstVolume(int action);

  WorkerHandler m_handler;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_waitMutex;
  std::condition_variable m_waitCv;
};

}  // namespace refreshkit

// One update-log line with this source file and line.
#define RK_LOG(...) ::refreshkit::CBaseProcess::WriteLog(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
