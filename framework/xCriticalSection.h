// A recursive critical section (the same thread may enter it again), over a
// std::recursive_mutex. Enter and Leave are plain calls; xAutoLock is the
// scoped guard. As a Windows critical section with a spin count, Enter first
// tries the lock for a few microseconds before it sleeps: the locks of the
// intake are held briefly by several threads at once, and a sleep and
// wake-up for each hand-over costs more than the work it waits for.
// Thread-safe by purpose.
#pragma once

#include <mutex>

#include "xObject.h"

class xCriticalSection : public xObject {
 public:
  xCriticalSection() = default;
  ~xCriticalSection() override = default;

  xCriticalSection(const xCriticalSection&) = delete;
  xCriticalSection& operator=(const xCriticalSection&) = delete;

  void Enter() {
    for (int i = 0; i < SPIN_COUNT; ++i) {
      if (m_mutex.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    m_mutex.lock();
  }
  void Leave() { m_mutex.unlock(); }

 private:
  static constexpr int SPIN_COUNT = 100;
  std::recursive_mutex m_mutex;
};
