/*
 * Buffers position documents for each producing thread and writes them to MongoDB as unordered
 * insert-manys, keeping what the server did not take in a bounded retry list. Add, the flusher
 * thread and Stop take a batch with TakeBatch and pass it to WriteBatch, whose result Settle
 * splits into documents to destroy and documents to keep. Kept documents go through PushFailed
 * into m_failed, and Pause sets m_nPauseEnd so that KeepWhilePausing diverts new writes to the
 * list until the back-off ends. The sender thread drains the list in slices through RetryFailed,
 * and Reached wakes it after any insert that reaches the server.
 */
#include "dataserver/storage/CVehiclePathData.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <new>
#include <string>
#include <utility>

#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/MongoObjectId.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "platform/ThreadId.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

// Each document is destroyed and the vector emptied, so the caller is left holding no pointer to a
// destroyed document.
void DestroyAll(std::vector<BsonDocPtr>& documents) {
  for (bson_t* document : documents) bson_destroy(document);
  documents.clear();
}

// The device of a document, for a log line.
const char* DeviceOf(const bson_t* document) {
  bson_iter_t iter;
  // The two key spellings are tried in order and the first that holds UTF-8 wins; a document with
  // neither gives an empty string to the log line.
  for (const char* key : {"devIDNO", "devIdno"}) {
    if (bson_iter_init_find(&iter, document, key) && BSON_ITER_HOLDS_UTF8(&iter))
      return bson_iter_utf8(&iter, nullptr);
  }
  return "";
}

}  // namespace

CVehiclePathData* GetVehiclePathData() { return CVehiclePathData::GetInstance(); }

CVehiclePathData::CVehiclePathData() {
  // Only registers the body; no thread runs until Start.
  m_flusher.SetCallback(&CVehiclePathData::FlusherBody, this);
}

CVehiclePathData::~CVehiclePathData() {
  // Both threads are stopped before anything is freed, since either may still be touching a batch
  // or the retry list.
  m_flusher.StopAndWait();
  StopSender();
  // The destructor writes nothing: it counts what is left in the list and the batches, then
  // destroys it.
  size_t unwritten = GetFailedCount();
  ClearFailed();
  xAutoLock guard(&m_mapLock);
  // The map owns every batch and frees them only here, so pointers handed out by GetThreadBatch
  // and Batches stay valid until then.
  for (auto& entry : m_threadBatches) {
    unwritten += entry.second->documents.size();
    DestroyAll(entry.second->documents);
    delete entry.second;
  }
  m_threadBatches.clear();
  if (unwritten > 0)
    Log()->Write("CVehiclePathData, %u position documents not written at exit.",
                 static_cast<unsigned>(unwritten));
}

void CVehiclePathData::Start() {
  m_flusher.Start();
  std::lock_guard<std::mutex> guard(m_failedLock);
  // Clearing the flag under the lock lets a Start after Stop launch the sender again; the joinable
  // check keeps it to one sender thread.
  m_bSenderStopping = false;
  if (!m_sender.joinable()) m_sender = std::thread(&CVehiclePathData::SenderBody, this);
}

void CVehiclePathData::Stop() {
  // Both threads stop first, so no flusher pass or sender slice races the final write, and no
  // slice is out when the list is taken.
  m_flusher.StopAndWait();
  StopSender();
  std::vector<BsonDocPtr> documents;
  for (tagPathBatch* batch : Batches()) {
    std::vector<BsonDocPtr> taken = TakeBatch(batch);
    documents.insert(documents.end(), taken.begin(), taken.end());
  }
  {
    std::lock_guard<std::mutex> guard(m_failedLock);
    documents.insert(documents.end(), m_failed.begin(), m_failed.end());
    m_failed.clear();
  }
  if (documents.empty()) return;
  tagMongoInsertResult result;
  // The final write goes through AddMulRecord directly, not WriteBatch, so a pause still in force
  // does not hold it back; leftovers are destroyed, not queued.
  AddMulRecord("vehicle", "drivingroute", documents.data(), documents.size(), &result);
  std::vector<BsonDocPtr> unwritten = Settle("vehicle", "drivingroute", documents, result);
  if (!unwritten.empty())
    Log()->Write("CVehiclePathData::Stop, %u position documents could not be written.",
                 static_cast<unsigned>(unwritten.size()));
  DestroyAll(unwritten);
}

