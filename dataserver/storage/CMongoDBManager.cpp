#include "dataserver/storage/CMongoDBManager.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/storage/CCancellableMongoClient.h"
#include "dataserver/storage/MongoIndexes.h"
#include "framework/xAutoLock.h"

namespace {

CMongoDBManager* g_pMongoDBManager = nullptr;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// RFC 3986 percent-encoding of a URI user-info part: every byte but the
// unreserved ones becomes %XX, so "@", ":" and "/" in a password cannot end
// the field early. A "%XX" escape already in the text stays as it stands:
// settings written for a URI that takes them verbatim hold such characters
// percent-encoded, and they keep meaning what they meant.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool escape = c == '%' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
                        IsHexDigit(text[i + 2]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || escape) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string FormatUri(const std::string& user, const std::string& password,
                      const std::string& host, uint16_t port) {
  char portText[8];
  std::snprintf(portText, sizeof(portText), "%u", static_cast<unsigned>(port));
  std::string uri = "mongodb://";
  if (!user.empty()) uri += user + ":" + password + "@";
  return uri + host + ":" + portText + "/?appname=kelvane";
}

// The driver is started once per process and cleaned up at exit, after the
// destructor of the manager whose construction registered the clean-up.
void StartDriver() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    std::atexit(mongoc_cleanup);
  });
}


// The server was not reached or could not take part: none could be
// selected or connected to, the connection broke, timed out or answered
// garbage, or the login was refused. A new connection whose handshake
// fails (its hello timed out or met a closed socket) comes back from the
// driver in the client domain with a stream code.
bool IsConnectionFailure(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_PROTOCOL:
      return true;
    case MONGOC_ERROR_CLIENT:
      switch (error.code) {
        case MONGOC_ERROR_CLIENT_AUTHENTICATE:
        case MONGOC_ERROR_STREAM_NAME_RESOLUTION:
        case MONGOC_ERROR_STREAM_SOCKET:
        case MONGOC_ERROR_STREAM_CONNECT:
        case MONGOC_ERROR_STREAM_NOT_ESTABLISHED:
          return true;
        default:
          return false;
      }
    default:
      return false;
  }
}

// The codes of MongoDB's retryable-writes rule: a server that is
// unreachable, shutting down, electing a primary or no longer the primary.
// HostUnreachable, HostNotFound, NetworkTimeout, ShutdownInProgress,
// PrimarySteppedDown, ExceededTimeLimit, SocketException, NotWritablePrimary,
// InterruptedAtShutdown, InterruptedDueToReplStateChange,
// NotPrimaryNoSecondaryOk, NotPrimaryOrSecondary; and Interrupted, an
// operation killed on the server, which is no document's fault either.
// And IngressRequestRateLimitExceeded, the answer of a server that sheds
// load, which MongoDB's client-backpressure rule lets any write try again.
bool IsPassingCode(int64_t code) {
  static const int64_t kPassing[] = {6,     7,     89,    91,    189,   262,   462,
                                     9001,  10107, 11600, 11601, 11602, 13435, 13436};
  return std::find(std::begin(kPassing), std::end(kPassing), code) != std::end(kPassing);
}

constexpr int64_t kOverloadedCode = 462;

bool HasLabel(const bson_t* reply, const char* label) {
  bson_iter_t iter, labels;
  if (!bson_iter_init_find(&iter, reply, "errorLabels") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &labels))
    return false;
  while (bson_iter_next(&labels)) {
    if (BSON_ITER_HOLDS_UTF8(&labels) && std::strcmp(bson_iter_utf8(&labels, nullptr), label) == 0)
      return true;
  }
  return false;
}

// The labels of a server that sheds load (MongoDB's client-backpressure
// rule): every operation so answered may be tried again, after a pause.
bool HasOverloadLabel(const bson_t* reply) {
  return HasLabel(reply, "SystemOverloadedError") || HasLabel(reply, "RetryableError");
}

// Whether the reply's labels make its error passing.
bool HasPassingLabel(const bson_t* reply) {
  return HasLabel(reply, "RetryableWriteError") || HasOverloadLabel(reply);
}

// An error that the server answered, as opposed to one of the driver.
bool IsServerAnswer(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_QUERY:
    case MONGOC_ERROR_COMMAND:
    case MONGOC_ERROR_WRITE_CONCERN:
    case MONGOC_ERROR_SERVER:
      return true;
    default:
      return false;  // the driver refused the document itself (too large, for instance)
  }
}

