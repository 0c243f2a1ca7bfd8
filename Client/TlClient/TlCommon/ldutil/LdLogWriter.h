#pragma once
// The maker's log writer: one temporary object per line, written to the process's log
// file in the folder the logger configuration names. The file format, its name, the
// level filter and the roll-over are described in LOGFORMAT.md beside this header.
// Writing never fails the caller.
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

// Levels of a line: lower is more important.
enum LDLOG_LEVEL : int {
  LDLOG_LEVEL_NONE = 0,
  LDLOG_LEVEL_ERROR = 1,    // failures
  LDLOG_LEVEL_WARNING = 2,
  LDLOG_LEVEL_INFO = 3,     // notable events
  LDLOG_LEVEL_DETAIL = 4,   // status details
  LDLOG_LEVEL_TRACE = 5,    // step-by-step traces
};
// The most detailed level still written (0: nothing).
using LDLOG_LEVEL_WRITE = int;
// The kind of a line; the callers pass 1.
using LDLOG_TYPE = int;

template <typename T>
class LdSingletonBase {
 public:
  static T& GetInstance() {
    static T instance;
    return instance;
  }
};

class LdLoggerNew : public LdSingletonBase<LdLoggerNew> {
 public:
  static constexpr uint64_t kMaxFileBytes = 4 * 1024 * 1024;  // a file this big is rolled
  static constexpr int kKeep = 5;                              // rolled files kept
  static constexpr LDLOG_LEVEL_WRITE kDefaultLevel = LDLOG_LEVEL_TRACE;

  // Folder of the log files; <data root>/log until set.
  void SetLogPath(const std::filesystem::path& folder);
  // Lines of a level above level are not written; flags are kept for the callers.
  void SetLogLevel(LDLOG_LEVEL_WRITE level, unsigned flags);
  // The stem of the file name; the program's name until set.
  void SetLogName(std::string_view name);
  void SetMaxFileBytes(uint64_t bytes);

  std::filesystem::path GetLogPath() const;
  LDLOG_LEVEL_WRITE GetLogLevel() const;
  unsigned GetLogFlags() const;
  // The file the next line goes to.
  std::filesystem::path CurrentFile() const;

  // One formatted line into the file (the level checked by the caller).
  void Append(std::string_view source, int line, int level, std::string_view text);

 private:
  mutable std::mutex m_lock;
  std::filesystem::path m_folder;
  std::string m_name;
  LDLOG_LEVEL_WRITE m_level = kDefaultLevel;
  unsigned m_flags = 0;
  uint64_t m_maxBytes = kMaxFileBytes;
};

class LdLogWriter {
 public:
  // source: the caller's source file name as the callers write it (".\AgentExecuter").
  LdLogWriter(const char* source, int line, LDLOG_LEVEL level);
  LdLogWriter(const LdLogWriter&) = delete;
  LdLogWriter& operator=(const LdLogWriter&) = delete;

  void operator()(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void operator()(LDLOG_TYPE type, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

 private:
  void Write(const char* fmt, va_list ap);

  const char* m_source;
  int m_line;
  LDLOG_LEVEL m_level;
};
