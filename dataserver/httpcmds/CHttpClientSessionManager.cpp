/*
 * Keeps the map from connection keys to sessions under one lock and, on its own thread, sweeps it
 * for idle sessions. The transport adds and removes entries, and the sweep closes the socket of
 * each idle session before it drops that session's entry.
 */
#include "dataserver/httpcmds/CHttpClientSessionManager.h"

#include "dataserver/httpcmds/CHttpClientSession.h"
#include "framework/xAutoLock.h"

CHttpClientSessionManager::CHttpClientSessionManager() = default;

CHttpClientSessionManager::~CHttpClientSessionManager() { StopAndWait(); }

void CHttpClientSessionManager::Execute() {
  while (!IsStopping()) {
    RemoveIdleSessions();
    SleepSeconds(SWEEP_SECONDS);
  }
}

void CHttpClientSessionManager::RemoveIdleSessions() {
  xAutoLock guard(&m_lock);
  for (auto entry = m_mapSessions.begin(); entry != m_mapSessions.end();) {
    CHttpClientSession* session = entry->second;
    // Null entries are skipped and stay in the map.
    if (session != nullptr && session->IsIdle(IDLE_LIMIT_MS)) {
      SafeCloseSocket(session);
      // erase returns the next iterator, so the walk goes on safely. The session object itself is
      // left for the transport to free.
      entry = m_mapSessions.erase(entry);
    } else {
      ++entry;
    }
  }
}

bool CHttpClientSessionManager::AddSession(uint32_t key, CHttpClientSession* session) {
  xAutoLock guard(&m_lock);
  // An existing key keeps its session; emplace never overwrites it.
  return m_mapSessions.emplace(key, session).second;
}

bool CHttpClientSessionManager::RemoveSession(uint32_t key, const CHttpClientSession* session) {
  xAutoLock guard(&m_lock);
  const auto entry = m_mapSessions.find(key);
  // The pointer check keeps a stale caller from removing a different session that now holds the
  // same key.
  if (entry == m_mapSessions.end() || entry->second != session) return false;
  m_mapSessions.erase(entry);
  return true;
}

size_t CHttpClientSessionManager::GetSessionCount() {
  xAutoLock guard(&m_lock);
  return m_mapSessions.size();
}
