// A pool of whole reusable objects of class T. Get hands out the object that
// was given back longest ago (first in, first out), or a new default-
// constructed one; Release and ReleaseAll take back only objects that this
// pool handed out and that are still out, so a stray or repeated give-back
// changes nothing. A recycled object comes back as it was given back: the
// caller reinitialises what it needs. The pool owns every object it ever
// created and deletes them all, free or handed out, when it is destroyed.
// Thread-safe: one lock guards the free list and the handed-out set.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>
#include <vector>

#include "framework/xAutoLock.h"
#include "framework/xCriticalSection.h"

template <typename T>
class xObjectPool {
 public:
  xObjectPool() = default;
  virtual ~xObjectPool() {
    xAutoLock guard(&m_lock);
    for (T* object : m_free) delete object;
    m_free.clear();
    for (T* object : m_handedOut) delete object;
    m_handedOut.clear();
  }

  xObjectPool(const xObjectPool&) = delete;
  xObjectPool& operator=(const xObjectPool&) = delete;

  T* Get() {
    xAutoLock guard(&m_lock);
    T* object;
    if (m_free.empty()) {
      object = new T();
    } else {
      object = m_free.front();
      m_free.pop_front();
    }
    m_handedOut.insert(object);
    return object;
  }

  void Release(T* object) {
    if (object == nullptr) return;
    xAutoLock guard(&m_lock);
    ReleaseLocked(object);
  }

  // The same as Release for each element, in vector order.
  void ReleaseAll(const std::vector<T*>& objects) {
    xAutoLock guard(&m_lock);
    for (T* object : objects) ReleaseLocked(object);
  }

  size_t FreeCount() {
    xAutoLock guard(&m_lock);
    return m_free.size();
  }
  size_t HandedOutCount() {
    xAutoLock guard(&m_lock);
    return m_handedOut.size();
  }

 private:
  void ReleaseLocked(T* object) {
    if (object == nullptr || m_handedOut.erase(object) == 0) return;
    m_free.push_back(object);
  }

  std::deque<T*> m_free;  // oldest at the front
  std::unordered_set<T*> m_handedOut;
  xCriticalSection m_lock;
};
