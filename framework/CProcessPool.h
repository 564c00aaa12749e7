// A process-wide pool of T-sized records whose life the program controls:
// Create once (a second Create keeps the first pool), Destroy at exit. The
// blocks are raw blocks of the global allocator, neither constructed nor
// cleared: while no pool exists Alloc takes one from operator new and Free
// gives it back there, so records made with and without a pool are
// interchangeable. Any thread may call any method; Create and Destroy take
// the object's own lock, the pool locks itself. The constructor is constexpr,
// so a global of this type is ready before any other global is constructed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

template <typename T>
class CProcessPool {
 public:
  constexpr CProcessPool() = default;
  CProcessPool(const CProcessPool&) = delete;
  CProcessPool& operator=(const CProcessPool&) = delete;

  void Create(uint32_t count) {
    std::lock_guard<std::mutex> guard(m_lifeLock);
    if (m_pPool.load() != nullptr) return;
    m_pPool.store(new Pool(count));
  }

  void Destroy() {
    std::lock_guard<std::mutex> guard(m_lifeLock);
    delete m_pPool.exchange(nullptr);
  }

  // An uninitialised block.
  T* Alloc() {
    Pool* pool = m_pPool.load();
    if (pool != nullptr) return pool->Alloc();
    return static_cast<T*>(::operator new(sizeof(T)));
  }

  // Null is ignored.
  void Free(T* block) {
    if (block == nullptr) return;
    Pool* pool = m_pPool.load();
    if (pool != nullptr) {
      pool->Free(block);
    } else {
      ::operator delete(block);
    }
  }

 private:
  typedef CMTMemoryPool<CMemoryPool<T>, xCriticalSection> Pool;

  std::mutex m_lifeLock;
  std::atomic<Pool*> m_pPool{nullptr};
};
