#include "dataserver/httpcmds/CHttpTransport.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "dataserver/httpcmds/CFileResponse.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/httpcmds/CHttpRequest.h"
#include "dataserver/httpcmds/CHttpResponse.h"
#include "dataserver/httpcmds/CLogLinePace.h"
#include "dataserver/httpcmds/CRebuildJob.h"
#include "dataserver/httpcmds/CWebSocketConnection.h"
#include "dataserver/httpcmds/HttpCmdHandlers.h"
#include "framework/StringHelpers.h"
#include "framework/xFileLog.h"
#include "platform/HeapMemory.h"
#include "platform/ResourceLimits.h"
#include "platform/TcpSocket.h"
#include "platform/TextConvert.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Bytes a streamed body hands the library at a time.
constexpr size_t kBodyBlock = 32 * 1024;
// How often the deadline thread may log what it cut and refused.
constexpr uint64_t kReportMs = 10000;
// How often a download's pace is measured.
constexpr uint64_t kPaceMs = 1000;
// Connections open at a peak after which, once they are down to an eighth
// of it, the heap's free memory goes back to the system: the library's
// threads keep what their connections used in heaps of their own.
constexpr size_t kTrimAfterPeak = 64;

// A reply of the transport's own: the status and a short text body.
MHD_Result QueueText(MHD_Connection* connection, unsigned int status, const std::string& text,
                     const char* header = nullptr, const char* value = nullptr) {
  MHD_Response* response = MHD_create_response_from_buffer(
      text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (header != nullptr) MHD_add_response_header(response, header, value);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

// The headers the handler set. The library writes "Content-Length" itself,
// from the size of the body it is given, and the "Connection" header of an
// upgrade (it would add its "Upgrade" token to ours).
void AddHeaders(MHD_Response* target, const CHttpResponse& response, bool upgrade) {
  for (const auto& header : response.GetHeaders()) {
    const std::string name = ToLowerA(header.first);
    if (name == "content-length" || (upgrade && name == "connection")) continue;
    if (MHD_add_response_header(target, header.first.c_str(), header.second.c_str()) != MHD_YES)
      Log()->Write("CHttpTransport, header %s refused", header.first.c_str());
  }
}

// The status code of a serialised status line ("HTTP/1.1 404 Not Found");
// 0 when there is none.
unsigned int StatusCode(const std::string& output) {
  const size_t blank = output.find(' ');
  if (blank == std::string::npos) return 0;
  const long code = std::strtol(output.c_str() + blank + 1, nullptr, 10);
  return code >= 100 && code <= 599 ? static_cast<unsigned int>(code) : 0;
}

uint64_t ContentLength(const CHttpResponse& response) {
  const auto found = response.GetHeaders().find("Content-Length");
  if (found == response.GetHeaders().end()) return 0;
  return std::strtoull(found->second.c_str(), nullptr, 10);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

MHD_Result AddRequestHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<CHttpRequest*>(cls)->SetHeader(key, value != nullptr ? value : "");
  return MHD_YES;
}

// A streamed reply body, the session that is in use until its last bytes
// are handed over (so it is never idle while a slow client reads), and the
// count of bytes handed over that the deadline thread watches.
struct tagStreamedBody {
  std::unique_ptr<CFileResponse> body;
  CHttpClientSession* session;
  uint64_t left;
  std::atomic<uint64_t>* handed;
};

ssize_t ReadBody(void* cls, uint64_t, char* buffer, size_t max) {
  auto* streamed = static_cast<tagStreamedBody*>(cls);
  const uint32_t count = streamed->body->Read(
      reinterpret_cast<unsigned char*>(buffer), static_cast<uint32_t>(std::min<size_t>(max, kBodyBlock)));
  streamed->left -= std::min<uint64_t>(count, streamed->left);
  streamed->handed->fetch_add(count, std::memory_order_relaxed);
  if (count == 0 || streamed->left == 0) {
    streamed->session->Touch();
    streamed->session->SetReplying(false);
  }
  if (count > 0) return static_cast<ssize_t>(count);
  // The library asks only while bytes of the announced length are missing:
  // a body that ends early (a file that shrank) ends the connection, with a
  // reset, so that the client cannot take the part for the whole.
  platform::ResetConnection(streamed->session->GetSocket());
  return MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeBody(void* cls) { delete static_cast<tagStreamedBody*>(cls); }

}  // namespace

namespace {

enum class ConnectionState {
  kWaiting,  // for a request: the request deadline runs
  kServing,  // a request is complete and being answered
  kUpgrade,  // upgraded to a websocket, or about to be
};

}  // namespace

// One connection of the library: its session, its key in the manager's map,
// and what the deadline thread needs to know of it.
struct CHttpTransport::tagConnection {
  tagConnection(int socket, CHttpClientSession::Clock clock) : session(socket, false, clock) {
    ticket.owner = this;
  }
  CHttpClientSession session;
  uint32_t key = 0;
  // Guarded by the transport's connection lock.
  ConnectionState state = ConnectionState::kWaiting;
  uint64_t waitingSince = 0;  // monotonic ms
  CHttpAdmission::tagTicket ticket;
  // The request that a rebuild thread answers while the connection waits
  // suspended; the library's thread takes it back when it is resumed.
  std::shared_ptr<CRebuildJob> deferred;
  // Once a body has been streamed, the library's idle time-out (which counts
  // only its own writes) is lifted and the deadline thread judges the client
  // by what it takes while a reply is sent (JudgeReader).
  bool readerWatched = false;
  bool streaming = false;            // a body is being sent
  bool readerCut = false;            // reset for taking nothing
  uint64_t readerSeenAt = 0;   // monotonic ms of the last sign of the client
  uint64_t readerHanded = 0;   // body bytes handed to the library then
  uint64_t readerTaken = 0;    // bytes the client's system had acknowledged then
  // A download's pace (bytes a second, averaged), and when and at what
  // count it was last measured.
  uint64_t pace = CHttpAdmission::UNMEASURED;
  uint64_t paceAt = 0;
  uint64_t paceTaken = 0;
  std::atomic<uint64_t> bodyHanded{0};  // counted by the library's thread
};

struct CHttpTransport::Callbacks {
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url,
                              const char* method, const char*, const char*, size_t* uploadSize,
                              void** requestContext) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* entry = info != nullptr ? static_cast<tagConnection*>(info->socket_context) : nullptr;
    if (entry == nullptr) return MHD_NO;
    auto* transport = static_cast<CHttpTransport*>(cls);
    if (*requestContext == nullptr) {
      // The headers are in. Another method is refused at once (the library
      // then closes the connection without reading a body); a GET is
      // answered once the request is complete, so that the connection can
      // carry the next one.
      *requestContext = entry;
      entry->session.Touch();
      if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        transport->SetServing(entry);
        return QueueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "", MHD_HTTP_HEADER_ALLOW, "GET");
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // A body sent with a GET is dropped.
      *uploadSize = 0;
      return MHD_YES;
    }
    return static_cast<MHD_Result>(transport->Serve(connection, entry, url));
  }

  static MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t length) {
    return static_cast<CHttpTransport*>(cls)->Admit(address, length) ? MHD_YES : MHD_NO;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode code) {
    auto* transport = static_cast<CHttpTransport*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED)
      transport->OnConnectionStarted(connection, socketContext);
    else
      transport->OnConnectionClosed(socketContext);
  }

  // A request answered (or abandoned): a keep-alive connection waits for
  // the next one.
  static void OnCompleted(void* cls, MHD_Connection*, void** requestContext,
                          MHD_RequestTerminationCode) {
    if (*requestContext != nullptr)
      static_cast<CHttpTransport*>(cls)->OnRequestCompleted(static_cast<tagConnection*>(*requestContext));
  }

  static void OnUpgrade(void* cls, MHD_Connection* connection, void*, const char* extra,
                        size_t extraSize, MHD_socket socket, MHD_UpgradeResponseHandle* handle) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* entry = info != nullptr ? static_cast<tagConnection*>(info->socket_context) : nullptr;
    static_cast<CHttpTransport*>(cls)->OnUpgraded(entry, extra, extraSize, socket, handle);
  }

  // Keeps the path as received; the transport decodes it itself, so that
  // an escaped NUL or control character is refused instead of cutting it.
  static size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

  static void OnLibraryLog(void* cls, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof(text), format, arguments);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    static_cast<CHttpTransport*>(cls)->LogLibraryLine(text);
  }
};

