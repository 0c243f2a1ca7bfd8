/*
 * Three kinds of time meet here: a wrapping millisecond tick, a wall time computed from the
 * monotonic clock, and calendar dates as 100 ns counts since 1601. The wall time rests on one
 * process-wide mapping that starts at the calendar clock and is replaced whole by SetWallMapping,
 * while readers take a consistent copy without locking. Tick conversions measure the distance from
 * now on one clock and apply it to the other. Date conversions pass through day numbers relative
 * to 1970, and libc supplies the zone rules.
 */
#include "platform/Time.h"

#include <atomic>
#include <chrono>
#include <mutex>

namespace plat {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last: January and February belong to
  // the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0; the unsigned sum wraps back for -3. 2000-03-01 gives doy 0, era 5 and 5
  // * 146097 - 719468 = 11017 days.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

SystemTime FromTm(const std::tm& tm, uint32_t millis) {
  SystemTime st;
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  // A leap second arrives as 60, which SystemTimeToFileTime would refuse.
  st.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(millis);
  return st;
}

}  // namespace

uint32_t TickCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {

int64_t ReadNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The monotonic-to-wall mapping, read without a lock on every frame: writers bump seq to odd,
// write, bump it to even; a reader retries when it saw a write.
struct WallMap {
  std::atomic<uint32_t> seq{0};
  std::atomic<int64_t> baseMono{0}, baseWall{0}, ratePpb{0}, slewPpb{0}, slewForNs{0};
  std::mutex writeLock;
  WallMap() {
    const int64_t mono = ReadNs(CLOCK_MONOTONIC);
    baseWall.store(ReadNs(CLOCK_REALTIME) + (ReadNs(CLOCK_MONOTONIC) - mono) / 2);
    baseMono.store(mono);
  }
};

WallMap& Map() {
  static WallMap m;
  return m;
}

// 128 bits hold the product: two days of ns at 100000 ppb is about 1.7e19, past int64_t.
int64_t Scaled(int64_t ns, int64_t ppb) { return static_cast<int64_t>(static_cast<__int128>(ns) * ppb / 1000000000); }

}  // namespace

int64_t MonoNs() { return ReadNs(CLOCK_MONOTONIC); }

int64_t CalendarNs() { return ReadNs(CLOCK_REALTIME); }

int64_t WallNsAtMono(int64_t monoNs) {
  WallMap& m = Map();
  for (;;) {
    const uint32_t s0 = m.seq.load(std::memory_order_acquire);
    // Odd means a writer is between its two increments.
    if (s0 & 1u) continue;
    const int64_t baseMono = m.baseMono.load(std::memory_order_relaxed);
    const int64_t baseWall = m.baseWall.load(std::memory_order_relaxed);
    const int64_t rate = m.ratePpb.load(std::memory_order_relaxed);
    const int64_t slew = m.slewPpb.load(std::memory_order_relaxed);
    const int64_t slewFor = m.slewForNs.load(std::memory_order_relaxed);
    // Keeps the field loads ahead of the second look at seq; without it a torn set could pass the
    // check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m.seq.load(std::memory_order_relaxed) != s0) continue;
    const int64_t dt = monoNs - baseMono;
    // The slew grows only inside its window and then stays as a fixed offset: 1000 ppb for 1 s
    // adds 1000 ns at dt = 1 s and still 1000 ns at dt = 5 s. Before the base instant it adds
    // nothing.
    const int64_t slewed = dt < 0 ? 0 : (dt < slewFor ? dt : slewFor);
    return baseWall + dt + Scaled(dt, rate) + Scaled(slewed, slew);
  }
}

int64_t WallNs() { return WallNsAtMono(ReadNs(CLOCK_MONOTONIC)); }

void SetWallMapping(int64_t monoNs, int64_t wallNs, int64_t ratePpb, int64_t slewPpb, int64_t slewForNs) {
  WallMap& m = Map();
  // Two writers at once could leave seq even in the middle of a write.
  std::lock_guard<std::mutex> g(m.writeLock);
  m.seq.fetch_add(1, std::memory_order_relaxed);
  // Makes the odd seq visible to a reader that sees one of the new fields.
  std::atomic_thread_fence(std::memory_order_release);
  m.baseMono.store(monoNs, std::memory_order_relaxed);
  m.baseWall.store(wallNs, std::memory_order_relaxed);
  m.ratePpb.store(ratePpb, std::memory_order_relaxed);
  m.slewPpb.store(slewPpb, std::memory_order_relaxed);
  m.slewForNs.store(slewForNs > 0 ? slewForNs : 0, std::memory_order_relaxed);
  m.seq.fetch_add(1, std::memory_order_release);
}