// An error after which the documents are to be sent again: the server was
// not reached, or it answered a passing error (by its code or its label).
bool IsPassingError(const bson_error_t& error, const bson_t* reply) {
  if (IsConnectionFailure(error)) return true;
  return IsServerAnswer(error) && (IsPassingCode(error.code) || HasPassingLabel(reply));
}

// The server answered that it sheds load.
bool IsOverloadError(const bson_error_t& error, const bson_t* reply) {
  return IsServerAnswer(error) && (error.code == kOverloadedCode || HasOverloadLabel(reply));
}

// A failure as a log line shows it: the server's code and message, or the
// driver's own text for a failure that no server answered.
std::string Describe(const bson_error_t& error) {
  if (IsConnectionFailure(error) || error.code == 0) return error.message;
  return std::to_string(error.code) + " " + error.message;
}

// Fills *failure, when given, from a failed write's error and reply.
void NoteFailure(const bson_error_t& error, const bson_t* reply, tagMongoWriteFailure* failure) {
  if (failure == nullptr) return;
  failure->passing = IsPassingError(error, reply);
  failure->overloaded = IsOverloadError(error, reply);
  failure->reason = Describe(error);
}

int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, reply, key) && BSON_ITER_HOLDS_NUMBER(&iter)
             ? bson_iter_as_int64(&iter)
             : 0;
}

// The reply's array `key`, ready for bson_iter_next; false when it has none.
bool ReplyArray(const bson_t* reply, const char* key, bson_iter_t* items) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, reply, key) && BSON_ITER_HOLDS_ARRAY(&iter) &&
         bson_iter_recurse(&iter, items);
}

// A write error for a duplicate of the document's own "_id": an earlier
// attempt stored it. Told by the error's keyPattern, {"_id": 1}, or, from a
// server that gives none, by MongoDB's text "E11000 duplicate key error
// collection: ... index: _id_ dup key: ...".
bool IsOwnIdDuplicate(const tagMongoWriteError& error, bool hasKeyPattern, bool keyPatternIsId) {
  if (error.code != 11000) return false;
  if (hasKeyPattern) return keyPatternIsId;
  return error.message.find(" index: _id_ ") != std::string::npos;
}

bool KeyPatternIsId(bson_iter_t* fields) {
  bson_iter_t keys;
  if (!BSON_ITER_HOLDS_DOCUMENT(fields) || !bson_iter_recurse(fields, &keys)) return false;
  return bson_iter_next(&keys) && std::strcmp(bson_iter_key(&keys), "_id") == 0 &&
         !bson_iter_next(&keys);
}

// One entry of a reply's "writeErrors": its index (-1 when it has none),
// code and message, and whether it names a duplicate of the document's own
// "_id".
struct ListedWriteError {
  int64_t index = -1;
  tagMongoWriteError error;
  bool ownIdDuplicate = false;
};

bool ReadWriteError(bson_iter_t* entry, ListedWriteError* listed) {
  bson_iter_t fields;
  if (!BSON_ITER_HOLDS_DOCUMENT(entry) || !bson_iter_recurse(entry, &fields)) return false;
  bool hasKeyPattern = false, keyPatternIsId = false;
  while (bson_iter_next(&fields)) {
    const char* key = bson_iter_key(&fields);
    if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(&fields)) {
      listed->index = bson_iter_as_int64(&fields);
    } else if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(&fields)) {
      listed->error.code = static_cast<int32_t>(bson_iter_as_int64(&fields));
    } else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(&fields)) {
      listed->error.message = bson_iter_utf8(&fields, nullptr);
    } else if (std::strcmp(key, "keyPattern") == 0) {
      hasKeyPattern = true;
      keyPatternIsId = KeyPatternIsId(&fields);
    }
  }
  listed->ownIdDuplicate = IsOwnIdDuplicate(listed->error, hasKeyPattern, keyPatternIsId);
  return true;
}

// The first entry of a reply's "writeConcernErrors": the server wrote what
// the reply says, but could not confirm the write concern. Passing when its
// code or the reply's labels are (the server may not keep the writes), and
// overloaded when the server sheds load; 64 (wtimeout) and the others count
// the writes as written.
struct ConcernError {
  bool present = false;
  bool passing = false;
  bool overloaded = false;
  std::string why;
};

