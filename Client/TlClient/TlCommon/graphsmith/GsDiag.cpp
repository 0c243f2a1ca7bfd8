/*
 * Expands printf-style messages through one shared Format, then hands them to the debugger output
 * or the log writer with the prefix, time or source name each route needs.
 */
#include "graphsmith/GsDiag.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/DebugOut.h"
#include "platform/LdLog.h"
#include "platform/Time.h"

namespace graphsmith::diag {
namespace {

// Counts message, line end and terminator, leaving 258 characters for the message; the prefix is
// added after the cut.
constexpr size_t kLineChars = 260;
constexpr const char* kPrefix = " ~~MEDIA BUILDER~~ ";

// vsnprintf returns the length the full text would have had, so 1024 or more means the buffer
// holds just the first 1023 characters. A formatting error gives an empty string.
std::string Format(const char* fmt, va_list ap) {
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

}  // namespace

void Debug(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  // Room for the appended line end and the terminator.
  if (text.size() > kLineChars - 2) text.resize(kLineChars - 2);
  plat::DebugOut(kPrefix + text + "\n");
}

void DebugTime(const char* fmt, ...) {
  static std::mutex turn;
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  plat::SystemTime t = plat::GetLocalTime();
  char head[64];
  std::snprintf(head, sizeof head, "%d-%d-%d %d:%d:%d.%d ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond,
                t.wMilliseconds);
  // Held only for the output; formatting and reading the clock happen before it.
  std::lock_guard<std::mutex> lock(turn);
  plat::DebugOut(head + text + "\r\n");
}

void Log(int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  plat::LdLogWriter::Write(kLogSource, line, kLogLevel, text);
}

}  // namespace graphsmith::diag
