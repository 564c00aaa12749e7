/*
 * The constructor enters at once; m_bOwner records this guard's entry, and Unlock leaves once and
 * drops the pointer.
 */
#include "xAutoLock.h"

#include "xCriticalSection.h"

xAutoLock::xAutoLock(xCriticalSection* lock) : m_pLock(lock), m_bOwner(false) { Lock(); }

xAutoLock::~xAutoLock() { Unlock(); }

void xAutoLock::Lock() {
  if (m_pLock != nullptr) {
    m_pLock->Enter();
    m_bOwner = true;
  }
}

void xAutoLock::Unlock() {
  if (!m_bOwner) return;
  m_bOwner = false;
  if (m_pLock != nullptr) {
    m_pLock->Leave();
    m_pLock = nullptr;
  }
}
