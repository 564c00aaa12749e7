// A free list of T-sized raw blocks, without a lock: Alloc takes the most
// recently freed block (growing by the grow step when the list is empty),
// Free puts a block back. Blocks are neither constructed nor cleared: the
// caller initialises what it takes. While a block is on the free list, its
// bytes 4 to 4 + pointer size hold the link to the next free block; the rest
// keeps what the caller left. The pool owns only the blocks on its free list.
// One thread at a time; CMTMemoryPool is the locked form.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

template <typename T>
class CMemoryPool {
 public:
  typedef T ElementType;

  static constexpr size_t kLinkOffset = 4;
  static_assert(sizeof(T) >= kLinkOffset + sizeof(void*),
                "a pooled element must hold the free-list link at bytes 4..");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "pooled blocks come from the global allocator's default alignment");

  // Builds `initialCount` blocks (at least 1); later growth adds `growStep`.
  CMemoryPool(uint32_t initialCount, uint32_t growStep)
      : m_pFreeHead(nullptr), m_nGrowStep(growStep) {
    Grow(initialCount);
  }
  virtual ~CMemoryPool() { ReleaseFreeList(); }

  CMemoryPool(const CMemoryPool&) = delete;
  CMemoryPool& operator=(const CMemoryPool&) = delete;

  T* Alloc() {
    if (m_pFreeHead == nullptr) Grow(m_nGrowStep);
    void* block = m_pFreeHead;
    m_pFreeHead = NextOf(block);
    --m_nFreeCount;
    return static_cast<T*>(block);
  }

  void Free(T* block) {
    SetNext(block, m_pFreeHead);
    m_pFreeHead = block;
    ++m_nFreeCount;
  }

  // Makes `count` new blocks the whole free list; called only when the list
  // is empty. When the allocator fails, the blocks obtained so far stay on
  // the list and the failure reaches the caller.
  void Grow(uint32_t count) {
    void* last = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      void* block = ::operator new(sizeof(T));
      SetNext(block, nullptr);
      if (last == nullptr) {
        m_pFreeHead = block;
      } else {
        SetNext(last, block);
      }
      last = block;
      ++m_nFreeCount;
    }
  }

  void ReleaseFreeList() { DeleteBlocks(DetachFreeBlocks(0)); }

  // Unlinks the free blocks after the first `keep` (the most recently freed
  // ones stay) and returns them as a chain for DeleteBlocks; null when the
  // list holds no more than `keep`.
  void* DetachFreeBlocks(uint32_t keep) {
    if (m_nFreeCount <= keep) return nullptr;
    void* detached;
    if (keep == 0) {
      detached = m_pFreeHead;
      m_pFreeHead = nullptr;
    } else {
      void* last = m_pFreeHead;
      for (uint32_t i = 1; i < keep; ++i) last = NextOf(last);
      detached = NextOf(last);
      SetNext(last, nullptr);
    }
    m_nFreeCount = keep;
    return detached;
  }

  // Gives the blocks of a detached chain back to the global allocator;
  // returns how many there were. Needs no lock.
  static uint32_t DeleteBlocks(void* chain) {
    uint32_t count = 0;
    while (chain != nullptr) {
      void* next = NextOf(chain);
      ::operator delete(chain);
      chain = next;
      ++count;
    }
    return count;
  }

  // Number of blocks on the free list.
  uint32_t GetFreeCount() const { return m_nFreeCount; }

 private:
  // The link is stored by bytes, since a block holds a T, not a pointer.
  static void* NextOf(void* block) {
    void* next;
    std::memcpy(&next, static_cast<unsigned char*>(block) + kLinkOffset, sizeof(next));
    return next;
  }
  static void SetNext(void* block, void* next) {
    std::memcpy(static_cast<unsigned char*>(block) + kLinkOffset, &next, sizeof(next));
  }

  void* m_pFreeHead;
  uint32_t m_nGrowStep;
  uint32_t m_nFreeCount = 0;
};
