#include "dataserver/storage/CCancellableMongoClient.h"

#include <dirent.h>
#include <mongoc/mongoc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A type of its own for the tracked stream, apart from the driver's.
constexpr int kTrackedStreamType = 0x4B43;

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// The driver's default log, without the debug line that every client with
// a stream initiator of its own would print.
void LogWithoutInitiatorNotice(mongoc_log_level_t level, const char* domain, const char* message,
                               void* data) {
  if (level == MONGOC_LOG_LEVEL_DEBUG && std::strcmp(message, "Using custom stream initiator.") == 0)
    return;
  mongoc_log_default_handler(level, domain, message, data);
}

}  // namespace

// The buffered socket stream behind a stream of its own, whose end (destroy,
// failure or close) removes its endpoint from the client before the
// descriptor is closed, so that Cancel never shuts down a descriptor that
// has come to serve something else. Everything else goes to the buffered
// stream; the driver reaches the socket stream below it as the root.
struct CCancellableMongoClient::tagTrackedStream {
  mongoc_stream_t vtable;  // first: the driver sees a mongoc_stream_t
  mongoc_stream_t* base;
  CCancellableMongoClient* owner;

  static tagTrackedStream* Of(mongoc_stream_t* stream) {
    return reinterpret_cast<tagTrackedStream*>(stream);
  }
  static mongoc_stream_t* New(mongoc_stream_t* base, CCancellableMongoClient* owner) {
    auto* tracked = static_cast<tagTrackedStream*>(bson_malloc0(sizeof(tagTrackedStream)));
    tracked->base = base;
    tracked->owner = owner;
    mongoc_stream_t& v = tracked->vtable;
    v.type = kTrackedStreamType;
    v.destroy = &Destroy;
    v.failed = &Failed;
    v.close = &Close;
    v.flush = [](mongoc_stream_t* s) { return mongoc_stream_flush(Of(s)->base); };
    v.writev = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t count, int32_t timeoutMs) {
      mongoc_stream_t* below = Of(s)->base;
      return below->writev(below, iov, count, timeoutMs);
    };
    v.readv = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t count, size_t least,
                 int32_t timeoutMs) {
      mongoc_stream_t* below = Of(s)->base;
      return below->readv(below, iov, count, least, timeoutMs);
    };
    v.setsockopt = [](mongoc_stream_t* s, int level, int name, void* value,
                      mongoc_socklen_t length) {
      return mongoc_stream_setsockopt(Of(s)->base, level, name, value, length);
    };
    v.get_base_stream = [](mongoc_stream_t* s) { return Of(s)->base; };
    v.check_closed = [](mongoc_stream_t* s) { return mongoc_stream_check_closed(Of(s)->base); };
    v.timed_out = [](mongoc_stream_t* s) { return mongoc_stream_timed_out(Of(s)->base); };
    v.should_retry = [](mongoc_stream_t* s) { return mongoc_stream_should_retry(Of(s)->base); };
    return &tracked->vtable;
  }
  static void Destroy(mongoc_stream_t* stream) {
    tagTrackedStream* tracked = Of(stream);
    tracked->owner->Forget(tracked);
    mongoc_stream_destroy(tracked->base);
    bson_free(tracked);
  }
  static void Failed(mongoc_stream_t* stream) {
    tagTrackedStream* tracked = Of(stream);
    tracked->owner->Forget(tracked);
    mongoc_stream_failed(tracked->base);
    bson_free(tracked);
  }
  static int Close(mongoc_stream_t* stream) {
    tagTrackedStream* tracked = Of(stream);
    tracked->owner->Forget(tracked);
    return mongoc_stream_close(tracked->base);
  }
};

CCancellableMongoClient::~CCancellableMongoClient() { Close(); }