CHttpTransport::CHttpTransport(CHttpClientSessionManager* manager, CHttpClientSession::Clock clock)
    : CHttpTransport(manager, clock, Timeouts()) {}

CHttpTransport::CHttpTransport(CHttpClientSessionManager* manager, CHttpClientSession::Clock clock,
                               Timeouts timeouts)
    : CHttpTransport(manager, clock, timeouts, {CONNECTION_LIMIT, WEBSOCKET_LIMIT}) {}

CHttpTransport::CHttpTransport(CHttpClientSessionManager* manager, CHttpClientSession::Clock clock,
                               Timeouts timeouts, CHttpAdmission::Limits limits)
    : m_pManager(manager),
      m_pClock(clock),
      m_timeouts(timeouts),
      m_wantedLimits(limits),
      m_limits(limits) {}

CHttpTransport::~CHttpTransport() { Stop(); }

bool CHttpTransport::DecodePath(const char* raw, std::wstring& path) {
  std::string bytes;
  for (const char* p = raw; *p != '\0'; ++p) {
    int byte = static_cast<unsigned char>(*p);
    if (byte == '%') {
      const int high = HexValue(p[1]);
      const int low = high < 0 ? -1 : HexValue(p[2]);
      if (low < 0) return false;
      byte = high * 16 + low;
      p += 2;
    }
    if (byte < 0x20 || byte == 0x7F) return false;
    bytes += static_cast<char>(byte);
  }
  if (!platform::IsValidUtf8(bytes)) return false;
  path = platform::WideFromUtf8(bytes);
  return true;
}