ConcernError ReadConcernError(const bson_t* reply) {
  ConcernError concern;
  bson_iter_t errors, fields;
  if (!ReplyArray(reply, "writeConcernErrors", &errors) || !bson_iter_next(&errors)) return concern;
  concern.present = true;
  int64_t code = 0;
  if (BSON_ITER_HOLDS_DOCUMENT(&errors) && bson_iter_recurse(&errors, &fields) &&
      bson_iter_find(&fields, "code") && BSON_ITER_HOLDS_NUMBER(&fields))
    code = bson_iter_as_int64(&fields);
  concern.passing = IsPassingCode(code) || HasPassingLabel(reply);
  concern.overloaded = code == kOverloadedCode || HasOverloadLabel(reply);
  concern.why = "write concern error " + std::to_string(code);
  return concern;
}

// A write that the driver reports as failed although the server applied it:
// the reply holds a write-concern error that is not passing (64, wtimeout,
// for instance) and no write error.
bool AppliedDespiteConcern(const bson_t* reply) {
  const ConcernError concern = ReadConcernError(reply);
  bson_iter_t errors;
  return concern.present && !concern.passing &&
         !(ReplyArray(reply, "writeErrors", &errors) && bson_iter_next(&errors));
}

// A failed write whose only fault is that the server holds its documents
// already: every write error a duplicate of the document's own "_id" (an
// earlier attempt stored it, its answer lost), and no write-concern error.
bool OnlyOwnIdDuplicates(const bson_t* reply) {
  bson_iter_t errors;
  if (reply == nullptr || !ReplyArray(reply, "writeErrors", &errors) ||
      ReadConcernError(reply).present)
    return false;
  bool any = false;
  while (bson_iter_next(&errors)) {
    ListedWriteError entry;
    if (!ReadWriteError(&errors, &entry) || !entry.ownIdDuplicate) return false;
    any = true;
  }
  return any;
}

// Runs one write; a failure prints its console line (unless it only met its
// own documents, stored by an attempt whose answer was lost: `reply`, when
// given, is the write's reply), and a failure on the network (a connection
// that the server closed, after a restart for instance) is tried once more:
// the driver connects again for it.
template <typename Write>
bool WriteWithRetry(const char* what, bson_error_t* error, const bson_t* reply, Write write) {
  for (int attempt = 0;; ++attempt) {
    if (write(error)) return true;
    if (!OnlyOwnIdDuplicates(reply)) ConsolePrintf("%s Error = %s\n", what, error->message);
    if (attempt > 0 || error->domain != MONGOC_ERROR_STREAM) return false;
  }
}

enum class DocumentState : char { kWritten, kUnwritten, kRefused };

// Settles the n documents of one insert command from `first` on, whose reply
// has per-document write errors or write-concern errors: a duplicate of its
// own "_id" counts as written, a passing error leaves the document
// unwritten, any other refuses it. Every document that no write error names
// was written, as long as the reply accounts for all n; otherwise those are
// unwritten too. A passing write-concern error leaves the written ones
// unwritten: the server may not keep them.
void SettleWriteErrors(const bson_t* reply, size_t first, size_t n,
                       tagMongoInsertResult* result) {
  std::vector<DocumentState> states(n, DocumentState::kWritten);
  size_t listed = 0;
  bson_iter_t errors;
  if (ReplyArray(reply, "writeErrors", &errors)) {
    while (bson_iter_next(&errors)) {
      ListedWriteError entry;
      if (!ReadWriteError(&errors, &entry)) continue;
      const int64_t index = entry.index;
      tagMongoWriteError& error = entry.error;
      if (index < 0 || static_cast<uint64_t>(index) >= n) continue;
      const size_t at = static_cast<size_t>(index);
      ++listed;
      if (entry.ownIdDuplicate) continue;
      if (IsPassingCode(error.code)) {
        states[at] = DocumentState::kUnwritten;
        result->why = std::to_string(error.code) + " " + error.message;
        result->overloaded = result->overloaded || error.code == kOverloadedCode;
      } else {
        states[at] = DocumentState::kRefused;
        error.index = first + at;
        result->refused.push_back(std::move(error));
      }
    }
  }
  bool resend = static_cast<uint64_t>(ReplyInt(reply, "insertedCount")) + listed != n;
  if (resend) result->why = "the reply accounts for fewer documents than the command carried";
  const ConcernError concern = ReadConcernError(reply);
  if (concern.passing) {
    resend = true;
    result->why = concern.why;
    result->overloaded = result->overloaded || concern.overloaded;
  }
  for (size_t i = 0; i < n; ++i) {
    if (states[i] == DocumentState::kUnwritten ||
        (resend && states[i] == DocumentState::kWritten))
      result->unwritten.push_back(first + i);
  }
}

