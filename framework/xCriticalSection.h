// A recursive critical section (the same thread may enter it again).
// Enter and Leave are plain calls; xAutoLock is the scoped guard.
#pragma once

#include "platform/WinSync.h"
#include "xObject.h"

class xCriticalSection : public xObject {
 public:
  xCriticalSection();
  ~xCriticalSection() override;

  xCriticalSection(const xCriticalSection&) = delete;
  xCriticalSection& operator=(const xCriticalSection&) = delete;

  void Enter() { EnterCriticalSection(&m_section); }
  void Leave() { LeaveCriticalSection(&m_section); }

 private:
  CRITICAL_SECTION m_section;
};
