/*
 * Implements the session's locked state: the activity stamp and the replying flag share the
 * activity lock, while the current and remembered socket handles share the socket lock. Each
 * accessor takes only one of the two locks, so no method waits on both.
 */
#include "dataserver/httpcmds/CHttpClientSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "framework/xAutoLock.h"

// The clock is called once here, so a new session counts as active from its creation and cannot be
// idle before `limitMs` has passed.
CHttpClientSession::CHttpClientSession(int socket, bool ownsSocket, Clock clock)
    : m_hSocket(socket),
      m_bOwnsSocket(ownsSocket),
      m_nLastActivity(static_cast<int64_t>(clock())),
      m_pClock(clock) {}

CHttpClientSession::~CHttpClientSession() = default;

void CHttpClientSession::SetFileResponse(const unsigned char* bytes, uint32_t size) {
  // Replaces any earlier body and moves the reply hold into the new one, so SetReplyKey must come
  // first for the hold to cover this reply.
  m_pFileResponse = std::make_unique<CFileResponse>(bytes, size, std::move(m_replyHold));
}

void CHttpClientSession::Touch() {
  xAutoLock guard(&m_activityLock);
  m_nLastActivity = static_cast<int64_t>(m_pClock());
}

bool CHttpClientSession::IsIdle(int64_t limitMs) {
  xAutoLock guard(&m_activityLock);
  // Strictly greater: with the last activity at 100,000 and a limit of 600,000, a clock of 700,000
  // gives 600,000, which is not idle; 700,001 is idle.
  return !m_bReplying && static_cast<int64_t>(m_pClock()) - m_nLastActivity > limitMs;
}

void CHttpClientSession::SetReplying(bool replying) {
  xAutoLock guard(&m_activityLock);
  m_bReplying = replying;
}

int CHttpClientSession::GetSocket() {
  xAutoLock guard(&m_socketLock);
  return m_hSocket;
}

int CHttpClientSession::GetOldSocket() {
  xAutoLock guard(&m_socketLock);
  return m_hOldSocket;
}

void CHttpClientSession::ForgetSocket() {
  xAutoLock guard(&m_socketLock);
  // A second call keeps the remembered handle instead of overwriting it with -1.
  if (m_hSocket == -1) return;
  m_hOldSocket = m_hSocket;
  m_hSocket = -1;
}

int SafeCloseSocket(CHttpClientSession* session) {
  xAutoLock guard(&session->m_socketLock);
  // Because of this check, a repeated close from the sweep, the deadline thread or an upgrade's
  // end returns 0 and does nothing.
  if (session->m_hSocket == -1) return 0;
  ::shutdown(session->m_hSocket, SHUT_WR);
  ::shutdown(session->m_hSocket, SHUT_RD);
  // A descriptor the session does not own stays open after both shutdowns.
  if (session->m_bOwnsSocket) ::close(session->m_hSocket);
  session->m_hOldSocket = session->m_hSocket;
  session->m_hSocket = -1;
  return 1;
}