bool CHttpTransport::Start(const std::string& ip, uint16_t port) {
  if (m_pDaemon != nullptr) return true;
  sockaddr_in address4{};
  sockaddr_in6 address6{};
  const sockaddr* address = nullptr;
  // Polling, not epoll: the library's edge-triggered epoll misses a close
  // that comes with the last bytes, and such a connection would wait for
  // its time-out instead of ending at once.
  unsigned int flags = MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_UPGRADE | MHD_ALLOW_SUSPEND_RESUME |
                       MHD_USE_ITC | MHD_USE_SUPPRESS_DATE_NO_CLOCK | MHD_USE_ERROR_LOG;
  if (inet_pton(AF_INET, ip.c_str(), &address4.sin_addr) == 1) {
    address4.sin_family = AF_INET;
    address4.sin_port = htons(port);
    address = reinterpret_cast<const sockaddr*>(&address4);
  } else if (inet_pton(AF_INET6, ip.c_str(), &address6.sin6_addr) == 1) {
    address6.sin6_family = AF_INET6;
    address6.sin6_port = htons(port);
    address = reinterpret_cast<const sockaddr*>(&address6);
    flags |= MHD_USE_IPv6;
  } else {
    Log()->Write("CHttpTransport::Start, bad address %s", ip.c_str());
    return false;
  }

  // With fewer descriptors than the limits need, both limits shrink in
  // proportion.
  const uint64_t allowed =
      platform::RaiseOpenFileLimit(CHttpAdmission::DescriptorsFor(m_wantedLimits));
  m_limits = CHttpAdmission::Fit(m_wantedLimits, allowed);
  if (m_limits.plain != m_wantedLimits.plain || m_limits.webSockets != m_wantedLimits.webSockets)
    Log()->Write("CHttpTransport::Start, %llu open files allowed: at most %u connections and %u websockets",
                 static_cast<unsigned long long>(allowed), m_limits.plain, m_limits.webSockets);
  m_pAdmission = std::make_unique<CHttpAdmission>(m_limits);
  // The library's own limit never binds: the admission counts. Each of its
  // threads has a part of it, and one thread may take most connections.
  const unsigned int libraryLimit =
      THREAD_POOL_SIZE * (m_limits.plain + m_limits.webSockets + CHttpAdmission::EVICTION_SLACK);

  {
    std::lock_guard<std::mutex> lock(m_upgradeLock);
    m_bStopping = false;
  }
  if (!m_rebuilds.Start()) {
    Log()->Write("CHttpTransport::Start, no thread for rebuilt records");
    return false;
  }
  // The logger comes first, so that the library's messages about the
  // options after it reach the log too (else it says so on standard error).
  m_pDaemon = MHD_start_daemon(
      flags, port, &Callbacks::OnAccept, this, &Callbacks::OnRequest, this,
      MHD_OPTION_EXTERNAL_LOGGER, &Callbacks::OnLibraryLog, this, MHD_OPTION_SOCK_ADDR, address,
      MHD_OPTION_THREAD_POOL_SIZE, THREAD_POOL_SIZE, MHD_OPTION_CONNECTION_LIMIT, libraryLimit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, CONNECTION_MEMORY, MHD_OPTION_CONNECTION_TIMEOUT,
      m_timeouts.idleTimeoutS, MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::OnConnection, this,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, this, MHD_OPTION_UNESCAPE_CALLBACK,
      &Callbacks::KeepEscapes, this, MHD_OPTION_END);
  if (m_pDaemon == nullptr) {
    m_rebuilds.Stop();
    Log()->Write("CHttpTransport::Start, cannot listen on %s:%u", ip.c_str(), port);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(m_pDaemon, MHD_DAEMON_INFO_BIND_PORT);
  m_nPort = info != nullptr ? info->port : port;
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_bWatching = true;
  }
  m_watchThread = std::thread(&CHttpTransport::WatchDeadlines, this);
  Log()->Write("CHttpTransport::Start, listening on %s:%u", ip.c_str(), m_nPort);
  m_pManager->Start();
  return true;
}

