// Private-profile (ini) files, with the results of the Win32 functions for
// the calls the programs make: a section and a key are always given.
//
// Reading: sections and keys are compared without case; blanks around keys
// and values are trimmed; one pair of enclosing quotes ('' or "") around a
// value is removed; a value is cut to size-1 characters; a missing file,
// section or key (or a null argument) gives the default (a null default reads
// as ""). Lines are "[section]", "key=value", comments start with ';'. Files
// are read as UTF-8 when they are valid UTF-8, else in the system code page
// (GBK).
//
// Writing: creates a missing file (not a missing directory: that fails with
// ERROR_PATH_NOT_FOUND), adds a missing section at the end of the file and a
// missing key at the end of its section, replaces an existing key's value in
// place and keeps every other line as it was. The new file is written to a
// temporary file in the same directory and renamed over the old one, under an
// advisory lock (flock on the ini file itself, checked again after the wait
// because the rename replaces the file), because both programs write the
// shared ini files; no lock file is left behind. A symbolic link to an ini
// file is followed and stays in place. A file keeps its encoding and line
// breaks. A failed write gives FALSE with the last error ERROR_PATH_NOT_FOUND
// (missing directory), ERROR_INVALID_PARAMETER (a null argument) or
// ERROR_ACCESS_DENIED, and leaves the file as it was. Paths are in Windows
// form (see WinPath.h). Thread-safe.
#pragma once

#include "WinTypes.h"

DWORD GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                               const wchar_t* defaultValue, wchar_t* buffer, DWORD size,
                               const wchar_t* fileName);

// Narrow form: section, key, default and result in the system code page.
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* defaultValue,
                               char* buffer, DWORD size, const char* fileName);

// The number the value begins with (optional sign, decimal digits, or 0x hex),
// 0 when the value has no leading number, the default when the key is missing.
UINT GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, INT defaultValue,
                           const wchar_t* fileName);

BOOL WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key,
                                const wchar_t* value, const wchar_t* fileName);
