#include "dataserver/storage/CMongoDBManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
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

// Runs one write; a failure prints its console line, and a failure on the
// network (a connection that the server closed, after a restart for
// instance) is tried once more: the driver connects again for it.
template <typename Write>
bool WriteWithRetry(const char* what, bson_error_t* error, Write write) {
  for (int attempt = 0;; ++attempt) {
    if (write(error)) return true;
    ConsolePrintf("%s Error = %s\n", what, error->message);
    if (attempt > 0 || error->domain != MONGOC_ERROR_STREAM) return false;
  }
}

// The server did not take the write: none could be selected or connected
// to, the connection broke or timed out, the login was refused, or the
// server answered that it is shutting down or no longer the primary.
// Anything else is the server's refusal.
bool IsConnectionFailure(const bson_error_t& error) {
  // ShutdownInProgress, PrimarySteppedDown, NotWritablePrimary,
  // InterruptedAtShutdown, InterruptedDueToReplStateChange,
  // NotPrimaryNoSecondaryOk, NotPrimaryOrSecondary.
  static const uint32_t kGoingAway[] = {91, 189, 10107, 11600, 11602, 13435, 13436};
  switch (error.domain) {
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_SERVER_SELECTION:
      return true;
    case MONGOC_ERROR_CLIENT:
      return error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE;
    default:
      return std::find(std::begin(kGoingAway), std::end(kGoingAway), error.code) !=
             std::end(kGoingAway);
  }
}

int64_t ReplyInt(const bson_t* reply, const char* key) {
  bson_iter_t iter;
  return bson_iter_init_find(&iter, reply, key) && BSON_ITER_HOLDS_NUMBER(&iter)
             ? bson_iter_as_int64(&iter)
             : 0;
}

// Reads the "writeErrors" of an insert's reply, whose indexes count from the
// document at `first`: each refusal joins `refused` with its index among all
// the documents, except a duplicate of the document's own "_id", which an
// earlier attempt stored. Returns the number of write errors.
size_t TakeWriteErrors(const bson_t* reply, size_t first, std::vector<tagMongoWriteError>* refused) {
  bson_iter_t iter, errors, fields;
  if (!bson_iter_init_find(&iter, reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &errors))
    return 0;
  size_t count = 0;
  while (bson_iter_next(&errors)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &fields)) continue;
    ++count;
    tagMongoWriteError error;
    while (bson_iter_next(&fields)) {
      const char* key = bson_iter_key(&fields);
      if (std::strcmp(key, "index") == 0 && BSON_ITER_HOLDS_NUMBER(&fields))
        error.index = first + static_cast<size_t>(bson_iter_as_int64(&fields));
      else if (std::strcmp(key, "code") == 0 && BSON_ITER_HOLDS_NUMBER(&fields))
        error.code = static_cast<int32_t>(bson_iter_as_int64(&fields));
      else if (std::strcmp(key, "errmsg") == 0 && BSON_ITER_HOLDS_UTF8(&fields))
        error.message = bson_iter_utf8(&fields, nullptr);
    }
    // MongoDB's text: "E11000 duplicate key error collection: ... index: _id_ dup key: ...".
    if (error.code == 11000 && error.message.find(" index: _id_ ") != std::string::npos) continue;
    refused->push_back(std::move(error));
  }
  return count;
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
    DestroyClient(node->client);
    FreeMongoClient(node);
    xAutoLock guard(&m_lock);
    --m_nLiveCount;
  }
}

void CMongoDBManager::DestroyClient(mongoc_client_t* client) {
  if (client == nullptr) return;
  // Forgets the client's connections and server sessions without a word to
  // the server: destroying a client otherwise ends its sessions on the
  // server and waits for the answer, up to the socket time-out (minutes)
  // when the server hangs.
  mongoc_client_reset(client);
  mongoc_client_destroy(client);
}

void CMongoDBManager::BeginStop() {
  mongoc_uri_t* uri = mongoc_uri_new(GetUri().c_str());
  if (uri != nullptr) {
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, STOP_TIMEOUT_MS);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SOCKETTIMEOUTMS, STOP_TIMEOUT_MS);
    mongoc_uri_set_option_as_int32(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, STOP_TIMEOUT_MS);
    xAutoLock guard(&m_lock);
    if (m_pStopUri != nullptr) mongoc_uri_destroy(m_pStopUri);
    m_pStopUri = uri;
  }
  CloseCachedClients();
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
    return node;
  }
  tagMongoc_Client_S* node = GetMongoClient();
  node->client = m_pStopUri != nullptr ? mongoc_client_new_from_uri(m_pStopUri)
                                       : mongoc_client_new(m_strUri.c_str());
  if (node->client == nullptr) {
    ConsolePrintf("CMongoDBManager::GetAClient, Failed to parse URI.\n");
    FreeMongoClient(node);
    return nullptr;
  }
  if (m_pApmCallbacks != nullptr)
    mongoc_client_set_apm_callbacks(node->client, const_cast<mongoc_apm_callbacks_t*>(m_pApmCallbacks),
                                    m_pApmContext);
  ++m_nLiveCount;
  ConsolePrintf("CMongoDBManager::GetAClient, mongo used num = %d\n", m_nLiveCount);
  return node;
}

