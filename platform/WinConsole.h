// Console control events and console input.
//
// SetConsoleCtrlHandler: SIGINT arrives as CTRL_C_EVENT and SIGTERM as
// CTRL_SHUTDOWN_EVENT. As on Windows, the handlers run on a thread of their
// own (never inside the signal handler), the most recently added first, until
// one returns TRUE; when none does, the signal's default action ends the
// process. The signals are caught from the first successful add on; reads and
// waits of other threads are not interrupted by them (SA_RESTART).
//
// WaitForConsoleInput: the counterpart of waiting on the standard input
// handle. It looks at file descriptor 0 only, so input already buffered by
// the C library is not seen: callers that mix it with stdio reads make stdin
// unbuffered first (setvbuf(stdin, nullptr, _IONBF, 0)).
// All functions are thread-safe.
#pragma once

#include "WinTypes.h"

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;

typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);

// Adds (add TRUE) or removes (add FALSE) a handler. FALSE with
// ERROR_INVALID_PARAMETER for a null routine or one that is not registered.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);

namespace platform {

// WAIT_OBJECT_0 as soon as a read of standard input would not block (input,
// end of input, or a closed or invalid descriptor); WAIT_TIMEOUT after
// `milliseconds` (INFINITE: no limit) without any.
DWORD WaitForConsoleInput(DWORD milliseconds);

}  // namespace platform
