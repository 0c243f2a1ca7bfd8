/*
 * Checks file time and calendar conversions and the tick counter. The zone test switches TZ
 * through ScopedTz for each case, so the process-wide zone is changed and put back around each
 * pair of conversions.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/Time.h"

using namespace plat;

namespace {

class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // The value is copied before setenv runs, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(Time, LocalFileTimeFollowsTheZone) {
  // 2024-07-01 12:00:00 UTC; Berlin keeps summer time then (UTC+2), and UTC+1 in January.
  const int64_t summer = 1719835200;
  const int64_t winter = 1704110400;  // 2024-01-01 12:00:00 UTC
  // A file time counts 100 ns steps from 1601, which is 11644473600 s before the Unix epoch:
  // (1719835200 + 11644473600) * 10^7.
  const FileTime summerUtc = 133643088000000000ULL;
  struct Case {
    const char* tz;
    int64_t at;
    FileTime expect;
  } cases[] = {
      {"UTC", summer, summerUtc},
      {"Europe/Berlin", summer, summerUtc + 2ULL * 3600 * 10000000},
      {"Europe/Berlin", winter, 133485840000000000ULL + 1ULL * 3600 * 10000000},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(LocalFileTimeAt(c.at), c.expect) << c.tz;
    EXPECT_EQ(LocalFileTimeToUnix(c.expect), c.at) << c.tz;
  }
}

TEST(Time, CalendarConversionsRoundTrip) {
  // The weekday goes in as 0 and must come back worked out from the date.
  SystemTime st{2024, 2, 0, 29, 23, 59, 58, 999};
  FileTime ft = 0;
  ASSERT_TRUE(SystemTimeToFileTime(st, ft));
  SystemTime back;
  ASSERT_TRUE(FileTimeToSystemTime(ft, back));
  EXPECT_EQ(back.wYear, 2024);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 29);
  EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
  EXPECT_EQ(back.wHour, 23);
  EXPECT_EQ(back.wSecond, 58);
  EXPECT_EQ(back.wMilliseconds, 999);

  SystemTime epoch{1601, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(epoch, ft));
  EXPECT_EQ(ft, 0u);

  SystemTime bad{2023, 2, 0, 29, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToFileTime(bad, ft));
}

TEST(Time, TickCountMovesForward) {
  uint32_t a = TickCount();
  timespec ts{0, 20 * 1000 * 1000};
  nanosleep(&ts, nullptr);
  uint32_t b = TickCount();
  // The unsigned difference stays right even when the counter wraps between the two reads.
  EXPECT_GE(static_cast<uint32_t>(b - a), 15u);
}
