// The cache server's main thread and service body. Its constructor loads the
// settings (before the entry point, as a global object); its body opens the
// log "Brindox.txt", starts the Redis writer, the gps cache writer and the
// gateway channel with its workers, registers with the watchdog library and
// feeds it every second until told to stop; then it unregisters and stops the
// channel, the cache writer and the Redis writer, in that order, so that the
// writer's last flush comes after the last item was added.
// One global instance; Stop may come from any thread. The single-instance
// mutex is taken only by the console path of the entry point.
#pragma once

#include "framework/xThread.h"
#include "platform/NamedMutex.h"

class CMainThread : public xThread {
 public:
  // Name of the single console instance's mutex.
  static constexpr const wchar_t* INSTANCE_MUTEX_NAME = L"{BBDC23E8-39A3-4B9F-AC9A-0BA5D62BF829}";

  // Runs CCacheConfig::LoadRedisConfig and LoadStoreConfig on the program's
  // settings object (when there is one).
  CMainThread();
  // Releases the single-instance mutex when it is held.
  ~CMainThread() override;

  // 1 when another console instance holds the mutex (this one then holds
  // nothing), else 0 and this object holds it.
  int IsAnotherInstanceRunning();

  void Execute() override;

 private:
  platform::NamedMutex m_instanceMutex;
};
