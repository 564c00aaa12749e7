// A MongoDB driver client of one user whose calls another thread can cut
// short: Cancel shuts down the client's connections, so that a call blocked
// on a server that does not answer (the driver's socket time-out is
// minutes) fails at once, and refuses every connection after it. The
// client's stream initiator makes its connections (plain TCP, as the
// settings' URI asks) and records their addresses, by which Cancel finds
// their descriptors among the process's.
// Open, Close and the client belong to one thread; Cancel may come from any
// thread at any time, before Open and after Close included.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _mongoc_client_t mongoc_client_t;
typedef struct _mongoc_uri_t mongoc_uri_t;
typedef struct _mongoc_host_list_t mongoc_host_list_t;
typedef struct _mongoc_stream_t mongoc_stream_t;
typedef struct _bson_error_t bson_error_t;

class CCancellableMongoClient {
 public:
  CCancellableMongoClient() = default;
  // Closes the client.
  ~CCancellableMongoClient();

  CCancellableMongoClient(const CCancellableMongoClient&) = delete;
  CCancellableMongoClient& operator=(const CCancellableMongoClient&) = delete;

  // A client for `uri`, created on the first call; null when cancelled or
  // when the URI makes no client.
  mongoc_client_t* Open(const std::string& uri);
  // Destroys the client without a word to the server.
  void Close();
  void Cancel();
  bool IsCancelled();

 private:
  struct tagEndpoint {
    sockaddr_storage local;
    socklen_t length;
    uint16_t peerPort;
  };
  static mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* self, bson_error_t* error);
  // Under the lock: shuts down the open descriptors of the recorded
  // connections.
  void ShutDownConnections();

  std::mutex m_lock;
  bool m_bCancelled = false;
  mongoc_client_t* m_pClient = nullptr;
  std::vector<tagEndpoint> m_endpoints;
};
