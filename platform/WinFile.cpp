// Files and directories by Windows-form path. Every function turns its path
// into a native one with ToNativePath and maps errno to the Win32 error the
// Windows call would leave.
#include "platform/WinFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/FileTimeMath.h"
#include "platform/FindSearch.h"
#include "platform/HandleTable.h"
#include "platform/NativeFileInfo.h"
#include "platform/WinPath.h"

DWORD GetFileAttributesW(const wchar_t* path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  // An empty native path is reported as ERROR_PATH_NOT_FOUND without calling stat.
  std::string native = platform::ToNativePath(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) {
    SetLastError(native.empty() ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(errno, native));
    return INVALID_FILE_ATTRIBUTES;
  }
  return platform::AttributesOfStat(st);
}

HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
  if (!pattern || !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = ERROR_SUCCESS;
  // Start fills data with the first match; on failure it returns null and leaves the Win32 error
  // in error.
  std::shared_ptr<platform::FindSearch> search = platform::FindSearch::Start(pattern, data, &error);
  if (!search) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  // The handle table takes ownership of the search; FindClose removes it again.
  return platform::AddHandle(std::move(search));
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* data) {
  // The kind check makes a handle of another kind, as well as an unknown one, fail here; the
  // returned shared_ptr keeps the search alive during Next.
  std::shared_ptr<platform::HandleObject> object =
      platform::FindHandle(search, platform::HandleObject::Kind::kFind);
  if (!object || !data) {
    // The handle is judged first: a bad handle with null data reports ERROR_INVALID_HANDLE.
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (static_cast<platform::FindSearch*>(object.get())->Next(data)) return TRUE;
  SetLastError(ERROR_NO_MORE_FILES);
  return FALSE;
}

BOOL FindClose(HANDLE search) {
  const platform::HandleObject::Kind kind = platform::HandleObject::Kind::kFind;
  // Passing the kind lets only find handles be removed; any other handle stays and fails with
  // ERROR_INVALID_HANDLE.
  if (!platform::RemoveHandle(search, &kind)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(const wchar_t* path, void* securityAttributes) {
  if (!path || path[0] == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Checks run in a fixed order, empty path, invalid name, drive root, then mkdir, so each case
  // gets its own error.
  if (!platform::IsValidWindowsPath(path)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  if (platform::IsDriveRoot(native)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::mkdir(native.c_str(), 0777) != 0) {
    int err = errno;
    // ENOENT here means a missing parent, reported as ERROR_PATH_NOT_FOUND.
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(err, native));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(const wchar_t* path) {
  if (!path || path[0] == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  if (platform::IsDriveRoot(native)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::rmdir(native.c_str()) != 0) {
    int err = errno;
    // ENOTDIR, as for a regular file or a path through one, becomes ERROR_DIRECTORY.
    SetLastError(err == ENOTDIR ? ERROR_DIRECTORY : platform::Win32ErrorFromErrno(err, native));
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileW(const wchar_t* path) {
  if (!path || path[0] == L'\0') {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  struct stat st;
  // lstat keeps a symbolic link to a directory deletable as a link; only a real directory is
  // refused.
  if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(native.c_str()) != 0) {
    SetLastError(platform::Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  return TRUE;
}

BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) {
  if (!from || !to || from[0] == L'\0' || to[0] == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the target's name is validated; the source must merely exist.
  if (!platform::IsValidWindowsPath(to)) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string source = platform::ToNativePath(from);
  std::string target = platform::ToNativePath(to);
  if (platform::IsDriveRoot(source) || platform::IsDriveRoot(target)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct stat sourceStat;
  // lstat makes a symbolic link move itself, not what it points to.
  if (::lstat(source.c_str(), &sourceStat) != 0) {
    SetLastError(platform::Win32ErrorFromErrno(errno, source));
    return FALSE;
  }
  struct stat targetStat;
  bool targetExists = ::lstat(target.c_str(), &targetStat) == 0;
  // A target with the same device and inode as the source, such as the same path, does not count
  // as an existing target.
  bool sameFile = targetExists && targetStat.st_dev == sourceStat.st_dev &&
                  targetStat.st_ino == sourceStat.st_ino;
  if (targetExists && !sameFile) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // Windows never replaces a directory, nor a file by a directory.
    if (S_ISDIR(targetStat.st_mode) || S_ISDIR(sourceStat.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  int result;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    // rename replaces an existing file atomically.
    result = ::rename(source.c_str(), target.c_str());
  } else {
    // No replacing: the kernel refuses atomically when the target appeared
    // meanwhile; file systems without that flag get the checked rename.
    result = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE; the plain rename
    // then relies on the lstat check above.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
      result = ::rename(source.c_str(), target.c_str());
  }
  if (result != 0) {
    int err = errno;
    // ENOENT becomes ERROR_PATH_NOT_FOUND; other errors are mapped against the target path.
    SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : platform::Win32ErrorFromErrno(err, target));
    return FALSE;
  }
  return TRUE;
}

FILE* _wfopen(const wchar_t* path, const wchar_t* mode) {
  if (!path || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  std::string nativeMode;
  // Example: "rt,ccs=UTF-8" keeps "r", drops the t, stops at the comma and ends as "re" after the
  // close-on-exec flag.
  for (const wchar_t* c = mode; *c; ++c) {
    if (*c == L't') continue;  // text mode: the same bytes on Linux
    if (*c == L',') break;     // ",ccs=..." encodings are not supported
    nativeMode.push_back(static_cast<char>(*c));
  }
  nativeMode.push_back('e');  // close on exec
  // An invalid path fails with errno EINVAL, like a null argument.
  if (!platform::IsValidWindowsPath(path)) {
    errno = EINVAL;
    return nullptr;
  }
  std::string native = platform::ToNativePath(path);
  return std::fopen(native.c_str(), nativeMode.c_str());
}

BOOL GetFileTimesByName(const wchar_t* path, FILETIME* creation, FILETIME* lastAccess,
                        FILETIME* lastWrite) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    SetLastError(platform::Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  // Each out pointer may be null; the creation slot gets the change time, since stat gives no
  // birth time here.
  if (creation) *creation = platform::FileTimeOfTimespec(st.st_ctim);
  if (lastAccess) *lastAccess = platform::FileTimeOfTimespec(st.st_atim);
  if (lastWrite) *lastWrite = platform::FileTimeOfTimespec(st.st_mtim);
  return TRUE;
}

BOOL GetFileSizeByPath(const wchar_t* path, ULONGLONG* size) {
  if (!path || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    SetLastError(platform::Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  *size = S_ISDIR(st.st_mode) ? 0 : static_cast<ULONGLONG>(st.st_size);
  return TRUE;
}

BOOL SetFileWriteTimeByName(const wchar_t* path, const FILETIME* lastWrite) {
  if (!path || !lastWrite) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string native = platform::ToNativePath(path);
  // FILETIME counts 100 ns units from 1601; subtracting the epoch offset gives units from 1970,
  // negative for earlier times.
  int64_t units = static_cast<int64_t>(platform::FileTimeToUint64(*lastWrite)) -
                  platform::kUnixEpochInFileTime;
  int64_t seconds = units / 10000000;
  int64_t rest = units % 10000000;
  // Floor division keeps the nanoseconds non-negative: units -5 gives seconds 0 and rest -5,
  // corrected to seconds -1 and rest 9999995, so 999999500 ns.
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec times[2];
  // UTIME_OMIT leaves the access time untouched; its tv_sec is ignored.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  // Flags 0 follow a symbolic link and set the time of its target.
  if (::utimensat(AT_FDCWD, native.c_str(), times, 0) != 0) {
    SetLastError(platform::Win32ErrorFromErrno(errno, native));
    return FALSE;
  }
  return TRUE;
}
