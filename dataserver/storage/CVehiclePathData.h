// The writer of position documents into "vehicle"."drivingroute".
//
// Unbatched documents are inserted one by one; a document whose insert fails
// waits in the retry list, and the whole list is inserted with one
// insert-many after the next successful single insert of any thread. Batched
// documents collect in a batch per thread and go out with one insert-many
// when the batch reaches 500 documents, when a document arrives more than
// 2000 ms after the batch began, or before an unbatched document of the same
// thread; there is no timer. A failed batch is not retried.
//
// Every document handed to Add or AddRecord belongs to this object from then
// on. Add and AddRecord may be called from any thread: the thread map and
// the retry list each have a lock (the retry lock is held across the retry
// insert and the clearing that follows, so nothing is lost or inserted
// twice); a batch is touched by its own thread only. The client manager's
// lock may be taken while one of these is held, never the reverse.
// One global instance reached through GetVehiclePathData.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "dataserver/storage/tagPathBatch.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "platform/WinTypes.h"

class CVehiclePathData : public xSingleInstance<CVehiclePathData> {
 public:
  static constexpr int32_t BATCH_SIZE = 500;
  // A document that arrives later than this after the batch began flushes it.
  static constexpr uint64_t BATCH_AGE_MS = 2000;

  CVehiclePathData() = default;
  // Destroys the documents of the retry list and of the batches unwritten.
  virtual ~CVehiclePathData();

  CVehiclePathData(const CVehiclePathData&) = delete;
  CVehiclePathData& operator=(const CVehiclePathData&) = delete;

  // Takes the document; batch selects the calling thread's batch.
  void Add(const char* database, const char* collection, bson_t* document, bool batch);
  // One insert; on failure the document goes to the retry list, on success
  // it is destroyed and the retry list is inserted.
  void AddRecord(const char* database, const char* collection, bson_t* document);
  // One insert-many; the documents stay the caller's. Failures go to the
  // process log.
  bool AddMulRecord(const char* database, const char* collection, bson_t** documents,
                    size_t count);
  // The thread's batch, created empty on first use; null when out of memory.
  tagPathBatch* GetThreadBatch(DWORD threadId);
  void PushFailed(bson_t* document);
  // Inserts the retry list into "vehicle"."drivingroute" when it is not
  // empty; the list is left as it is. True when nothing failed.
  bool FlushFailed();
  // Destroys and removes every document of the retry list.
  void ClearFailed();
  // Documents waiting in the retry list.
  size_t GetFailedCount();

 private:
  // Insert-many of the batch, then the batch is emptied whatever happened.
  void FlushBatch(const char* database, const char* collection, tagPathBatch* batch);

  std::vector<BsonDocPtr> m_failed;
  xCriticalSection m_failedLock;
  std::map<DWORD, tagPathBatch*> m_threadBatches;
  xCriticalSection m_mapLock;
  int32_t m_nBatchSize = BATCH_SIZE;
};

CVehiclePathData* GetVehiclePathData();
