// Crash handling: a filter run for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT, and the text crash report that stands in for a minidump. A report
// that cannot be written is skipped; the crash then takes its course.
//
// SetUnhandledExceptionFilter installs handlers for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT that run on an alternate signal stack (the installing
// thread gets one here; xThread workers get one each through
// ThreadCrashStack; other threads run the handler on their own stack). The
// first crashing thread writes out what the buffered outputs (the process
// log, the console) still hold, then calls the filter; a thread that crashes
// meanwhile waits for it. Then the signal's default action is restored and the signal
// raised again, so the process ends as it would have, with a core file when
// the core size limit allows one.
//
// The filter runs inside a signal handler: it may only use the
// async-signal-safe helpers below and memory prepared beforehand.
#pragma once

#include "WinTypes.h"

// What the handler knows of the fault.
struct EXCEPTION_POINTERS {
  int signalNumber;
  int signalCode;      // si_code
  void* faultAddress;  // si_addr
  DWORD threadId;
  void* context;       // the ucontext_t of the fault
};

typedef LONG (*LPTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exception);

constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

// Installs `filter` (null: crashes write nothing) and returns the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

namespace platform {

// Async-signal-safe. Creates the native directory and its missing parents;
// true when it exists at the end.
bool CreateCrashDirectory(const char* nativeDirectory);

// Async-signal-safe. The local time, from the clock and the zone offset taken
// when the filter was installed (a daylight-saving change during the run
// is not seen).
void GetCrashLocalTime(SYSTEMTIME* time);

// Async-signal-safe. Writes the text crash report to `nativePath` (created or
// truncated): signal, code, fault address, thread and process id, the dump
// level, the backtrace of the crashing thread and the memory map. A dump
// level without the full-memory bit (2) also switches core files off for the
// coming default action; with it the operator's core size limit stays.
// False when the file cannot be created.
bool WriteCrashReport(const char* nativePath, int dumpLevel, const EXCEPTION_POINTERS* exception);

}  // namespace platform
