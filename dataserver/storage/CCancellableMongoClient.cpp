#include "dataserver/storage/CCancellableMongoClient.h"

#include <dirent.h>
#include <mongoc/mongoc.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

uint16_t PortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

// A TCP connection to `host` within the URI's connect time-out, as a
// buffered socket stream (the settings make no TLS connection).
mongoc_stream_t* Connect(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                         bson_error_t* error) {
  const int32_t timeoutMs = mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 10000);
  char port[8];
  std::snprintf(port, sizeof(port), "%u", static_cast<unsigned>(host->port));
  addrinfo hints{};
  hints.ai_family = host->family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host->host, port, &hints, &found) != 0 || found == nullptr) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION,
                   "Failed to resolve %s", host->host);
    return nullptr;
  }
  mongoc_stream_t* stream = nullptr;
  for (const addrinfo* address = found; address != nullptr && stream == nullptr;
       address = address->ai_next) {
    mongoc_socket_t* socket = mongoc_socket_new(address->ai_family, SOCK_STREAM, 0);
    if (socket == nullptr) continue;
    if (mongoc_socket_connect(socket, address->ai_addr, static_cast<mongoc_socklen_t>(address->ai_addrlen),
                              bson_get_monotonic_time() + int64_t{timeoutMs} * 1000) != 0) {
      mongoc_socket_destroy(socket);
      continue;
    }
    stream = mongoc_stream_buffered_new(mongoc_stream_socket_new(socket), 1024);
  }
  freeaddrinfo(found);
  if (stream == nullptr)
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT,
                   "Failed to connect to target host: %s", host->host_and_port);
  return stream;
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

CCancellableMongoClient::~CCancellableMongoClient() { Close(); }

mongoc_client_t* CCancellableMongoClient::Open(const std::string& uri) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_bCancelled) return nullptr;
  if (m_pClient == nullptr) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { mongoc_log_set_handler(&LogWithoutInitiatorNotice, nullptr); });
    m_pClient = mongoc_client_new(uri.c_str());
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
    m_endpoints.clear();  // the descriptors go with the client
  }
  if (client == nullptr) return;
  // Ending the server sessions would wait for a server that may not answer.
  mongoc_client_reset(client);
  mongoc_client_destroy(client);
}

void CCancellableMongoClient::Cancel() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_bCancelled = true;
  ShutDownConnections();
}

bool CCancellableMongoClient::IsCancelled() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_bCancelled;
}

mongoc_stream_t* CCancellableMongoClient::Initiate(const mongoc_uri_t* uri,
                                                   const mongoc_host_list_t* host, void* self,
                                                   bson_error_t* error) {
  auto* owner = static_cast<CCancellableMongoClient*>(self);
  // Connects without the lock, so that a cancel never waits for a connect.
  mongoc_stream_t* stream = owner->IsCancelled() ? nullptr : Connect(uri, host, error);
  std::lock_guard<std::mutex> guard(owner->m_lock);
  if (owner->m_bCancelled) {
    if (stream != nullptr) mongoc_stream_destroy(stream);
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "cancelled");
    return nullptr;
  }
  if (stream == nullptr) return nullptr;
  mongoc_socket_t* socket = mongoc_stream_socket_get_socket(
      reinterpret_cast<mongoc_stream_socket_t*>(mongoc_stream_get_base_stream(stream)));
  tagEndpoint endpoint{};
  endpoint.length = sizeof(endpoint.local);
  endpoint.peerPort = host->port;
  if (socket != nullptr &&
      mongoc_socket_getsockname(socket, reinterpret_cast<sockaddr*>(&endpoint.local),
                                &endpoint.length) == 0)
    owner->m_endpoints.push_back(endpoint);
  return stream;
}

void CCancellableMongoClient::ShutDownConnections() {
  if (m_endpoints.empty()) return;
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
    for (const tagEndpoint& endpoint : m_endpoints) {
      if (endpoint.length != length || std::memcmp(&endpoint.local, &local, length) != 0) continue;
      sockaddr_storage peer{};
      socklen_t peerLength = sizeof(peer);
      // The same local port may serve a connection to another server.
      if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
          PortOf(peer) == endpoint.peerPort)
        shutdown(descriptor, SHUT_RDWR);
      break;
    }
  }
  closedir(directory);
}
