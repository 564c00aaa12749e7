#include "dataserver/core/tagFenceAlarmInfo.h"

#include <atomic>
#include <mutex>
#include <new>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

namespace {

typedef CMTMemoryPool<CMemoryPool<tagFenceAlarmInfo>, xCriticalSection> FenceAlarmInfoPool;

std::mutex g_poolLifeLock;
std::atomic<FenceAlarmInfoPool*> g_pFenceAlarmInfoPool{nullptr};

}  // namespace

void CreateFenceAlarmInfoPool(uint32_t count) {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  if (g_pFenceAlarmInfoPool.load() != nullptr) return;
  g_pFenceAlarmInfoPool.store(new FenceAlarmInfoPool(count));
}

void DestroyFenceAlarmInfoPool() {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  delete g_pFenceAlarmInfoPool.exchange(nullptr);
}

tagFenceAlarmInfo* AllocFenceAlarmInfo() {
  FenceAlarmInfoPool* pool = g_pFenceAlarmInfoPool.load();
  // Pool blocks are raw blocks of the global allocator, interchangeable with
  // one made here when no pool exists.
  void* block = pool != nullptr ? static_cast<void*>(pool->Alloc())
                                : ::operator new(sizeof(tagFenceAlarmInfo));
  tagFenceAlarmInfo* info = static_cast<tagFenceAlarmInfo*>(block);
  info->reserved = 0;
  info->markerType = 0;
  info->secondValue = 0;
  return info;
}

void FreeFenceAlarmInfo(tagFenceAlarmInfo* info) {
  if (info == nullptr) return;
  FenceAlarmInfoPool* pool = g_pFenceAlarmInfoPool.load();
  if (pool != nullptr) {
    pool->Free(info);
  } else {
    ::operator delete(info);
  }
}
