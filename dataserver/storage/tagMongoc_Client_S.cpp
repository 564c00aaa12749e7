// The process-wide node pool of the MongoDB client cache.
#include "dataserver/storage/tagMongoc_Client_S.h"

#include "framework/CProcessPool.h"

namespace {

// One file-local pool, shared by every thread that takes or returns nodes.
CProcessPool<tagMongoc_Client_S> g_mongoClientPool;

}  // namespace

void CreateMongoClientPool(uint32_t count) { g_mongoClientPool.Create(count); }

void DestroyMongoClientPool() { g_mongoClientPool.Destroy(); }

tagMongoc_Client_S* GetMongoClient() {
  tagMongoc_Client_S* node = g_mongoClientPool.Alloc();
  // Every field is cleared here, so each node handed out starts empty whatever it held before.
  node->client = nullptr;
  node->next = nullptr;
  node->owner = nullptr;
  node->forStop = false;
  return node;
}

void FreeMongoClient(tagMongoc_Client_S* node) { g_mongoClientPool.Free(node); }
