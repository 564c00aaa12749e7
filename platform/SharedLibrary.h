// Libraries loaded at run time (dlopen), found by Windows-form path; a name
// without a backslash is searched as dlopen searches it. Each open takes one
// reference, so a library stays loaded until its last close. Failures give
// null. Thread-safe.
#pragma once

#include <string>

#include "platform/WinTypes.h"

namespace platform {

HMODULE OpenSharedLibrary(const std::wstring& path);
// The entry point `name`; null when the library has none.
FARPROC FindLibraryEntry(HMODULE library, const char* name);
void CloseSharedLibrary(HMODULE library);

}  // namespace platform
