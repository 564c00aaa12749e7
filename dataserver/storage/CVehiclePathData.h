// The writer of position documents into "vehicle"."drivingroute".
//
// Unbatched documents are inserted one by one. Batched documents collect in
// a batch per thread and go out with one insert-many when the batch reaches
// 500 documents, when a document arrives more than 2000 ms after the batch
// began, or before an unbatched document of the same thread; once started,
// the flusher thread also writes every batch older than 2000 ms (looking
// once a second), so a batch whose thread receives nothing more is written
// within about three seconds, and Stop writes whatever still waits.
//
// Every document gets its "_id" when it is handed over, as the driver would
// give it on sending, so that a document sent again after a broken
// connection is not stored twice: the server refuses the copy that already
// arrived, and that refusal counts as written. Batches and the retry list go
// out as unordered insert-manys: a document that the server refuses (a
// validation rule or a unique index) is logged once, with its collection
// and device, and destroyed, while the others are written. Only documents
// that the server did not take, because it could not be reached, the
// connection broke or it answered a passing error (an election, a
// shut-down, a server that sheds load), wait in the retry list. A sender
// thread of its own, once started, writes the list: about every
// RETRY_INTERVAL_MS whatever the traffic, and at once when an insert of any
// thread reaches the server. It takes RETRY_SLICE_DOCUMENTS at a time off
// the front of the list, writes them (CMongoDBManager::InsertDocuments) and
// puts back at the front, in order, what that leaves unwritten, so the
// threads that add documents never wait for the list's write. The list
// holds at most MAX_FAILED_DOCUMENTS (the slice being written counts):
// 300,000 documents, five minutes of positions at 1,000 a second, about 260
// MB of JT/T 808 documents held at their exact size
// (bench/RetryListMemory.cpp); beyond that new failures are dropped and
// counted in the process log. After an insert that the server did not take,
// new documents join the list unsent, and the sender waits, for
// PASSING_PAUSE_MS, longer while the server sheds load (CRetryBackOff); the
// process log says how many wait and why, at most every
// WAIT_LOG_INTERVAL_MS, and when the list is written.
//
// Every document handed to Add or AddRecord belongs to this object from then
// on. Add and AddRecord may be called from any thread: the thread map, each
// batch and the retry list have their own locks, none of them held during a
// database call. Start, Stop and the destructor belong to the owning
// thread. One global instance reached through GetVehiclePathData.
#pragma once

#include <bson/bson.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataserver/storage/CCountedLogLine.h"
#include "dataserver/storage/CRetryBackOff.h"
#include "dataserver/storage/tagMongoInsertResult.h"
#include "dataserver/storage/tagPathBatch.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"
#include "platform/WinTypes.h"

class CVehiclePathData : public xSingleInstance<CVehiclePathData> {
 public:
  static constexpr int32_t BATCH_SIZE = 500;
  // A batch older than this is flushed by its next document or the flusher.
  static constexpr uint64_t BATCH_AGE_MS = 2000;
  // The flusher's pause between two looks at the batches.
  static constexpr DWORD FLUSH_INTERVAL_MS = 1000;
  // Most documents the retry list holds.
  static constexpr size_t MAX_FAILED_DOCUMENTS = 300000;
  // Least time between two log lines about documents dropped at the bound.
  static constexpr uint64_t DROP_LOG_INTERVAL_MS = 10000;
  // Least time between two log lines about documents joining the retry list.
  static constexpr uint64_t WAIT_LOG_INTERVAL_MS = 10000;
  // After an insert that the server did not take for a passing reason, how
  // long new documents go straight to the retry list instead of each
  // meeting the same failure (the driver waits up to half a second before
  // it looks at a server again that failed so); the base of the back-off
  // while the server sheds load.
  static constexpr uint64_t PASSING_PAUSE_MS = 1000;
  // The sender's look at the retry list when nothing wakes it.
  static constexpr uint64_t RETRY_INTERVAL_MS = 1000;
  // Most documents the sender takes off the list for one write: few enough
  // that a server which answers one command at a time (the test server)
  // answers a worker's insert soon after the slice ahead of it.
  static constexpr size_t RETRY_SLICE_DOCUMENTS = 1000;

  CVehiclePathData();
  // Stops the flusher and the sender; destroys what is still unwritten (the
  // count goes to the process log).
  virtual ~CVehiclePathData();

  CVehiclePathData(const CVehiclePathData&) = delete;
  CVehiclePathData& operator=(const CVehiclePathData&) = delete;

  // Starts the flusher thread and the retry list's sender.
  void Start();
  // Stops the flusher and the sender (which ends once the slice it writes
  // is answered), then writes every batch and the retry list with one
  // unordered insert (AddMulRecord) into "vehicle"."drivingroute"; what is
  // left unwritten is destroyed with a log line. Call it once the producers
  // have stopped.
  void Stop();

