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
//
// Hostile clients: the library polls (level-triggered), so a client that
// sends part of a request and closes is let go at once. A request must be
// complete within REQUEST_DEADLINE_MS of the moment its connection began to
// wait for it (accepted, or the previous reply sent), whatever trickles in;
// a connection through which nothing passes for IDLE_TIMEOUT_S is closed
// (an idle keep-alive connection, a reply nobody reads). A streamed reply
// is judged by what its client takes (the bytes its system acknowledges),
// not by what the library could write, and one whose
// client takes nothing for READER_STALL_S is cut with a reset, as is a body
// that cannot be sent whole, so that no client takes a part of a reply for
// the whole. Beyond a pace (of lines and of their bytes, as long paths make
// long lines), the lines of requests and the library's messages are counted
// and summed every 10 seconds (CLogLinePace), so that a flood of requests
// cannot fill the disk with the log. Which connections
// are taken, and what they cost in descriptors, is CHttpAdmission's rule:
// plain connections and websockets are counted apart, so neither can take
// the other's places, and one client address holds at most a share of each;
// a connection that finds no plain place takes that of the connection idle
// longest of the address holding most (closed for it), and a plain request
// that finds none that of the slowest download of the address holding most
// (cut with a reset); an upgrade beyond
// WEBSOCKET_LIMIT or its address's share gets 503, a plain request beyond
// CONNECTION_LIMIT with no idle connection to close 503 and a close.
// Requests answered from MongoDB
// run on REBUILD_THREADS threads of their own while their connection waits
// suspended, so a slow rebuild never holds up a stored day file; at most
// REBUILD_QUEUE_LIMIT wait besides them (beyond: 503 at once, unless the
// newcomer's address has fewer waiting than the address with most, whose
// newest waiting rebuild then gets the 503), the waiting
// rebuilds of the client addresses that asked for fewest lately go first,
// one that the queue cannot answer within the rebuild deadline (by the run
// time of recent rebuilds) gets 503 at once or, when its turn comes too
// late, unrun (CHttpWorkQueue), a rebuild whose client has hung up is given
// up (dropped unrun when still queued), and one not answered within the
// rebuild deadline gets 503, whatever MongoDB does (CRebuildJob).
//
// Start and Stop belong to one owning thread; the callbacks run on the
// library's threads, the rebuild threads, the deadline thread and the
// websocket threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/httpcmds/CHttpAdmission.h"
#include "dataserver/httpcmds/CHttpClientSession.h"
#include "dataserver/httpcmds/CHttpWorkQueue.h"
#include "dataserver/httpcmds/CLogLinePace.h"

struct MHD_Daemon;
struct MHD_Connection;
struct MHD_UpgradeResponseHandle;
class CHttpClientSessionManager;
class CRebuildJob;
class CHttpRequest;
class CHttpResponse;

class CHttpTransport {
 public:
  static constexpr unsigned int THREAD_POOL_SIZE = 4;
  // Plain HTTP connections, and websockets besides them.
  static constexpr unsigned int CONNECTION_LIMIT = 4096;
  static constexpr unsigned int WEBSOCKET_LIMIT = 256;
  // Per connection: the request line and headers must fit.
  static constexpr size_t CONNECTION_MEMORY = 64 * 1024;
  // Longest request path, in bytes as received.
  static constexpr size_t MAX_PATH_BYTES = 2048;
  static constexpr uint32_t REQUEST_DEADLINE_MS = 10000;
  static constexpr unsigned int IDLE_TIMEOUT_S = 10;
  // How long a download's client may take nothing. Longer than the idle
  // time-out: a client that reads slowly through a full receive buffer
  // acknowledges only when the sender's probes of its closed window (which
  // back off to many seconds) find it open again.
  static constexpr unsigned int READER_STALL_S = 60;
  static constexpr unsigned int REBUILD_THREADS = 4;
  // Rebuilds that may wait for a thread.
  static constexpr size_t REBUILD_QUEUE_LIMIT = 128;
  // From the request to its rebuilt reply, waiting in the queue included.
  static constexpr uint32_t REBUILD_DEADLINE_MS = 20000;
  // How long a stop waits for the rebuilds that are running, and then for
  // those whose MongoDB calls it cut short.
  static constexpr uint32_t REBUILD_STOP_MS = 2000;
  static constexpr uint32_t REBUILD_CANCEL_MS = 2000;
  // The library's messages written to the log each second, and the bytes
  // they may hold together (some hold the request's URL); beyond them they
  // are counted (as the lines of requests beyond CLogLinePace's pace are).
  static constexpr uint32_t LIBRARY_LINES_PER_SECOND = 100;
  static constexpr uint32_t LIBRARY_BYTES_PER_SECOND = 65536;