void AddUnwritten(tagMongoInsertResult* result, size_t first, size_t n) {
  for (size_t i = first; i < first + n; ++i) result->unwritten.push_back(i);
}

// Sends documents[first, first + n) as one insert command (insert one when
// `single`), tried once more when the connection broke, and settles them in
// *result. A failure of the whole command that is neither passing nor the
// driver's refusal of a lone document is narrowed down: each half is sent
// on its own, so that the document at fault is refused alone. False when the
// server could not be reached or sheds load: nothing more is worth sending
// now.
bool SendCommand(mongoc_collection_t* collection, const bson_t* const* documents, size_t first,
                 size_t n, bool single, const char* what, const bson_t* options,
                 tagMongoInsertResult* result) {
  bson_t reply = BSON_INITIALIZER;
  bson_error_t error;
  const bool ok = WriteWithRetry(what, &error, &reply, [&](bson_error_t* e) {
    bson_destroy(&reply);
    return single ? mongoc_collection_insert_one(collection, documents[first], nullptr, &reply, e)
                  : mongoc_collection_insert_many(collection,
                                                  const_cast<const bson_t**>(documents + first),
                                                  n, options, &reply, e);
  });
  bool reached = true;
  bson_iter_t items;
  if (ok) {
    // Every document written.
  } else if (ReplyArray(&reply, "writeErrors", &items) ||
             ReplyArray(&reply, "writeConcernErrors", &items)) {
    SettleWriteErrors(&reply, first, n, result);
    reached = !result->overloaded;
  } else if (IsPassingError(error, &reply)) {
    AddUnwritten(result, first, n);
    result->why = Describe(error);
    result->overloaded = result->overloaded || IsOverloadError(error, &reply);
    reached = !IsConnectionFailure(error) && !result->overloaded;
  } else if (n == 1) {
    result->refused.push_back({first, static_cast<int32_t>(error.code), error.message});
  } else {
    const size_t half = n / 2;
    reached = SendCommand(collection, documents, first, half, false, what, options, result);
    if (reached)
      reached = SendCommand(collection, documents, first + half, n - half, false, what, options,
                            result);
    else
      AddUnwritten(result, first + half, n - half);
  }
  bson_destroy(&reply);
  return reached;
}

// Room in a message for the insert command around its documents (the
// command's own fields, the session and the section headers).
constexpr size_t kCommandAllowance = 64 * 1024;

// The most documents and document bytes that one insert command to the
// server of `client` may carry: its hello's maxWriteBatchSize and
// maxMessageSizeBytes less the command's own room (MongoDB's 100,000 and
// 48,000,000 when it gives none, or a size too small to be meant). False
// when no server can be selected.
bool CommandLimits(mongoc_client_t* client, size_t* documents, size_t* bytes,
                   bson_error_t* error) {
  mongoc_server_description_t* server = mongoc_client_select_server(client, true, nullptr, error);
  if (server == nullptr) return false;
  const bson_t* hello = mongoc_server_description_hello_response(server);
  const int64_t count = ReplyInt(hello, "maxWriteBatchSize");
  const int64_t size = ReplyInt(hello, "maxMessageSizeBytes");
  *documents = count > 0 ? static_cast<size_t>(count) : 100000;
  *bytes = (size > static_cast<int64_t>(2 * kCommandAllowance) ? static_cast<size_t>(size)
                                                                 : 48000000) -
           kCommandAllowance;
  mongoc_server_description_destroy(server);
  return true;
}

// The update of ReplaceCollection (one) or ReplaceCollections (many).
bool RunUpdate(mongoc_collection_t* collection, const tagMongoUpdate* update, bool many,
               tagMongoWriteFailure* failure) {
  if (collection == nullptr || update == nullptr || update->selector == nullptr ||
      update->update == nullptr)
    return false;
  bson_error_t error;
  bson_t reply = BSON_INITIALIZER;
  const char* what = many ? "CMongoDBManager::ReplaceCollections, ReplaceCollections"
                          : "CMongoDBManager::ReplaceCollection, ReplaceCollection";
  const bool ok = WriteWithRetry(what, &error, nullptr, [&](bson_error_t* e) {
    bson_destroy(&reply);
    return many ? mongoc_collection_update_many(collection, update->selector, update->update,
                                                update->options, &reply, e)
                : mongoc_collection_update_one(collection, update->selector, update->update,
                                               update->options, &reply, e);
  });
  // Applied although the write concern was not confirmed: written.
  const bool applied = ok || AppliedDespiteConcern(&reply);
  if (!applied) NoteFailure(error, &reply, failure);
  bson_destroy(&reply);
  return applied;
}

