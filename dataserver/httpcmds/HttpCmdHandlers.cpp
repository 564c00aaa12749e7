/*
 * Holds the handler table and the request entry that sends websocket upgrades to the handshake and
 * other requests to the custom GET commands. The handshake derives its accept value as Base64 of
 * SHA-1 over the key plus WEBSOCKET_KEY_SUFFIX.
 */
#include "dataserver/httpcmds/HttpCmdHandlers.h"

#include <string>

#include "dataserver/httpcmds/CCustomHttpGetCmds.h"
#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "framework/Base64.h"
#include "framework/SHA1.h"
#include "framework/StringHelpers.h"

namespace {

// Returns 1 and leaves the response untouched.
int DoNothing(CHttpClientSession*, CHttpRequest*, CHttpResponse*) { return 1; }

}  // namespace

const tagHttpCmdHandler HttpCmdHandlerTable[3] = {
    {0, HandleHttpRequest},
    {1, DoNothing},
    {2, DoNothing},
};

bool IsWebSocketUpgrade(CHttpRequest* request) {
  return ToLowerA(request->GetHeader("UPGRADE")) == "websocket";
}

bool IsAnsweredFromDatabase(CHttpRequest* request) {
  // Upgrades are excluded before NeedsQuery is asked, so a websocket request is never counted as a
  // database request.
  return !IsWebSocketUpgrade(request) && CCustomHttpGetCmds::NeedsQuery(*request);
}

int HandleHttpRequest(CHttpClientSession* session, CHttpRequest* request, CHttpResponse* response) {
  if (IsWebSocketUpgrade(request))
    return HandleWebSocketUpgrade(session, request, response);
  CCustomHttpGetCmds::DoCmds(session, request, response);
  return 1;
}

int HandleWebSocketUpgrade(CHttpClientSession* session, CHttpRequest* request,
                           CHttpResponse* response) {
  const std::string key = request->GetHeader("SEC-WEBSOCKET-KEY");
  if (key.empty()) {
    response->SendBadRequest("No key found.");
    return 1;
  }
  const std::string combined = key + WEBSOCKET_KEY_SUFFIX;
  SHA1 sha1;
  sha1.Reset();
  sha1.Update(combined.c_str());
  uint32_t words[5] = {};
  sha1.Final(words);
  // Each word most significant byte first: the standard 20-byte digest.
  unsigned char digest[20];
  // Digest byte i is byte i % 4 of word i / 4, counted from the top: for i = 5 that is word 1
  // shifted right by 16.
  for (int i = 0; i < 20; ++i)
    digest[i] = static_cast<unsigned char>(words[i / 4] >> (24 - 8 * (i % 4)));

  response->SetHeader("Connection", "Upgrade");
  response->SetHeader("Upgrade", "websocket");
  response->SetHeader("Sec-WebSocket-Accept", Base64Encode(digest, sizeof(digest)));
  response->SendSwitchingProtocols("");
  // Only this path marks the session; the 400 path for a missing key leaves it unmarked.
  session->SetUpgraded(1);
  return 1;
}