void CVehiclePathData::SenderBody() {
  std::unique_lock<std::mutex> lock(m_failedLock);
  while (!m_bSenderStopping) {
    // Wakes after RETRY_INTERVAL_MS, or earlier on Reached or StopSender; the predicate rules out
    // spurious wakes.
    m_senderWake.wait_for(lock, std::chrono::milliseconds(RETRY_INTERVAL_MS),
                          [this] { return m_bSenderStopping || m_bSenderWoken; });
    // Cleared so that the next Reached can notify again.
    m_bSenderWoken = false;
    if (m_bSenderStopping || m_failed.empty() || GetMonotonicMs() < m_nPauseEnd) continue;
    // RetryFailed takes m_failedLock itself, and a std::mutex cannot be locked twice by one
    // thread, so the lock is released around it.
    lock.unlock();
    RetryFailed();
    lock.lock();
  }
}

void CVehiclePathData::StopSender() {
  {
    std::lock_guard<std::mutex> guard(m_failedLock);
    // Set under the lock so the sender cannot miss it between checking its predicate and starting
    // to wait.
    m_bSenderStopping = true;
  }
  m_senderWake.notify_all();
  if (m_sender.joinable()) m_sender.join();
}

void CVehiclePathData::Reached() {
  {
    std::lock_guard<std::mutex> guard(m_failedLock);
    m_backOff.Succeeded();
    // m_bSenderWoken coalesces a burst of successful inserts into one notification until the
    // sender clears it.
    if (m_failed.empty() || m_bSenderWoken) return;
    m_bSenderWoken = true;
  }
  m_senderWake.notify_one();
}

void CVehiclePathData::FlusherBody(xThread* thread, void* self) {
  CVehiclePathData* paths = static_cast<CVehiclePathData*>(self);
  while (!thread->IsStopping()) {
    thread->SleepMs(FLUSH_INTERVAL_MS);
    // Checked again after the sleep, so a stop that arrives during it does not start one more
    // flush alongside Stop's own write.
    if (!thread->IsStopping()) paths->FlushWaitingBatches();
  }
}

void CVehiclePathData::FlushWaitingBatches() {
  // Works on a snapshot, so m_mapLock is not held during any write.
  for (tagPathBatch* batch : Batches()) {
    std::vector<BsonDocPtr> documents;
    {
      xAutoLock guard(&batch->lock);
      // Example: a batch taken at tick 10,000 is flushed on a pass at 12,001 (age 2,001 > 2,000),
      // but not on one at exactly 12,000.
      if (!batch->documents.empty() && GetMonotonicMs() - batch->startTick > BATCH_AGE_MS)
        documents = TakeBatch(batch);
    }
    // Written outside the batch lock, so the batch's thread can keep adding meanwhile.
    if (!documents.empty()) WriteBatch("vehicle", "drivingroute", documents);
  }
}

std::vector<tagPathBatch*> CVehiclePathData::Batches() {
  std::vector<tagPathBatch*> batches;
  xAutoLock guard(&m_mapLock);
  for (auto& entry : m_threadBatches) batches.push_back(entry.second);
  return batches;
}

std::vector<BsonDocPtr> CVehiclePathData::TakeBatch(tagPathBatch* batch) {
  xAutoLock guard(&batch->lock);
  std::vector<BsonDocPtr> documents;
  documents.swap(batch->documents);
  // The clock restarts at each take, so age is measured from the last take, not from the batch's
  // first document.
  batch->startTick = GetMonotonicMs();
  return documents;
}