void CHttpTransport::Stop() {
  if (m_pDaemon == nullptr) return;
  {
    // The library must not be stopped while an upgraded connection is open.
    std::unique_lock<std::mutex> lock(m_upgradeLock);
    m_bStopping = true;
    for (CHttpClientSession* session : m_setUpgraded) SafeCloseSocket(session);
    m_upgradeEnded.wait(lock, [this] { return m_nLiveUpgrades == 0; });
  }
  // Nor while a connection waits suspended for its rebuild: the queued ones
  // are resumed unanswered (and closed), the running ones are given a
  // moment to finish, then given up, their MongoDB calls cut short: none may
  // outlive the stop and use what the program destroys after it.
  const auto giveUp = [this] {
    for (const std::shared_ptr<CRebuildJob>& job : DeferredJobs()) job->GiveUp(CRebuildJob::kGone);
  };
  if (m_rebuilds.Stop(std::chrono::milliseconds(REBUILD_STOP_MS), giveUp,
                      std::chrono::milliseconds(REBUILD_CANCEL_MS)) != 0)
    Log()->Write("CHttpTransport::Stop, rebuilds still waiting for MongoDB are given up");
  giveUp();
  {
    std::lock_guard<std::mutex> lock(m_connectionLock);
    m_setDeferred.clear();
    // The library ends every connection in order; a body not yet sent whole
    // ends with a reset instead, so that it is not taken for the whole.
    for (tagConnection* entry : m_setConnections) {
      if (entry->streaming) platform::ResetConnection(entry->session.GetSocket());
    }
  }
  MHD_stop_daemon(m_pDaemon);
  m_pDaemon = nullptr;
  m_nPort = 0;
  {
    std::lock_guard<std::mutex> lock(m_watchLock);
    m_bWatching = false;
  }
  m_watchWake.notify_all();
  if (m_watchThread.joinable()) m_watchThread.join();
  m_pManager->StopAndWait();
  Log()->Write("CHttpTransport::Stop, stopped");
}

size_t CHttpTransport::GetConnectionCount() {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  return m_setConnections.size();
}

size_t CHttpTransport::GetWebSocketCount() {
  return m_pAdmission != nullptr ? m_pAdmission->GetWebSocketCount() : 0;
}

bool CHttpTransport::Admit(const sockaddr* address, socklen_t length) {
  return m_pAdmission->Judge(address, length) == CHttpAdmission::Verdict::kAdmit;
}

void CHttpTransport::CloseForRoom(CHttpAdmission::tagTicket* closed) {
  if (closed == nullptr) return;
  auto* entry = static_cast<tagConnection*>(closed->owner);
  // As at a deadline: the library sees the shutdown and ends the connection.
  // A download ends with a reset, so that its client never takes the part
  // of the body it has for the whole.
  if (!entry->streaming || entry->readerCut) {
    SafeCloseSocket(&entry->session);
    return;
  }
  entry->readerCut = true;
  ++m_nDownloadsCut;
  if (!platform::ResetConnection(entry->session.GetSocket())) SafeCloseSocket(&entry->session);
}

bool CHttpTransport::ServePlain(tagConnection* entry) {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  CHttpAdmission::tagTicket* closed = nullptr;
  const bool served = m_pAdmission->ServePlain(entry->ticket, &closed);
  CloseForRoom(closed);
  return served;
}

void CHttpTransport::OnConnectionStarted(MHD_Connection* connection, void** socketContext) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  auto* entry = new (std::nothrow) tagConnection(info != nullptr ? info->connect_fd : -1, m_pClock);
  if (entry == nullptr) return;  // its requests are refused
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  entry->waitingSince = GetMonotonicMs();
  do {
    entry->key = m_nNextKey++;
  } while (!m_pManager->AddSession(entry->key, &entry->session));
  bool admitted;
  {
    // Under the lock, so that a connection closed for this one cannot end
    // (and be freed) before it is shut down.
    std::lock_guard<std::mutex> lock(m_connectionLock);
    CHttpAdmission::tagTicket* closed = nullptr;
    // The library keeps the address as accepted: its family tells its size.
    admitted = m_pAdmission->Enter(client != nullptr ? client->client_addr : nullptr,
                                   sizeof(sockaddr_storage), entry->ticket, &closed);
    CloseForRoom(closed);
    m_setConnections.insert(entry);
  }
  *socketContext = entry;
  // Beyond a limit after all (accepted beside others): the library sees the
  // shutdown and ends the connection.
  if (!admitted) SafeCloseSocket(&entry->session);
}

void CHttpTransport::OnConnectionClosed(void** socketContext) {
  auto* entry = static_cast<tagConnection*>(*socketContext);
  if (entry == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_connectionLock);
    m_setConnections.erase(entry);
    if (entry->deferred != nullptr) m_setDeferred.erase(entry->deferred);
    m_pAdmission->Leave(entry->ticket);
  }
  m_pManager->RemoveSession(entry->key, &entry->session);
  // The library closes the descriptor next.
  entry->session.ForgetSocket();
  delete entry;
  *socketContext = nullptr;
}

