// Engine log lines: one write per line to standard error, prefixed with the function name
// and source line of the statement that logs.
#pragma once

void UALogLine(const char* func, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#define UA_LOG(...) UALogLine(__func__, __LINE__, __VA_ARGS__)
