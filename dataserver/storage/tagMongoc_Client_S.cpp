// The process-wide node pool of the MongoDB client cache.
#include "dataserver/storage/tagMongoc_Client_S.h"

#include <atomic>
#include <mutex>
#include <new>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

namespace {

typedef CMTMemoryPool<CMemoryPool<tagMongoc_Client_S>, xCriticalSection> MongoClientPool;

// Guards creation and destruction only; the pool locks itself.
std::mutex g_poolLifeLock;
std::atomic<MongoClientPool*> g_pMongoClientPool{nullptr};

}  // namespace

void CreateMongoClientPool(uint32_t count) {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  if (g_pMongoClientPool.load() != nullptr) return;
  g_pMongoClientPool.store(new MongoClientPool(count));
}

void DestroyMongoClientPool() {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  delete g_pMongoClientPool.exchange(nullptr);
}

tagMongoc_Client_S* GetMongoClient() {
  MongoClientPool* pool = g_pMongoClientPool.load();
  // Pool blocks are raw T-sized blocks of the global allocator, so a node
  // made without a pool is interchangeable with a pooled one.
  void* block = pool != nullptr ? static_cast<void*>(pool->Alloc())
                                : ::operator new(sizeof(tagMongoc_Client_S));
  tagMongoc_Client_S* node = static_cast<tagMongoc_Client_S*>(block);
  node->client = nullptr;
  node->next = nullptr;
  return node;
}

void FreeMongoClient(tagMongoc_Client_S* node) {
  if (node == nullptr) return;
  MongoClientPool* pool = g_pMongoClientPool.load();
  if (pool != nullptr) {
    pool->Free(node);
  } else {
    ::operator delete(node);
  }
}
