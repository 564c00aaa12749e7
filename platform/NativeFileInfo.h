// What the file functions share: the Win32 error for a failed native call,
// and the Windows view (attributes, FILETIMEs, find data) of a stat result.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/WinFile.h"

namespace platform {

// The Win32 error that the Windows call would leave when the native call on
// `native` failed with `err`: ENOENT becomes ERROR_FILE_NOT_FOUND when the
// parent directory exists, else ERROR_PATH_NOT_FOUND (a missing drive too).
DWORD Win32ErrorFromErrno(int err, const std::string& native);

// FILE_ATTRIBUTE_DIRECTORY for a directory; FILE_ATTRIBUTE_ARCHIVE for
// anything else, plus FILE_ATTRIBUTE_READONLY when no write bit is set.
DWORD AttributesOfStat(const struct stat& st);

FILETIME FileTimeOfTimespec(const struct timespec& ts);

// Fills `data` for the entry `name` (UTF-8) with the stat result `st`;
// names longer than MAX_PATH-1 characters are cut.
void FillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAW* data);

}  // namespace platform
