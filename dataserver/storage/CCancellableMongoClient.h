// A MongoDB driver client of one user whose calls another thread can cut
// short: Cancel shuts down the client's connections, so that a call blocked
// on a server that does not answer (the driver's socket time-out is
// minutes) fails at once, and refuses every connection after it. The
// client's stream initiator makes its connections (plain TCP, as the
// settings' URI asks) and records their addresses from the moment their SYN
// leaves until they are closed, by which Cancel finds their descriptors
// among the process's: a connect to an address that answers nothing (the
// connect time-out is 10 seconds) ends at once too. As the driver does with
// its own connections, a connect is handed to the driver while it is under
// way, and the driver waits for it and tells a refusal or a time-out; only
// when a name has several addresses are those before the last waited for
// here, so that the next is tried when one fails.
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
typedef struct _mongoc_socket_t mongoc_socket_t;
typedef struct _bson_error_t bson_error_t;
struct addrinfo;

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
  mongoc_client_t* Open(const mongoc_uri_t* uri);
  // Destroys the client without a word to the server.
  void Close();
  void Cancel();
  // Cancels every client of the list with one look at the process's
  // descriptors.
  static void CancelAll(const std::vector<CCancellableMongoClient*>& clients);
  bool IsCancelled();
  // The text to log for a failed call whose error the driver gave as
  // `driverText`: that text, or, once the client is cancelled, one that
  // says so. A cut connection reaches the driver as a refusal or a close,
  // so its reason (the bracketed end, as in "No suitable servers found
  // ...: [connection refused calling hello on '...']") becomes "[cancelled]",
  // as a connect that the cancel kept from starting reads; a text without
  // one gets " [cancelled]" added.
  std::string FailureText(const char* driverText);

 private:
  // A connection of the client: its local address (length 0: none known),
  // the server's port, and what it is known by: its socket while it is
  // waited for here, then its stream.
  struct tagEndpoint {
    sockaddr_storage local;
    socklen_t length;
    uint16_t peerPort;
    const void* key;
  };
  // The stream handed to the driver: the buffered socket stream, whose end
  // removes its endpoint.
  struct tagTrackedStream;

  static mongoc_stream_t* Initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                                   void* self, bson_error_t* error);
  // A TCP connection to `host`, or null (error set) when none could be
  // started or the client was cancelled.
  mongoc_stream_t* Connect(const mongoc_uri_t* uri, const mongoc_host_list_t* host,
                           bson_error_t* error);
  // Starts the connect of `socket` to one address and fills `*endpoint`.
  // With `wait`, waits for the answer by `deadline` (monotonic
  // microseconds), the endpoint recorded meanwhile, and is true when
  // connected; without, true unless cancelled, whatever the connect's fate.
  bool ConnectSocket(mongoc_socket_t* socket, const addrinfo* address, uint16_t peerPort,
                     bool wait, int64_t deadline, tagEndpoint* endpoint);
  // Records an endpoint unless the client is cancelled; false then.
  bool Record(const tagEndpoint& endpoint);
  // Removes the endpoint known by `key`.
  void Forget(const void* key);
  // Under the locks of all the clients: shuts down the open descriptors of
  // their recorded connections.
  static void ShutDownConnections(const std::vector<CCancellableMongoClient*>& clients);

  std::mutex m_lock;
  bool m_bCancelled = false;
  mongoc_client_t* m_pClient = nullptr;
  std::vector<tagEndpoint> m_endpoints;
};
