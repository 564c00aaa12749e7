// The process-wide RedisCmdBuffer_S pool.
#include "dataserver/core/RedisCmdBufferPool.h"

#include <atomic>
#include <mutex>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

namespace {

// One locked node pool for the whole process, reached through an atomic pointer.
typedef CMTMemoryPool<CMemoryPool<RedisCmdBuffer_S>, xCriticalSection> RedisCmdBufferPool;

constexpr uint32_t DEFAULT_POOL_COUNT = 100;

// Guards creation and destruction only; the pool locks itself.
std::mutex g_poolLifeLock;
std::atomic<RedisCmdBufferPool*> g_pRedisCmdBufferPool{nullptr};
std::atomic<int64_t> g_nInUse{0};

// Creates the default pool of 100 on demand, so an allocation or a free after
// DestroyRedisCmdBufferPool builds a fresh pool.
RedisCmdBufferPool* Pool() {
  RedisCmdBufferPool* pool = g_pRedisCmdBufferPool.load(std::memory_order_acquire);
  if (pool != nullptr) return pool;
  CreateRedisCmdBufferPool(DEFAULT_POOL_COUNT);
  return g_pRedisCmdBufferPool.load(std::memory_order_acquire);
}

}  // namespace

void CreateRedisCmdBufferPool(uint32_t count) {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  // Checking under the lock means concurrent first calls create one pool, and any later count is
  // ignored.
  if (g_pRedisCmdBufferPool.load() != nullptr) return;
  g_pRedisCmdBufferPool.store(new RedisCmdBufferPool(count), std::memory_order_release);
}

void DestroyRedisCmdBufferPool() {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  // The pointer is nulled before the delete, so the next Pool call creates a new pool.
  delete g_pRedisCmdBufferPool.exchange(nullptr);
}

RedisCmdBuffer_S* AllocRedisCmdBuffer() {
  RedisCmdBuffer_S* node = Pool()->Alloc();
  g_nInUse.fetch_add(1, std::memory_order_relaxed);
  return node;
}

void FreeRedisCmdBuffer(RedisCmdBuffer_S* node) {
  if (node == nullptr) return;
  // The count changes with each allocation and each non-null free, whichever pool instance holds
  // the node.
  g_nInUse.fetch_sub(1, std::memory_order_relaxed);
  Pool()->Free(node);
}

void ReleaseIdleRedisCmdBuffers() {
  RedisCmdBufferPool* pool = g_pRedisCmdBufferPool.load(std::memory_order_acquire);
  // Unlike Pool, these readers never create a pool: with none, the release does nothing and the
  // free count is 0.
  if (pool != nullptr) pool->ReleaseSurplus();
}

int64_t GetRedisCmdBufferInUse() { return g_nInUse.load(std::memory_order_relaxed); }

uint32_t GetRedisCmdBufferFreeCount() {
  RedisCmdBufferPool* pool = g_pRedisCmdBufferPool.load(std::memory_order_acquire);
  return pool != nullptr ? pool->GetFreeCount() : 0;
}
