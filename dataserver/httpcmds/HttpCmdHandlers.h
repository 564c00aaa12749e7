// The entry of the data server's HTTP request handling: the handler table
// through which the request transport reaches the handlers, the request
// entry that sends websocket upgrades to the handshake and everything else
// to the custom GET commands, and the handshake itself. Stateless; any
// thread, one request per call.
#pragma once

#include <cstdint>

class CHttpClientSession;
class CHttpRequest;
class CHttpResponse;

// The key suffix of this system's websocket handshake (not the RFC 6455
// GUID: only clients that use the same text complete the handshake).
constexpr char WEBSOCKET_KEY_SUFFIX[] = "01CA482B-4D5A-5D51-1D4F-9D163D7F3F7A";

typedef int (*HttpCmdHandler)(CHttpClientSession* session, CHttpRequest* request,
                              CHttpResponse* response);

struct tagHttpCmdHandler {
  int32_t kind;
  HttpCmdHandler handler;
};

// Kind 0: HandleHttpRequest; kinds 1 and 2: handlers that do nothing.
extern const tagHttpCmdHandler HttpCmdHandlerTable[3];

// A request whose "Upgrade" header is "websocket" (any case) goes to the
// handshake, whose result it gives; any other to the custom GET commands
// (result 1).
int HandleHttpRequest(CHttpClientSession* session, CHttpRequest* request, CHttpResponse* response);

// True when the request's "Upgrade" header is "websocket" (any case).
bool IsWebSocketUpgrade(CHttpRequest* request);

// True when HandleHttpRequest would answer the request with records rebuilt
// from MongoDB, which may take long: the transport runs it on a thread of
// its own.
bool IsAnsweredFromDatabase(CHttpRequest* request);

// Answers 101 with the accept value of the request's "Sec-WebSocket-Key" and
// marks the session upgraded, or 400 "No key found." without a key. Gives 1.
int HandleWebSocketUpgrade(CHttpClientSession* session, CHttpRequest* request,
                           CHttpResponse* response);