mongoc_client_t* CCancellableMongoClient::Open(const std::string& uri) {
  mongoc_uri_t* parsed = mongoc_uri_new(uri.c_str());
  mongoc_client_t* client = Open(parsed);
  if (parsed != nullptr) mongoc_uri_destroy(parsed);
  return client;
}

mongoc_client_t* CCancellableMongoClient::Open(const mongoc_uri_t* uri) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bCancelled) return nullptr;
  if (m_pClient == nullptr && uri != nullptr) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { mongoc_log_set_handler(&LogWithoutInitiatorNotice, nullptr); });
    m_pClient = mongoc_client_new_from_uri(uri);
    if (m_pClient != nullptr) {
      mongoc_client_set_stream_initiator(m_pClient, &CCancellableMongoClient::Initiate, this);
    }
  }
  return m_pClient;
}

void CCancellableMongoClient::Close() {
  mongoc_client_t* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    client = m_pClient;
    m_pClient = nullptr;
  }
  if (client == nullptr) return;
  // Ending the server sessions would wait for a server that may not answer.
  // The client's streams remove their endpoints as they go.
  mongoc_client_reset(client);
  mongoc_client_destroy(client);
}

void CCancellableMongoClient::Cancel() { CancelAll({this}); }

void CCancellableMongoClient::CancelAll(const std::vector<CCancellableMongoClient*>& clients) {
  // Taken in one order, so that two of these never wait for each other; no
  // other holder of one of these locks takes a second.
  std::vector<CCancellableMongoClient*> sorted(clients);
  sorted.erase(std::remove(sorted.begin(), sorted.end(), nullptr), sorted.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<std::unique_lock<std::mutex>> guards;
  guards.reserve(sorted.size());
  for (CCancellableMongoClient* client : sorted) {
    guards.emplace_back(client->m_lock);
    client->m_bCancelled = true;
  }
  ShutDownConnections(sorted);
}

bool CCancellableMongoClient::IsCancelled() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bCancelled;
}

std::string CCancellableMongoClient::FailureText(const char* driverText) {
  std::string text = driverText != nullptr ? driverText : "";
  if (!IsCancelled()) return text;
  const size_t reason = text.find('[');
  if (reason != std::string::npos && text.back() == ']') return text.substr(0, reason) + "[cancelled]";
  return text.empty() ? "[cancelled]" : text + " [cancelled]";
}

mongoc_stream_t* CCancellableMongoClient::Initiate(const mongoc_uri_t* uri,
                                                   const mongoc_host_list_t* host, void* self,
                                                   bson_error_t* error) {
  return static_cast<CCancellableMongoClient*>(self)->Connect(uri, host, error);
}

mongoc_stream_t* CCancellableMongoClient::Connect(const mongoc_uri_t* uri,
                                                  const mongoc_host_list_t* host,
                                                  bson_error_t* error) {
  const int32_t timeoutMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  char port[8];
  std::snprintf(port, sizeof(port), "%u", static_cast<unsigned>(host->port));
  addrinfo hints{};
  hints.ai_family = host->family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (IsCancelled()) {
    // Nothing to resolve.
  } else if (getaddrinfo(host->host, port, &hints, &found) != 0 || found == nullptr) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                   "Failed to resolve %s", host->host);
    return nullptr;
  }
  mongoc_stream_t* stream = nullptr;
  for (const addrinfo* address = found; address != nullptr && stream == nullptr && !IsCancelled();
       address = address->ai_next) {
    mongoc_socket_t* socket = mongoc_socket_new(address->ai_family, SOCK_STREAM, 0);
    if (socket == nullptr) continue;
    tagEndpoint endpoint{};
    const bool wait = address->ai_next != nullptr;
    if (!ConnectSocket(socket, address, host->port, wait,
                       bson_get_monotonic_time() + int64_t{timeoutMs} * 1000, &endpoint)) {
      mongoc_socket_destroy(socket);
      continue;
    }
    stream = tagTrackedStream::New(
        mongoc_stream_buffered_new(mongoc_stream_socket_new(socket), 1024), this);
    endpoint.key = stream;
    if (!Record(endpoint)) {
      mongoc_stream_destroy(stream);  // cancelled meanwhile
      stream = nullptr;
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  if (stream == nullptr) {
    if (IsCancelled())
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "cancelled");
    else
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                     "Failed to connect to target host: %s", host->host_and_port);
  }
  return stream;
}