  // How long clients may take; the defaults above outside tests.
  struct Timeouts {
    uint32_t requestDeadlineMs = REQUEST_DEADLINE_MS;
    unsigned int idleTimeoutS = IDLE_TIMEOUT_S;
    uint32_t rebuildDeadlineMs = REBUILD_DEADLINE_MS;
    unsigned int readerStallS = READER_STALL_S;
  };

  // Sessions are entered in `manager`; `clock` stamps their activity (the
  // deadlines above run on the monotonic clock whatever it is).
  explicit CHttpTransport(CHttpClientSessionManager* manager,
                          CHttpClientSession::Clock clock = GetMonotonicMs);
  CHttpTransport(CHttpClientSessionManager* manager, CHttpClientSession::Clock clock,
                 Timeouts timeouts);
  // With other connection limits than CONNECTION_LIMIT and WEBSOCKET_LIMIT
  // (tests).
  CHttpTransport(CHttpClientSessionManager* manager, CHttpClientSession::Clock clock,
                 Timeouts timeouts, CHttpAdmission::Limits limits);
  // Stops when running.
  ~CHttpTransport();

  CHttpTransport(const CHttpTransport&) = delete;
  CHttpTransport& operator=(const CHttpTransport&) = delete;

  // Listens on `ip` (IPv4 or IPv6 text) and `port` (0: a free port) and
  // starts the manager's thread. Raises the process's limit on open
  // descriptors to what the connection limits need (CHttpAdmission: fewer
  // connections, with a log line, when it cannot). False, with a log line, when it cannot
  // listen.
  bool Start(const std::string& ip, uint16_t port);
  // Closes the upgraded connections and waits for their threads, drops the
  // rebuilds not yet started and waits up to REBUILD_STOP_MS for the running
  // ones, then cuts the MongoDB calls of those still running short and waits
  // up to REBUILD_CANCEL_MS more (so that no rebuild outlives the stop and
  // what it uses), stops the library (every connection ends and its session
  // is freed), then stops the manager's thread.
  void Stop();
  // The port listened on; 0 when not running.
  uint16_t GetPort() const { return m_nPort; }
  // Connections open now (plain and upgraded), and upgraded ones among them.
  size_t GetConnectionCount();
  size_t GetWebSocketCount();
  // The limits in force since Start.
  CHttpAdmission::Limits GetLimits() const { return m_limits; }
  // Rebuild jobs running now, those given up at a stop included.
  size_t GetRebuildsRunning() const;
  // Requests whose connection waits for a rebuild, queued or running.
  size_t GetRebuildsWaiting();

  // The request path from the text as received: "%XX" escapes decoded; false
  // for a broken escape, a control character or bytes that are not UTF-8.
  static bool DecodePath(const char* raw, std::wstring& path);

 private:
  struct tagConnection;
  // The library's callbacks (in the source, with the library's signatures).
  struct Callbacks;

