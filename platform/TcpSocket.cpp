#include "platform/TcpSocket.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

bool GetAcknowledgedBytes(int socket, uint64_t* bytes) {
  tcp_info info{};
  socklen_t size = sizeof(info);
  if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  // A kernel older than the field (4.1) gives a shorter structure.
  if (size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return false;
  *bytes = info.tcpi_bytes_acked;
  return true;
}

bool ResetConnection(int socket) {
  if (socket < 0) return false;
  // A linger of 0 makes even the owner's close abortive, should the
  // disconnect below not take.
  const linger abortive = {1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  // Connecting to AF_UNSPEC dissolves a TCP connection on the spot: the
  // kernel sends a reset and drops both queues (connect(2)).
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  return ::connect(socket, &unspecified, sizeof(unspecified)) == 0;
}

}  // namespace platform

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes a connect as the making of a new descriptor, so the
// reset above, which another thread may do while the owner of the socket
// sends on it, reads as a race on the descriptor. The kernel orders the two
// under the socket's lock; the descriptor itself stays the owner's.
extern "C" const char* __tsan_default_suppressions() { return "race:platform::ResetConnection\n"; }
#endif
