/*
 * Each thread keeps its own last error, starting at ERROR_SUCCESS.
 */
#include "platform/WinTypes.h"

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD code) { tLastError = code; }