// How many of the first `queued` writes of a failed ordered bulk write are
// settled, read as the insert path reads its replies. The bulk reply always
// holds a "writeErrors" array, empty when no single write was named.
// - A write error names the first write not applied (the writes before it
//   were): a passing one leaves it and those after it to be sent again; any
//   other settles it (refused for good, or a duplicate of its own "_id",
//   stored already).
// - A write-concern error (the writes were applied): a passing code or label
//   sends every write again, as the server may not keep them; 64 (wtimeout)
//   and the others count them written.
// - Else the command failed whole: passing, every write is sent again; not
//   passing, a lone write is refused for good (dropped, its console line is
//   all) and more writes are sent one by one, so that the write at fault is
//   found and the others go on.
size_t SettleInOrder(const bson_t* reply, const bson_error_t& error, size_t queued,
                     tagMongoWriteFailure* failure) {
  const ConcernError concern = ReadConcernError(reply);
  bson_iter_t items;
  ListedWriteError first;
  if (ReplyArray(reply, "writeErrors", &items) && bson_iter_next(&items) &&
      ReadWriteError(&items, &first) && first.index >= 0 &&
      static_cast<uint64_t>(first.index) < queued) {
    size_t settled = static_cast<size_t>(first.index);
    if (IsPassingCode(first.error.code)) {
      failure->passing = true;
      failure->overloaded = first.error.code == kOverloadedCode;
      failure->reason = std::to_string(first.error.code) + " " + first.error.message;
    } else {
      ++settled;
    }
    if (!concern.passing) return settled;
  }
  if (concern.present) {
    if (!concern.passing) return queued;
    failure->passing = true;
    failure->overloaded = failure->overloaded || concern.overloaded;
    failure->reason = concern.why;
    return 0;
  }
  NoteFailure(error, reply, failure);
  if (failure->passing || queued > 1) return 0;
  return 1;
}

}  // namespace

CMongoDBManager* GetMongoDBManager() { return g_pMongoDBManager; }

CMongoDBManager::CMongoDBManager()
    : m_pClientHead(nullptr), m_nLiveCount(0), m_nMaxCount(0) {
  // Registered first: the index functions reach the manager through the accessor.
  if (g_pMongoDBManager == nullptr) g_pMongoDBManager = this;
  CreateMongoClientPool(CLIENT_POOL_SIZE);
  if (CServerConfig* config = GetServerConfig()) config->LoadMongoDBConfig();
  init();
  StartDriver();
  CreateMongoIndexes();
}

CMongoDBManager::~CMongoDBManager() {
  {
    std::lock_guard<std::mutex> guard(m_stopWatchLock);
    m_bClosing = true;
  }
  m_stopWatchWake.notify_all();
  if (m_stopWatch.joinable()) m_stopWatch.join();
  CloseCachedClients();
  DestroyMongoClientPool();
  {
    xAutoLock guard(&m_lock);
    if (m_pStopUri != nullptr) mongoc_uri_destroy(m_pStopUri);
    m_pStopUri = nullptr;
  }
  if (g_pMongoDBManager == this) g_pMongoDBManager = nullptr;
}

void CMongoDBManager::CloseCachedClients() {
  tagMongoc_Client_S* head = nullptr;
  {
    xAutoLock guard(&m_lock);
    head = m_pClientHead;
    m_pClientHead = nullptr;
  }
  while (head != nullptr) {
    tagMongoc_Client_S* node = head;
    head = node->next;
    DestroyNode(node);
    xAutoLock guard(&m_lock);
    --m_nLiveCount;
  }
}

void CMongoDBManager::DestroyNode(tagMongoc_Client_S* node) {
  // Forgets the client's connections and server sessions without a word to
  // the server: destroying a client otherwise ends its sessions on the
  // server and waits for the answer, up to the socket time-out (minutes)
  // when the server hangs.
  delete node->owner;
  FreeMongoClient(node);
}

void CMongoDBManager::BeginStop() {
  mongoc_uri_t* uri = mongoc_uri_new(GetUri().c_str());
  if (uri != nullptr) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, STOP_TIMEOUT_MS);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, STOP_TIMEOUT_MS);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, STOP_TIMEOUT_MS);
  }
  {
    xAutoLock guard(&m_lock);
    if (m_bStopping) {
      if (uri != nullptr) mongoc_uri_destroy(uri);
      return;
    }
    m_bStopping = true;
    m_pStopUri = uri;
  }
  CloseCachedClients();
  m_stopWatch = std::thread(&CMongoDBManager::WatchStop, this);
}

