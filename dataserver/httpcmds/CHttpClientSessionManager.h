// The thread that closes idle HTTP connections: every 10 seconds it walks the
// map of sessions that the request transport keeps here and closes and
// forgets every session idle for more than 600,000 ms; a session whose reply
// is being sent is not idle, however slowly its client reads. The sweep does not
// free sessions; the transport frees a session when its connection ends.
// One global instance. Threads: the map is guarded by the manager lock, which
// the sweep holds for its whole walk and the transport takes to add or
// remove a session; a session in the map stays valid until the transport
// removes it under that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"
#include "framework/xThread.h"

class CHttpClientSession;

class CHttpClientSessionManager : public xThread,
                                  public xSingleInstance<CHttpClientSessionManager> {
 public:
  // A session idle for longer than this loses its connection.
  static constexpr int64_t IDLE_LIMIT_MS = 600000;
  static constexpr DWORD SWEEP_SECONDS = 10;

  CHttpClientSessionManager();
  // Stops and waits for the thread when it runs.
  ~CHttpClientSessionManager() override;

  // Sweeps, then sleeps 10 seconds, until told to stop.
  void Execute() override;
  // One sweep.
  void RemoveIdleSessions();

  // Enters the session under `key`; false (nothing changed) when the key is
  // taken.
  bool AddSession(uint32_t key, CHttpClientSession* session);
  // Forgets the entry of `key` when it holds `session`; false when it does
  // not (the sweep removed it already).
  bool RemoveSession(uint32_t key, const CHttpClientSession* session);
  size_t GetSessionCount();

 private:
  xCriticalSection m_lock;
  std::map<uint32_t, CHttpClientSession*> m_mapSessions;
};
