// Calendar conversions, the local zone offset and the injectable clocks.
#include "platform/WinTime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <vector>

#include "platform/FileTimeMath.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/SystemTimes.h"

namespace {

using platform::FileTimeFromUint64;
using platform::FileTimeToUint64;

// The log converts file times while the programs' global objects are
// constructed. A global of this file is constructed before the platform's
// own, as the programs' globals are, so it sees what they see.
struct ConvertedAtStart {
  // If SystemTimeToFileTime fails, `converted` stays 0 and the expected-value check fails, and the
  // conversion back then runs on the zeroed fileTime.
  ConvertedAtStart() {
    const SYSTEMTIME time = MakeSystemTime(2019, 10, 10, 8, 5, 9);
    FILETIME fileTime = {};
    converted = SystemTimeToFileTime(&time, &fileTime) ? FileTimeToUint64(fileTime) : 0;
    FileTimeToSystemTime(&fileTime, &back);
  }
  uint64_t converted = 0;
  SYSTEMTIME back = {};
};
const ConvertedAtStart g_convertedAtStart;

TEST(WinTimeTest, ConvertsWhileGlobalObjectsAreConstructed) {
  EXPECT_EQ(g_convertedAtStart.converted, 132151683090000000ull);  // 1570694709 s after 1970
  // 10 October 2019 is a Thursday, which is weekday 4 when Sunday is counted as 0.
  EXPECT_EQ(g_convertedAtStart.back.wYear, 2019);
  EXPECT_EQ(g_convertedAtStart.back.wDayOfWeek, 4);
}


TEST(WinTimeTest, SystemTimeAndFileTimeConvertBothWays) {
  // Expected values computed independently (Python datetime, 400-year cycle
  // for the last year).
  struct Case {
    SYSTEMTIME time;
    uint64_t value;
    WORD dayOfWeek;
  };
  // Values are 100 ns ticks since 1601-01-01, so the first case is 0 and 1970-01-01 is
  // 116444736000000000; 30827-12-31 is the last day accepted, and 30828 is rejected in the next
  // test.
  const std::vector<Case> cases = {
      {MakeSystemTime(1601, 1, 1), 0ull, 1},
      {MakeSystemTime(1899, 12, 30), 94353120000000000ull, 6},
      {MakeSystemTime(1970, 1, 1), 116444736000000000ull, 4},
      {MakeSystemTime(2000, 2, 29, 23, 59, 59, 999), 125963423999990000ull, 2},
      {MakeSystemTime(2019, 10, 10, 8, 5, 9, 42), 132151683090420000ull, 4},
      {MakeSystemTime(30827, 12, 31, 23, 59, 59, 999), 9223149887999990000ull, 5},
  };
  // Each case must convert back exactly, milliseconds included, and the weekday must come out as
  // the case gives it.
  for (const Case& c : cases) {
    FILETIME fileTime = {};
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &fileTime)) << c.time.wYear;
    EXPECT_EQ(FileTimeToUint64(fileTime), c.value) << c.time.wYear;
    SYSTEMTIME back = {};
    ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    EXPECT_EQ(back.wHour, c.time.wHour);
    EXPECT_EQ(back.wMinute, c.time.wMinute);
    EXPECT_EQ(back.wSecond, c.time.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
    EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.time.wYear;
  }
}

