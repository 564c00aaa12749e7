// Named mutexes as abstract-namespace Unix sockets.
#include "platform/NamedMutex.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/TextConvert.h"

namespace platform {

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::Result NamedMutex::Create(const std::wstring& name) {
  // The previous name is released before anything can fail, so after any failure nothing is held.
  Close();
  const char* scope = std::getenv("ZORV_MUTEX_SCOPE");
  const std::string text = std::string(scope != nullptr ? scope : "") + Utf8FromWide(name);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the name lives in the abstract namespace.
  if (text.empty() || text.size() > sizeof(address.sun_path) - 1) {
    // One byte of sun_path goes to the leading NUL, so at most sizeof(sun_path) - 1 name bytes
    // fit, which is 107 on Linux.
    errno = EINVAL;
    return Result::kFailed;
  }
  std::memcpy(address.sun_path + 1, text.data(), text.size());
  // The length counts only the NUL and the name bytes; abstract names are not NUL-terminated, so
  // any further zero bytes would become part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Result::kFailed;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // errno is saved because close may change it, and callers read it after kFailed.
    const int error = errno;
    ::close(fd);
    errno = error;
    return error == EADDRINUSE ? Result::kAlreadyExists : Result::kFailed;
  }
  // The open socket is the hold: the kernel frees the name once fd_ is closed.
  fd_ = fd;
  return Result::kCreated;
}

void NamedMutex::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
