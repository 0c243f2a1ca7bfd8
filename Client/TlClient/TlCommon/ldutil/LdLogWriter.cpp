/*
 * Formats log lines and appends them to a file that several processes may share, rolling the file
 * over by size. LdLogWriter filters a line by level and formats it, then passes it to the single
 * LdLoggerNew, whose Append adds the header and does the file work. The mutex guards only the
 * settings, which are copied out under it; the order between writers comes from a lock file in the
 * log folder. The size check, the roll-over and the write must all happen while that lock is held.
 */
#include "ldutil/LdLogWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <platform/FileWrite.h>
#include <platform/Paths.h>
#include <platform/Time.h>

namespace fs = std::filesystem;

namespace {

// An fd closed on every way out.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Number 1 is the newest rolled file: stem "app" with 2 gives app.2.log.
fs::path Rolled(const fs::path& folder, const std::string& name, int n) {
  return folder / (name + "." + std::to_string(n) + ".log");
}

// Makes the stem a single path component, so the file stays in the log folder: "a/b" becomes
// "a_b". An empty name falls back to the program's name.
std::string SafeName(std::string n) {
  if (n.empty()) n = program_invocation_short_name;
  for (char& c : n)
    if (c == '/' || c == '\\') c = '_';
  if (n.empty() || n == "." || n == "..") n = "tilora";
  return n;
}

}  // namespace

void LdLoggerNew::SetLogPath(const fs::path& folder) {
  std::lock_guard<std::mutex> g(m_lock);
  m_folder = folder;
}

void LdLoggerNew::SetLogLevel(LDLOG_LEVEL_WRITE level, unsigned flags) {
  std::lock_guard<std::mutex> g(m_lock);
  m_level = level;
  m_flags = flags;
}

void LdLoggerNew::SetLogName(std::string_view name) {
  std::lock_guard<std::mutex> g(m_lock);
  m_name = name;
}

void LdLoggerNew::SetMaxFileBytes(uint64_t bytes) {
  std::lock_guard<std::mutex> g(m_lock);
  // Zero restores the default limit.
  m_maxBytes = bytes == 0 ? kMaxFileBytes : bytes;
}

fs::path LdLoggerNew::GetLogPath() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_folder.empty() ? plat::DataRoot() / "log" : m_folder;
}

LDLOG_LEVEL_WRITE LdLoggerNew::GetLogLevel() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_level;
}

unsigned LdLoggerNew::GetLogFlags() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_flags;
}

fs::path LdLoggerNew::CurrentFile() const {
  std::string name;
  {
    // The inner scope releases the mutex before GetLogPath takes it again. The mutex is not
    // recursive, so calling with it held would deadlock.
    std::lock_guard<std::mutex> g(m_lock);
    name = SafeName(m_name);
  }
  return GetLogPath() / (name + ".log");
}

void LdLoggerNew::Append(std::string_view source, int line, int level, std::string_view text) {
  fs::path folder = GetLogPath();
  std::string name;
  uint64_t maxBytes;
  {
    std::lock_guard<std::mutex> g(m_lock);
    name = SafeName(m_name);
    maxBytes = m_maxBytes;
  }
  plat::SystemTime t = plat::GetLocalTime();
  char head[96];
  std::snprintf(head, sizeof head, "%04u-%02u-%02u %02u:%02u:%02u.%03u [%d] %d:%ld ", t.wYear, t.wMonth, t.wDay,
                t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, level, static_cast<int>(::getpid()),
                static_cast<long>(::syscall(SYS_gettid)));
  std::string record = head;
  record.append(source);
  record += "(" + std::to_string(line) + ") ";
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // One record is one line: a line break inside the text would forge a record.
  for (char c : body) record += (c == '\n' || c == '\r') ? ' ' : c;
  record += '\n';

  std::error_code ec;
  fs::create_directories(folder, ec);
  // Every process writing this log takes the lock file first, so a roll-over never
  // moves a file under another writer and no line is lost or cut.
  Fd lock(::open((folder / ("." + name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
  // Without the lock file the line is dropped rather than written unguarded.
  if (lock.fd < 0) return;
  // A signal may interrupt the wait, which is then started again; another error drops the line.
  while (::flock(lock.fd, LOCK_EX) != 0)
    if (errno != EINTR) return;
  fs::path file = folder / (name + ".log");
  struct stat st {};
  // Rolls when the record would push the file past the limit: with a limit of 1000, a file of 990
  // bytes and a record of 20 is rolled first. An empty file is not rolled, so a record larger than
  // the limit is still written whole.
  if (::stat(file.c_str(), &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) + record.size() > maxBytes) {
    // The oldest file goes first, then 4 moves to 5, 3 to 4 and so on down, so no file lands on
    // one still to be moved. Errors are ignored because some numbers may not exist yet.
    fs::remove(Rolled(folder, name, kKeep), ec);
    for (int i = kKeep - 1; i >= 1; --i) fs::rename(Rolled(folder, name, i), Rolled(folder, name, i + 1), ec);
    fs::rename(file, Rolled(folder, name, 1), ec);
  }
  // Opened only after the roll-over, so the record goes to the new file and not to the renamed
  // one.
  Fd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640));
  if (out.fd >= 0) plat::WriteAll(out.fd, record);
  ::flock(lock.fd, LOCK_UN);
}

// Only the pointer to source is kept, so the text must outlive this object.
LdLogWriter::LdLogWriter(const char* source, int line, LDLOG_LEVEL level)
    : m_source(source == nullptr ? "" : source), m_line(line), m_level(level) {}

void LdLogWriter::operator()(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Write(fmt, ap);
  va_end(ap);
}

// The type is accepted but does not affect the line.
void LdLogWriter::operator()(LDLOG_TYPE, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  Write(fmt, ap);
  va_end(ap);
}

void LdLogWriter::Write(const char* fmt, va_list ap) {
  try {
    LdLoggerNew& logger = LdLoggerNew::GetInstance();
    if (fmt == nullptr || m_level <= LDLOG_LEVEL_NONE || m_level > logger.GetLogLevel()) return;
    char buf[2048];
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return;
    // vsnprintf returns the length the full text would have, not what it stored. A text of 3000
    // characters is therefore cut to the 2047 that the buffer holds.
    logger.Append(m_source, m_line, m_level, std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
  } catch (...) {
    // A logger that cannot log stays silent; the caller goes on.
  }
}
