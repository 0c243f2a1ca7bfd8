#include "eventjournal/LogFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/FileWrite.h>
#include <platform/LastError.h>
#include <platform/Paths.h>
#include <platform/Text.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <system_error>

#include "eventjournal/Logger.h"

namespace fs = std::filesystem;

namespace {

plat::FileTime ToFileTime(const struct timespec& ts) {
  return plat::kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10000000ULL +
         static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// An open file that nobody else holds: its lock can be had at once. Never blocks, so
// a pipe or device given a log name can't hang the cleaner.
int OpenUnshared(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Free names for a clash: the name itself, then "<name>_1", "<name>_2" ... before the
// extension. Two rollovers in one second, or two programs started in the same second,
// must never leave a file without a name of its own.
constexpr int kMaxNameTries = 1000;

std::string Numbered(const std::string& stem, int n, const char* ext) {
  return n == 0 ? stem + ext : stem + "_" + std::to_string(n) + ext;
}

// Renames from to the first free "<stem>[_n].log" in folder, never over another file.
bool RenameToFreeName(const fs::path& from, const fs::path& folder, const std::string& stem) {
  for (int n = 0; n < kMaxNameTries; ++n) {
    fs::path to = folder / Numbered(stem, n, ".log");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

std::string TimeName(const plat::SystemTime& t) {
  char name[64];
  std::snprintf(name, sizeof name, "TLLog_%04d-%02d-%02d_%02d-%02d-%02d", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  return name;
}

// A file being written has no extension; one that nobody holds any more was left by a
// writer that died before it could close it. It gets its final name now, its last write
// as the closing time, so that it is kept and cleaned like every finished file.
void NameLeftFiles(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.rfind("TLLog_", 0) == 0 && name.find('.') == std::string_view::npos) left.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : left) {
    fs::path path = folder / name;
    int fd = OpenUnshared(path);
    if (fd < 0) continue;  // its writer still holds it
    struct stat st {};
    plat::SystemTime closed;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        plat::FileTimeToSystemTime(plat::LocalFileTimeAt(st.st_mtim.tv_sec), closed)) {
      // Renamed while locked, so no writer can take the file meanwhile.
      if (!RenameToFreeName(path, folder, name + "_" + TimeName(closed))) {
        Logger(__func__, __LINE__, Logger::Debug)("rename error (%d)", static_cast<int>(plat::ErrnoToWindows(errno)));
      }
    }
    ::close(fd);
  }
}

}  // namespace

// ---- LogFileWriter ---------------------------------------------------------------

LogFileWriter& LogFileWriter::GetInstance() {
  // Never destroyed, so a line logged while the process's statics unwind is still
  // safe; at exit the file is closed, which gives it its final name.
  static LogFileWriter* writer = [] {
    auto* w = new LogFileWriter(plat::DataRoot() / "log");
    std::atexit([] { GetInstance().CloseForGood(); });
    return w;
  }();
  return *writer;
}

void LogFileWriter::CloseForGood() {
  std::lock_guard<std::mutex> g(m_lock);
  CloseLog();
  m_closedForGood = true;
}

LogFileWriter::LogFileWriter(fs::path folder, Clock clock) : m_clock(std::move(clock)) {
  InitPath(std::move(folder));
  OpenLog();
}

LogFileWriter::~LogFileWriter() {
  std::lock_guard<std::mutex> g(m_lock);
  CloseLog();
}

plat::SystemTime LogFileWriter::Now() const { return m_clock ? m_clock() : plat::GetLocalTime(); }

void LogFileWriter::InitPath(fs::path folder) { m_folder = std::move(folder); }

std::string LogFileWriter::GetLogFileName(const plat::SystemTime& t) const { return TimeName(t); }

bool LogFileWriter::CreateLogFile(const fs::path& path) {
  const uint8_t bom[2] = {static_cast<uint8_t>(wUnicodeBOM & 0xFF), static_cast<uint8_t>(wUnicodeBOM >> 8)};
  const fs::path folder = path.parent_path();
  const std::string stem = path.filename().string();
  // Made unnamed, locked and marked first, then linked under the first free name: no
  // cleaner or starting writer ever sees it without its lock.
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    bool linked = false;
    int err = 0;
    if (plat::WriteAll(fd, bom, sizeof bom)) {
      for (int n = 0; n < kMaxNameTries && !linked; ++n) {
        fs::path candidate = folder / Numbered(stem, n, "");
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
          m_file = fd;
          m_currentPath = candidate;
          linked = true;
        } else if ((err = errno) != EEXIST) {
          break;
        }
      }
    } else {
      err = errno;
    }
    if (linked) return true;
    ::close(fd);
    if (err == EEXIST) {
      Logger(__func__, __LINE__, Logger::Debug)("Can't create file (%d)", static_cast<int>(plat::ErrnoToWindows(err)));
      return false;
    }
    // Otherwise the file system or /proc can't do it: made by name below.
  }
  for (int n = 0; n < kMaxNameTries; ++n) {
    fs::path candidate = folder / Numbered(stem, n, "");
    fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Held for as long as the file is written: the cleaner leaves a locked file alone.
      ::flock(fd, LOCK_EX);
      plat::WriteAll(fd, bom, sizeof bom);
      m_file = fd;
      m_currentPath = candidate;
      return true;
    }
    if (errno != EEXIST) break;
  }
  Logger(__func__, __LINE__, Logger::Debug)("Can't create file (%d)", static_cast<int>(plat::ErrnoToWindows(errno)));
  return false;
}