  // Takes the document; batch selects the calling thread's batch.
  void Add(const char* database, const char* collection, bson_t* document, bool batch);
  // One insert; when the server did not take it (not reached, or a passing
  // error) the document goes to the retry list, else it is destroyed
  // (logged when refused) and the sender is woken for the retry list.
  void AddRecord(const char* database, const char* collection, bson_t* document);
  // One unordered insert (CMongoDBManager::InsertDocuments); the
  // documents stay the caller's. Failures go to the process log; result,
  // when given, says which documents were written. True when all were.
  bool AddMulRecord(const char* database, const char* collection, bson_t** documents,
                    size_t count, tagMongoInsertResult* result = nullptr);
  // The thread's batch, created empty on first use; null when out of memory.
  tagPathBatch* GetThreadBatch(DWORD threadId);
  // Appends to the retry list (with an "_id" added when it has none); at
  // the bound the document is destroyed.
  void PushFailed(bson_t* document);
  // The sender's pass on the calling thread: writes the retry list into
  // "vehicle"."drivingroute" a slice at a time, oldest first, until it is
  // empty or a slice is left partly unwritten (its rest goes back to the
  // front of the list and the pause begins). Returns at once while another
  // pass writes a slice or the sender is being stopped.
  void RetryFailed();
  // Destroys and removes every document of the retry list.
  void ClearFailed();
  // Documents waiting in the retry list, with those of a slice being written.
  size_t GetFailedCount();
  // The flusher's pass: every batch older than BATCH_AGE_MS is written into
  // "vehicle"."drivingroute".
  void FlushWaitingBatches();

  void SetFailedLimitForTests(size_t limit);
  void SetPassingPauseForTests(uint64_t milliseconds);

 private:
  static void FlusherBody(xThread* thread, void* self);
  // The sender thread: the retry list about every RETRY_INTERVAL_MS, or when
  // woken, outside the pause, until it is stopped.
  void SenderBody();
  // Stops the sender thread and waits for it.
  void StopSender();
  // After an insert that reached the server: the back-off starts again and
  // the sender is woken when documents wait.
  void Reached();
  // The batch's documents, leaving it empty and restarting its clock; under
  // its lock.
  static std::vector<BsonDocPtr> TakeBatch(tagPathBatch* batch);
  // Insert-many of documents taken from a batch: the written and the
  // refused ones are destroyed, those that the server did not take join the
  // retry list, which follows when the server was reached.
  void WriteBatch(const char* database, const char* collection, std::vector<BsonDocPtr>& documents);
  // Settles documents after their insert: the written ones are destroyed,
  // the refused ones logged and destroyed; returns those that the server
  // did not take, in order, and counts the refused ones in *refusedCount
  // when given. Empties documents.
  static std::vector<BsonDocPtr> Settle(const char* database, const char* collection,
                                        std::vector<BsonDocPtr>& documents,
                                        const tagMongoInsertResult& result,
                                        size_t* refusedCount = nullptr);
  // The log line about documents dropped at the bound; under the retry lock.
  void ReportDropped(uint64_t dropped);
  // After documents joined the retry list: the log line that says how many
  // wait and why, at most once every WAIT_LOG_INTERVAL_MS.
  void ReportWaiting(const std::string& why);
  // After an insert left documents unwritten: the pause begins, longer when
  // the server sheds load (and the log line, as paced).
  void Pause(const std::string& why, bool overloaded);
  // The log line about drops still uncounted, and the end of the log lines'
  // runs, once the list is empty; under the retry lock.
  void EndRuns();
  // During the pause: the documents join the retry list unsent (documents
  // is emptied) and true; false otherwise.
  bool KeepWhilePausing(std::vector<BsonDocPtr>& documents);
  std::vector<tagPathBatch*> Batches();

  // The retry list and what goes with it, under m_failedLock. A vector: a
  // slice taken off its front moves the rest (a few MB at most, far less
  // than a write takes), where a deque's blocks would cost memory.
  std::vector<BsonDocPtr> m_failed;
  size_t m_nSliceOut = 0;  // documents of the slice being written
  std::mutex m_failedLock;
  size_t m_nFailedLimit = MAX_FAILED_DOCUMENTS;
  CCountedLogLine m_dropLine{DROP_LOG_INTERVAL_MS};  // documents dropped at the bound
  CCountedLogLine m_waitLine{WAIT_LOG_INTERVAL_MS};  // failures that fed the list
  CRetryBackOff m_backOff{PASSING_PAUSE_MS};
  uint64_t m_nPauseEnd = 0;     // monotonic ms
  std::string m_strPassingWhy;  // why the pause began
  uint64_t m_nRetried = 0;      // list documents stored since the list was last empty
  std::condition_variable m_senderWake;
  std::thread m_sender;
  bool m_bSenderStopping = false;
  bool m_bSenderWoken = false;

  std::map<DWORD, tagPathBatch*> m_threadBatches;
  xCriticalSection m_mapLock;
  int32_t m_nBatchSize = BATCH_SIZE;
  xThread m_flusher;
};

CVehiclePathData* GetVehiclePathData();
