/*
 * Builds prefix and message in one 1024-byte buffer and writes it to standard error; a longer line
 * is cut, its newline included.
 */
#include "UALog.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

void UALogLine(const char* func, int line, const char* format, ...) {
  char text[1024];
  int used = std::snprintf(text, sizeof text, "[UA/Fatal] [%s:%d]", func, line);
  if (used < 0) return;
  if (static_cast<size_t>(used) < sizeof text) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
  }
  // One write keeps lines of several threads whole.
  size_t len = std::strlen(text);
  const char* p = text;
  while (len > 0) {
    // A write may take only part of the text; the loop continues from there.
    ssize_t n = ::write(STDERR_FILENO, p, len);
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}