void CHttpTransport::SetServing(tagConnection* entry) {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  if (entry->state != ConnectionState::kWaiting) return;
  entry->state = ConnectionState::kServing;
  m_pAdmission->SetBusy(entry->ticket);
  WatchReaderFrom(entry, GetMonotonicMs());
}

void CHttpTransport::WatchReaderFrom(tagConnection* entry, uint64_t now) {
  entry->readerSeenAt = now;
  entry->readerHanded = entry->bodyHanded.load(std::memory_order_relaxed);
  uint64_t taken = 0;
  entry->readerTaken =
      platform::GetAcknowledgedBytes(entry->session.GetSocket(), &taken) ? taken : 0;
}

void CHttpTransport::OnRequestCompleted(tagConnection* entry) {
  entry->session.SetReplying(false);  // a body abandoned before its end
  std::lock_guard<std::mutex> lock(m_connectionLock);
  entry->streaming = false;
  if (entry->state != ConnectionState::kServing) return;
  entry->state = ConnectionState::kWaiting;
  entry->waitingSince = GetMonotonicMs();
  m_pAdmission->SetWaiting(entry->ticket);
}

bool CHttpTransport::JudgeReader(tagConnection* entry, uint64_t now) {
  if (!entry->readerWatched || entry->readerCut || entry->state != ConnectionState::kServing ||
      entry->deferred != nullptr)
    return false;
  const int socket = entry->session.GetSocket();
  if (socket < 0) return false;  // closed already: the library ends it
  const uint64_t handed = entry->bodyHanded.load(std::memory_order_relaxed);
  uint64_t taken = 0;
  const bool known = platform::GetAcknowledgedBytes(socket, &taken);
  // The client took bytes (its system acknowledged more), or the library
  // could hand it more. A running count, not the bytes the socket holds: the
  // library may refill at once what the client took, and leave those the same.
  if (handed != entry->readerHanded || (known && taken != entry->readerTaken)) {
    entry->readerSeenAt = now;
    entry->readerHanded = handed;
    if (known) entry->readerTaken = taken;
  }
  // The pace of a download, for the admission to know its slowest.
  if (entry->streaming && known && now - entry->paceAt >= kPaceMs) {
    const uint64_t rate = (taken - std::min(taken, entry->paceTaken)) * 1000 / (now - entry->paceAt);
    entry->pace = entry->pace == CHttpAdmission::UNMEASURED ? rate : (3 * entry->pace + rate) / 4;
    entry->paceAt = now;
    entry->paceTaken = taken;
    m_pAdmission->SetDownloading(entry->ticket, entry->pace);
  }
  if (now - entry->readerSeenAt <= static_cast<uint64_t>(m_timeouts.readerStallS) * 1000)
    return false;
  // A reset, never an orderly end after a part of the reply; the library
  // sees the connection end and closes it.
  entry->readerCut = true;
  if (!platform::ResetConnection(socket)) SafeCloseSocket(&entry->session);
  return true;
}

void CHttpTransport::LogLibraryLine(const char* text) {
  // Weighed by their text: some hold the request's URL, as long as the
  // client made it.
  const size_t bytes = CLogLinePace::LINE_BYTES + std::strlen(text);
  if (m_libraryLines.Admit(GetMonotonicMs(),
                           static_cast<uint32_t>(std::min<size_t>(bytes, UINT32_MAX)))) {
    Log()->Write("CHttpTransport, %s", text);
    return;
  }
  std::lock_guard<std::mutex> lock(m_libraryTextLock);
  m_strLastLibraryLine = text;
}

int CHttpTransport::Serve(MHD_Connection* connection, tagConnection* entry, const char* url) {
  if (entry->deferred != nullptr) {
    // Resumed: the rebuild thread has prepared the reply, or the job was
    // dropped or given up at a stop (the connection ends).
    std::shared_ptr<CRebuildJob> deferred;
    {
      std::lock_guard<std::mutex> lock(m_connectionLock);
      deferred = std::move(entry->deferred);
      m_setDeferred.erase(deferred);
      // The client's wait for its reply began now, not at its request.
      WatchReaderFrom(entry, GetMonotonicMs());
    }
    switch (deferred->GetOutcome()) {
      case CRebuildJob::kAnswered:
        return SendPrepared(connection, entry, deferred->GetResponse(), deferred->GetSession());
      case CRebuildJob::kFailed: return QueueText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "");
      case CRebuildJob::kUnavailable: return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "");
      default:
        // Given up (its client went, or a stop): 503 and a close. Refusing
        // the request instead would have the library close it as its
        // application's internal error, and log that.
        return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "", MHD_HTTP_HEADER_CONNECTION,
                         "close");
    }
  }
  SetServing(entry);
  if (std::strlen(url) > MAX_PATH_BYTES) return QueueText(connection, MHD_HTTP_URI_TOO_LONG, "");
  std::wstring path;
  if (!DecodePath(url, path)) {
    if (CLogLinePace::ForRequests().Admit(GetMonotonicMs(), CLogLinePace::LINE_BYTES))
      Log()->Write("CHttpTransport, undecodable path refused");
    return QueueText(connection, MHD_HTTP_BAD_REQUEST, "");
  }
  try {
    CHttpRequest request;
    request.SetPath(path);
    request.SetUrl(platform::WideFromUtf8(url));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddRequestHeader, &request);
    if (!IsWebSocketUpgrade(&request) && !ServePlain(entry))
      return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "", MHD_HTTP_HEADER_CONNECTION,
                       "close");
    if (IsAnsweredFromDatabase(&request)) return Defer(connection, entry, std::move(request));
    CHttpResponse response;
    HttpCmdHandlerTable[0].handler(&entry->session, &request, &response);
    return SendPrepared(connection, entry, response, entry->session);
  } catch (const std::exception& error) {
    Log()->Write("CHttpTransport, request failed: %s", error.what());
    return QueueText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "");
  }
}

