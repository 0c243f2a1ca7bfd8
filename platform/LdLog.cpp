/*
 * Turns each log call into one text line, sends the message to the debug output and appends the
 * line to a size-limited file. Printf formats its text and hands over to Write, which builds the
 * record without the lock, then takes it for the level check, the roll and the append. All writers
 * share one settings object, so a changed name, folder, size or level applies to later records
 * from every thread. The file is opened and closed for each record, so no descriptor is kept
 * between calls.
 */
#include "platform/LdLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/DebugOut.h"
#include "platform/Paths.h"
#include "platform/Time.h"

namespace fs = std::filesystem;

namespace plat {
namespace {

// Settings shared by all writers; m guards the other fields. An empty name or folder means the
// default is worked out at each use.
struct LogState {
  std::mutex m;
  std::string name;
  fs::path folder;
  uint64_t maxSize = kLdLogMaxFileSize;
  int fileLevel = kLdLogTrace;
};

// Never destroyed: threads that outlive main (senders waiting on a hung window) still log
// while the program's statics are torn down.
LogState& State() {
  static LogState* s = new LogState;
  return *s;
}

const char* LevelName(int level) {
  switch (level) {
    case kLdLogTrace: return "TRACE";
    case kLdLogDebug: return "DEBUG";
    case kLdLogInfo: return "INFO";
    case kLdLogWarning: return "WARNING";
    case kLdLogError: return "ERROR";
    case kLdLogFatal: return "FATAL";
    default: return "LEVEL";
  }
}

// Names of the files; the caller holds the lock.
fs::path FolderLocked(const LogState& s) { return s.folder.empty() ? DataRoot() / "log" : s.folder; }

// Replaces separators so that the result stays a single file name inside the folder: "a/b" becomes
// "a_b".
std::string NameLocked(const LogState& s) {
  std::string n = s.name;
  if (n.empty()) n = program_invocation_short_name;
  for (char& c : n)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  if (n.empty() || n == "." || n == "..") n = "tilora";
  return n;
}

fs::path RolledName(const fs::path& folder, const std::string& name, int n) {
  return folder / (name + "." + std::to_string(n) + ".log");
}

// Moves name.log to name.1.log, name.1.log to name.2.log ..., dropping the oldest.
void RollLocked(const fs::path& folder, const std::string& name) {
  // Errors are ignored throughout: until enough rolls have happened, some of the numbered files
  // don't exist yet.
  std::error_code ec;
  fs::remove(RolledName(folder, name, kLdLogKeep), ec);
  // From the highest number down, since a rename replaces its target: going up would overwrite
  // name.2.log before it had moved.
  for (int i = kLdLogKeep - 1; i >= 1; --i) fs::rename(RolledName(folder, name, i), RolledName(folder, name, i + 1), ec);
  fs::rename(folder / (name + ".log"), RolledName(folder, name, 1), ec);
}

void AppendLocked(LogState& s, const std::string& record) {
  fs::path folder = FolderLocked(s);
  std::string name = NameLocked(s);
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::path file = folder / (name + ".log");
  struct stat st {};
  // The new record counts towards the limit: with a limit of 100, 90 bytes on disk and a record of
  // 20, the file rolls first. An empty file is not rolled, so a record above the limit still gets
  // written.
  if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) + record.size() > s.maxSize &&
      st.st_size > 0)
    RollLocked(folder, name);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void LdLogWriter::Write(std::string_view source, int line, int level, std::string_view text) {
  try {
    std::string body(text);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    // Comes before the level check below, so the file level limits only the file and not the debug
    // output.
    DebugOut(body);
    SystemTime t = GetLocalTime();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u.%03u|%s|", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds, LevelName(level));
    std::string record = stamp;
    record.append(source);
    record += "-#" + std::to_string(line) + "|";
    // One record is one line: embedded line breaks would forge records.
    for (char c : body) record += (c == '\n' || c == '\r') ? ' ' : c;
    record += '\n';
    LogState& s = State();
    std::lock_guard<std::mutex> lock(s.m);
    if (level < s.fileLevel) return;
    AppendLocked(s, record);
  } catch (...) {
    // A logger that cannot log stays silent; the caller goes on.
  }
}

void LdLogWriter::Printf(std::string_view source, int line, int level, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, so it is capped to the 1023
  // characters the buffer can hold.
  Write(source, line, level, std::string_view(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)));
}

void LdLogWriter::SetLogName(std::string_view name) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.m);
  s.name = name;
}

void LdLogWriter::SetLogFolder(const fs::path& folder) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.m);
  s.folder = folder;
}

void LdLogWriter::SetMaxFileSize(uint64_t bytes) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.m);
  s.maxSize = bytes == 0 ? kLdLogMaxFileSize : bytes;
}

void LdLogWriter::SetFileLevel(int level) {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.m);
  s.fileLevel = level;
}

// Works out the path from the current settings; the file need not exist yet.
fs::path LdLogWriter::CurrentFile() {
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.m);
  return FolderLocked(s) / (NameLocked(s) + ".log");
}

}  // namespace plat
