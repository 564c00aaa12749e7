/*
 * An event source handle is a heap EventSource holding the UTF-8 source name; RegisterEventSourceW
 * makes it, ReportEventW writes through it and DeregisterEventSource deletes it. A report joins
 * its strings, converts them and, under one lock, opens syslog with the source's identity, writes
 * one entry and closes it again.
 */
#include "platform/WinEventLog.h"

#include <syslog.h>

#include <mutex>
#include <string>

#include "platform/TextConvert.h"

namespace {

struct EventSource {
  std::string identity;
};

// openlog keeps one identity for the process: each entry sets its own.
std::mutex g_syslogLock;

// Success, audit success and any unknown type all fall to LOG_NOTICE.
int PriorityOf(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    case EVENTLOG_INFORMATION_TYPE:
      return LOG_INFO;
    default:
      return LOG_NOTICE;
  }
}

}  // namespace

HANDLE RegisterEventSourceW(const wchar_t* serverName, const wchar_t* sourceName) {
  if ((serverName != nullptr && serverName[0] != L'\0') || sourceName == nullptr ||
      sourceName[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSource{platform::Utf8FromWide(sourceName)};
}

BOOL ReportEventW(HANDLE eventLog, WORD type, WORD, DWORD, void*, WORD numStrings, DWORD,
                  const wchar_t** strings, void*) {
  if (eventLog == nullptr || eventLog == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::wstring message;
  // A null array gives an empty message; a null entry leaves an empty line, so {L"a", nullptr,
  // L"b"} becomes "a\n\nb".
  for (WORD i = 0; strings != nullptr && i < numStrings; ++i) {
    if (i > 0) message += L'\n';
    if (strings[i] != nullptr) message += strings[i];
  }
  const std::string text = platform::Utf8FromWide(message);
  const EventSource* source = static_cast<EventSource*>(eventLog);
  std::lock_guard<std::mutex> lock(g_syslogLock);
  openlog(source->identity.c_str(), LOG_PID, LOG_DAEMON);
  // The "%s" format prints percent signs in the message literally.
  syslog(PriorityOf(type), "%s", text.c_str());
  closelog();
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE eventLog) {
  if (eventLog == nullptr || eventLog == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete static_cast<EventSource*>(eventLog);
  return TRUE;
}