int CHttpTransport::Defer(MHD_Connection* connection, tagConnection* entry, CHttpRequest request) {
  const uint64_t deadlineMs = GetMonotonicMs() + m_timeouts.rebuildDeadlineMs;
  auto job = std::make_shared<CRebuildJob>(connection, entry->session.GetSocket(), deadlineMs,
                                           std::move(request), entry->ticket.address);
  // Suspended before the job is queued or watched, so that its resume
  // cannot come first.
  MHD_suspend_connection(connection);
  {
    std::lock_guard<std::mutex> lock(m_connectionLock);
    entry->deferred = job;
    m_setDeferred.insert(job);
  }
  CHttpWorkQueue::Job work;
  work.run = [job, running = m_pRebuildsRunning] {
    ++*running;
    const bool measured = job->Run();
    --*running;
    return measured;
  };
  work.drop = [job] { job->GiveUp(CRebuildJob::kGone); };
  work.abandoned = [job] { return job->HasEnded(); };
  work.asker = entry->ticket.address;
  work.deadlineMs = deadlineMs;
  // Its turn came too late to end by its deadline: answered now, unrun.
  work.late = [job, late = m_pRebuildsLateUnrun] {
    if (job->GiveUp(CRebuildJob::kUnavailable)) ++*late;
  };
  // A newcomer of an address with fewer rebuilds waiting took its place in
  // the full queue: answered as a refusal is (this runs within a Post, on a
  // thread of the transport).
  work.displaced = [job, refused = &m_nRebuildsRefused] {
    if (job->GiveUp(CRebuildJob::kUnavailable)) ++*refused;
  };
  switch (m_rebuilds.Post(std::move(work))) {
    case CHttpWorkQueue::PostResult::kQueued: break;
    case CHttpWorkQueue::PostResult::kFull:
      ++m_nRebuildsRefused;
      job->GiveUp(CRebuildJob::kUnavailable);
      break;
    case CHttpWorkQueue::PostResult::kLate:
      ++m_nRebuildsLate;
      job->GiveUp(CRebuildJob::kUnavailable);
      break;
    case CHttpWorkQueue::PostResult::kStopped: job->GiveUp(CRebuildJob::kUnavailable); break;
  }
  return MHD_YES;
}

std::vector<std::shared_ptr<CRebuildJob>> CHttpTransport::DeferredJobs() {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  return std::vector<std::shared_ptr<CRebuildJob>>(m_setDeferred.begin(), m_setDeferred.end());
}

size_t CHttpTransport::GetRebuildsWaiting() {
  std::lock_guard<std::mutex> lock(m_connectionLock);
  return m_setDeferred.size();
}

size_t CHttpTransport::GetRebuildsRunning() const { return static_cast<size_t>(m_pRebuildsRunning->load()); }

bool CHttpTransport::TakeWebSocketSlot(tagConnection* entry) {
  if (!m_pAdmission->TakeWebSocket(entry->ticket)) return false;
  std::lock_guard<std::mutex> lock(m_connectionLock);
  entry->state = ConnectionState::kUpgrade;
  return true;
}

