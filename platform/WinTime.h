// Clocks and calendar times: the monotonic millisecond clock, local time with
// milliseconds, and SYSTEMTIME/FILETIME arithmetic (FILETIME counts 100 ns
// units since 1601-01-01 UTC). Both clocks can be replaced by tests so that
// time-outs and time-stamped names are tested without sleeping. The clocks
// never fail; a conversion gives FALSE (ERROR_INVALID_PARAMETER) for a field
// or time out of range. All functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>

#include "WinTypes.h"

namespace platform {

// Milliseconds since boot from CLOCK_BOOTTIME (CLOCK_MONOTONIC when the
// kernel lacks it), or the test clock when one is set. Never fails.
uint64_t BootTimeMs();

// Replaces BootTimeMs (nullptr restores the real clock).
void SetMonotonicClockForTests(std::function<uint64_t()> clock);
// True while a test clock replaces BootTimeMs.
bool HasMonotonicClockForTests();

// Replaces the source of GetLocalTime (nullptr restores the real clock).
void SetLocalTimeForTests(std::function<void(SYSTEMTIME*)> source);

}  // namespace platform

// Current local time with milliseconds (localtime_r), day of week filled.
void GetLocalTime(SYSTEMTIME* time);

// Current UTC time as a FILETIME.
void GetSystemTimeAsFileTime(FILETIME* time);

// Calendar conversions with the Win32 results: FALSE for a field out of range
// (month 0 or 13, day 32, year before 1601 or after 30827, ...).
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);

// UTC FILETIME to local FILETIME with the current offset of the local zone.
BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);

// FILETIME of a Unix time in seconds and nanoseconds (UTC).
FILETIME UnixTimeToFileTime(int64_t seconds, int64_t nanoseconds);

// Blocks the calling thread for `milliseconds`.
void Sleep(DWORD milliseconds);