void CVehiclePathData::Add(const char* database, const char* collection, bson_t* document,
                           bool batch) {
  if (document == nullptr) return;
  // Looked up for unbatched documents too, because the thread's pending batch must be written
  // before them.
  tagPathBatch* pathBatch = GetThreadBatch(GetCurrentThreadId());
  // Logged on both paths; an unbatched document is still written through AddRecord.
  if (pathBatch == nullptr) Log()->Write("no memory alloc\n");
  if (batch) {
    if (pathBatch == nullptr) {
      bson_destroy(document);
      return;
    }
    // The "_id" is set before the document joins the batch, so every later retry sends the same
    // id.
    document = WithObjectId(document);
    std::vector<BsonDocPtr> documents;
    {
      xAutoLock guard(&pathBatch->lock);
      pathBatch->documents.push_back(document);
      const size_t count = pathBatch->documents.size();
      const uint64_t age = GetMonotonicMs() - pathBatch->startTick;
      // Example: with a batch size of 500 the 500th document triggers the write. A batch taken at
      // tick 1,000 that gets nothing more until tick 4,000 sends its next document alone (age
      // 3,000 > 2,000).
      if (count < static_cast<size_t>(m_nBatchSize) && age <= BATCH_AGE_MS) return;
      documents = TakeBatch(pathBatch);
    }
    WriteBatch(database, collection, documents);
    return;
  }
  if (pathBatch != nullptr) {
    // Flushing the pending batch first keeps this thread's documents in the order it added them.
    std::vector<BsonDocPtr> documents = TakeBatch(pathBatch);
    if (!documents.empty()) WriteBatch(database, collection, documents);
  }
  AddRecord(database, collection, document);
}

void CVehiclePathData::WriteBatch(const char* database, const char* collection,
                                  std::vector<BsonDocPtr>& documents) {
  if (KeepWhilePausing(documents)) return;
  tagMongoInsertResult result;
  AddMulRecord(database, collection, documents.data(), documents.size(), &result);
  // Documents the server refused count as reached; only documents it did not take start a pause.
  const bool reached = result.unwritten.empty();
  // What the server did not take is kept for a later insert rather than lost.
  for (bson_t* document : Settle(database, collection, documents, result)) PushFailed(document);
  if (reached) {
    Reached();
  } else {
    Pause(result.why, result.overloaded);
  }
}

bool CVehiclePathData::KeepWhilePausing(std::vector<BsonDocPtr>& documents) {
  std::string why;
  {
    std::lock_guard<std::mutex> guard(m_failedLock);
    // m_nPauseEnd starts at 0, so there is no pause before the first failure.
    if (GetMonotonicMs() >= m_nPauseEnd) return false;
    why = m_strPassingWhy;
  }
  // PushFailed takes m_failedLock itself, so it runs only after the guard above is released.
  for (bson_t* document : documents) PushFailed(document);
  documents.clear();
  ReportWaiting(why);
  return true;
}

void CVehiclePathData::Pause(const std::string& why, bool overloaded) {
  {
    std::lock_guard<std::mutex> guard(m_failedLock);
    m_nPauseEnd = GetMonotonicMs() + m_backOff.Failed(overloaded);
    m_strPassingWhy = why;
  }
  ReportWaiting(why);
}

std::vector<BsonDocPtr> CVehiclePathData::Settle(const char* database, const char* collection,
                                                 std::vector<BsonDocPtr>& documents,
                                                 const tagMongoInsertResult& result,
                                                 size_t* refusedCount) {
  auto refused = result.refused.begin();
  auto kept = result.unwritten.begin();
  std::vector<BsonDocPtr> unwritten;
  for (size_t i = 0; i < documents.size(); ++i) {
    bson_t* document = documents[i];
    while (kept != result.unwritten.end() && *kept < i) ++kept;
    if (kept != result.unwritten.end() && *kept == i) {
      unwritten.push_back(document);
      continue;
    }
    while (refused != result.refused.end() && refused->index < i) ++refused;
    if (refused != result.refused.end() && refused->index == i) {
      Log()->Write("CVehiclePathData, %s.%s refused the document of device %s: %d %s", database,
                   collection, DeviceOf(document), static_cast<int>(refused->code),
                   refused->message.c_str());
      if (refusedCount != nullptr) ++*refusedCount;
    }
    bson_destroy(document);
  }
  // Every pointer has been either destroyed or moved into the returned vector.
  documents.clear();
  return unwritten;
}

