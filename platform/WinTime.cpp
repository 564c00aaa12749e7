// Clocks and calendar arithmetic. The calendar is proleptic Gregorian counted
// in days, so every date from 1601 to 30827 converts exactly without relying
// on the range of the C library's time functions.
#include "platform/WinTime.h"

#include <time.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/FileTimeMath.h"

namespace platform {
namespace {

// The mutex guards both replaceable functions. The atomic flags let the normal path skip the lock
// whenever no test source is set.
std::mutex gClockMutex;
std::function<uint64_t()> gMonotonicClock;
std::atomic<bool> gHasMonotonicClock{false};
std::function<void(SYSTEMTIME*)> gLocalTimeSource;
std::atomic<bool> gHasLocalTimeSource{false};

// A FILETIME unit is 100 ns: 10,000,000 per second and 864,000,000,000 per day.
constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerDay = kUnitsPerSecond * 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // January and February count as months 11 and 12 of the year before, so a leap day falls last in
  // its year. Trace 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080,
  // and 4*146097+135080-719468 gives 0.
  year -= month <= 2;
  // Floor division keeps negative years in the right 400-year era of 146097 days.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
  // This is the inverse of DaysFromCivil: 719468 moves day 0 to 0000-03-01. Day 0 gives dayOfEra
  // 135080, yearOfEra 369, dayOfYear 306 and mp 10, which yields 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int64_t>(yearOfEra) + era * 400 + (*month <= 2);
}

// Computed at compile time: file times are converted while the programs'
// global objects are constructed (the log's clean-up at start).
constexpr int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

// 1900 is not a leap year; 2000 is.
bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month) {
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

uint64_t RealBootTimeMs() {
  struct timespec ts;
  // CLOCK_BOOTTIME also counts time spent suspended; CLOCK_MONOTONIC is used only if it fails.
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void RealLocalTime(SYSTEMTIME* time) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  // tm_sec can read 60 in a leap second; clamping keeps the result acceptable to
  // SystemTimeToFileTime.
  time->wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
}

}  // namespace

uint64_t BootTimeMs() {
  // The acquire load pairs with the setters' release store. The function is copied under the lock
  // and called outside it, so a slow test clock never holds gClockMutex.
  if (gHasMonotonicClock.load(std::memory_order_acquire)) {
    std::function<uint64_t()> clock;
    {
      std::lock_guard<std::mutex> lock(gClockMutex);
      clock = gMonotonicClock;
    }
    // The flag may be stale by now; an empty copy falls back to the real clock.
    if (clock) return clock();
  }
  return RealBootTimeMs();
}

void SetMonotonicClockForTests(std::function<uint64_t()> clock) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  // The flag follows whether the function is non-empty, so passing nullptr turns the test clock
  // off.
  gHasMonotonicClock.store(static_cast<bool>(clock), std::memory_order_release);
  gMonotonicClock = std::move(clock);
}

bool HasMonotonicClockForTests() { return gHasMonotonicClock.load(std::memory_order_acquire); }

void SetLocalTimeForTests(std::function<void(SYSTEMTIME*)> source) {
  std::lock_guard<std::mutex> lock(gClockMutex);
  gHasLocalTimeSource.store(static_cast<bool>(source), std::memory_order_release);
  gLocalTimeSource = std::move(source);
}

}  // namespace platform

