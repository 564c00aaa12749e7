// The kernel id of the calling thread (gettid), the number that the log lines,
// the console lines and `top -H` show. Read once per thread and again after a
// fork, so that a forked child sees its own. Thread-safe; not for signal
// handlers (the first call in a thread reads the kernel's).
#pragma once

#include "platform/WinTypes.h"

DWORD GetCurrentThreadId();
