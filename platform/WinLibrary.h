// Run-time loaded libraries: LoadLibraryW, GetProcAddress and FreeLibrary
// over dlopen, dlsym and dlclose. The path keeps its Windows form and goes
// through ToNativePath (WinPath.h); a name without a backslash is searched
// like any dlopen name. Each successful LoadLibraryW takes one reference, so
// a library stays loaded until its last FreeLibrary.
// Failures: LoadLibraryW gives nullptr (ERROR_MOD_NOT_FOUND), GetProcAddress
// gives nullptr (ERROR_PROC_NOT_FOUND), FreeLibrary FALSE
// (ERROR_INVALID_HANDLE). All functions are thread-safe.
#pragma once

#include "WinTypes.h"

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

// Address of an exported function; callers cast it to the function's type
// (void (*)() converts to any function pointer type without a warning).
typedef void (*FARPROC)();

HMODULE LoadLibraryW(const wchar_t* fileName);
FARPROC GetProcAddress(HMODULE module, const char* procName);
BOOL FreeLibrary(HMODULE module);
