#pragma once
// The builder's diagnostics: debugger lines with the builder's prefix, time-stamped lines
// for graph starts, stops and restarts, and log records under the builder's source name.
namespace graphsmith::diag {

inline constexpr const char* kLogSource = "MediaBuilderm";
inline constexpr int kLogLevel = 5;

// " ~~MEDIA BUILDER~~ " and the message, cut to 260 characters with its line end.
void Debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The local date and time, then the message and "\r\n"; callers take turns.
void DebugTime(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A log record at the builder's level, with the line given.
void Log(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace graphsmith::diag