void CMongoDBManager::WatchStop() {
  {
    std::unique_lock<std::mutex> lock(m_stopWatchLock);
    if (m_stopWatchWake.wait_for(lock, std::chrono::milliseconds(STOP_TIMEOUT_MS),
                                 [this] { return m_bClosing; }))
      return;
  }
  // Under the manager's lock, so that none of them is given back and
  // destroyed meanwhile.
  xAutoLock guard(&m_lock);
  std::vector<CCancellableMongoClient*> late;
  for (tagMongoc_Client_S* node : m_lent) {
    if (!node->forStop) late.push_back(node->owner);
  }
  if (late.empty()) return;
  CCancellableMongoClient::CancelAll(late);
  ConsolePrintf("CMongoDBManager::BeginStop, %d clients cut short, still lent out %d ms into the "
                "stop\n",
                static_cast<int>(late.size()), static_cast<int>(STOP_TIMEOUT_MS));
}

void CMongoDBManager::init() {
  CServerConfig* config = GetServerConfig();
  const std::string user = config != nullptr ? config->GetMongoUser() : std::string();
  const std::string password = config != nullptr ? config->GetMongoPassword() : std::string();
  const std::string host = config != nullptr ? config->GetMongoIP() : std::string("127.0.0.1");
  const uint16_t port = config != nullptr ? config->GetMongoPort() : 6614;

  const std::string encodedUser = PercentEncode(user);
  const std::string uri = FormatUri(encodedUser, PercentEncode(password), host, port);
  const std::string shown = FormatUri(encodedUser, "****", host, port);
  {
    xAutoLock guard(&m_lock);
    m_strUri = uri;
  }
  ConsolePrintf("CMongoDBManager::init, %s\n", shown.c_str());
  m_nMaxCount = MAX_CLIENTS;
}

tagMongoc_Client_S* CMongoDBManager::GetAClient() {
  xAutoLock guard(&m_lock);
  if (m_pClientHead != nullptr) {
    tagMongoc_Client_S* node = m_pClientHead;
    m_pClientHead = node->next;
    node->next = nullptr;
    m_lent.push_back(node);
    return node;
  }
  tagMongoc_Client_S* node = GetMongoClient();
  node->owner = new (std::nothrow) CCancellableMongoClient;
  node->forStop = m_bStopping;
  if (node->owner != nullptr && m_pStopUri != nullptr) {
    node->client = node->owner->Open(m_pStopUri);
  } else if (node->owner != nullptr) {
    node->client = node->owner->Open(m_strUri);
  }
  if (node->client == nullptr) {
    ConsolePrintf("CMongoDBManager::GetAClient, Failed to parse URI.\n");
    DestroyNode(node);
    return nullptr;
  }
  if (m_pApmCallbacks != nullptr)
    mongoc_client_set_apm_callbacks(node->client, const_cast<mongoc_apm_callbacks_t*>(m_pApmCallbacks),
                                    m_pApmContext);
  ++m_nLiveCount;
  m_lent.push_back(node);
  ConsolePrintf("CMongoDBManager::GetAClient, mongo used num = %d\n", m_nLiveCount);
  return node;
}

void CMongoDBManager::FreeAClient(tagMongoc_Client_S* node) {
  if (node == nullptr) return;
  xAutoLock guard(&m_lock);
  m_lent.erase(std::remove(m_lent.begin(), m_lent.end(), node), m_lent.end());
  const bool full = m_nLiveCount >= m_nMaxCount;
  // A client made before the stop keeps the driver's long time-outs, and
  // one cut short refuses every connection.
  if (!full && (node->forStop || !m_bStopping)) {
    node->next = m_pClientHead;
    m_pClientHead = node;
    return;
  }
  DestroyNode(node);
  if (full) ConsolePrintf("CMongoDBManager::FreeAClient, mongodbclient: max state\n");
  --m_nLiveCount;
}

mongoc_collection_t* CMongoDBManager::GetCollection(tagMongoc_Client_S* client,
                                                    const char* database,
                                                    const char* collection) {
  if (client == nullptr || client->client == nullptr || database == nullptr ||
      collection == nullptr)
    return nullptr;
  return mongoc_client_get_collection(client->client, database, collection);
}

