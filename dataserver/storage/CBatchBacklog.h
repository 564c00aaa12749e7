// The gateway's latest reported backlog count (from each packet header) and
// the rule count > 3500 that switches position inserts to batches and
// last-position updates to update-many. The count is one 32-bit word that
// any thread stores and reads without a lock; readers may see any recently
// stored value. One global instance reached through GetBatchBacklog.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/xSingleInstance.h"

class CBatchBacklog : public xSingleInstance<CBatchBacklog> {
 public:
  static constexpr uint32_t THRESHOLD = 3500;

  CBatchBacklog() = default;
  virtual ~CBatchBacklog() = default;

  CBatchBacklog(const CBatchBacklog&) = delete;
  CBatchBacklog& operator=(const CBatchBacklog&) = delete;

  // Stores the count; true when it is over 3500.
  bool Set(uint32_t count);
  // The stored count is over 3500.
  bool IsOver() const;

 private:
  std::atomic<uint32_t> m_nCount{0};
};

CBatchBacklog* GetBatchBacklog();
