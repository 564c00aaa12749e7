/*
 * Stores and compares the backlog count with relaxed atomics; no other data is ordered by it.
 */
#include "dataserver/storage/CBatchBacklog.h"

CBatchBacklog* GetBatchBacklog() { return CBatchBacklog::GetInstance(); }

bool CBatchBacklog::Set(uint32_t count) {
  m_nCount.store(count, std::memory_order_relaxed);
  // The comparison is strict, so exactly 3500 is not over.
  return count > THRESHOLD;
}

bool CBatchBacklog::IsOver() const { return m_nCount.load(std::memory_order_relaxed) > THRESHOLD; }