int64_t WallNsAtTick(uint32_t tick) {
  // The unsigned difference survives the wrap: now 5 and tick 0xFFFFFFFB give 10 ms ago. A tick
  // still ahead comes out negative and lands in the future.
  const int32_t agoMs = static_cast<int32_t>(TickCount() - tick);
  return WallNs() - static_cast<int64_t>(agoMs) * 1000000LL;
}

uint32_t TickAtWallNs(int64_t wallNs) {
  const int64_t aheadMs = (wallNs - WallNs()) / 1000000LL;
  return TickCount() + static_cast<uint32_t>(static_cast<int32_t>(aheadMs));
}

SystemTime GetLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  time_t t = ts.tv_sec;
  localtime_r(&t, &tm);
  return FromTm(tm, static_cast<uint32_t>(ts.tv_nsec / 1000000));
}

SystemTime GetSystemTimeUtc() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  time_t t = ts.tv_sec;
  gmtime_r(&t, &tm);
  return FromTm(tm, static_cast<uint32_t>(ts.tv_nsec / 1000000));
}

bool SystemTimeToFileTime(const SystemTime& st, FileTime& ft) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // wDayOfWeek is not checked, and ft keeps its old value on failure.
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1) return false;
  unsigned dim = kDays[st.wMonth - 1] + (st.wMonth == 2 && IsLeap(st.wYear) ? 1 : 0);
  if (st.wDay > dim || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999) return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
  int64_t secs = days * 86400 + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
  ft = static_cast<FileTime>(static_cast<int64_t>(kFileTimeUnixEpoch) + secs * 10000000LL +
                             static_cast<int64_t>(st.wMilliseconds) * 10000LL);
  return true;
}

bool FileTimeToSystemTime(FileTime ft, SystemTime& st) {
  if (ft >= 0x8000000000000000ULL) return false;
  int64_t rel = static_cast<int64_t>(ft) - static_cast<int64_t>(kFileTimeUnixEpoch);
  // Rounds down, so that instants before 1970 keep a positive remainder: rel -1 gives secs -1 and
  // rem 9999999, that is 999 ms.
  int64_t secs = rel >= 0 ? rel / 10000000 : -((-rel + 9999999) / 10000000);
  int64_t rem = rel - secs * 10000000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t sod = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  st.wYear = static_cast<uint16_t>(y);
  st.wMonth = static_cast<uint16_t>(m);
  st.wDay = static_cast<uint16_t>(d);
  // days % 7 can be as low as -6; adding 11 keeps it positive, and day -1 gives 10 % 7 = 3, a
  // Wednesday.
  st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  st.wHour = static_cast<uint16_t>(sod / 3600);
  st.wMinute = static_cast<uint16_t>(sod / 60 % 60);
  st.wSecond = static_cast<uint16_t>(sod % 60);
  st.wMilliseconds = static_cast<uint16_t>(rem / 10000);
  return true;
}

FileTime LocalFileTimeAt(int64_t unixSeconds, uint32_t nanos) {
  std::tm tm{};
  time_t t = static_cast<time_t>(unixSeconds);
  localtime_r(&t, &tm);
  // tm_gmtoff is the seconds east of UTC and includes daylight saving at that instant.
  int64_t local = unixSeconds + tm.tm_gmtoff;
  return static_cast<FileTime>(static_cast<int64_t>(kFileTimeUnixEpoch) + local * 10000000LL + nanos / 100);
}

FileTime LocalFileTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalFileTimeAt(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

int64_t LocalFileTimeToUnix(FileTime ft) {
  SystemTime st;
  if (!FileTimeToSystemTime(ft, st)) return 0;
  std::tm tm{};
  tm.tm_year = st.wYear - 1900;
  tm.tm_mon = st.wMonth - 1;
  tm.tm_mday = st.wDay;
  tm.tm_hour = st.wHour;
  tm.tm_min = st.wMinute;
  tm.tm_sec = st.wSecond;
  // -1 lets mktime decide from the zone rules whether daylight saving applied.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace plat
