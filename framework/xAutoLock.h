// Scoped guard of an xCriticalSection. A null lock makes the guard a no-op,
// which lets a class run unlocked by passing no lock. Unlock detaches the
// guard from its section: a later Lock on the same guard does nothing.
#pragma once

class xCriticalSection;

class xAutoLock {
 public:
  explicit xAutoLock(xCriticalSection* lock);
  virtual ~xAutoLock();

  xAutoLock(const xAutoLock&) = delete;
  xAutoLock& operator=(const xAutoLock&) = delete;

  void Lock();
  void Unlock();

 private:
  xCriticalSection* m_pLock;
  bool m_bOwner;
};
