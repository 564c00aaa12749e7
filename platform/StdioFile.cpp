// Flushing and cutting open stdio streams.
#include "platform/StdioFile.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

bool FlushToDisk(FILE* file) {
  if (file == nullptr) {
    errno = EBADF;
    return false;
  }
  if (std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

bool TruncateFile(FILE* file, uint64_t size) {
  if (file == nullptr) {
    errno = EBADF;
    return false;
  }
  std::fflush(file);
  const bool cut = ::ftruncate(::fileno(file), static_cast<off_t>(size)) == 0;
  const int error = errno;
  // Drops what the stream had buffered and forgets an earlier write error.
  std::fseek(file, 0, SEEK_END);
  std::clearerr(file);
  errno = error;
  return cut;
}

}  // namespace platform
