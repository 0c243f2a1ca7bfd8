#pragma once
// The process's UTF-16 log file below the data root's log folder, rolled over by size,
// and the cleaner that keeps that folder under a size limit.
//
// File names: the file being written is "TLLog_<opened>" without an extension; a
// finished one is "TLLog_<opened>_TLLog_<closed>.log", times as yyyy-mm-dd_hh-mm-ss.
// A name already taken gets "_1", "_2" ... appended. The writer holds a lock on its
// open file; the cleaner never removes a locked file, so the file in use (of this
// process or another) is always spared, and an unlocked file without extension, left
// by a writer that was killed, is given its final name by the next writer or cleaner.
#include <launchpad/TLThread.h>
#include <platform/Time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class LogFileWriter {
 public:
  static constexpr uint32_t LOG_FILE_SIZE = 0x400000;  // a file this large is rolled over
  static constexpr uint16_t wUnicodeBOM = 0xFEFF;
  // Writes between two size checks.
  static constexpr int kWritesPerCheck = 1000;

  using Clock = std::function<plat::SystemTime()>;

  // The process's writer, made on first use, writing below <data root>/log.
  static LogFileWriter& GetInstance();

  // A writer on its own folder (created when missing); clock gives the local time of
  // the file names (the system's local time when empty).
  explicit LogFileWriter(std::filesystem::path folder, Clock clock = {});
  // Closes the file, which gives it its final name.
  ~LogFileWriter();
  LogFileWriter(const LogFileWriter&) = delete;
  LogFileWriter& operator=(const LogFileWriter&) = delete;

  // Appends one line (UTF-8 in, UTF-16LE in the file, no terminator).
  void WriteLog(const std::string& line);
  // The log folder, ending with a separator.
  std::string GetLogPath() const;
  // The file being written; empty when none is open.
  std::filesystem::path CurrentFile();
  // Closes the file for the rest of the process (the process writer does at exit).
  void CloseForGood();

 private:
  void InitPath(std::filesystem::path folder);
  std::string GetLogFileName(const plat::SystemTime& t) const;
  bool CreateLogFile(const std::filesystem::path& path);
  bool OpenLog();
  void CloseLog();
  void ChangeLogFileName();
  bool IsFileSizeFull() const;
  plat::SystemTime Now() const;

  int m_file = -1;
  std::filesystem::path m_folder;
  std::filesystem::path m_currentPath;
  plat::SystemTime m_nameTime;
  std::mutex m_lock;
  int m_writeCount = 0;
  bool m_closedForGood = false;
  bool m_leftFilesNamed = false;  // files of dead writers named, once per writer
  Clock m_clock;
};

// One listed log file of the cleaner.
struct LogFileInfo {
  std::filesystem::path path;
  uint64_t size = 0;
  plat::FileTime lastWrite = 0;
};

// Keeps the log folder under its size limit by deleting the oldest "TLLog_" files.
// Nothing in the programs starts it; it stands ready as the folder's cleaner.
class LogFileDeleter : public TLThread {
 public:
  static constexpr uint64_t kDefaultLimit = 0x1400000;  // 20 MiB
  static constexpr unsigned long kPeriodMs = 20000;

  // The cleaner of folder (the process writer's folder when empty).
  explicit LogFileDeleter(std::filesystem::path folder = {});
  ~LogFileDeleter() override;

  void SetLogPath(const std::filesystem::path& folder);
  // n in MiB; values of 1024 and above are ignored.
  void SetLogSizeMax(unsigned long n);
  uint64_t GetLogSizeMax() const { return m_sizeLimit; }
  uint64_t GetTotalSize() const { return m_totalSize; }

  // One cleaning run: list, then delete the oldest files while over the limit.
  void Worker() override;

 private:
  static LogFileDeleter& GetInstance();
  // False when the folder lists nothing: the run stops there.
  bool FindLogFiles();
  void InsertLogFileInfo(LogFileInfo info);
  void DeleteOldLogFile();
  void ClearLogFileList();

  std::filesystem::path m_folder;
  uint64_t m_totalSize = 0;
  uint64_t m_sizeLimit = kDefaultLimit;
  std::vector<LogFileInfo> m_files;  // newest first
};
