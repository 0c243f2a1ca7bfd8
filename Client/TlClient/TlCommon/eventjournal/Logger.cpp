/*
 * Formats one message, checks its length, and builds a single line from local time, level, message
 * and call site. The line goes to the debug output first and then, if its level allows, to the
 * process's LogFileWriter. A message that fails to format or is too long ends the call before
 * either of them gets the line.
 */
#include "eventjournal/Logger.h"

#include <platform/DebugOut.h>
#include <platform/Text.h>
#include <platform/Time.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "eventjournal/LogFile.h"

std::atomic<Logger::Level> Logger::m_writeLevel{Logger::Trace};

Logger::Logger(const char* function, int line, Level level)
    : m_level(level), m_function(function ? function : ""), m_line(line) {
  m_writeLevel.store(Trace);
}

Logger::~Logger() = default;

const std::string& Logger::GetLevelStr(Level level) {
  static const std::string kTexts[5] = {"DEBUG", "TRACE", "WARNING", "ERROR", ""};
  int i = static_cast<int>(level);
  // The fifth text is the fallback, so a value outside 0 to 3 never indexes past the table.
  return (i >= 0 && i < 4) ? kTexts[i] : kTexts[4];
}

void Logger::operator()(const char* format, ...) {
  if (format == nullptr) return;
  // A debug line only goes to the debug output: nothing is built when no one reads it.
  if (m_level <= Debug && !plat::DebugWanted()) return;
  std::vector<char> buf(4 * BUFFER_SIZE);
  va_list ap;
  va_start(ap, format);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(buf.data(), buf.size(), format, ap);
  va_end(ap);
  if (n >= 0 && static_cast<size_t>(n) >= buf.size()) {
    // n leaves out the terminator, hence the extra byte; ap is spent by now, so the copy feeds the
    // second pass.
    buf.resize(static_cast<size_t>(n) + 1);
    n = std::vsnprintf(buf.data(), buf.size(), format, again);
  }
  va_end(again);
  std::string message;
  if (n >= 0) message.assign(buf.data(), static_cast<size_t>(n));
  // The buffer holds 511 units and the terminator; a longer message is not cut.
  if (n < 0 || plat::Utf16Units(message) > static_cast<size_t>(BUFFER_SIZE - 1)) {
    plat::DebugOut("[ERROR]  Logger::operator() - StringCbVPrintf\n");
    return;
  }

  plat::SystemTime t = plat::GetLocalTime();
  char head[64];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d.%03d|", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond, t.wMilliseconds);
  std::string line = head;
  line += GetLevelStr(m_level);
  line += '|';
  line += message;
  line += '|';
  line += m_function;
  line += "-#" + std::to_string(m_line) + "\r\n";

  // The debug output gets the line without its CR LF, the file gets it whole.
  plat::DebugOut(std::string_view(line).substr(0, line.size() - 2));
  // m_writeLevel is public and could be set to Debug; the first condition keeps debug lines out of
  // the file even then.
  if (m_level > Debug && m_level >= m_writeLevel.load()) LogFileWriter::GetInstance().WriteLog(line);
}
