// The locked form of a node pool: CMTMemoryPool<CMemoryPool<T>, xCriticalSection>.
// Any thread may Alloc and Free. A Free that comes more than 180000 ms after
// the last Alloc (monotonic clock) returns the whole free list to the heap,
// so an idle pool gives its memory back; the next Alloc grows by 8 again.
// There is no timer: the check runs on the freeing thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "MonotonicClock.h"

template <typename Pool, typename Lock>
class CMTMemoryPool {
 public:
  typedef typename Pool::ElementType ElementType;

  static constexpr uint32_t kGrowStep = 8;
  static constexpr int64_t kIdleReleaseMs = 180000;

  explicit CMTMemoryPool(uint32_t initialCount)
      : m_pool(initialCount, kGrowStep), m_nLastAllocMs(static_cast<int64_t>(GetMonotonicMs())) {}
  // Members go in reverse: the lock, then the pool with its free blocks.
  virtual ~CMTMemoryPool() = default;

  CMTMemoryPool(const CMTMemoryPool&) = delete;
  CMTMemoryPool& operator=(const CMTMemoryPool&) = delete;

  ElementType* Alloc() {
    m_lock.Enter();
    ElementType* block;
    try {
      block = m_pool.Alloc();
    } catch (...) {
      m_lock.Leave();
      throw;
    }
    m_lock.Leave();
    m_nLastAllocMs = static_cast<int64_t>(GetMonotonicMs());
    return block;
  }

  void Free(ElementType* block) {
    m_lock.Enter();
    m_pool.Free(block);
    m_lock.Leave();
    const int64_t idle = static_cast<int64_t>(GetMonotonicMs()) - m_nLastAllocMs;
    if (idle > kIdleReleaseMs) {
      m_lock.Enter();
      m_pool.ReleaseFreeList();
      m_lock.Leave();
    }
  }

  uint32_t GetFreeCount() {
    m_lock.Enter();
    const uint32_t count = m_pool.GetFreeCount();
    m_lock.Leave();
    return count;
  }

 private:
  Pool m_pool;
  Lock m_lock;
  std::atomic<int64_t> m_nLastAllocMs;
};