TEST(WinTimeTest, RejectsFieldsOutOfRange) {
  // Each entry breaks one rule: month 0 or 13, day 0 or past the month's end (31 April, 29
  // February in 2019 or in 1900, a century year not divisible by 400), hour 24, minute or second
  // 60, 1000 ms, or a year before 1601 or after 30827.
  const std::vector<SYSTEMTIME> invalid = {
      MakeSystemTime(2019, 13, 1),         MakeSystemTime(2019, 0, 1),
      MakeSystemTime(2019, 1, 0),          MakeSystemTime(2019, 1, 32),
      MakeSystemTime(2019, 4, 31),         MakeSystemTime(2019, 2, 29),
      MakeSystemTime(1900, 2, 29),         MakeSystemTime(2019, 1, 1, 24),
      MakeSystemTime(2019, 1, 1, 0, 60),   MakeSystemTime(2019, 1, 1, 0, 0, 60),
      MakeSystemTime(2019, 1, 1, 0, 0, 0, 1000),
      MakeSystemTime(1600, 12, 31),        MakeSystemTime(30828, 1, 1),
  };
  for (const SYSTEMTIME& t : invalid) {
    FILETIME out = {};
    // The last error is cleared first, so ERROR_INVALID_PARAMETER must be set by the failing call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(SystemTimeToFileTime(&t, &out))
        << t.wYear << "-" << t.wMonth << "-" << t.wDay << " " << t.wHour << ":" << t.wMinute << ":"
        << t.wSecond << "." << t.wMilliseconds;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // A file time with the top bit set is rejected by the reverse conversion as well.
  FILETIME tooLarge = FileTimeFromUint64(0x8000000000000000ull);
  SYSTEMTIME out = {};
  EXPECT_FALSE(FileTimeToSystemTime(&tooLarge, &out));
}

TEST(WinTimeTest, UnixTimesBecomeFileTimes) {
  // 116444736000000000 ticks of 100 ns separate 1601-01-01 from 1970-01-01.
  const uint64_t epoch = 116444736000000000ull;
  EXPECT_EQ(FileTimeToUint64(UnixTimeToFileTime(0, 0)), epoch);
  // The second argument is in nanoseconds: 1 s is 10000000 ticks and 500 ns is 5 ticks.
  EXPECT_EQ(FileTimeToUint64(UnixTimeToFileTime(1, 500)), epoch + 10000000ull + 5ull);
  // A negative nanosecond part is subtracted, so -100 ns is one tick before the epoch.
  EXPECT_EQ(FileTimeToUint64(UnixTimeToFileTime(0, -100)), epoch - 1ull);
  EXPECT_EQ(FileTimeToUint64(UnixTimeToFileTime(-1, 0)), epoch - 10000000ull);
  // -20000000000 s falls before 1601, and the result is clamped to 0.
  EXPECT_EQ(FileTimeToUint64(UnixTimeToFileTime(-20000000000LL, 0)), 0ull);  // before 1601
}

TEST(WinTimeTest, LocalFileTimeAddsTheZoneOffset) {
  // In POSIX zone notation, CST-8 is eight hours ahead of UTC, so local minus UTC is 8 × 3600 ×
  // 10000000 ticks.
  ScopedTimeZone zone("CST-8");
  FILETIME utc = UnixTimeToFileTime(1570694709, 0);
  FILETIME local = {};
  ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
  EXPECT_EQ(FileTimeToUint64(local) - FileTimeToUint64(utc), 8ull * 3600 * 10000000);
}

TEST(WinTimeTest, GetLocalTimeMatchesTheClockAndCanBeReplaced) {
  ScopedTimeZone zone("CST-8");
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  // The clock is read after GetLocalTime, so year and weekday agree unless midnight passes between
  // the two reads.
  time_t seconds = time(nullptr);
  struct tm local;
  localtime_r(&seconds, &local);
  EXPECT_EQ(now.wYear, local.tm_year + 1900);
  EXPECT_EQ(now.wDayOfWeek, local.tm_wday);
  EXPECT_LT(now.wMilliseconds, 1000);
  // The weekday agrees with the calendar arithmetic.
  FILETIME fileTime;
  ASSERT_TRUE(SystemTimeToFileTime(&now, &fileTime));
  SYSTEMTIME back;
  ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &back));
  EXPECT_EQ(back.wDayOfWeek, now.wDayOfWeek);

  // A replacement clock overrides GetLocalTime until it is reset with nullptr, and that reset must
  // restore the real clock.
  platform::SetLocalTimeForTests(
      [](SYSTEMTIME* t) { *t = MakeSystemTime(2019, 10, 10, 8, 5, 9, 42); });
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, 2019);
  EXPECT_EQ(now.wMilliseconds, 42);
  platform::SetLocalTimeForTests(nullptr);
  GetLocalTime(&now);
  EXPECT_EQ(now.wYear, local.tm_year + 1900);
}

TEST(WinTimeTest, BootClockIsMonotonicAndCanBeReplaced) {
  // The real boot clock must be positive and must never go backwards between reads.
  uint64_t first = platform::BootTimeMs();
  uint64_t second = platform::BootTimeMs();
  EXPECT_GT(first, 0u);
  EXPECT_GE(second, first);

  uint64_t fake = 5000;
  // The fake captures `fake` by reference, so adding 250 changes the next reading without
  // installing it again.
  platform::SetMonotonicClockForTests([&fake] { return fake; });
  EXPECT_EQ(platform::BootTimeMs(), 5000u);
  fake += 250;
  EXPECT_EQ(platform::BootTimeMs(), 5250u);
  platform::SetMonotonicClockForTests(nullptr);
  // After the reset, the real clock resumes no earlier than its last real reading.
  EXPECT_GE(platform::BootTimeMs(), second);
}

TEST(WinTimeTest, SystemTimeAsFileTimeIsNow) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t expected = FileTimeToUint64(UnixTimeToFileTime(time(nullptr), 0));
  uint64_t got = FileTimeToUint64(now);
  // Both sides are 100 ns ticks and must lie within 5 s (5 × 10000000 ticks) of each other,
  // because time() drops the fraction and the two reads do not happen at the same instant.
  EXPECT_LT(got > expected ? got - expected : expected - got, 5ull * 10000000);
}

}  // namespace
