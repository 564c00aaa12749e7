// The kernel id of the calling thread (gettid), the number that the log lines,
// the console lines and `top -H` show. Read afresh at every call, so that a
// forked child sees its own. Thread-safe.
#pragma once

#include "platform/WinTypes.h"

DWORD GetCurrentThreadId();