bool CMongoDBManager::DoCommand(const char* database, const char* collection, const bson_t* keys,
                                bool unique) {
  tagMongoc_Client_S* client = GetAClient();
  if (client == nullptr) return false;
  mongoc_collection_t* coll = GetCollection(client, database, collection);
  if (coll == nullptr) {
    FreeAClient(client);
    return false;
  }
  mongoc_index_opt_t options;
  mongoc_index_opt_init(&options);
  options.unique = unique;
  bson_error_t error;
  // The driver's older entry points (ensure_index, find, count) are used on
  // purpose; its headers mark them deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const bool ok = mongoc_collection_ensure_index(coll, keys, &options, &error);
#pragma GCC diagnostic pop
  if (!ok) ConsolePrintf("CMongoDBManager DoCommand Failed: %s\n", error.message);
  mongoc_collection_destroy(coll);
  FreeAClient(client);
  return ok;
}

bool CMongoDBManager::InsertCollection(mongoc_collection_t* collection, const bson_t* document,
                                       tagMongoWriteFailure* failure) {
  if (collection == nullptr || document == nullptr) return false;
  bson_error_t error;
  bson_t reply = BSON_INITIALIZER;
  const bool ok =
      WriteWithRetry("CMongoDBManager::InsertCollection", &error, &reply, [&](bson_error_t* e) {
        bson_destroy(&reply);
        return mongoc_collection_insert_one(collection, document, nullptr, &reply, e);
      });
  // A document that is already stored counts as inserted, and so does one
  // that the server wrote without confirming the write concern.
  const bool stored = ok || std::strstr(error.message, "duplicate key error") != nullptr ||
                      AppliedDespiteConcern(&reply);
  if (!stored) NoteFailure(error, &reply, failure);
  bson_destroy(&reply);
  return stored;
}

bool CMongoDBManager::InsertCollections(mongoc_collection_t* collection, const bson_t** documents,
                                        size_t count) {
  if (collection == nullptr || documents == nullptr) return false;
  if (count == 0) return true;  // the driver refuses an empty insert; nothing to do
  bson_error_t error;
  return WriteWithRetry("CMongoDBManager::InsertCollections", &error, nullptr,
                        [&](bson_error_t* e) {
                          return mongoc_collection_insert_many(collection, documents, count,
                                                               nullptr, nullptr, e);
                        });
}

bool CMongoDBManager::InsertDocuments(tagMongoc_Client_S* client,
                                      mongoc_collection_t* collection,
                                      const bson_t* const* documents, size_t count,
                                      tagMongoInsertResult* result) {
  result->NoneWritten(count);
  if (client == nullptr || client->client == nullptr || collection == nullptr ||
      documents == nullptr)
    return false;
  if (count == 0) return true;
  const char* what =
      count == 1 ? "CMongoDBManager::InsertCollection" : "CMongoDBManager::InsertCollections";
  // A lone document is one command whatever the limits: no server selection
  // of its own on the path of every single insert.
  size_t perCommand = 1, bytesPerCommand = SIZE_MAX;
  bson_error_t error;
  if (count > 1 && !CommandLimits(client->client, &perCommand, &bytesPerCommand, &error)) {
    ConsolePrintf("%s Error = %s\n", what, error.message);
    result->why = Describe(error);
    return false;
  }
  result->unwritten.clear();
  bson_t* options = count > 1 ? BCON_NEW("ordered", BCON_BOOL(false)) : nullptr;
  // Commands that each fit the server's limits, so that each answer covers
  // exactly the documents it carried.
  bool reached = true;
  for (size_t first = 0; first < count;) {
    size_t n = 0, bytes = 0;
    while (first + n < count && n < perCommand &&
           (n == 0 || bytes + documents[first + n]->len <= bytesPerCommand))
      bytes += documents[first + n++]->len;
    if (reached)
      reached = SendCommand(collection, documents, first, n, count == 1, what, options, result);
    else
      AddUnwritten(result, first, n);
    first += n;
  }
  if (options != nullptr) bson_destroy(options);
  std::sort(result->refused.begin(), result->refused.end(),
            [](const tagMongoWriteError& a, const tagMongoWriteError& b) {
              return a.index < b.index;
            });
  return result->unwritten.empty() && result->refused.empty();
}

bool CMongoDBManager::ReplaceCollection(mongoc_collection_t* collection,
                                        const tagMongoUpdate* update,
                                        tagMongoWriteFailure* failure) {
  return RunUpdate(collection, update, false, failure);
}

