// The data server's gateway to MongoDB: the driver's process-wide start-up,
// the connection URI built from the [MongoDB] settings, a LIFO cache of driver
// clients that every thread borrows from and gives back, and thin wrappers
// for the driver operations the system uses. Failures are reported on the
// console only, as one line each, and through the results.
//
// Every client is a CCancellableMongoClient's, so that a stop can cut short
// the calls of clients lent out before it: the driver waits up to five
// minutes for an answer, and a worker blocked so would hold the stop as
// long.
//
// One instance, constructed after the settings object (whose [MongoDB] and
// [Trace] values it loads) and destroyed at exit after its users; reached
// through GetMongoDBManager. Any thread may call any method: only the cache,
// the clients lent out and the live count are shared, all under the
// manager's lock, which is never held during a driver call other than client
// creation and destruction. A borrowed client belongs to the borrowing
// thread until it is given back; collections are created per operation and
// destroyed before the client goes back.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/storage/tagHeldMongoWrite.h"
#include "dataserver/storage/tagMongoInsertResult.h"
#include "dataserver/storage/tagMongoUpdate.h"
#include "dataserver/storage/tagMongoWriteFailure.h"
#include "dataserver/storage/tagMongoc_Client_S.h"
#include "framework/xCriticalSection.h"

class CMongoDBManager {
 public:
  // Most clients kept alive: a client given back while this many or more
  // are alive is destroyed.
  static constexpr int32_t MAX_CLIENTS = 200;
  // Nodes of the client node pool.
  static constexpr uint32_t CLIENT_POOL_SIZE = 100;
  // After BeginStop: how long connecting, a server's answer and the choice
  // of a server may take before an operation gives up; and how long the
  // clients lent out before it may go on before their calls are cut short.
  static constexpr int32_t STOP_TIMEOUT_MS = 2000;

  // Creates the node pool, loads [MongoDB] and [Trace] into the settings
  // object, builds the URI, starts the driver and creates the six indexes.
  // Registers as the instance that GetMongoDBManager returns.
  CMongoDBManager();
  // Ends the stop's watch, destroys the cached clients, without network
  // traffic, and the node pool. The driver itself is cleaned up once, at
  // process exit.
  ~CMongoDBManager();

  CMongoDBManager(const CMongoDBManager&) = delete;
  CMongoDBManager& operator=(const CMongoDBManager&) = delete;

  // Builds the URI from the settings (user and password percent-encoded,
  // "%XX" escapes kept), prints it with the password masked and sets the cap.
  void init();

  // A cached client (last given back, first lent out) or a new one; null
  // when the URI cannot make a client.
  tagMongoc_Client_S* GetAClient();
  // Caches the node, or destroys its client when the cap is reached, when
  // it was cut short, or when it was made before a stop began.
  void FreeAClient(tagMongoc_Client_S* node);
  // For a stopping program, before its writers stop: closes the cached
  // clients and makes every client created from now on give up within
  // STOP_TIMEOUT_MS on a server that does not answer; the clients lent out
  // now, which keep the driver's time-outs (minutes), are given
  // STOP_TIMEOUT_MS to come back and then cut short (their calls fail as a
  // broken connection does, a passing failure, so that what they wrote is
  // kept for the stop's last attempt), with a console line. So a stop never
  // waits for the driver's socket time-out.
  void BeginStop();
  // The caller destroys the collection before giving the client back.
  mongoc_collection_t* GetCollection(tagMongoc_Client_S* client, const char* database,
                                     const char* collection);

  // Creates one index (borrows and returns its own client).
  bool DoCommand(const char* database, const char* collection, const bson_t* keys, bool unique);

