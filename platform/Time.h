#pragma once
// Tick counts and FILETIMEs of local time, as the wire and the logs carry them.
#include <cstdint>
#include <ctime>

namespace plat {

// Milliseconds from a monotonic clock, cut to 32 bits: wraps after 49.7 days.
uint32_t TickCount();

// The wall's shared time in nanoseconds since 1970: this machine's monotonic clock mapped
// onto the clock master's time, as the master's ticks tell it (SetWallMapping). Until this
// PC heard a master it is the calendar clock; a step of the calendar clock never moves it.
int64_t WallNs();
// This machine's monotonic clock in nanoseconds.
int64_t MonoNs();
// The wall time at monotonic instant monoNs, by the mapping in force.
int64_t WallNsAtMono(int64_t monoNs);
// From monotonic instant monoNs on, wall time is wallNs there and runs at 1 + ratePpb/1e9 of
// the monotonic clock, plus slewPpb more for the first slewForNs (a correction spread out).
void SetWallMapping(int64_t monoNs, int64_t wallNs, int64_t ratePpb, int64_t slewPpb = 0, int64_t slewForNs = 0);
// The calendar clock (nanoseconds since 1970): what this PC's own time says.
int64_t CalendarNs();
// The wall time at which TickCount() read `tick` (a tick within the last 24 days).
int64_t WallNsAtTick(uint32_t tick);
// The TickCount() value at wall time `wallNs` (within 24 days of now).
uint32_t TickAtWallNs(int64_t wallNs);

// 100 ns intervals since 1601-01-01 00:00.
using FileTime = uint64_t;

constexpr FileTime kFileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01 as FILETIME

struct SystemTime {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1..12
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

// The local wall-clock time of this machine (system time zone, or TZ).
SystemTime GetLocalTime();
SystemTime GetSystemTimeUtc();

// Calendar conversions; no time zone involved. False for fields out of range.
bool SystemTimeToFileTime(const SystemTime& st, FileTime& ft);
bool FileTimeToSystemTime(FileTime ft, SystemTime& st);

// FILETIME of the local time at the given UTC instant (seconds and nanoseconds since
// 1970): the local calendar time counted as if it were UTC, as the wall header keeps it.
FileTime LocalFileTimeAt(int64_t unixSeconds, uint32_t nanos = 0);
// FILETIME of the local time now.
FileTime LocalFileTimeNow();
// UTC instant (seconds since 1970) of a local FILETIME, by the local zone rules.
int64_t LocalFileTimeToUnix(FileTime ft);

}  // namespace plat
