// The locked form of a node pool: CMTMemoryPool<CMemoryPool<T>, xCriticalSection>.
// Any thread may Alloc and Free. A Free that comes more than 180000 ms after
// the last Alloc (monotonic clock) returns the whole free list to the heap,
// so an idle pool gives its memory back; the next Alloc grows by 8 again.
// There is no timer: the check runs on the freeing thread.
//
// A burst leaves the free list as long as the most blocks ever in use, and
// an idle release may never come while any traffic goes on. So an owner
// that sees bursts calls ReleaseSurplus now and then (cheap when not due):
// at most every 10 s it deletes the free blocks beyond the pool's resting
// size (all of them once the pool has been idle for three minutes) and
// hands the freed memory back to the system, where the heap would keep it.
#pragma once

#include <atomic>
#include <cstdint>

#include "MonotonicClock.h"
#include "platform/HeapMemory.h"

template <typename Pool, typename Lock>
class CMTMemoryPool {
 public:
  typedef typename Pool::ElementType ElementType;

  static constexpr uint32_t kGrowStep = 8;
  static constexpr int64_t kIdleReleaseMs = 180000;
  static constexpr int64_t kSurplusReleaseMs = 10000;
  // Freed memory below this is left to the heap rather than trimmed for.
  static constexpr uint64_t kTrimBytes = 1u << 20;

  // The resting size that ReleaseSurplus keeps is the initial count.
  explicit CMTMemoryPool(uint32_t initialCount)
      : m_pool(initialCount, kGrowStep),
        m_nRestingCount(initialCount),
        m_nLastAllocMs(static_cast<int64_t>(GetMonotonicMs())),
        m_nLastSurplusMs(m_nLastAllocMs.load()) {}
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
    if (idle > kIdleReleaseMs) Release(0);
  }

  // See above. Returns the number of blocks deleted.
  uint32_t ReleaseSurplus() {
    const int64_t now = static_cast<int64_t>(GetMonotonicMs());
    int64_t last = m_nLastSurplusMs.load();
    if (now - last < kSurplusReleaseMs) return 0;
    if (!m_nLastSurplusMs.compare_exchange_strong(last, now)) return 0;  // another thread does it
    const bool idle = now - m_nLastAllocMs > kIdleReleaseMs;
    const uint32_t released = Release(idle ? 0 : m_nRestingCount);
    if (m_nUntrimmedBytes.load() >= kTrimBytes) {
      m_nUntrimmedBytes = 0;
      platform::ReleaseFreeHeapMemory();
    }
    return released;
  }

  uint32_t GetFreeCount() {
    m_lock.Enter();
    const uint32_t count = m_pool.GetFreeCount();
    m_lock.Leave();
    return count;
  }

 private:
  // Deletes the free blocks beyond `keep`, outside the lock.
  uint32_t Release(uint32_t keep) {
    m_lock.Enter();
    void* detached = m_pool.DetachFreeBlocks(keep);
    m_lock.Leave();
    const uint32_t count = Pool::DeleteBlocks(detached);
    m_nUntrimmedBytes += static_cast<uint64_t>(count) * sizeof(ElementType);
    return count;
  }

  Pool m_pool;
  Lock m_lock;
  const uint32_t m_nRestingCount;
  std::atomic<int64_t> m_nLastAllocMs;
  std::atomic<int64_t> m_nLastSurplusMs;
  // Bytes deleted since the heap was last trimmed.
  std::atomic<uint64_t> m_nUntrimmedBytes{0};
};
