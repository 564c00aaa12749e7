// The event log, over syslog(3). An event source is the identity under which
// the entries are written (the service name); the event type picks the
// syslog level: EVENTLOG_SUCCESS and EVENTLOG_AUDIT_SUCCESS notice,
// EVENTLOG_ERROR_TYPE error, EVENTLOG_WARNING_TYPE warning,
// EVENTLOG_INFORMATION_TYPE info. The strings of one event are joined with
// line breaks into one message. Facility daemon, with the process id.
// All functions are thread-safe.
#pragma once

#include "WinTypes.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Local machine only (server null or empty). Null (ERROR_INVALID_PARAMETER)
// for an empty source. Success leaves the thread's last error as it was.
HANDLE RegisterEventSourceW(const wchar_t* serverName, const wchar_t* sourceName);

// The category, event id, user and raw data are not used.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, void* userSid,
                  WORD numStrings, DWORD dataSize, const wchar_t** strings, void* rawData);

BOOL DeregisterEventSource(HANDLE eventLog);
