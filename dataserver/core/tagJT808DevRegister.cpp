#include "dataserver/core/tagJT808DevRegister.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

namespace {

typedef CMTMemoryPool<CMemoryPool<tagJT808DevRegister>, xCriticalSection> JT808DevRegisterPool;

std::mutex g_poolLifeLock;
std::atomic<JT808DevRegisterPool*> g_pJT808DevRegisterPool{nullptr};

}  // namespace

void tagJT808DevRegister::Assign(const uint8_t* data, size_t size) {
  std::memset(bytes, 0, SIZE);
  if (data != nullptr) std::memcpy(bytes, data, size < SIZE ? size : SIZE);
}

std::string tagJT808DevRegister::GetPlateNumber() const {
  const char* text = reinterpret_cast<const char*>(bytes + PLATE_NUMBER_OFFSET);
  return std::string(text, strnlen(text, SIZE - PLATE_NUMBER_OFFSET));
}

void CreateJT808DevRegisterPool(uint32_t count) {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  if (g_pJT808DevRegisterPool.load() != nullptr) return;
  g_pJT808DevRegisterPool.store(new JT808DevRegisterPool(count));
}

void DestroyJT808DevRegisterPool() {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  delete g_pJT808DevRegisterPool.exchange(nullptr);
}

tagJT808DevRegister* AllocJT808DevRegister() {
  JT808DevRegisterPool* pool = g_pJT808DevRegisterPool.load();
  // Pool blocks are raw blocks of the global allocator, interchangeable with
  // one made here when no pool exists.
  if (pool != nullptr) return pool->Alloc();
  return static_cast<tagJT808DevRegister*>(::operator new(sizeof(tagJT808DevRegister)));
}

void FreeJT808DevRegister(tagJT808DevRegister* record) {
  if (record == nullptr) return;
  JT808DevRegisterPool* pool = g_pJT808DevRegisterPool.load();
  if (pool != nullptr) {
    pool->Free(record);
  } else {
    ::operator delete(record);
  }
}
