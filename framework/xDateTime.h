// A local date-time value (a SYSTEMTIME) with token formatting and
// differences in whole seconds and days. It knows no time zones: values are
// local time as GetLocalTime gives it. A value is not shared between threads
// without the caller's own lock; the static functions are thread-safe.
//
// Format tokens, replaced in this order: "yyyy" year, "mm" month, "dd" day,
// "hh" hour, "mi" minute, "ss" second, "ms" milliseconds. The first "mm" at
// or after the first "hh" means minutes, so "yyyy-mm-dd hh:mm:ss" reads as
// year-month-day hour:minute:second.
#pragma once

#include <cstdint>
#include <string>

#include "framework/xObject.h"
#include "platform/WinTypes.h"

class xDateTime : public xObject {
 public:
  // 1899-12-30 00:00:00.000, a Saturday.
  xDateTime();
  // Takes all fields; a year before 1899 becomes 1899-12-30 with the time of
  // day kept and the day of week recomputed.
  explicit xDateTime(SYSTEMTIME time);
  xDateTime(const xDateTime& other) = default;
  xDateTime& operator=(const xDateTime& other) = default;
  ~xDateTime() override = default;

  // The current local time.
  static xDateTime Now();

  WORD GetYear() const { return m_time.wYear; }
  WORD GetMonth() const { return m_time.wMonth; }
  WORD GetDay() const { return m_time.wDay; }

  const SYSTEMTIME* GetSystemTime() const { return &m_time; }
  void GetSystemTime(SYSTEMTIME& time) const { time = m_time; }
  // Replaces all fields as given (no year check).
  void SetSystemTime(SYSTEMTIME time) { m_time = time; }

  // Day of week (0 = Sunday) from year, month and day.
  void ComputeDayOfWeek();

  static std::wstring Format(std::wstring pattern, const SYSTEMTIME& time);
  static std::wstring Format(std::wstring pattern, const xDateTime& value);
  // The narrow pattern and result are in the system code page.
  static std::string FormatA(const xDateTime& value, std::string pattern);

  // "yyyy-mm-dd hh:mm:ss".
  std::wstring ToString() const;
  std::string ToStringA() const;

  // a - b in whole seconds / whole days, truncated toward zero. A value that
  // is no valid calendar time counts as 0 (the FILETIME origin, 1601).
  static int64_t DiffSeconds(xDateTime a, xDateTime b);
  static int32_t DiffDays(xDateTime a, xDateTime b);

 private:
  SYSTEMTIME m_time;
};
