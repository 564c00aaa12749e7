// A recursive critical section (the same thread may enter it again), over a
// std::recursive_mutex. Enter and Leave are plain calls; xAutoLock is the
// scoped guard. Thread-safe by purpose.
#pragma once

#include <mutex>

#include "xObject.h"

class xCriticalSection : public xObject {
 public:
  xCriticalSection() = default;
  ~xCriticalSection() override = default;

  xCriticalSection(const xCriticalSection&) = delete;
  xCriticalSection& operator=(const xCriticalSection&) = delete;

  void Enter() { m_mutex.lock(); }
  void Leave() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};
