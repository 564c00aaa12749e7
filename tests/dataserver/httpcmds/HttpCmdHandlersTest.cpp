// The request entry and the websocket handshake through the real request
// transport over a raw socket: the 101 reply as serialised, its accept value
// (computed outside the code under test), a handshake without a key, and
// which "Upgrade" values reach the handshake at all.
#include "dataserver/httpcmds/HttpCmdHandlers.h"

#include <gtest/gtest.h>

#include <string>

#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/dataserver/httpcmds/HttpTransportFixture.h"

namespace {

using namespace httptest;

// keyLine must carry its own CRLF; passing an empty one leaves the key header out, and the final
// CRLF ends the headers.
std::string UpgradeRequest(const std::string& upgrade, const std::string& keyLine) {
  return "GET /gps/ws HTTP/1.1\r\nHost: kelvane\r\nUpgrade: " + upgrade +
         "\r\nConnection: Upgrade\r\n" + keyLine + "\r\n";
}

const char kKeyLine[] = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
// base64(SHA-1(key + "01CA482B-4D5A-5D51-1D4F-9D163D7F3F7A")), from python3
// hashlib and from `openssl sha1 -binary | openssl base64`.
const char kAccept[] = "bo1tbxz8b0TUWNuE2pgAtYCtvMA=";

using HandshakeTest = HttpTransportFixture;

// The exact string below also fixes the header order and shows that the reply always says
// "websocket" in lower case, whatever case the request used.
TEST_F(HandshakeTest, UpgradeInAnyCaseGetsTheSwitchingProtocolsReply) {
  for (const char* upgrade : {"websocket", "WebSocket", "WEBSOCKET"}) {
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(UpgradeRequest(upgrade, kKeyLine)));
    const std::string reply = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(reply, std::string("HTTP/1.1 101 Switching Protocols\r\n"
                                 "Connection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: ") +
                         kAccept +
                         "\r\n"
                         "Upgrade: websocket\r\n"
                         "\r\n")
        << upgrade;
    // The +8 skips "Accept: "; 28 characters is the base64 length of a 20-byte SHA-1 digest, since
    // 20 bytes make 7 groups of 4 characters.
    const size_t at = reply.find("Accept: ") + 8;
    EXPECT_EQ(reply.substr(at, reply.find("\r\n", at) - at).size(), 28u);
  }
}

TEST_F(HandshakeTest, UpgradeWithoutKeyIsABadRequest) {
  RawClient client(port_);
  ASSERT_TRUE(client.Send(UpgradeRequest("websocket", "")));
  const std::string head = client.ReadUntil("\r\n\r\n");
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request");
  // 13 is the length of "No key found.", the body read next.
  EXPECT_NE(head.find("Content-Length: 13\r\n"), std::string::npos) << head;
  EXPECT_EQ(client.Take(13), "No key found.");

  // Not upgraded: the connection still speaks HTTP.
  ASSERT_TRUE(client.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\n\r\n"));
  const std::string next = client.ReadUntil("\r\n\r\n");
  EXPECT_EQ(next.substr(0, next.find("\r\n")), "HTTP/1.1 404 Not Found");
}

// Calls the entry directly, with no socket, and reuses the same request after adding the key; a
// fresh response keeps the first body out of the second check.
TEST(HandleWebSocketUpgrade, MarksTheSessionUpgradedOnlyWithAKey) {
  CHttpClientSession session(-1);
  CHttpRequest request;
  CHttpResponse response;
  request.SetHeader("Upgrade", "websocket");
  EXPECT_EQ(HandleHttpRequest(&session, &request, &response), 1);
  EXPECT_EQ(response.GetBody(), "No key found.");
  // Returning 1 does not mean success, because the call without a key also returns 1; only the
  // upgraded flag tells the two apart.
  EXPECT_EQ(session.IsUpgraded(), 0);

  request.SetHeader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
  CHttpResponse upgraded;
  EXPECT_EQ(HandleHttpRequest(&session, &request, &upgraded), 1);
  EXPECT_EQ(upgraded.GetHeaders().at("Sec-WebSocket-Accept"), kAccept);
  EXPECT_EQ(session.IsUpgraded(), 1);
}

TEST_F(HandshakeTest, OtherUpgradeValuesGoToTheGetCommands) {
  // Even with a valid key present, "h2c" and "websocket2" lead to the file lookup and its 404, so
  // the value must be the whole word "websocket" in some case, not just begin with it.
  for (const char* upgrade : {"h2c", "websocket2"}) {
    RawClient client(port_);
    ASSERT_TRUE(client.Send("GET /gps/2024-05-01/DEV9-a.dat HTTP/1.1\r\nHost: k\r\nUpgrade: " +
                            std::string(upgrade) + "\r\nConnection: Upgrade\r\n" + kKeyLine +
                            "\r\n"));
    const std::string head = client.ReadUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 404 Not Found") << upgrade;
  }
}

// The table is indexed by kind; entries 1 and 2 return 1 even when given null arguments, so they
// never touch them.
TEST(HttpCmdHandlerTable, KindZeroIsTheRequestEntryAndTheOthersDoNothing) {
  EXPECT_EQ(HttpCmdHandlerTable[0].kind, 0);
  EXPECT_EQ(HttpCmdHandlerTable[0].handler, &HandleHttpRequest);
  for (int kind : {1, 2}) {
    EXPECT_EQ(HttpCmdHandlerTable[kind].kind, kind);
    EXPECT_EQ(HttpCmdHandlerTable[kind].handler(nullptr, nullptr, nullptr), 1);
  }
}

}  // namespace
