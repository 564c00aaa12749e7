// The system log (syslog, facility daemon, with the process id): where the
// service host's events go, under the service name as identity, at notice or
// error level ("journalctl -t <name>" shows them). Writing never fails
// visibly. Thread-safe.
#pragma once

#include <string>

namespace platform {

void WriteSystemLog(const std::wstring& identity, bool error, const std::wstring& message);

}  // namespace platform
