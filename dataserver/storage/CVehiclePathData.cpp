#include "dataserver/storage/CVehiclePathData.h"

#include <new>

#include "dataserver/storage/CMongoDBManager.h"
#include "framework/MonotonicClock.h"
#include "framework/xAutoLock.h"
#include "framework/xFileLog.h"
#include "platform/ThreadId.h"

namespace {

xFileLog* Log() { return xSingleInstance<xFileLog>::GetInstance(); }

void DestroyAll(std::vector<BsonDocPtr>& documents) {
  for (bson_t* document : documents) bson_destroy(document);
  documents.clear();
}

}  // namespace

CVehiclePathData* GetVehiclePathData() { return CVehiclePathData::GetInstance(); }

CVehiclePathData::~CVehiclePathData() {
  ClearFailed();
  xAutoLock guard(&m_mapLock);
  for (auto& entry : m_threadBatches) {
    DestroyAll(entry.second->documents);
    delete entry.second;
  }
  m_threadBatches.clear();
}

void CVehiclePathData::Add(const char* database, const char* collection, bson_t* document,
                           bool batch) {
  if (document == nullptr) return;
  tagPathBatch* pathBatch = GetThreadBatch(GetCurrentThreadId());
  if (pathBatch == nullptr) Log()->Write("no memory alloc\n");
  if (batch) {
    if (pathBatch == nullptr) {
      bson_destroy(document);
      return;
    }
    pathBatch->documents.push_back(document);
    const size_t count = pathBatch->documents.size();
    const uint64_t age = GetMonotonicMs() - pathBatch->startTick;
    if (count < static_cast<size_t>(m_nBatchSize) && age <= BATCH_AGE_MS) return;
    FlushBatch(database, collection, pathBatch);
    return;
  }
  if (pathBatch != nullptr && !pathBatch->documents.empty())
    FlushBatch(database, collection, pathBatch);
  AddRecord(database, collection, document);
}

void CVehiclePathData::FlushBatch(const char* database, const char* collection,
                                  tagPathBatch* batch) {
  AddMulRecord(database, collection, batch->documents.data(), batch->documents.size());
  DestroyAll(batch->documents);
  batch->startTick = GetMonotonicMs();
}

void CVehiclePathData::AddRecord(const char* database, const char* collection,
                                 bson_t* document) {
  if (document == nullptr) return;
  bool ok = false;
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  if (client != nullptr) {
    mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
    if (coll != nullptr) {
      ok = manager->InsertCollection(coll, document);
      mongoc_collection_destroy(coll);
    }
    manager->FreeAClient(client);
  }
  if (!ok) {
    PushFailed(document);
    return;
  }
  bson_destroy(document);
  // One hold across the retry insert and the clearing, so that a document
  // pushed meanwhile by another thread is neither lost nor inserted twice.
  xAutoLock guard(&m_failedLock);
  if (!m_failed.empty() && FlushFailed()) ClearFailed();
}

bool CVehiclePathData::AddMulRecord(const char* database, const char* collection,
                                    bson_t** documents, size_t count) {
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
    ok = manager->InsertCollections(coll, const_cast<const bson_t**>(documents), count);
    if (!ok)
      Log()->Write("CVehiclePathData::AddMulRecord, Failed to insert %d records.",
                   static_cast<int>(count));
  }
  mongoc_collection_destroy(coll);
  manager->FreeAClient(client);
  return ok;
}

tagPathBatch* CVehiclePathData::GetThreadBatch(DWORD threadId) {
  xAutoLock guard(&m_mapLock);
  auto found = m_threadBatches.find(threadId);
  if (found != m_threadBatches.end()) return found->second;
  tagPathBatch* batch = new (std::nothrow) tagPathBatch;
  if (batch == nullptr) return nullptr;
  batch->startTick = GetMonotonicMs();
  m_threadBatches[threadId] = batch;
  return batch;
}

void CVehiclePathData::PushFailed(bson_t* document) {
  if (document == nullptr) return;
  xAutoLock guard(&m_failedLock);
  m_failed.push_back(document);
}

bool CVehiclePathData::FlushFailed() {
  xAutoLock guard(&m_failedLock);
  if (m_failed.empty()) return true;
  return AddMulRecord("vehicle", "drivingroute", m_failed.data(), m_failed.size());
}

void CVehiclePathData::ClearFailed() {
  xAutoLock guard(&m_failedLock);
  DestroyAll(m_failed);
}

size_t CVehiclePathData::GetFailedCount() {
  xAutoLock guard(&m_failedLock);
  return m_failed.size();
}
