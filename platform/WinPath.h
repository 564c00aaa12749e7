// Windows-form paths inside the program, native paths at the file-system
// boundary, the drive map and the program's own path.
//
// Every path text in the program keeps its Windows form ("D:\gZORVStore\",
// "..\database.ini"). ToNativePath is the one place where such a text becomes
// a Linux path:
//   Z:\a\b          -> /a/b            (drive Z is the Linux root)
//   X:\a\b (any X)  -> <drive root of x>/a/b   (letters case-insensitive)
//   \a\b            -> /a/b
//   a\b             -> a/b             (relative to the working directory)
// "." and ".." are resolved by text first, as Windows resolves them: ".."
// never climbs above a drive root (or above "/" for Z: and rooted paths), and
// "a\missing\..\b" is "a\b" whether or not "a\missing" exists. Only a relative
// path keeps the ".." that climb above its start. The text ends at a NUL, as
// a C string would.
// The drive root of letter x is $ZORV_DRIVES/x when ZORV_DRIVES is set, else
// <platform root>/drives/x, where the platform root is the parent of the
// program's directory. A drive exists when its root directory exists; the
// program never creates a drive root.
//
// Nothing here fails: an unreadable module path gives empty texts, and a path
// on a missing drive names nothing, so file calls on it fail. All functions
// may be called from any thread; the test override of the module path is
// meant to be set before threads start.
#pragma once

#include <string>

namespace platform {

// Native path of a Windows-form path (see above); wide texts are UTF-32,
// native names UTF-8. An empty text gives an empty path.
std::string ToNativePath(const std::wstring& windowsPath);

// Windows form of a native path: an absolute path becomes "Z:\...", a relative
// one keeps its form with backslashes.
std::wstring ToWindowsPath(const std::string& nativePath);

// False when a name in the path holds a character that Windows refuses in
// file names (< > : " | ? * or a control character); the colon of a leading
// drive letter ("D:") is allowed, so "data:\x\" is refused as on Windows.
bool IsValidWindowsPath(const std::wstring& windowsPath);

// Native directory that holds the entry (trailing slashes ignored): "." for
// a name without a slash, "/" for an entry of the root.
std::string NativeParent(const std::string& nativePath);

// Native directory of drive `letter` (no trailing slash); "/" for Z, "" for a
// character that is no drive letter.
std::string DriveRoot(wchar_t letter);

// True when the drive's root directory exists.
bool DriveExists(wchar_t letter);

// True when the native path is exactly the root of some drive, by name or as
// the same directory reached another way (so creating or removing it fails).
bool IsDriveRoot(const std::string& nativePath);

// The running program's path: native (/proc/self/exe, or the test override)
// and in Windows form ("Z:\opt\zorv\Kelvane\Kelvane"). Empty when unreadable.
std::string ModulePathNative();
std::wstring ModulePath();

// Parent of the program's directory (native, no trailing slash); "." when the
// program's path cannot be read.
std::string PlatformRoot();

// Makes the program appear to run from `nativeExePath` (tests run from a
// temporary platform root). An empty text restores /proc/self/exe.
void SetModulePathForTests(const std::string& nativeExePath);

}  // namespace platform