bool LogFileWriter::OpenLog() {
  // The folder is made here: without it nothing would ever be logged.
  std::error_code ec;
  fs::create_directories(m_folder, ec);
  if (!m_leftFilesNamed) {
    NameLeftFiles(m_folder);
    m_leftFilesNamed = true;
  }
  m_nameTime = Now();
  return CreateLogFile(m_folder / GetLogFileName(m_nameTime));
}

void LogFileWriter::CloseLog() {
  if (m_file < 0) return;
  // Named while still locked, so nobody takes it for a file a dead writer left.
  ChangeLogFileName();
  if (::close(m_file) != 0) {
    Logger(__func__, __LINE__, Logger::Debug)("close handle error (%d)", static_cast<int>(plat::ErrnoToWindows(errno)));
  }
  m_file = -1;
}

void LogFileWriter::ChangeLogFileName() {
  m_nameTime = Now();
  // Never over an existing file: a clash takes the next free number, and a failed
  // rename keeps the name without extension.
  if (!RenameToFreeName(m_currentPath, m_currentPath.parent_path(),
                        m_currentPath.filename().string() + "_" + GetLogFileName(m_nameTime))) {
    Logger(__func__, __LINE__, Logger::Debug)("rename error (%d)", static_cast<int>(plat::ErrnoToWindows(errno)));
  }
  m_currentPath.clear();
}

bool LogFileWriter::IsFileSizeFull() const {
  if (m_file < 0) return false;
  struct stat st {};
  if (::fstat(m_file, &st) != 0) return false;
  return st.st_size > static_cast<off_t>(LOG_FILE_SIZE - 1);
}

void LogFileWriter::WriteLog(const std::string& line) {
  if (line.empty()) {
    Logger(__func__, __LINE__, Logger::Debug)("Buffer is NULL \n");
    return;
  }
  std::vector<uint8_t> bytes = plat::Utf8ToUtf16Le(line);
  std::lock_guard<std::mutex> g(m_lock);
  if (m_file < 0 && !m_closedForGood) {
    // A name taken by another program that started in the same second, or a folder
    // that was missing, must not silence the log for good: try again once the time
    // of the name has moved on.
    plat::SystemTime t = Now();
    if (GetLogFileName(t) != GetLogFileName(m_nameTime)) OpenLog();
  }
  if (m_file < 0) {
    Logger(__func__, __LINE__, Logger::Debug)("log file has not opened.\n");
    return;
  }
  if (++m_writeCount > kWritesPerCheck) {
    if (IsFileSizeFull()) {
      CloseLog();
      OpenLog();
    }
    m_writeCount = 0;
  }
  if (m_file >= 0) plat::WriteAll(m_file, bytes.data(), bytes.size());
}

std::string LogFileWriter::GetLogPath() const {
  std::string p = m_folder.string();
  if (p.empty() || p.back() != '/') p += '/';
  return p;
}

fs::path LogFileWriter::CurrentFile() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_currentPath;
}

// ---- LogFileDeleter --------------------------------------------------------------

LogFileDeleter& LogFileDeleter::GetInstance() {
  static LogFileDeleter deleter;
  return deleter;
}

LogFileDeleter::LogFileDeleter(fs::path folder) : TLThread("LogFileDeleter", kPeriodMs) {
  SetLogPath(folder.empty() ? fs::path(LogFileWriter::GetInstance().GetLogPath()) : folder);
}

// A run lists and deletes through the members: it ends before they die.
LogFileDeleter::~LogFileDeleter() { StopAndWait(); }

void LogFileDeleter::SetLogPath(const fs::path& folder) { m_folder = folder; }

void LogFileDeleter::SetLogSizeMax(unsigned long n) {
  if (n < 1024) m_sizeLimit = static_cast<uint64_t>(n) * 1048576ULL;
}

void LogFileDeleter::ClearLogFileList() {
  m_files.clear();
  m_totalSize = 0;
}

void LogFileDeleter::InsertLogFileInfo(LogFileInfo info) {
  auto older = std::find_if(m_files.begin(), m_files.end(),
                            [&](const LogFileInfo& f) { return f.lastWrite < info.lastWrite; });
  m_totalSize += info.size;
  m_files.insert(older, std::move(info));
}

bool LogFileDeleter::FindLogFiles() {
  NameLeftFiles(m_folder);
  DIR* d = ::opendir(m_folder.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
  }
  ::closedir(d);
  if (names.empty()) return false;

  ClearLogFileList();
  for (const std::string& name : names) {
    if (name.find("TLLog_") == std::string::npos) continue;
    fs::path path = m_folder / name;
    int fd = OpenUnshared(path);
    if (fd < 0) continue;  // in use (or gone): never touched
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!ok) continue;
    InsertLogFileInfo({path, static_cast<uint64_t>(st.st_size), ToFileTime(st.st_mtim)});
  }
  return true;
}

void LogFileDeleter::DeleteOldLogFile() {
  while (!m_files.empty() && m_totalSize > m_sizeLimit) {
    const LogFileInfo& oldest = m_files.back();
    // Deleted under the lock, so a writer that took the file since the listing keeps it.
    int fd = OpenUnshared(oldest.path);
    if (fd >= 0) {
      ::unlink(oldest.path.c_str());
      ::close(fd);
    }
    m_totalSize -= std::min(m_totalSize, oldest.size);
    m_files.pop_back();
  }
}

void LogFileDeleter::Worker() {
  if (FindLogFiles()) DeleteOldLogFile();
}