int CHttpTransport::SendPrepared(MHD_Connection* connection, tagConnection* entry,
                                 const CHttpResponse& response, CHttpClientSession& bodyOwner) {
  if (!response.IsReady()) return QueueText(connection, MHD_HTTP_FORBIDDEN, "");

  MHD_Response* reply = nullptr;
  unsigned int status = MHD_HTTP_OK;
  bool upgrade = false;
  bool replying = false;  // a body streamed from a file or the session
  if (response.GetSendMode() == HTTP_SEND_TEXT) {
    status = StatusCode(response.GetOutput());
    if (status == MHD_HTTP_SWITCHING_PROTOCOLS && entry->session.IsUpgraded()) {
      if (!TakeWebSocketSlot(entry)) {
        entry->session.SetUpgraded(0);
        return QueueText(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "");
      }
      reply = MHD_create_response_for_upgrade(&Callbacks::OnUpgrade, this);
      upgrade = true;
    } else if (status != 0 && status != MHD_HTTP_SWITCHING_PROTOCOLS) {
      const std::string& body = response.GetBody();
      reply = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                              MHD_RESPMEM_MUST_COPY);
    } else {
      return QueueText(connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "");
    }
  } else {
    // A file reply streams the file the handler opened, when it did.
    std::unique_ptr<CFileResponse> body = bodyOwner.TakeFileResponse();
    if (response.GetSendMode() == HTTP_SEND_FILE &&
        (body == nullptr || body->GetFileName() != response.GetFilePath()))
      body = std::make_unique<CFileResponse>(response.GetFilePath());
    if (body == nullptr || body->Open() == 0) {
      // No descriptor left is not a missing file.
      const bool outOfDescriptors = body != nullptr && body->IsOutOfDescriptors();
      return QueueText(connection, outOfDescriptors ? MHD_HTTP_SERVICE_UNAVAILABLE : MHD_HTTP_NOT_FOUND, "");
    }
    const uint64_t length = ContentLength(response);
    auto streamed = std::make_unique<tagStreamedBody>(
        tagStreamedBody{std::move(body), &entry->session, length, &entry->bodyHanded});
    reply = MHD_create_response_from_callback(length, kBodyBlock, &ReadBody, streamed.get(),
                                              &FreeBody);
    if (reply == nullptr) return MHD_NO;
    streamed.release();  // the reply frees it
    replying = length > 0;
  }
  if (reply == nullptr) return MHD_NO;
  AddHeaders(reply, response, upgrade);
  const MHD_Result queued = MHD_queue_response(connection, status, reply);
  MHD_destroy_response(reply);
  if (queued == MHD_YES && replying) {
    entry->session.SetReplying(true);
    // From now on the deadline thread judges this client (the library may
    // not write for long while the client takes what its socket holds).
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    std::lock_guard<std::mutex> lock(m_connectionLock);
    entry->readerWatched = true;
    entry->streaming = true;
    WatchReaderFrom(entry, GetMonotonicMs());
    entry->pace = CHttpAdmission::UNMEASURED;
    entry->paceAt = entry->readerSeenAt;
    entry->paceTaken = entry->readerTaken;
    m_pAdmission->SetDownloading(entry->ticket, entry->pace);
  }
  return queued;
}

void CHttpTransport::OnUpgraded(tagConnection* entry, const char* extra, size_t extraSize,
                                int socket, MHD_UpgradeResponseHandle* handle) {
  CHttpClientSession* session = entry != nullptr ? &entry->session : nullptr;
  {
    std::lock_guard<std::mutex> lock(m_upgradeLock);
    if (m_bStopping || session == nullptr) session = nullptr;
    else {
      m_setUpgraded.insert(session);
      ++m_nLiveUpgrades;
    }
  }
  if (session == nullptr) {
    MHD_upgrade_action(handle, MHD_UPGRADE_ACTION_CLOSE);
    return;
  }
  std::string pending(extra != nullptr ? extra : "", extra != nullptr ? extraSize : 0);
  try {
    std::thread(&CHttpTransport::ServeUpgraded, this, session, socket, std::move(pending), handle)
        .detach();
  } catch (const std::system_error&) {
    Log()->Write("CHttpTransport, no thread for an upgraded connection");
    EndUpgraded(session, handle);
  }
}

void CHttpTransport::ServeUpgraded(CHttpClientSession* session, int socket, std::string pending,
                                   MHD_UpgradeResponseHandle* handle) {
  CWebSocketConnection(session, socket, std::move(pending)).Serve();
  EndUpgraded(session, handle);
}

void CHttpTransport::EndUpgraded(CHttpClientSession* session, MHD_UpgradeResponseHandle* handle) {
  SafeCloseSocket(session);
  {
    std::lock_guard<std::mutex> lock(m_upgradeLock);
    m_setUpgraded.erase(session);
  }
  // From here the library may end the connection and free the session.
  MHD_upgrade_action(handle, MHD_UPGRADE_ACTION_CLOSE);
  std::lock_guard<std::mutex> lock(m_upgradeLock);
  --m_nLiveUpgrades;
  m_upgradeEnded.notify_all();
}

