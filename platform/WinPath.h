// Windows-form paths inside the program, native paths at the file-system
// boundary, and the drive map.
//
// Every path text in the program keeps its Windows form ("D:\gZORVStore\",
// "..\database.ini"). ToNativePath is the one place where such a text becomes
// a Linux path:
//   Z:\a\b          -> /a/b            (drive Z is the Linux root)
//   X:\a\b (any X)  -> <drive root of x>/a/b   (letters case-insensitive)
//   \a\b            -> /a/b
//   a\b             -> a/b             (relative to the working directory)
// The drive root of letter x is $ZORV_DRIVES/x when ZORV_DRIVES is set, else
// <platform root>/drives/x, where the platform root is the parent of the
// program's directory. A drive exists when its root directory exists; the
// program never creates a drive root.
//
// Thread safety: all functions may be called from any thread. The test
// override of the module path is meant to be set before threads start.
#pragma once

#include <string>

#include "WinTypes.h"

namespace platform {

// Native path of a Windows-form path (see above). Wide texts are UTF-32 here;
// native file names are UTF-8.
std::string ToNativePath(const std::wstring& windowsPath);

// Windows form of a native path: an absolute path becomes "Z:\...", a relative
// one keeps its form with backslashes.
std::wstring ToWindowsPath(const std::string& nativePath);

// False when a name in the path holds a character that Windows refuses in
// file names (< > : " | ? * or a control character); the colon of a leading
// drive letter ("D:") is allowed. Creating such a path fails with
// ERROR_INVALID_NAME, so "data:\x\" is refused as it is on Windows.
bool IsValidWindowsPath(const std::wstring& windowsPath);

// Native directory that holds the entry (trailing slashes ignored): "." for
// a name without a slash, "/" for an entry of the root.
std::string NativeParent(const std::string& nativePath);

// Native directory of drive `letter` (no trailing slash). "/" for Z.
std::string DriveRoot(wchar_t letter);

// True when the drive's root directory exists.
bool DriveExists(wchar_t letter);

// True when the native path is exactly the root of some drive (so creating
// or removing it must fail).
bool IsDriveRoot(const std::string& nativePath);

// Native path of the running program: /proc/self/exe, or the test override.
std::string ModulePathNative();

// Parent of the program's directory (native, no trailing slash).
std::string PlatformRoot();

// Makes the program appear to run from `nativeExePath` (tests run from a
// temporary platform root). An empty text restores /proc/self/exe.
void SetModulePathForTests(const std::string& nativeExePath);

}  // namespace platform

// GetModuleFileNameW/A: the program path in Windows form
// ("Z:\opt\zorv\Kelvane\Kelvane"). The module handle must be null (the program itself).
// Copies at most size-1 characters plus a terminator; returns the characters
// copied without the terminator, or 0 on failure (SetLastError). When the
// buffer is too small it is filled and truncated and size is returned, as on
// Windows. The narrow form is in the system code page (GBK).
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
