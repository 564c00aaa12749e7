/*
 * Turns the results of POSIX calls into what Win32 callers expect: errno values become Win32 error
 * codes, and stat results become attributes, FILETIMEs and WIN32_FIND_DATAW. FillFindData builds
 * on AttributesOfStat and FileTimeOfTimespec. Win32ErrorFromErrno looks at the file system again
 * only for ENOENT, to tell a missing file from a missing directory on the way.
 */
#include "platform/NativeFileInfo.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/TextConvert.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"

namespace platform {
namespace {

bool IsDirectory(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The Win32 error for a failed call on `native` with `err` set.
DWORD Win32ErrorFromErrno(int err, const std::string& native) {
  switch (err) {
    case ENOENT:
      // Windows tells a missing file from a missing directory on the way;
      // a missing drive is a missing path.
      if (IsDriveRoot(native)) return ERROR_PATH_NOT_FOUND;
      // The parent is checked with stat, so a parent reached through a link to a directory still
      // counts as existing.
      return IsDirectory(NativeParent(native)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    default:  // EACCES, EPERM, EROFS, EISDIR, EBUSY ...
      return ERROR_ACCESS_DENIED;
  }
}

FILETIME FileTimeOfTimespec(const struct timespec& ts) {
  return UnixTimeToFileTime(ts.tv_sec, ts.tv_nsec);
}

DWORD AttributesOfStat(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
  // Read-only means no write bit for anyone: mode 0444 gives ARCHIVE | READONLY, while 0644 or
  // even 0400|0020 gives ARCHIVE only.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

void FillFindData(const std::string& name, const struct stat& st, WIN32_FIND_DATAW* data) {
  // Zeroing first leaves both size fields 0 for a directory and every field not set below empty.
  std::memset(data, 0, sizeof(*data));
  data->dwFileAttributes = AttributesOfStat(st);
  data->ftCreationTime = FileTimeOfTimespec(st.st_ctim);
  data->ftLastAccessTime = FileTimeOfTimespec(st.st_atim);
  data->ftLastWriteTime = FileTimeOfTimespec(st.st_mtim);
  if (!S_ISDIR(st.st_mode)) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // The 64-bit size is split into two DWORDs: 5 GiB (0x140000000) gives nFileSizeHigh 1 and
    // nFileSizeLow 0x40000000.
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFFu);
  }
  std::wstring wide = WideFromUtf8(name);
  // At most MAX_PATH - 1 characters are copied, leaving room for the terminating NUL in cFileName.
  size_t length = wide.size() < MAX_PATH - 1 ? wide.size() : MAX_PATH - 1;
  std::memcpy(data->cFileName, wide.data(), length * sizeof(wchar_t));
  data->cFileName[length] = L'\0';
}

}  // namespace platform
