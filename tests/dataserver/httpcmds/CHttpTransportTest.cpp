// The request transport over raw sockets: websocket frames after an upgrade
// (pings, close frames, data discarded, bytes sent with the request), idle
// connections closed by the session manager's sweep on the sessions' clock,
// absurd requests refused without harming other connections, and a stop
// with upgraded connections open.
#include "dataserver/httpcmds/CHttpTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/httpcmds/HttpTransportFixture.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace httptest;

// Every upgrade in this file sends this same request; the helper below checks only the reply's
// status line, so the accept header it gets back is not looked at here.
const char kUpgrade[] =
    "GET /gps/ws HTTP/1.1\r\nHost: kelvane\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// A client frame: final, masked with 1 2 3 4.
std::string Frame(uint8_t opcode, const std::string& payload) {
  // Builds a client frame as RFC 6455 lays it out: the first byte is the final-fragment bit 0x80
  // plus the opcode, and the second byte is the mask bit 0x80 plus the length.
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else {
    // Payloads of 126 bytes or more use the marker 126 and then a big-endian 16-bit length, so 300
    // bytes gives 0xFE, 0x01, 0x2C; only sizes up to 65535 fit this form.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xFF);
  }
  // Because the mask is nonzero, the payload bytes on the wire differ from the plain text, so an
  // echoed payload matches only if the server unmasked it.
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A server frame: final, unmasked, short payload.
std::string ServerFrame(uint8_t opcode, const std::string& payload) {
  // The single length byte is the payload size itself, so this matches only server frames under
  // 126 bytes; every use here is 5 bytes or 2.
  return std::string(1, static_cast<char>(0x80 | opcode)) +
         std::string(1, static_cast<char>(payload.size())) + payload;
}

// Upgrade's ASSERTs end only the helper on failure, so a test that calls it carries on and reports
// whatever fails after that.
class CHttpTransportTest : public HttpTransportFixture {
 protected:
  // Connects and completes the handshake (plus `more` sent with it).
  void Upgrade(RawClient& client, const std::string& more = "") {
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(kUpgrade + more));
    const std::string head = client.ReadUntil("\r\n\r\n");
    // Compares only the status line, cut at the first CRLF, so the headers that follow do not
    // matter here.
    ASSERT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  }
};

TEST_F(CHttpTransportTest, UpgradedConnectionAnswersPingsAndCloseAndDropsData) {
  RawClient client(port_);
  // A ping that comes with the request is answered too.
  Upgrade(client, Frame(0x9, "early"));
  // The ping rides in the same write as the headers, so the server must also handle bytes left
  // over after the request; 7 bytes is a 2-byte header plus "early".
  EXPECT_EQ(client.Take(7), ServerFrame(0xA, "early"));

  // Text, a 300-byte binary frame using the extended length, and an unasked pong all get no reply,
  // so the first bytes back must be the pong to "hello".
  ASSERT_TRUE(client.Send(Frame(0x1, "text to drop") + Frame(0x2, std::string(300, 'b')) +
                          Frame(0xA, "unasked pong") + Frame(0x9, "hello")));
  EXPECT_EQ(client.Take(7), ServerFrame(0xA, "hello"));

  ASSERT_TRUE(client.Send(Frame(0x8, std::string("\x03\xE8", 2) + "bye")));
  // The close reply repeats only the two status bytes and drops "bye", hence 2 header bytes plus
  // 2.
  EXPECT_EQ(client.Take(4), ServerFrame(0x8, std::string("\x03\xE8", 2)));
  EXPECT_TRUE(client.WaitClosed());
}

TEST_F(CHttpTransportTest, FrameBreakingTheProtocolIsAnsweredWithClose1002) {
  // Each bad frame gets a fresh client, because the server closes the connection after answering
  // the first one.
  const std::string broken[] = {Frame(0x9, std::string(126, 'p')),  // control payload too long
                                Frame(0x3, "reserved opcode")};
  for (const std::string& frame : broken) {
    RawClient client(port_);
    Upgrade(client);
    ASSERT_TRUE(client.Send(frame));
    EXPECT_EQ(client.Take(4), ServerFrame(0x8, std::string("\x03\xEA", 2)));
    EXPECT_TRUE(client.WaitClosed());
  }
}