void CVehiclePathData::AddRecord(const char* database, const char* collection,
                                 bson_t* document) {
  if (document == nullptr) return;
  document = WithObjectId(document);
  std::vector<BsonDocPtr> documents(1, document);
  if (KeepWhilePausing(documents)) return;
  tagMongoInsertResult result;
  // The document counts as unwritten up front, so without a client or a collection Settle hands it
  // back for the retry list.
  result.NoneWritten(1);
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client != nullptr) {
    mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
    if (coll != nullptr) {
      manager->InsertDocuments(client, coll, &document, 1, &result);
      mongoc_collection_destroy(coll);
    }
    manager->FreeAClient(client);
  }
  if (!Settle(database, collection, documents, result).empty()) {
    // This is the same pointer Settle returned, so it moves to the list rather than being
    // destroyed.
    PushFailed(document);
    Pause(result.why, result.overloaded);
    return;
  }
  Reached();
}

void CVehiclePathData::RetryFailed() {
  for (;;) {
    // The slice leaves the list while it is written, so that no lock is held
    // across the network; the bound still counts it.
    std::vector<BsonDocPtr> slice;
    {
      std::lock_guard<std::mutex> guard(m_failedLock);
      // A nonzero m_nSliceOut means another pass has a slice out; at most one slice is in flight
      // at a time.
      if (m_nSliceOut > 0 || m_failed.empty() || m_bSenderStopping) return;
      // Example: with 2,500 waiting, slices of 1,000, 1,000 and 500 go out while each one is fully
      // written.
      const size_t n = std::min(m_failed.size(), RETRY_SLICE_DOCUMENTS);
      slice.assign(m_failed.begin(), m_failed.begin() + static_cast<ptrdiff_t>(n));
      m_failed.erase(m_failed.begin(), m_failed.begin() + static_cast<ptrdiff_t>(n));
      m_nSliceOut = n;
    }
    const size_t count = slice.size();
    tagMongoInsertResult result;
    AddMulRecord("vehicle", "drivingroute", slice.data(), count, &result);
    size_t refused = 0;
    std::vector<BsonDocPtr> unwritten =
        Settle("vehicle", "drivingroute", slice, result, &refused);
    {
      std::lock_guard<std::mutex> guard(m_failedLock);
      // Ahead of what joined meanwhile: the list keeps its order.
      m_failed.insert(m_failed.begin(), unwritten.begin(), unwritten.end());
      m_nSliceOut = 0;
      // The line counts what was stored; a refused document has its own line.
      m_nRetried += count - unwritten.size() - refused;
      if (unwritten.empty()) {
        m_backOff.Succeeded();
        if (!m_failed.empty()) continue;
        if (m_waitLine.IsRunning())
          Log()->Write("CVehiclePathData, the retry list is written: %u position documents.",
                       static_cast<unsigned>(m_nRetried));
        m_nRetried = 0;
        EndRuns();
        return;
      }
    }
    // Called after the lock is released because Pause takes m_failedLock itself.
    Pause(result.why, result.overloaded);
    return;
  }
}

bool CVehiclePathData::AddMulRecord(const char* database, const char* collection,
                                    bson_t** documents, size_t count,
                                    tagMongoInsertResult* result) {
  tagMongoInsertResult own;
  if (result == nullptr) result = &own;
  // Everything is marked unwritten before any attempt, so each early return still means nothing
  // was written; a null array gives an empty result.
  result->NoneWritten(documents != nullptr ? count : 0);
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client == nullptr) {
    Log()->Write("CVehiclePathData::AddMulRecord, Failed to get a monogodb client connection.");
    return false;
  }
  mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
  if (coll == nullptr) {
    Log()->Write("CVehiclePathData::AddMulRecord, Failed to collection.");
    manager->FreeAClient(client);
    return false;
  }
  bool ok = false;
  if (documents != nullptr) {
    ok = manager->InsertDocuments(client, coll, documents, count, result);
    if (!ok)
      Log()->Write("CVehiclePathData::AddMulRecord, Failed to insert %d records.",
                   static_cast<int>(result->unwritten.size() + result->refused.size()));
  }
  mongoc_collection_destroy(coll);
  manager->FreeAClient(client);
  return ok;
}