void CHttpTransport::WatchDeadlines() {
  const uint64_t deadline = m_timeouts.requestDeadlineMs;
  const auto interval = std::chrono::milliseconds(std::clamp<uint64_t>(
      std::min<uint64_t>({deadline, m_timeouts.rebuildDeadlineMs,
                          static_cast<uint64_t>(m_timeouts.idleTimeoutS) * 1000}) / 4,
      20, 1000));
  const auto report = [this, deadline] {
    if (const uint32_t cut = m_nLateCut.exchange(0))
      Log()->Write("CHttpTransport, %u connections closed without a whole request within %llu ms",
                   cut, static_cast<unsigned long long>(deadline));
    if (const uint32_t cut = m_nReadersCut.exchange(0))
      Log()->Write("CHttpTransport, %u replies cut with a reset: their client took nothing "
                   "for %u s",
                   cut, m_timeouts.readerStallS);
    if (const uint32_t cut = m_nDownloadsCut.exchange(0))
      Log()->Write("CHttpTransport, %u downloads cut with a reset to make room: every plain place "
                   "taken",
                   cut);
    CLogLinePace& requests = CLogLinePace::ForRequests();
    if (const uint64_t unlogged = requests.TakeCounted())
      Log()->Write("CHttpTransport, %llu requests not logged one by one: more than %u a second, "
                   "or more than %u bytes of their lines",
                   static_cast<unsigned long long>(unlogged), requests.GetPerSecond(),
                   requests.GetBytesPerSecond());
    if (const uint64_t unlogged = m_libraryLines.TakeCounted()) {
      std::string last;
      {
        std::lock_guard<std::mutex> lock(m_libraryTextLock);
        last.swap(m_strLastLibraryLine);
      }
      Log()->Write("CHttpTransport, %llu library messages not logged: more than %u a second, "
                   "or more than %u bytes of them, the last: %s",
                   static_cast<unsigned long long>(unlogged), m_libraryLines.GetPerSecond(),
                   m_libraryLines.GetBytesPerSecond(), last.c_str());
    }
    const CHttpAdmission::Refusals refused = m_pAdmission->TakeRefusals();
    if (refused.webSockets != 0)
      Log()->Write("CHttpTransport, %u websocket upgrades refused: %u websockets open",
                   refused.webSockets, m_limits.webSockets);
    if (refused.address != 0)
      Log()->Write("CHttpTransport, %u connections refused: their address held %u", refused.address,
                   m_pAdmission->GetAddressLimit());
    if (refused.webSocketShare != 0)
      Log()->Write("CHttpTransport, %u websocket upgrades refused: their address held %u "
                   "websockets",
                   refused.webSocketShare, m_pAdmission->GetWebSocketShare());
    if (refused.full != 0 || refused.plain != 0)
      Log()->Write("CHttpTransport, %u connections and %u plain requests refused: every place taken "
                   "(%u plain, %u websockets)",
                   refused.full, refused.plain, m_limits.plain, m_limits.webSockets);
    if (const uint32_t shortOf = CFileResponse::TakeOutOfDescriptorCount())
      Log()->Write("CHttpTransport, %u files answered 503: no descriptor left", shortOf);
    const uint32_t full = m_nRebuildsRefused.exchange(0);
    const uint32_t late = m_nRebuildsLate.exchange(0) + m_pRebuildsLateUnrun->exchange(0);
    const uint32_t gone = m_nRebuildsGone.exchange(0);
    if (full + late + gone != 0)
      Log()->Write("CHttpTransport, rebuilds: %u refused with %zu waiting, %u past %u ms, %u whose client went",
                   full, REBUILD_QUEUE_LIMIT, late, m_timeouts.rebuildDeadlineMs, gone);
  };
  uint64_t reported = GetMonotonicMs();
  std::unique_lock<std::mutex> watch(m_watchLock);
  while (m_bWatching) {
    m_watchWake.wait_for(watch, interval);
    const uint64_t now = GetMonotonicMs();
    size_t open;
    {
      std::lock_guard<std::mutex> lock(m_connectionLock);
      open = m_setConnections.size();
      for (tagConnection* entry : m_setConnections) {
        // The library sees the shutdown as the client's close and ends the
        // connection; the descriptor stays its own until then.
        if (entry->state == ConnectionState::kWaiting && now - entry->waitingSince > deadline &&
            SafeCloseSocket(&entry->session) != 0)
          ++m_nLateCut;
        if (JudgeReader(entry, now)) ++m_nReadersCut;
      }
    }
    // After a load, the memory its connections used goes back to the system.
    m_nConnectionPeak = std::max(m_nConnectionPeak, open);
    if (m_nConnectionPeak >= kTrimAfterPeak && open <= m_nConnectionPeak / 8) {
      platform::ReleaseFreeHeapMemory();
      m_nConnectionPeak = open;
    }
    uint32_t late = 0;
    uint32_t gone = 0;
    CRebuildJob::GiveUpAbandoned(DeferredJobs(), now, &late, &gone);
    m_nRebuildsLate += late;
    m_nRebuildsGone += gone;
    if (now - reported >= kReportMs) {
      report();
      reported = now;
    }
  }
  report();
}
