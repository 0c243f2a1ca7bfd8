#pragma once
// One-line log records of the runtime libraries. A caller constructs a Logger as a
// temporary with its function name, source line and level, then calls it printf-style:
//   Logger(__func__, __LINE__, Logger::Trace)("opened %s", path.c_str());
// Every line reaches the debug output; TRACE and above also reach the log file.
#include <atomic>
#include <string>

class Logger {
 public:
  enum Level : int {
    Debug = 0,
    Trace = 1,
    Warning = 2,
    Error = 3,
  };

  // UTF-16 units of the message buffer, terminator included.
  static constexpr int BUFFER_SIZE = 512;
  // The file threshold; every construction resets it to Trace.
  static std::atomic<Level> m_writeLevel;

  Logger(const char* function, int line, Level level);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Formats the message (UTF-8) and writes the line
  // "yyyy/mm/dd hh:mm:ss.mmm|LEVEL|message|function-#line\r\n".
  // A message of more than 511 UTF-16 units gives no line, only a debug error line.
  void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // "DEBUG", "TRACE", "WARNING", "ERROR"; the empty text for any other value.
  static const std::string& GetLevelStr(Level level);

 private:
  Level m_level;
  std::string m_function;
  int m_line;
};
