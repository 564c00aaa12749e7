// The request transport of the HTTP handlers, over libmicrohttpd: its thread
// pool accepts connections and reads requests; each connection gets a
// CHttpClientSession entered in the session manager's map, each request a
// CHttpRequest (path, request text, upper-case headers) handed to kind 0 of
// HttpCmdHandlerTable, and the reply the handler prepared is sent by its
// send mode. A websocket upgrade hands the socket to a thread of its own
// that answers pings and close frames. Everything read from a request is
// bounded: the library answers a request line or headers larger than a
// connection's memory with a 4xx, and the transport refuses a path it cannot
// decode (400), a longer path (414) and methods other than GET (405). A
// request the handlers leave unanswered gets 403.
// Start and Stop belong to one owning thread; the callbacks run on the
// library's threads and on the websocket threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "dataserver/httpcmds/CHttpClientSession.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_UpgradeResponseHandle;
class CHttpClientSessionManager;
class CHttpResponse;

class CHttpTransport {
 public:
  static constexpr unsigned int THREAD_POOL_SIZE = 4;
  static constexpr unsigned int CONNECTION_LIMIT = 256;
  // Per connection: the request line and headers must fit.
  static constexpr size_t CONNECTION_MEMORY = 64 * 1024;
  // Longest request path, in bytes as received.
  static constexpr size_t MAX_PATH_BYTES = 2048;

  // Sessions are entered in `manager`; `clock` stamps their activity.
  explicit CHttpTransport(CHttpClientSessionManager* manager,
                          CHttpClientSession::Clock clock = GetMonotonicMs);
  // Stops when running.
  ~CHttpTransport();

  CHttpTransport(const CHttpTransport&) = delete;
  CHttpTransport& operator=(const CHttpTransport&) = delete;

  // Listens on `ip` (IPv4 or IPv6 text) and `port` (0: a free port) and
  // starts the manager's thread. False, with a log line, when it cannot.
  bool Start(const std::string& ip, uint16_t port);
  // Closes the upgraded connections and waits for their threads, stops the
  // library (every connection ends and its session is freed), then stops
  // the manager's thread.
  void Stop();
  // The port listened on; 0 when not running.
  uint16_t GetPort() const { return m_nPort; }

  // The request path from the text as received: "%XX" escapes decoded; false
  // for a broken escape, a control character or bytes that are not UTF-8.
  static bool DecodePath(const char* raw, std::wstring& path);

 private:
  struct tagConnection;
  // The library's callbacks (in the source, with the library's signatures).
  struct Callbacks;

  void OnConnectionStarted(MHD_Connection* connection, void** socketContext);
  void OnConnectionClosed(void** socketContext);
  // Runs the handler for one request and queues its reply; the library's
  // result.
  int Serve(MHD_Connection* connection, tagConnection* entry, const char* url);
  int SendPrepared(MHD_Connection* connection, tagConnection* entry,
                   const CHttpResponse& response);
  void OnUpgraded(tagConnection* entry, const char* extra, size_t extraSize, int socket,
                  MHD_UpgradeResponseHandle* handle);
  void ServeUpgraded(CHttpClientSession* session, int socket, std::string pending,
                     MHD_UpgradeResponseHandle* handle);
  void EndUpgraded(CHttpClientSession* session, MHD_UpgradeResponseHandle* handle);

  CHttpClientSessionManager* m_pManager;
  CHttpClientSession::Clock m_pClock;
  MHD_Daemon* m_pDaemon = nullptr;
  uint16_t m_nPort = 0;
  std::atomic<uint32_t> m_nNextKey{0};

  // Upgraded connections whose thread runs (its session is alive until the
  // thread has left the set), and the threads not yet finished.
  std::mutex m_upgradeLock;
  std::condition_variable m_upgradeEnded;
  std::set<CHttpClientSession*> m_setUpgraded;
  int m_nLiveUpgrades = 0;
  bool m_bStopping = false;
};
