// Each path call turns its Windows-form path into a native one with
// ToNativePath; a Directory works on its descriptor with the *at calls.
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/FileTimeMath.h"
#include "platform/TextConvert.h"
#include "platform/WinPath.h"
#include "platform/WinTime.h"

namespace platform {
namespace {

FILETIME LastWriteOf(const struct stat& st) {
  return UnixTimeToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// A name of one directory entry: no separator, no NUL, not "." or "..".
bool IsPlainName(const std::wstring& name) {
  // The separator set is built with length 3 so the NUL is part of it; the literal alone would end
  // before it.
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(std::wstring(L"\\/\0", 3)) == std::wstring::npos;
}

// The native path, or "" (which every call refuses) for a path to create that
// Windows would refuse or that is a drive root.
std::string NativeToCreate(const std::wstring& path) {
  if (!IsValidWindowsPath(path)) return std::string();
  const std::string native = ToNativePath(path);
  return IsDriveRoot(native) ? std::string() : native;
}

void FillStatus(const struct stat& st, FileStatus* status) {
  status->directory = S_ISDIR(st.st_mode);
  // A directory reports size 0 whatever the file system gives.
  status->size = status->directory ? 0 : static_cast<uint64_t>(st.st_size);
  status->lastWrite = LastWriteOf(st);
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
}

}  // namespace

PathKind GetPathKind(const std::wstring& path) {
  struct stat st;
  const std::string native = ToNativePath(path);
  // stat follows links, so a dangling link reads as missing and a link to a directory as a
  // directory.
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return PathKind::kMissing;
  if (S_ISDIR(st.st_mode)) return PathKind::kDirectory;
  return S_ISREG(st.st_mode) ? PathKind::kFile : PathKind::kOther;
}

bool GetFileStatus(const std::wstring& path, FileStatus* status) {
  struct stat st;
  const std::string native = ToNativePath(path);
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
  FillStatus(st, status);
  return true;
}

bool GetOpenFileStatus(FILE* file, FileStatus* status) {
  struct stat st;
  if (file == nullptr || ::fstat(::fileno(file), &st) != 0) return false;
  FillStatus(st, status);
  return true;
}

FILE* OpenFile(const std::wstring& path, const char* mode) {
  const std::string native = ToNativePath(path);
  if (native.empty() || !IsValidWindowsPath(path)) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = 0;
  // Only the first letter and a '+' anywhere decide the open flags; fdopen below gets the whole
  // mode string.
  switch (mode[0]) {
    case 'r': flags = 0; break;
    case 'w': flags = O_CREAT | O_TRUNC; break;
    case 'a': flags = O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  const bool update = std::strchr(mode, '+') != nullptr;
  flags |= mode[0] == 'r' ? (update ? O_RDWR : O_RDONLY) : (update ? O_RDWR : O_WRONLY);
  // O_NONBLOCK keeps the open of a FIFO from waiting for its other end; the
  // check below then refuses it, so no read or write can block either.
  const int fd = ::open(native.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  // A directory, device or FIFO fails with EINVAL, after its descriptor is closed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* file = ::fdopen(fd, mode);
  // On fdopen failure the descriptor is still open, so it is closed here.
  if (file == nullptr) ::close(fd);
  return file;
}

bool CreateNewFile(const std::wstring& path) {
  const std::string native = NativeToCreate(path);
  if (native.empty()) {
    errno = EINVAL;
    return false;
  }
  // O_EXCL also refuses a link, dangling or not, rather than following it.
  const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool IsPathAbsent(const std::wstring& path) {
  struct stat st;
  const std::string native = ToNativePath(path);
  // lstat, so a dangling link counts as present; an error other than ENOENT, such as no
  // permission, gives false rather than absent.
  return !native.empty() && ::lstat(native.c_str(), &st) != 0 && errno == ENOENT;
}

bool IsNoRoomError(int error) { return error == ENOSPC || error == EDQUOT; }

bool GetFreeSpace(const std::wstring& path, FreeSpace* space) {
  struct statvfs fs;
  const std::string native = ToNativePath(path);
  if (native.empty()) {
    errno = EINVAL;
    return false;
  }
  if (::statvfs(native.c_str(), &fs) != 0) return false;
  // f_bavail counts the blocks free for unprivileged users, in units of f_frsize.
  space->bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // A file system that reports no inode total (f_files 0) is taken as not limited by inodes, with
  // inodes 0.
  space->inodesLimited = fs.f_files != 0;
  space->inodes = space->inodesLimited ? static_cast<uint64_t>(fs.f_favail) : 0;
  return true;
}

bool CreateDirectory(const std::wstring& path) {
  const std::string native = NativeToCreate(path);
  // Mode 0777 is narrowed by the process umask; a missing parent or an existing path makes mkdir
  // fail.
  return !native.empty() && ::mkdir(native.c_str(), 0777) == 0;
}

bool RemoveDirectory(const std::wstring& path) {
  const std::string native = ToNativePath(path);
  return !native.empty() && !IsDriveRoot(native) && ::rmdir(native.c_str()) == 0;
}

bool DeleteFile(const std::wstring& path) {
  const std::string native = ToNativePath(path);
  struct stat st;
  // lstat, so a link to a directory is unlinked as a link while a real directory is refused.
  if (native.empty() || (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return false;
  return ::unlink(native.c_str()) == 0;
}

bool RenameFile(const std::wstring& from, const std::wstring& to) {
  const std::string source = ToNativePath(from);
  const std::string target = NativeToCreate(to);
  if (source.empty() || target.empty() || IsDriveRoot(source)) return false;
  // With RENAME_NOREPLACE an existing target makes the call fail and is left as it is.
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace flag: the checked rename.
  struct stat st;
  // Only a target whose lstat reports ENOENT is renamed onto, so a dangling link there also blocks
  // it; the check and the rename are two separate steps.
  return ::lstat(target.c_str(), &st) != 0 && errno == ENOENT &&
         ::rename(source.c_str(), target.c_str()) == 0;
}

bool ReplaceFile(const std::wstring& from, const std::wstring& to) {
  const std::string source = ToNativePath(from);
  const std::string target = NativeToCreate(to);
  struct stat st;
  if (source.empty() || target.empty() || IsDriveRoot(source) ||
      (::lstat(source.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
    return false;
  // rename replaces an existing target; a directory source was refused by the lstat check above.
  return ::rename(source.c_str(), target.c_str()) == 0;
}

bool SetFileWriteTime(const std::wstring& path, const FILETIME& lastWrite) {
  const std::string native = ToNativePath(path);
  const int64_t units = static_cast<int64_t>(FileTimeToUint64(lastWrite)) - kUnixEpochInFileTime;
  // Division truncates toward zero, so times before 1970 move down one second: one unit before the
  // Unix epoch gives units -1, seconds 0 and rest -1, then seconds -1, rest 9999999, 999999900 ns.
  int64_t seconds = units / 10000000;
  int64_t rest = units % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT keeps the access time; flag 0 follows a link and sets its target's time.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = static_cast<long>(rest * 100);
  return !native.empty() && ::utimensat(AT_FDCWD, native.c_str(), times, 0) == 0;
}

std::unique_ptr<Directory> Directory::Open(const std::wstring& path) {
  const std::string native = ToNativePath(path);
  if (native.empty()) return nullptr;
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Directory>(new Directory(fd));
}

Directory::~Directory() { ::close(fd_); }

std::vector<DirectoryEntry> Directory::List() const {
  std::vector<DirectoryEntry> entries;
  // The stream reads through a descriptor of its own (sharing the offset with
  // ours, hence the rewind).
  const int streamFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  // On success fdopendir takes over streamFd and closedir closes it; on failure it is still ours
  // to close.
  DIR* stream = streamFd < 0 ? nullptr : ::fdopendir(streamFd);
  if (!stream) {
    if (streamFd >= 0) ::close(streamFd);
    return entries;
  }
  ::rewinddir(stream);
  while (const struct dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    // Names with a backslash would read as a separator in the Windows form, and names that are not
    // valid UTF-8 cannot be converted, so both are left out of the list.
    if (name == "." || name == ".." || name.find('\\') != std::string::npos ||
        !IsValidUtf8(name)) {
      continue;
    }
    struct stat own;
    // An entry removed after readdir is skipped.
    if (::fstatat(fd_, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    struct stat target = own;
    const bool link = S_ISLNK(own.st_mode);
    // A dangling link falls back to its own stat, so it lists as a non-directory with the link's
    // own size and time.
    if (link && ::fstatat(fd_, name.c_str(), &target, 0) != 0) target = own;
    const bool targetIsDirectory = S_ISDIR(target.st_mode);
    // The directory flag is the entry's own (false for a link to a directory), while size and
    // write time come from the link's target.
    entries.push_back(DirectoryEntry{
        WideFromUtf8(name), S_ISDIR(own.st_mode), link,
        targetIsDirectory ? 0 : static_cast<uint64_t>(target.st_size), LastWriteOf(target)});
  }
  ::closedir(stream);
  return entries;
}

std::unique_ptr<Directory> Directory::OpenSubdirectory(const std::wstring& name) const {
  if (!IsPlainName(name)) return nullptr;
  const int fd =
      ::openat(fd_, Utf8FromWide(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Directory>(new Directory(fd));
}

bool Directory::DeleteFile(const std::wstring& name) const {
  if (!IsPlainName(name)) return false;
  const std::string native = Utf8FromWide(name);
  struct stat st;
  // Unlike the path form of DeleteFile, this stat follows links, so a link to a directory is
  // refused as well as a directory.
  if (::fstatat(fd_, native.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return false;
  return ::unlinkat(fd_, native.c_str(), 0) == 0;
}

bool Directory::RemoveSubdirectory(const std::wstring& name) const {
  // AT_REMOVEDIR removes only an empty directory, as rmdir does.
  return IsPlainName(name) && ::unlinkat(fd_, Utf8FromWide(name).c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace platform