void GetLocalTime(SYSTEMTIME* time) {
  if (!time) return;
  if (platform::gHasLocalTimeSource.load(std::memory_order_acquire)) {
    std::function<void(SYSTEMTIME*)> source;
    {
      std::lock_guard<std::mutex> lock(platform::gClockMutex);
      source = platform::gLocalTimeSource;
    }
    if (source) {
      source(time);
      return;
    }
  }
  platform::RealLocalTime(time);
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  if (!time) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *time = UnixTimeToFileTime(ts.tv_sec, ts.tv_nsec);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
  if (!systemTime || !fileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const SYSTEMTIME& t = *systemTime;
  // The month is range-checked before DaysInMonth is reached, so its table is never indexed
  // outside 1..12.
  if (t.wYear < 1601 || t.wYear > 30827 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
      t.wDay > platform::DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 ||
      t.wSecond > 59 || t.wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // For example, 1601-01-01 gives 0 days and FILETIME 0, while 1970-01-01 gives 134774 days, which
  // is 116444736000000000 units.
  int64_t days = platform::DaysFromCivil(t.wYear, t.wMonth, t.wDay) - platform::kDays1601;
  int64_t seconds = static_cast<int64_t>(t.wHour) * 3600 + t.wMinute * 60 + t.wSecond;
  int64_t units = days * platform::kUnitsPerDay + seconds * platform::kUnitsPerSecond +
                  static_cast<int64_t>(t.wMilliseconds) * 10000;
  *fileTime = platform::FileTimeFromUint64(static_cast<uint64_t>(units));
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t value = platform::FileTimeToUint64(*fileTime);
  // Larger values would turn negative in the signed arithmetic below.
  if (value > 0x7FFFFFFFFFFFFFFFull) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t units = static_cast<int64_t>(value);
  int64_t days = units / platform::kUnitsPerDay;
  int64_t rest = units % platform::kUnitsPerDay;
  int64_t year;
  unsigned month, day;
  platform::CivilFromDays(days + platform::kDays1601, &year, &month, &day);
  systemTime->wYear = static_cast<WORD>(year);
  systemTime->wMonth = static_cast<WORD>(month);
  systemTime->wDay = static_cast<WORD>(day);
  // Sunday is 0, so day 0 gives 1 and day 6 gives 0.
  systemTime->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  int64_t seconds = rest / platform::kUnitsPerSecond;
  systemTime->wHour = static_cast<WORD>(seconds / 3600);
  systemTime->wMinute = static_cast<WORD>(seconds / 60 % 60);
  systemTime->wSecond = static_cast<WORD>(seconds % 60);
  // A millisecond is 10000 units.
  systemTime->wMilliseconds = static_cast<WORD>(rest % platform::kUnitsPerSecond / 10000);
  return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
  if (!utc || !local) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The zone's current offset, as Windows applies it (not the offset that
  // was in force at the given time).
  time_t now = time(nullptr);
  struct tm tmNow;
  localtime_r(&now, &tmNow);
  // tm_gmtoff is in seconds east of UTC; UTC+8 gives 288,000,000,000 units.
  int64_t offset = static_cast<int64_t>(tmNow.tm_gmtoff) * platform::kUnitsPerSecond;
  uint64_t value = platform::FileTimeToUint64(*utc);
  // A margin of 14 hours of units keeps the addition below from overflowing for offsets up to +14
  // h.
  if (value > 0x7FFFFFFFFFFFFFFFull - 14ull * 3600 * platform::kUnitsPerSecond) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t result = static_cast<int64_t>(value) + offset;
  // Happens only for a time shortly after 1601 in a zone west of UTC.
  if (result < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *local = platform::FileTimeFromUint64(static_cast<uint64_t>(result));
  return TRUE;
}

FILETIME UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds) {
  // Floor division keeps negative nanoseconds (before 1970) exact.
  int64_t extraSeconds = nanoseconds / 1000000000;
  // C++ division truncates, so a negative nanosecond count is moved into range here. For -1 ns,
  // nanos becomes 999999999 and extraSeconds becomes -1.
  int64_t nanos = nanoseconds % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --extraSeconds;
  }
  int64_t units = (seconds + extraSeconds) * platform::kUnitsPerSecond + nanos / 100 +
                  platform::kUnixEpochInFileTime;
  // Times before 1601 are clamped to FILETIME 0.
  if (units < 0) units = 0;
  return platform::FileTimeFromUint64(static_cast<uint64_t>(units));
}

void Sleep(DWORD milliseconds) {
  struct timespec request;
  request.tv_sec = static_cast<time_t>(milliseconds / 1000);
  request.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
  // nanosleep writes the time still to sleep back into request, so a signal resumes the sleep with
  // only the rest; any other error ends it.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}