TEST_F(CHttpTransportTest, SweepClosesConnectionsIdleLongerThanTenMinutes) {
  const uint64_t start = 5000000;
  g_clockMs = start;
  RawClient idleSocket(port_);
  Upgrade(idleSocket);
  RawClient idleHttp(port_);
  ASSERT_TRUE(idleHttp.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  // Waiting for the reply makes sure the request was handled while the clock still read start, so
  // that moment is this session's last activity.
  ASSERT_NE(idleHttp.ReadUntil("File not Found"), "");
  g_clockMs = start + 1;
  RawClient recent(port_);
  Upgrade(recent);
  // The HTTP connection stays open after its reply, so it counts as a session next to the two
  // upgraded ones.
  ASSERT_EQ(sessions_.GetSessionCount(), 3u);

  // The two idle sessions are now IDLE_LIMIT_MS + 1 idle and recent is exactly IDLE_LIMIT_MS idle,
  // so only a gap longer than the limit is swept.
  g_clockMs = start + 1 + CHttpClientSessionManager::IDLE_LIMIT_MS;
  sessions_.RemoveIdleSessions();
  EXPECT_TRUE(idleSocket.WaitClosed());
  EXPECT_TRUE(idleHttp.WaitClosed());
  EXPECT_EQ(sessions_.GetSessionCount(), 1u);

  // Exactly 600,000 ms idle: kept, and still served.
  ASSERT_TRUE(recent.Send(Frame(0x9, "still")));
  EXPECT_EQ(recent.Take(7), ServerFrame(0xA, "still"));
}

TEST_F(CHttpTransportTest, AbsurdRequestsGetA4xxAndHarmNoOtherConnection) {
  RawClient steady(port_);
  ASSERT_TRUE(steady.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  ASSERT_NE(steady.ReadUntil("File not Found"), "");

  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /gps/" + std::string(3000, 'a') + ".dat HTTP/1.1\r\nHost: k\r\n\r\n", "414"},
      {"GET /gps/" + std::string(200000, 'a') + ".dat HTTP/1.1\r\nHost: k\r\n\r\n", "414"},
      {"GET /gps/a.dat HTTP/1.1\r\nHost: k\r\nX-Big: " + std::string(200000, 'h') + "\r\n\r\n", "431"},
      {"GET /gps/a.dat HTTP/1.1\r\nHost: k\r\n" + std::string(5000, 'X') + "\r\n\r\n", "400"},
      {"POST /gps/2024-05-01/DEV1-a.dat HTTP/1.1\r\nHost: k\r\nContent-Length: 3\r\n\r\nabc", "405"},
      {"GET /gps/%zz.dat HTTP/1.1\r\nHost: k\r\n\r\n", "400"},
      {"GET /gps/%C0%AF.dat HTTP/1.1\r\nHost: k\r\n\r\n", "400"},  // not UTF-8
  };
  for (const auto& c : cases) {
    RawClient client(port_);
    client.Send(c.request);  // the server may stop reading early
    const std::string head = client.ReadUntil("\r\n");
    // The first 12 characters are "HTTP/1.1 " (9) plus the 3-digit status; the message prints only
    // 60 bytes of the request so it can name the case without dumping up to 200000 bytes.
    EXPECT_EQ(head.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request.substr(0, 60);
  }

  // A different path, checked in full, makes sure the text matched comes from this new reply and
  // not from bytes left over from the first one.
  ASSERT_TRUE(steady.Send("GET /gps/2024-05-01/DEV8-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  EXPECT_NE(steady.ReadUntil("File not Found : /gps/2024-05-01/DEV8-a.dat"), "");
}

TEST_F(CHttpTransportTest, StopClosesUpgradedConnectionsAndFreesEverySession) {
  RawClient first(port_);
  Upgrade(first);
  RawClient second(port_);
  Upgrade(second);
  RawClient plain(port_);
  ASSERT_TRUE(plain.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  ASSERT_NE(plain.ReadUntil("File not Found"), "");

  transport_.Stop();
  // After Stop the port reads 0 and no sessions are left.
  EXPECT_EQ(transport_.GetPort(), 0);
  EXPECT_EQ(sessions_.GetSessionCount(), 0u);
  EXPECT_TRUE(first.WaitClosed());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_TRUE(plain.WaitClosed());

  // It can listen again.
  ASSERT_TRUE(transport_.Start("127.0.0.1", 0));
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(transport_.GetPort()) +
                 "/gps/2024-05-01/DEV9-a.dat")
                .status,
            404);
}

TEST(CHttpTransport, ReportsAnAddressItCannotListenOn) {
  CHttpClientSessionManager sessions;
  // Uses its own manager with no fixture, so nothing else is listening, and the port must stay 0
  // after both failed starts.
  CHttpTransport transport(&sessions);
  EXPECT_FALSE(transport.Start("not-an-address", 0));
  EXPECT_FALSE(transport.Start("192.0.2.1", 0));  // not an address of this machine
  EXPECT_EQ(transport.GetPort(), 0);
}

}  // namespace