void CMongoDBManager::FreeAClient(tagMongoc_Client_S* node) {
  if (node == nullptr) return;
  xAutoLock guard(&m_lock);
  if (m_nLiveCount < m_nMaxCount) {
    node->next = m_pClientHead;
    m_pClientHead = node;
    return;
  }
  DestroyClient(node->client);
  FreeMongoClient(node);
  ConsolePrintf("CMongoDBManager::FreeAClient, mongodbclient: max state\n");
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

bool CMongoDBManager::InsertCollection(mongoc_collection_t* collection, const bson_t* document) {
  if (collection == nullptr || document == nullptr) return false;
  bson_error_t error;
  if (WriteWithRetry("CMongoDBManager::InsertCollection", &error, [&](bson_error_t* e) {
        return mongoc_collection_insert_one(collection, document, nullptr, nullptr, e);
      }))
    return true;
  // A document that is already stored counts as inserted.
  return std::strstr(error.message, "duplicate key error") != nullptr;
}

bool CMongoDBManager::InsertCollections(mongoc_collection_t* collection, const bson_t** documents,
                                        size_t count) {
  if (collection == nullptr || documents == nullptr) return false;
  if (count == 0) return true;  // the driver refuses an empty insert; nothing to do
  bson_error_t error;
  return WriteWithRetry("CMongoDBManager::InsertCollections", &error, [&](bson_error_t* e) {
    return mongoc_collection_insert_many(collection, documents, count, nullptr, nullptr, e);
  });
}

bool CMongoDBManager::InsertDocuments(mongoc_collection_t* collection,
                                      const bson_t* const* documents, size_t count,
                                      tagMongoInsertResult* result) {
  result->answered = 0;
  result->refused.clear();
  if (collection == nullptr || documents == nullptr) return false;
  if (count == 0) return true;
  const char* what =
      count == 1 ? "CMongoDBManager::InsertCollection" : "CMongoDBManager::InsertCollections";
  bson_t* options = count > 1 ? BCON_NEW("ordered", BCON_BOOL(false)) : nullptr;
  size_t from = 0;
  bson_error_t error;
  WriteWithRetry(what, &error, [&](bson_error_t* e) {
    // The connection broke after the server had answered for every document.
    if (from == count) return true;
    const size_t sent = count - from;
    bson_t reply;
    const bool ok =
        count == 1
            ? mongoc_collection_insert_one(collection, documents[0], nullptr, &reply, e)
            : mongoc_collection_insert_many(collection, const_cast<const bson_t**>(documents + from),
                                            sent, options, &reply, e);
    if (ok) {
      bson_destroy(&reply);
      from = count;
      return true;
    }
    // The answers of the commands that the driver completed: every document
    // they carried was written or refused.
    const size_t errors = TakeWriteErrors(&reply, from, &result->refused);
    size_t answered = static_cast<size_t>(ReplyInt(&reply, "insertedCount")) + errors;
    if (answered > sent) answered = sent;
    bson_destroy(&reply);
    if (!IsConnectionFailure(*e)) {
      // The server refused the rest as a whole.
      for (size_t i = from + answered; i < count; ++i)
        result->refused.push_back({i, static_cast<int32_t>(e->code), e->message});
      answered = sent;
    }
    from += answered;
    return false;
  });
  if (options != nullptr) bson_destroy(options);
  result->answered = from;
  return from == count && result->refused.empty();
}

bool CMongoDBManager::ReplaceCollection(mongoc_collection_t* collection,
                                        const tagMongoUpdate* update) {
  if (collection == nullptr || update == nullptr || update->selector == nullptr ||
      update->update == nullptr)
    return false;
  bson_error_t error;
  return WriteWithRetry(
      "CMongoDBManager::ReplaceCollection, ReplaceCollection", &error, [&](bson_error_t* e) {
        return mongoc_collection_update_one(collection, update->selector, update->update,
                                            update->options, nullptr, e);
      });
}

bool CMongoDBManager::ReplaceCollections(mongoc_collection_t* collection,
                                         const tagMongoUpdate* update) {
  if (collection == nullptr || update == nullptr || update->selector == nullptr ||
      update->update == nullptr)
    return false;
  bson_error_t error;
  return WriteWithRetry(
      "CMongoDBManager::ReplaceCollections, ReplaceCollections", &error, [&](bson_error_t* e) {
        return mongoc_collection_update_many(collection, update->selector, update->update,
                                             update->options, nullptr, e);
      });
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
