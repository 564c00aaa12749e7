#include "xCriticalSection.h"

xCriticalSection::xCriticalSection() {
  // Short waits on the pools and queues spin before they block.
  if (!InitializeCriticalSectionAndSpinCount(&m_section, 4000)) {
    InitializeCriticalSection(&m_section);
    SetCriticalSectionSpinCount(&m_section, 4000);
  }
}

xCriticalSection::~xCriticalSection() { DeleteCriticalSection(&m_section); }
