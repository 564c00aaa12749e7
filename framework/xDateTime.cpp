/*
 * Holds a local date and time as a SYSTEMTIME whose year is at least 1899, formats it by replacing
 * tokens in a pattern, and measures differences between two values. Both constructors leave a
 * valid day of week, either through ComputeDayOfWeek or taken from the given SYSTEMTIME. Format
 * first turns the "mm" after "hh" into "mi" so that minutes and months get different tokens, and
 * only then replaces the tokens. DiffSeconds and DiffDays convert both values to FILETIME counts
 * of 100-nanosecond units and subtract them.
 */
#include "framework/xDateTime.h"

#include <utility>

#include "framework/StringHelpers.h"
#include "platform/FileTimeMath.h"
#include "platform/WinTime.h"

namespace {

constexpr WORD kMinimumYear = 1899;
constexpr int64_t kFileTimeUnitsPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;

// A SYSTEMTIME that SystemTimeToFileTime rejects, such as month 13, yields 0 here instead of
// failing.
int64_t FileTimeOf(const xDateTime& value) {
  FILETIME fileTime;
  if (!SystemTimeToFileTime(value.GetSystemTime(), &fileTime)) return 0;
  return static_cast<int64_t>(platform::FileTimeToUint64(fileTime));
}

// Every occurrence of the token is replaced. Digits hold no letters, so a later token cannot match
// inside an earlier result.
void ReplaceToken(std::wstring& text, const wchar_t* token, const wchar_t* format, int value) {
  std::wstring digits = FormatStringW(format, value);
  ReplaceAllW(text, token, digits);
}

}  // namespace

xDateTime::xDateTime() : m_time() {
  m_time.wYear = kMinimumYear;
  m_time.wMonth = 12;
  m_time.wDay = 30;
  ComputeDayOfWeek();
}

xDateTime::xDateTime(SYSTEMTIME time) : m_time(time) {
  if (m_time.wYear < kMinimumYear) {
    m_time.wYear = kMinimumYear;
    m_time.wMonth = 12;
    m_time.wDay = 30;
    ComputeDayOfWeek();
  }
}

xDateTime xDateTime::Now() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  return xDateTime(now);
}

// Zeller-type rule; C++ division truncates toward zero as designed.
void xDateTime::ComputeDayOfWeek() {
  int y = m_time.wYear;
  int m = m_time.wMonth;
  const int d = m_time.wDay;
  // January and February count as months 13 and 14 of the year before, so the leap day falls at
  // the end of the counted year.
  if (m == 1 || m == 2) {
    y -= 1;
    m += 12;
  }
  const int c = y / 100;
  const int r = y - 100 * c;
  // For 1899-12-30: c=18, r=99, so 4-36+99+24+33+30-1=153, and 153%7=6 is Saturday (0 = Sunday).
  int w = c / 4 - 2 * c + r + r / 4 + (13 * (m + 1)) / 5 + d - 1;
  while (w < 0) w += 7;
  // The loop above lifts a negative sum into range first, so the stored value is 0..6.
  m_time.wDayOfWeek = static_cast<WORD>(w % 7);
}

std::wstring xDateTime::Format(std::wstring pattern, const SYSTEMTIME& time) {
  // The search for "mm" starts at the position of "hh", so a date's "mm" before the hour stays the
  // month. Without an "hh", every "mm" is the month.
  const int hours = FindSubstring(pattern, L"hh", 0);
  if (hours != -1) {
    const int minutes = FindSubstring(pattern, L"mm", hours);
    if (minutes != -1) pattern.replace(static_cast<size_t>(minutes), 2, L"mi");
  }
  ReplaceToken(pattern, L"yyyy", L"%04d", time.wYear);
  ReplaceToken(pattern, L"mm", L"%02d", time.wMonth);
  ReplaceToken(pattern, L"dd", L"%02d", time.wDay);
  ReplaceToken(pattern, L"hh", L"%02d", time.wHour);
  ReplaceToken(pattern, L"mi", L"%02d", time.wMinute);
  ReplaceToken(pattern, L"ss", L"%02d", time.wSecond);
  ReplaceToken(pattern, L"ms", L"%03d", time.wMilliseconds);
  return pattern;
}

std::wstring xDateTime::Format(std::wstring pattern, const xDateTime& value) {
  return Format(std::move(pattern), value.m_time);
}

std::string xDateTime::FormatA(const xDateTime& value, std::string pattern) {
  return WStringToString(Format(StringToWString(pattern), value));
}

std::wstring xDateTime::ToString() const { return Format(L"yyyy-mm-dd hh:mm:ss", *this); }

std::string xDateTime::ToStringA() const { return WStringToString(ToString()); }

int64_t xDateTime::DiffSeconds(xDateTime a, xDateTime b) {
  // The division truncates, so -1.5 seconds gives -1.
  return (FileTimeOf(a) - FileTimeOf(b)) / kFileTimeUnitsPerSecond;
}

int32_t xDateTime::DiffDays(xDateTime a, xDateTime b) {
  // Whole seconds are divided by 86400, so 86399 seconds gives 0 days.
  return static_cast<int32_t>(DiffSeconds(a, b) / kSecondsPerDay);
}
