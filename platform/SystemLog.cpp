#include "platform/SystemLog.h"

#include <syslog.h>

#include <mutex>

#include "platform/TextConvert.h"

namespace platform {

void WriteSystemLog(const std::wstring& identity, bool error, const std::wstring& message) {
  const std::string name = Utf8FromWide(identity);
  const std::string text = Utf8FromWide(message);
  // openlog keeps one identity for the process: each entry sets its own.
  static std::mutex* const lock = new std::mutex();
  std::lock_guard<std::mutex> guard(*lock);
  ::openlog(name.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(error ? LOG_ERR : LOG_NOTICE, "%s", text.c_str());
  ::closelog();
}

}  // namespace platform