  // The wrappers below take a collection from GetCollection; they neither
  // borrow a client nor destroy the collection or the documents. A null
  // document, array or update gives false without a driver call. A write
  // that fails on the network (a connection the server closed, after a
  // restart for instance) is tried once more; every failure prints a line.
  // Insert one; a "duplicate key error" counts as success (without a
  // console line when it is one of the document's own "_id"), and so does a
  // write-concern error that is not passing (64, wtimeout: the server wrote
  // the document; the console line is printed). On failure, *failure (when
  // given) says why and whether it was passing.
  bool InsertCollection(mongoc_collection_t* collection, const bson_t* document,
                        tagMongoWriteFailure* failure = nullptr);
  // Insert many, ordered.
  bool InsertCollections(mongoc_collection_t* collection, const bson_t** documents, size_t count);
  // The insert of documents that carry their "_id", so that a write sent
  // again finds the copies that an earlier attempt left on the server. One
  // document goes with insert one; more go with unordered insert-manys, each
  // within the limits that the server of `client` states (documents per
  // command, message size), so that each answer covers exactly the
  // documents that its command carried. The result (tagMongoInsertResult)
  // says which documents the server refused for good (a validation rule, a
  // unique index other than "_id") and which are to be sent again: those
  // whose command met no server, a broken connection or a passing error
  // (MongoDB's retryable-write codes, or the label RetryableWriteError),
  // whole or per document; 462 and the labels of a server that sheds load,
  // SystemOverloadedError and RetryableError, which also set
  // result->overloaded. A document refused as a duplicate of its own "_id"
  // is already stored and counts as written. A command that fails whole for
  // another reason is split in halves until the document at fault is
  // refused alone. Each failure prints the console line of InsertCollection
  // or InsertCollections (none when it only met copies of its own documents,
  // stored by an attempt whose answer was lost); a connection that broke is
  // tried once more. Once the server cannot be reached, or sheds load, the
  // remaining commands are not sent. True when every document was written.
  bool InsertDocuments(tagMongoc_Client_S* client, mongoc_collection_t* collection,
                       const bson_t* const* documents, size_t count,
                       tagMongoInsertResult* result);
  // Update one and update many; on failure *failure (when given) says why
  // and whether it was passing. A write-concern error that is not passing
  // (64, wtimeout) counts as success: the server applied the update (the
  // console line is printed). The driver itself retries an update-one once
  // through a failover; an update-many is not retryable.
  bool ReplaceCollection(mongoc_collection_t* collection, const tagMongoUpdate* update,
                         tagMongoWriteFailure* failure = nullptr);
  bool ReplaceCollections(mongoc_collection_t* collection, const tagMongoUpdate* update,
                          tagMongoWriteFailure* failure = nullptr);
  // Writes in the order given, as one ordered bulk write (the caller keeps
  // them within one command: documents per command, message size). Returns
  // how many of the first writes are settled: written (an insert refused as
  // a duplicate of its own "_id" counts as written, without a console line;
  // so do writes whose write-concern error is not passing, such as 64,
  // wtimeout), or refused for good with a console line,
  // "CMongoDBManager::WriteInOrder Error = %s". Fewer than count when the
  // next write met a passing failure, or a passing write-concern error left
  // every write unsure (*failure says why; they are to be sent again), or
  // when the whole command of several writes failed for another reason that
  // no single write was named for (*failure not passing; sent one by one,
  // the write at fault is found). A lone write that fails so is settled:
  // refused for good.
  size_t WriteInOrder(mongoc_collection_t* collection, const tagHeldMongoWrite* const* writes,
                      size_t count, tagMongoWriteFailure* failure);
  // The cursor is also stored in *cursor (when given); the caller destroys it.
  mongoc_cursor_t* FindWithOpts(mongoc_collection_t* collection, const bson_t* filter,
                                const bson_t* options, mongoc_cursor_t** cursor);
  mongoc_cursor_t* Find(mongoc_collection_t* collection, const bson_t* query, const bson_t* fields,
                        mongoc_cursor_t** cursor);
  // The driver's count, -1 on failure with error filled in.
  int64_t Count(mongoc_collection_t* collection, const bson_t* query, bson_error_t* error);

  // Clients created and not yet destroyed, cached or lent out.
  int32_t GetLiveCount();
  // The connection URI (credentials in clear; never print it).
  std::string GetUri();

  // Command-monitoring callbacks installed on the cached clients and on every
  // client created from now on (null: none); call it while no client is lent
  // out. For tests that observe the operations sent.
  void SetApmCallbacksForTests(const mongoc_apm_callbacks_t* callbacks, void* context);

 private:
  // Takes the cached clients off the list and destroys them.
  void CloseCachedClients();
  // Destroys a node's client without a word to the server, and the node.
  static void DestroyNode(tagMongoc_Client_S* node);
  // The stop's watch: STOP_TIMEOUT_MS after BeginStop, cuts short the
  // clients lent out that were made before it.
  void WatchStop();

  tagMongoc_Client_S* m_pClientHead;
  int32_t m_nLiveCount;
  xCriticalSection m_lock;
  std::string m_strUri;
  int32_t m_nMaxCount;
  std::vector<tagMongoc_Client_S*> m_lent;  // the clients lent out

  // Set by BeginStop: the stop has begun, and the URI with short time-outs
  // for new clients.
  bool m_bStopping = false;
  mongoc_uri_t* m_pStopUri = nullptr;
  std::thread m_stopWatch;
  std::mutex m_stopWatchLock;
  std::condition_variable m_stopWatchWake;
  bool m_bClosing = false;  // the destructor ends the watch

  const mongoc_apm_callbacks_t* m_pApmCallbacks = nullptr;
  void* m_pApmContext = nullptr;
};

// The client manager that the program (or a test) constructed; null while
// none exists.
CMongoDBManager* GetMongoDBManager();
