// Critical sections, events and thread ids.
//
// CRITICAL_SECTION is a recursive mutex, as the Windows section is recursive;
// the spin count has no counterpart and is only stored. Events are manual- or
// auto-reset events built on a mutex and a condition variable. Named events
// live in a process-wide registry: a second CreateEventW with the same name
// opens the same event (its reset mode and initial state are then ignored and
// GetLastError gives ERROR_ALREADY_EXISTS). Handles are closed with
// CloseHandle; a named event lives until its last handle is closed.
// All functions are thread-safe.
#pragma once

#include "WinTypes.h"

struct CRITICAL_SECTION {
  void* impl = nullptr;  // owned recursive mutex
  DWORD spinCount = 0;
};

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void InitializeCriticalSection(CRITICAL_SECTION* section);
DWORD SetCriticalSectionSpinCount(CRITICAL_SECTION* section, DWORD spinCount);
void DeleteCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);

// Security attributes are not used; pass nullptr. name may be nullptr.
// Returns nullptr on failure.
HANDLE CreateEventW(void* securityAttributes, BOOL manualReset, BOOL initialState,
                    const wchar_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the event is signalled or `milliseconds` passed (INFINITE: no
// limit). Returns WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for a bad handle.
// An auto-reset event is reset by the wait that it releases.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);

// Closes a handle made by any of the platform's Create functions.
// FALSE (ERROR_INVALID_HANDLE) for nullptr or INVALID_HANDLE_VALUE.
BOOL CloseHandle(HANDLE handle);

// Kernel thread id of the calling thread (gettid) and the process id.
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