tagPathBatch* CVehiclePathData::GetThreadBatch(DWORD threadId) {
  xAutoLock guard(&m_mapLock);
  auto found = m_threadBatches.find(threadId);
  if (found != m_threadBatches.end()) return found->second;
  // Allocation failure yields null, which Add handles by destroying batched documents.
  tagPathBatch* batch = new (std::nothrow) tagPathBatch;
  if (batch == nullptr) return nullptr;
  batch->startTick = GetMonotonicMs();
  m_threadBatches[threadId] = batch;
  return batch;
}

void CVehiclePathData::PushFailed(bson_t* document) {
  if (document == nullptr) return;
  std::lock_guard<std::mutex> guard(m_failedLock);
  // The slice out counts toward the bound. Example: with a limit of 300,000, 299,000 listed and
  // 1,000 out, the next document is dropped.
  if (m_failed.size() + m_nSliceOut < m_nFailedLimit) {
    // The "_id" is added before copying, so the compact copy carries it.
    document = WithObjectId(document);
    // A built document holds a buffer grown in powers of two; its copy is
    // allocated at its exact size, which matters for a long outage.
    bson_t* compact = bson_copy(document);
    // If the copy fails, the original is kept.
    if (compact != nullptr) {
      bson_destroy(document);
      document = compact;
    }
    m_failed.push_back(document);
    return;
  }
  bson_destroy(document);
  // The first drop at once, then a count at most every DROP_LOG_INTERVAL_MS.
  uint64_t dropped = 0;
  // Called under m_failedLock, which ReportDropped expects.
  if (m_dropLine.Count(1, GetMonotonicMs(), &dropped)) ReportDropped(dropped);
}

void CVehiclePathData::ReportDropped(uint64_t dropped) {
  Log()->Write(
      "CVehiclePathData::PushFailed, the retry list is full (%u documents): %llu "
      "position documents dropped.",
      static_cast<unsigned>(m_nFailedLimit), static_cast<unsigned long long>(dropped));
}

void CVehiclePathData::ReportWaiting(const std::string& why) {
  // Takes m_failedLock, so it must not be called with the lock held.
  std::lock_guard<std::mutex> guard(m_failedLock);
  uint64_t failures = 0;
  if (m_waitLine.Count(1, GetMonotonicMs(), &failures))
    Log()->Write("CVehiclePathData, %u position documents wait in the retry list: %s",
                 static_cast<unsigned>(m_failed.size() + m_nSliceOut),
                 why.empty() ? "no MongoDB client" : why.c_str());
}

void CVehiclePathData::EndRuns() {
  // Reports drops counted since the last line before the run ends, so none go unreported.
  if (const uint64_t dropped = m_dropLine.Take()) ReportDropped(dropped);
  m_dropLine.EndRun();
  m_waitLine.EndRun();
}

void CVehiclePathData::ClearFailed() {
  std::lock_guard<std::mutex> guard(m_failedLock);
  DestroyAll(m_failed);
  EndRuns();
}

size_t CVehiclePathData::GetFailedCount() {
  std::lock_guard<std::mutex> guard(m_failedLock);
  return m_failed.size() + m_nSliceOut;
}

void CVehiclePathData::SetPassingPauseForTests(uint64_t milliseconds) {
  std::lock_guard<std::mutex> guard(m_failedLock);
  m_backOff.SetBaseMs(milliseconds);
}

void CVehiclePathData::SetFailedLimitForTests(size_t limit) {
  std::lock_guard<std::mutex> guard(m_failedLock);
  m_nFailedLimit = limit;
}