bool CMongoDBManager::ReplaceCollections(mongoc_collection_t* collection,
                                         const tagMongoUpdate* update,
                                         tagMongoWriteFailure* failure) {
  return RunUpdate(collection, update, true, failure);
}


size_t CMongoDBManager::WriteInOrder(mongoc_collection_t* collection,
                                     const tagHeldMongoWrite* const* writes, size_t count,
                                     tagMongoWriteFailure* failure) {
  *failure = tagMongoWriteFailure();
  if (collection == nullptr || writes == nullptr || count == 0) return 0;
  const char* what = "CMongoDBManager::WriteInOrder";
  bson_t* options = BCON_NEW("ordered", BCON_BOOL(true));
  mongoc_bulk_operation_t* bulk =
      mongoc_collection_create_bulk_operation_with_opts(collection, options);
  bson_destroy(options);
  bson_error_t error;
  size_t queued = 0;
  for (; queued < count; ++queued) {
    const tagHeldMongoWrite& write = *writes[queued];
    const tagMongoUpdate& update = write.update;
    bool ok = false;
    if (write.document != nullptr) {
      ok = mongoc_bulk_operation_insert_with_opts(bulk, write.document, nullptr, &error);
    } else if (update.selector == nullptr || update.update == nullptr) {
      bson_set_error(&error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
                     "an update without selector or update document");
    } else if (write.many) {
      ok = mongoc_bulk_operation_update_many_with_opts(bulk, update.selector, update.update,
                                                       update.options, &error);
    } else {
      ok = mongoc_bulk_operation_update_one_with_opts(bulk, update.selector, update.update,
                                                      update.options, &error);
    }
    if (!ok) break;
  }
  if (queued == 0) {
    // The driver refuses the first write itself: no server can take it.
    ConsolePrintf("%s Error = %s\n", what, error.message);
    mongoc_bulk_operation_destroy(bulk);
    return 1;
  }
  bson_t reply;
  const bool ok = mongoc_bulk_operation_execute(bulk, &reply, &error) != 0;
  mongoc_bulk_operation_destroy(bulk);
  if (!ok && !OnlyOwnIdDuplicates(&reply)) ConsolePrintf("%s Error = %s\n", what, error.message);
  const size_t settled = ok ? queued : SettleInOrder(&reply, error, queued, failure);
  bson_destroy(&reply);
  return settled;
}

mongoc_cursor_t* CMongoDBManager::FindWithOpts(mongoc_collection_t* collection,
                                               const bson_t* filter, const bson_t* options,
                                               mongoc_cursor_t** cursor) {
  mongoc_cursor_t* found = nullptr;
  if (collection != nullptr && filter != nullptr)
    found = mongoc_collection_find_with_opts(collection, filter, options, nullptr);
  if (cursor != nullptr) *cursor = found;
  return found;
}

mongoc_cursor_t* CMongoDBManager::Find(mongoc_collection_t* collection, const bson_t* query,
                                       const bson_t* fields, mongoc_cursor_t** cursor) {
  mongoc_cursor_t* found = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (collection != nullptr && query != nullptr)
    found = mongoc_collection_find(collection, MONGOC_QUERY_NONE, 0, 0, 0, query, fields, nullptr);
#pragma GCC diagnostic pop
  if (cursor != nullptr) *cursor = found;
  return found;
}

int64_t CMongoDBManager::Count(mongoc_collection_t* collection, const bson_t* query,
                               bson_error_t* error) {
  if (collection == nullptr || query == nullptr) {
    if (error != nullptr)
      bson_set_error(error, MONGOC_ERROR_COMMAND, MONGOC_ERROR_COMMAND_INVALID_ARG,
                     "no collection or query");
    return -1;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return mongoc_collection_count(collection, MONGOC_QUERY_NONE, query, 0, 0, nullptr, error);
#pragma GCC diagnostic pop
}

int32_t CMongoDBManager::GetLiveCount() {
  xAutoLock guard(&m_lock);
  return m_nLiveCount;
}

std::string CMongoDBManager::GetUri() {
  xAutoLock guard(&m_lock);
  return m_strUri;
}

void CMongoDBManager::SetApmCallbacksForTests(const mongoc_apm_callbacks_t* callbacks,
                                              void* context) {
  xAutoLock guard(&m_lock);
  m_pApmCallbacks = callbacks;
  m_pApmContext = context;
  for (tagMongoc_Client_S* node = m_pClientHead; node != nullptr; node = node->next)
    mongoc_client_set_apm_callbacks(node->client, const_cast<mongoc_apm_callbacks_t*>(callbacks),
                                    context);
}
