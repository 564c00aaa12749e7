/*
 * Counts log lines per whole monotonic second and admits them while both that second's line and
 * byte budgets allow; refused lines accumulate until TakeCounted collects them.
 */
#include "dataserver/httpcmds/CLogLinePace.h"

bool CLogLinePace::Admit(uint64_t nowMs, uint32_t bytes) {
  std::lock_guard<std::mutex> guard(m_lock);
  const uint64_t second = nowMs / 1000;
  if (second != m_nSecond) {
    m_nSecond = second;
    m_nWritten = 0;
    m_nBytes = 0;
  }
  // With 60000 of 65536 bytes spent, a 6000-byte line is counted even if lines remain.
  const bool weighed = m_nBytesPerSecond == 0 || m_nBytes + bytes <= m_nBytesPerSecond;
  if (m_nWritten < m_nPerSecond && weighed) {
    ++m_nWritten;
    m_nBytes += bytes;
    return true;
  }
  ++m_nCounted;
  return false;
}

uint64_t CLogLinePace::TakeCounted() {
  std::lock_guard<std::mutex> guard(m_lock);
  const uint64_t counted = m_nCounted;
  m_nCounted = 0;
  return counted;
}

CLogLinePace& CLogLinePace::ForRequests() {
  static CLogLinePace pace(REQUESTS_PER_SECOND, REQUEST_BYTES_PER_SECOND);
  return pace;
}