  void OnConnectionStarted(MHD_Connection* connection, void** socketContext);
  void OnConnectionClosed(void** socketContext);
  void OnRequestCompleted(tagConnection* entry);
  // Runs the handler for one request, or hands it to a rebuild thread, and
  // queues its reply; the library's result.
  int Serve(MHD_Connection* connection, tagConnection* entry, const char* url);
  int Defer(MHD_Connection* connection, tagConnection* entry, CHttpRequest request);
  // The requests waiting for a rebuild, at this moment.
  std::vector<std::shared_ptr<CRebuildJob>> DeferredJobs();
  // Queues the prepared reply; an attachment's body is taken from `bodyOwner`.
  int SendPrepared(MHD_Connection* connection, tagConnection* entry,
                   const CHttpResponse& response, CHttpClientSession& bodyOwner);
  // Marks the connection as serving a request (no deadline applies).
  void SetServing(tagConnection* entry);
  // Under the connection lock: the client's progress counts from `now`.
  void WatchReaderFrom(tagConnection* entry, uint64_t now);
  // Under the connection lock, on the deadline thread: true when the
  // connection, sending a reply, was reset because its client took nothing
  // (its system acknowledged no more bytes and the library could hand it
  // nothing more) for the reader stall; tells the admission the pace of a
  // download's client.
  bool JudgeReader(tagConnection* entry, uint64_t now);
  // A message of the library, written or counted at the library's pace.
  void LogLibraryLine(const char* text);
  // At accept: whether to take the connection from `address`.
  bool Admit(const sockaddr* address, socklen_t length);
  // Shuts down the connection the admission closed to make room (none when
  // null), with a reset when it was sending a body; under the connection
  // lock.
  void CloseForRoom(CHttpAdmission::tagTicket* closed);
  // A plain request: whether the connection has a plain place for it.
  bool ServePlain(tagConnection* entry);
  bool TakeWebSocketSlot(tagConnection* entry);
  void OnUpgraded(tagConnection* entry, const char* extra, size_t extraSize, int socket,
                  MHD_UpgradeResponseHandle* handle);
  void ServeUpgraded(CHttpClientSession* session, int socket, std::string pending,
                     MHD_UpgradeResponseHandle* handle);
  void EndUpgraded(CHttpClientSession* session, MHD_UpgradeResponseHandle* handle);
  // The deadline thread: cuts connections whose request is late, and logs
  // what it cut and what was refused, at most every 10 seconds.
  void WatchDeadlines();

  CHttpClientSessionManager* m_pManager;
  CHttpClientSession::Clock m_pClock;
  const Timeouts m_timeouts;
  MHD_Daemon* m_pDaemon = nullptr;
  uint16_t m_nPort = 0;
  std::atomic<uint32_t> m_nNextKey{0};
  CHttpWorkQueue m_rebuilds{REBUILD_THREADS, REBUILD_QUEUE_LIMIT};
  // Shared with the jobs, which may outlive the transport.
  std::shared_ptr<std::atomic<int>> m_pRebuildsRunning = std::make_shared<std::atomic<int>>(0);
  // Rebuilds whose turn came too late, answered unrun; shared likewise.
  std::shared_ptr<std::atomic<uint32_t>> m_pRebuildsLateUnrun =
      std::make_shared<std::atomic<uint32_t>>(0);
  const CHttpAdmission::Limits m_wantedLimits;
  CHttpAdmission::Limits m_limits;
  // Made at Start; kept until the next one (the library's threads use it
  // until it stops).
  std::unique_ptr<CHttpAdmission> m_pAdmission;

  // Every open connection and its state (its place is the admission's);
  // the deadline thread walks it.
  std::mutex m_connectionLock;
  std::set<tagConnection*> m_setConnections;
  // Requests whose connection waits suspended for a rebuild.
  std::set<std::shared_ptr<CRebuildJob>> m_setDeferred;
  std::atomic<uint32_t> m_nLateCut{0};
  std::atomic<uint32_t> m_nReadersCut{0};
  std::atomic<uint32_t> m_nDownloadsCut{0};  // to make room
  // The most connections open since memory was last given back.
  size_t m_nConnectionPeak = 0;
  CLogLinePace m_libraryLines{LIBRARY_LINES_PER_SECOND, LIBRARY_BYTES_PER_SECOND};
  // The last message counted instead of written, for the line that sums them.
  std::mutex m_libraryTextLock;
  std::string m_strLastLibraryLine;
  std::atomic<uint32_t> m_nRebuildsRefused{0};
  std::atomic<uint32_t> m_nRebuildsLate{0};
  std::atomic<uint32_t> m_nRebuildsGone{0};

  std::mutex m_watchLock;
  std::condition_variable m_watchWake;
  bool m_bWatching = false;
  std::thread m_watchThread;

  // Upgraded connections whose thread runs (its session is alive until the
  // thread has left the set), and the threads not yet finished.
  std::mutex m_upgradeLock;
  std::condition_variable m_upgradeEnded;
  std::set<CHttpClientSession*> m_setUpgraded;
  int m_nLiveUpgrades = 0;
  bool m_bStopping = false;
};
