/*
 * Serves one websocket connection. Serve parses each frame header out of m_strInput, which starts
 * with the bytes already read after the request. Fill and Discard pull more input through
 * ReadMore, the only reader of the socket, which checks before each poll whether the session's
 * socket has been closed. Data frames are dropped piece by piece, while control frames are read
 * whole, unmasked and answered through SendFrame.
 */
#include "dataserver/httpcmds/CWebSocketConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "dataserver/httpcmds/CHttpClientSession.h"

namespace {

constexpr uint8_t kContinuation = 0x0;
constexpr uint8_t kText = 0x1;
constexpr uint8_t kBinary = 0x2;
constexpr uint8_t kClose = 0x8;
constexpr uint8_t kPing = 0x9;
constexpr uint8_t kPong = 0xA;

// One recv reads at most this many bytes, so one ReadMore appends at most 4096 bytes.
constexpr size_t kChunk = 4096;
// How long a poll waits before it looks whether the session was closed.
constexpr int kPollMs = 1000;
// Polls a blocked send may wait for room before the connection is given up.
constexpr int kSendPolls = 5;

// Close status of a frame that breaks the protocol.
const std::string kProtocolError("\x03\xEA", 2);  // 1002

}  // namespace

CWebSocketConnection::CWebSocketConnection(CHttpClientSession* session, int socket,
                                           std::string pending)
    : m_pSession(session), m_hSocket(socket), m_strInput(std::move(pending)) {}

void CWebSocketConnection::Serve() {
  for (;;) {
    if (!Fill(2)) return;
    const uint8_t first = static_cast<uint8_t>(m_strInput[0]);
    const uint8_t second = static_cast<uint8_t>(m_strInput[1]);
    const bool final = (first & 0x80) != 0;
    const uint8_t opcode = first & 0x0F;
    const bool masked = (second & 0x80) != 0;
    const uint8_t length7 = second & 0x7F;
    // A 7-bit length of 126 means a 2-byte length follows, and 127 means an 8-byte one. For
    // example, a second byte of 0xFE is masked with length 126, so the header is 2 + 2 + 4 = 8
    // bytes.
    const size_t lengthBytes = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const size_t headerSize = 2 + lengthBytes + (masked ? 4 : 0);
    if (!Fill(headerSize)) return;

    uint64_t length = length7;
    if (lengthBytes != 0) {
      length = 0;
      // The extended length is big-endian: the bytes 0x01 0x00 give 256.
      for (size_t i = 0; i < lengthBytes; ++i)
        length = (length << 8) | static_cast<uint8_t>(m_strInput[2 + i]);
    }
    // The mask stays zeroed for an unmasked frame, so the XOR below leaves that payload as it is.
    uint8_t mask[4] = {};
    if (masked) {
      for (size_t i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(m_strInput[2 + lengthBytes + i]);
    }
    m_strInput.erase(0, headerSize);

    if (opcode == kContinuation || opcode == kText || opcode == kBinary) {
      // The payload is dropped as it arrives, so a large declared length never gathers in
      // m_strInput.
      if (!Discard(length)) return;
      continue;
    }
    // Unknown opcodes, fragmented control frames and control payloads over 125 bytes end the
    // connection with status 1002.
    if ((opcode != kClose && opcode != kPing && opcode != kPong) || !final ||
        length > MAX_CONTROL_PAYLOAD) {
      SendFrame(kClose, kProtocolError);
      return;
    }
    if (!Fill(static_cast<size_t>(length))) return;
    std::string payload = m_strInput.substr(0, static_cast<size_t>(length));
    m_strInput.erase(0, static_cast<size_t>(length));
    // Payload byte i is XORed with mask[i % 4].
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);

    if (opcode == kPing) {
      if (!SendFrame(kPong, payload)) return;
    } else if (opcode == kClose) {
      // Only the status code is echoed and any reason text is dropped; an empty close payload gets
      // an empty close back. Serving ends whether or not the send succeeds.
      SendFrame(kClose, payload.substr(0, std::min<size_t>(payload.size(), 2)));
      return;
    }
  }
}

bool CWebSocketConnection::Fill(size_t count) {
  while (m_strInput.size() < count) {
    if (!ReadMore()) return false;
  }
  return true;
}

bool CWebSocketConnection::Discard(uint64_t count) {
  while (count > 0) {
    if (m_strInput.empty() && !ReadMore()) return false;
    const size_t dropped = static_cast<size_t>(std::min<uint64_t>(count, m_strInput.size()));
    m_strInput.erase(0, dropped);
    count -= dropped;
  }
  return true;
}

bool CWebSocketConnection::ReadMore() {
  for (;;) {
    // A socket of -1 means the session was closed. Because each poll waits at most kPollMs, that
    // closure is seen within about a second.
    if (m_pSession->GetSocket() == -1) return false;
    pollfd watched = {m_hSocket, POLLIN, 0};
    const int ready = ::poll(&watched, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll goes back to the session check.
    if (ready <= 0) continue;
    char chunk[kChunk];
    const ssize_t received = ::recv(m_hSocket, chunk, sizeof(chunk), 0);
    if (received > 0) {
      m_strInput.append(chunk, static_cast<size_t>(received));
      m_pSession->Touch();
      return true;
    }
    // recv returns 0 when the peer has shut down its side.
    if (received == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

bool CWebSocketConnection::SendFrame(uint8_t opcode, const std::string& payload) {
  std::string frame;
  // FIN is set and no mask bit is set, because frames this side sends are single and unmasked.
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(payload.size());  // control payloads stay below 126
  frame += payload;
  size_t sent = 0;
  int polls = 0;
  while (sent < frame.size()) {
    const ssize_t written = ::send(m_hSocket, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (written > 0) {
      sent += static_cast<size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    // polls is counted across the whole frame and is never reset, so with 5 polls of up to 1000 ms
    // each, a peer that stays full ends the send after about five seconds of waiting.
    if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || ++polls > kSendPolls) return false;
    pollfd watched = {m_hSocket, POLLOUT, 0};
    ::poll(&watched, 1, kPollMs);
  }
  return true;
}
