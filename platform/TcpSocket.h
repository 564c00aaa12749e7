// What the peer of a connected TCP socket has taken, and the abortive end of
// a connection, for a server that judges a client by what it takes and must
// never let a cut reply look complete. Thread-safe: the calls act on the
// socket alone, and may be made while another thread sends on it.
#pragma once

#include <cstdint>

namespace platform {

// The bytes sent on the socket that the peer's system has acknowledged
// since the connection began (TCP_INFO's bytes_acked): the count grows only
// as the peer takes bytes, whatever the sender writes meanwhile. False when
// the socket cannot be asked (not a TCP socket, closed).
bool GetAcknowledgedBytes(int socket, uint64_t* bytes);

// Ends the connection with a reset at once: what the socket still holds is
// dropped and the peer's next read fails with ECONNRESET instead of seeing
// an orderly end of the stream. The descriptor stays open for its owner,
// whose next poll shows the connection ended (POLLHUP) and whose later
// close sends nothing more. False when the socket could not be reset.
bool ResetConnection(int socket);

}  // namespace platform
