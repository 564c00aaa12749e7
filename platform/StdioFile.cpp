// Flushing and cutting open stdio streams.
#include "platform/StdioFile.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/WinPath.h"

namespace platform {

bool FlushToDisk(FILE* file) {
  if (file == nullptr) {
    errno = EBADF;
    return false;
  }
  if (std::fflush(file) != 0) return false;
  // The flush must come first, because fsync only sees bytes that the stream has already handed to
  // the descriptor.
  return ::fsync(::fileno(file)) == 0;
}

bool TruncateFile(FILE* file, uint64_t size) {
  if (file == nullptr) {
    errno = EBADF;
    return false;
  }
  std::fflush(file);
  const bool cut = ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
  // ftruncate's errno is kept because fseek and clearerr below may change it, and the caller reads
  // the cause of a failed cut.
  const int error = errno;
  // Drops what the stream had buffered and forgets an earlier write error.
  std::fseek(file, 0, SEEK_END);
  std::clearerr(file);
  errno = error;
  return cut;
}

bool LockFileAtPath(FILE* file, const std::wstring& path, bool wait) {
  if (file == nullptr) {
    errno = EBADF;
    return false;
  }
  const int fd = ::fileno(file);
  int locked;
  do {
    locked = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return false;
  struct stat held;
  struct stat named;
  // The same device and inode show that the path still names the locked file; a file renamed or
  // replaced after opening would leave the lock on a file the path no longer reaches.
  if (::fstat(fd, &held) == 0 && ::stat(ToNativePath(path).c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return true;
  ::flock(fd, LOCK_UN);
  // The lock is released first, and ENOENT then tells the caller that the path names another file
  // or none.
  errno = ENOENT;
  return false;
}

}  // namespace platform