bool CCancellableMongoClient::ConnectSocket(mongoc_socket_t* socket, const addrinfo* address,
                                            uint16_t peerPort, bool wait, int64_t deadline,
                                            tagEndpoint* endpoint) {
  const sockaddr* target = address->ai_addr;
  const auto targetLength = static_cast<mongoc_socklen_t>(address->ai_addrlen);
  // Started without waiting (a connection on loopback is often made, or
  // refused, at once).
  const bool connected = mongoc_socket_connect(socket, target, targetLength, 0) == 0;
  const int started = mongoc_socket_errno(socket);
  const bool underWay = !connected && (started == EAGAIN || started == EINPROGRESS);
  // The local address is chosen when the SYN leaves.
  endpoint->peerPort = peerPort;
  endpoint->length = sizeof(endpoint->local);
  if ((!connected && !underWay) ||
      mongoc_socket_getsockname(socket, reinterpret_cast<sockaddr*>(&endpoint->local),
                                &endpoint->length) != 0)
    endpoint->length = 0;
  if (!wait) return !IsCancelled();  // the driver waits, and finds a refusal
  if (!underWay) return connected && !IsCancelled();
  endpoint->key = socket;
  if (!Record(*endpoint)) return false;
  // Waits for the answer; Cancel shuts the socket down, which ends the wait
  // at once.
  mongoc_socket_poll_t polled{socket, POLLOUT, 0};
  for (;;) {
    const int64_t left = deadline - bson_get_monotonic_time();
    if (left <= 0) break;
    polled.revents = 0;
    const ssize_t ready = mongoc_socket_poll(
        &polled, 1, static_cast<int32_t>(std::min<int64_t>(left / 1000 + 1, 60000)));
    if (ready > 0 || (ready < 0 && errno != EINTR)) break;
  }
  Forget(socket);
  // A cancelled socket is not asked again: a second connect would start a
  // new one.
  if (IsCancelled()) return false;
  // Asked again, connect tells the outcome: done, failed, or still waiting
  // at the deadline.
  return mongoc_socket_connect(socket, target, targetLength, 0) == 0;
}

bool CCancellableMongoClient::Record(const tagEndpoint& endpoint) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bCancelled) return false;
  if (endpoint.length > 0) m_endpoints.push_back(endpoint);
  return true;
}

void CCancellableMongoClient::Forget(const void* key) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto known = [key](const tagEndpoint& endpoint) { return endpoint.key == key; };
  m_endpoints.erase(std::remove_if(m_endpoints.begin(), m_endpoints.end(), known),
                    m_endpoints.end());
}

void CCancellableMongoClient::ShutDownConnections(
    const std::vector<CCancellableMongoClient*>& clients) {
  std::vector<const tagEndpoint*> endpoints;
  for (const CCancellableMongoClient* client : clients)
    for (const tagEndpoint& endpoint : client->m_endpoints) endpoints.push_back(&endpoint);
  if (endpoints.empty()) return;
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == own) continue;
    const int descriptor = static_cast<int>(number);
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    for (const tagEndpoint* endpoint : endpoints) {
      if (endpoint->length != length || std::memcmp(&endpoint->local, &local, length) != 0)
        continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof(peer);
      const bool hasPeer =
          getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0;
      // The same local port may serve a connection to another server; a
      // socket that still connects has no peer yet.
      if (!hasPeer || PortOf(peer) == endpoint->peerPort) shutdown(descriptor, SHUT_RDWR);
      break;
    }
  }
  closedir(directory);
}
