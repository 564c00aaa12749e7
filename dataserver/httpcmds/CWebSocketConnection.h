// The frames of one upgraded connection, served on the thread that the
// request transport gives it: pings are answered with pongs carrying the
// same payload, a close frame with a close frame carrying its status code,
// and data frames and pongs are read and discarded. Every read stamps the
// session's activity, so a quiet connection is left to the idle sweep.
// One object per connection, used by one thread.
#pragma once

#include <cstdint>
#include <string>

class CHttpClientSession;

class CWebSocketConnection {
 public:
  // Control frames carry at most this many payload bytes.
  static constexpr uint64_t MAX_CONTROL_PAYLOAD = 125;

  // `pending`: bytes already read from the socket after the request.
  CWebSocketConnection(CHttpClientSession* session, int socket, std::string pending);

  CWebSocketConnection(const CWebSocketConnection&) = delete;
  CWebSocketConnection& operator=(const CWebSocketConnection&) = delete;

  // Serves frames until the peer closes (its close frame answered), the
  // socket ends or fails, the session's socket is closed (the idle sweep),
  // or a frame breaks the protocol (answered with close status 1002). The
  // caller then closes the connection.
  void Serve();

 private:
  // Reads until the input holds `count` bytes; false when the socket ends.
  bool Fill(size_t count);
  // Reads and drops `count` bytes of payload.
  bool Discard(uint64_t count);
  // Appends what the socket has (at most one chunk) to the input.
  bool ReadMore();
  bool SendFrame(uint8_t opcode, const std::string& payload);

  CHttpClientSession* m_pSession;
  int m_hSocket;
  std::string m_strInput;
};
