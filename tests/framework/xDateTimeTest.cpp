/*
 * Tests xDateTime: formatting patterns, the computed day of week, the default date of 1899-12-30,
 * and differences in seconds and days that truncate toward zero. It also tests Now, which reads
 * the local time through a platform hook that the test replaces.
 */
#include "framework/xDateTime.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/WinTime.h"
#include "tests/support/SystemTimes.h"

namespace {

TEST(xDateTimeTest, FormatPatterns) {
  struct Case {
    std::wstring pattern;
    std::wstring expected;
  };
  // "mi" is always minutes and "ms" milliseconds. "mm" means minutes right after "hh:" and the
  // month elsewhere, so "hh:mm mm" gives "08:05 03" and "mm-mm" gives the month twice. An empty
  // pattern gives an empty text.
  const Case cases[] = {
      {L"yyyy-mm-dd hh:mm:ss", L"2019-03-07 08:05:09"},
      {L"yyyy-mm-dd hh:mi:ss ms", L"2019-03-07 08:05:09 042"},
      {L"yyyy-mm-dd_hh_mi_ss", L"2019-03-07_08_05_09"},
      {L"mm/dd", L"03/07"},
      {L"hh:mm mm", L"08:05 03"},
      {L"mm hh:mm", L"03 08:05"},
      {L"mm-mm", L"03-03"},
      {L"yyyymmdd", L"20190307"},
      {L"", L""},
  };
  const xDateTime value(MakeSystemTime(2019, 3, 7, 8, 5, 9, 42));
  for (const Case& c : cases) {
    EXPECT_EQ(xDateTime::Format(c.pattern, value), c.expected) << c.pattern;
    EXPECT_EQ(xDateTime::Format(c.pattern, *value.GetSystemTime()), c.expected) << c.pattern;
  }
  EXPECT_EQ(xDateTime::FormatA(value, "yyyy-mm-dd hh:mi:ss ms"), "2019-03-07 08:05:09 042");
  EXPECT_EQ(value.ToString(), L"2019-03-07 08:05:09");
  EXPECT_EQ(value.ToStringA(), "2019-03-07 08:05:09");
}

TEST(xDateTimeTest, DayOfWeek) {
  struct Case {
    SYSTEMTIME date;
    WORD dayOfWeek;
  };
  // Day of week counts from Sunday as 0. 2000 is a leap year and 2100 is not, so 2100-02-28 is a
  // Sunday.
  const Case cases[] = {
      {MakeSystemTime(1899, 12, 30), 6}, {MakeSystemTime(1900, 1, 1), 1},
      {MakeSystemTime(2000, 1, 1), 6},   {MakeSystemTime(2000, 2, 29), 2},
      {MakeSystemTime(2019, 10, 10), 4}, {MakeSystemTime(2024, 3, 1), 5},
      {MakeSystemTime(2100, 2, 28), 0},
  };
  for (const Case& c : cases) {
    xDateTime value;
    value.SetSystemTime(c.date);
    value.ComputeDayOfWeek();
    EXPECT_EQ(value.GetSystemTime()->wDayOfWeek, c.dayOfWeek) << value.ToStringA();
  }
}

TEST(xDateTimeTest, YearsBefore1899BecomeTheDefaultDate) {
  // A default value is 1899-12-30 at midnight, a Saturday (6).
  const xDateTime defaulted;
  EXPECT_EQ(defaulted.ToStringA(), "1899-12-30 00:00:00");
  EXPECT_EQ(defaulted.GetSystemTime()->wDayOfWeek, 6);

  // The constructor replaces a year before 1899 with the default date but keeps the time of day:
  // here 13:14:15.016.
  const xDateTime early(MakeSystemTime(1601, 1, 1, 13, 14, 15, 16));
  SYSTEMTIME held;
  early.GetSystemTime(held);
  EXPECT_EQ(early.GetYear(), 1899);
  EXPECT_EQ(early.GetMonth(), 12);
  EXPECT_EQ(early.GetDay(), 30);
  EXPECT_EQ(held.wHour, 13);
  EXPECT_EQ(held.wMinute, 14);
  EXPECT_EQ(held.wSecond, 15);
  EXPECT_EQ(held.wMilliseconds, 16);
  EXPECT_EQ(held.wDayOfWeek, 6);

  SYSTEMTIME given = MakeSystemTime(2019, 10, 10);
  // The constructor keeps the day of week it is given and does not recompute it.
  given.wDayOfWeek = 3;  // kept as given, even when wrong
  EXPECT_EQ(xDateTime(given).GetSystemTime()->wDayOfWeek, 3);

  xDateTime set;
  // SetSystemTime takes a year before 1899 as given, unlike the constructor.
  set.SetSystemTime(MakeSystemTime(1500, 6, 1));
  EXPECT_EQ(set.GetYear(), 1500);
}

TEST(xDateTimeTest, DifferencesTruncateTowardZero) {
  struct Case {
    SYSTEMTIME a;
    SYSTEMTIME b;
    int64_t seconds;
    int32_t days;
  };
  // Milliseconds are dropped toward zero: 0.999 s gives 0 and -1.5 s gives -1. Days are whole
  // seconds divided by 86400 and also truncated, so -86399 s is 0 days and 3 days 23 hours is 3.
  // The leap day makes 2020-03-01 minus 2020-02-28 two days.
  const Case cases[] = {
      {MakeSystemTime(2019, 10, 14, 8), MakeSystemTime(2019, 10, 10, 9), 3 * 86400 + 23 * 3600, 3},
      {MakeSystemTime(2019, 10, 14, 9), MakeSystemTime(2019, 10, 10, 9), 4 * 86400, 4},
      {MakeSystemTime(2019, 10, 10, 23, 59, 59), MakeSystemTime(2019, 10, 10), 86399, 0},
      {MakeSystemTime(2019, 10, 10), MakeSystemTime(2019, 10, 11), -86400, -1},
      {MakeSystemTime(2019, 10, 10, 0, 0, 1), MakeSystemTime(2019, 10, 11), -86399, 0},
      {MakeSystemTime(2019, 10, 10, 0, 0, 0, 999), MakeSystemTime(2019, 10, 10), 0, 0},
      {MakeSystemTime(2019, 10, 10), MakeSystemTime(2019, 10, 10, 0, 0, 1, 500), -1, 0},
      {MakeSystemTime(2020, 3, 1), MakeSystemTime(2020, 2, 28), 2 * 86400, 2},
  };
  for (const Case& c : cases) {
    const xDateTime a(c.a);
    const xDateTime b(c.b);
    EXPECT_EQ(xDateTime::DiffSeconds(a, b), c.seconds) << a.ToStringA() << " - " << b.ToStringA();
    EXPECT_EQ(xDateTime::DiffDays(a, b), c.days) << a.ToStringA() << " - " << b.ToStringA();
  }
}

TEST(xDateTimeTest, InvalidValueCountsAsTheFileTimeOrigin) {
  xDateTime invalid;
  // Month 13 cannot be converted, so the value counts as 1601-01-01 00:00, and a day after that is
  // 86400 seconds later.
  invalid.SetSystemTime(MakeSystemTime(2019, 13, 1));
  xDateTime origin;
  origin.SetSystemTime(MakeSystemTime(1601, 1, 2));
  EXPECT_EQ(xDateTime::DiffSeconds(origin, invalid), 86400);
}

TEST(xDateTimeTest, NowIsTheLocalTime) {
  platform::SetLocalTimeForTests(
      [](SYSTEMTIME* now) { *now = MakeSystemTime(2019, 10, 10, 8, 5, 9, 42); });
  const std::string now = xDateTime::FormatA(xDateTime::Now(), "yyyy-mm-dd hh:mi:ss ms");
  // The hook is cleared before the assertion, so a failing check cannot leave later tests on the
  // fake clock.
  platform::SetLocalTimeForTests(nullptr);
  EXPECT_EQ(now, "2019-10-10 08:05:09 042");
}

}  // namespace
