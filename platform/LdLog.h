#pragma once
// Stand-in for the maker's logging library: one record per call with the source name,
// line, level and text, appended to <data root>/log/<program>.log (rolled by size) and
// printed to the debug output. Logging never fails the caller: every error is swallowed.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace plat {

// Levels as the callers pass them (the request listener logs its failures at 5).
enum LdLogLevel : int {
  kLdLogTrace = 1,
  kLdLogDebug = 2,
  kLdLogInfo = 3,
  kLdLogWarning = 4,
  kLdLogError = 5,
  kLdLogFatal = 6,
};

class LdLogWriter {
 public:
  // Appends one record "yyyy/mm/dd hh:mm:ss.mmm|LEVEL|source-#line|text" and sends the
  // text to the debug output.
  static void Write(std::string_view source, int line, int level, std::string_view text);
  // printf-style form of Write.
  static void Printf(std::string_view source, int line, int level, const char* fmt, ...)
      __attribute__((format(printf, 4, 5)));

  // The file name stem; the debug tag, else the program's name, when never set.
  static void SetLogName(std::string_view name);
  // The folder of the log files; <data root>/log when never set (or set empty).
  static void SetLogFolder(const std::filesystem::path& folder);
  // A file reaching this many bytes is renamed to <name>.1.log (older ones shift up to
  // kLdLogKeep) and a new one begun.
  static void SetMaxFileSize(uint64_t bytes);
  // Records below this level are not written to the file (they still reach the debug output).
  static void SetFileLevel(int level);

  // The file the next record goes to.
  static std::filesystem::path CurrentFile();
};

constexpr uint64_t kLdLogMaxFileSize = 4 * 1024 * 1024;  // default roll-over size
constexpr int kLdLogKeep = 5;                            // rolled files kept beside the current one

}  // namespace plat
