#include "dataserver/httpcmds/CReplyMemoryBudget.h"

std::atomic<size_t> CReplyMemoryBudget::s_nInUse{0};
std::atomic<size_t> CReplyMemoryBudget::s_nLimit{CReplyMemoryBudget::LIMIT};

bool CReplyMemoryBudget::Take(size_t bytes) {
  const size_t limit = s_nLimit.load();
  size_t inUse = s_nInUse.load();
  do {
    if (bytes > limit || inUse > limit - bytes) return false;
  } while (!s_nInUse.compare_exchange_weak(inUse, inUse + bytes));
  return true;
}

void CReplyMemoryBudget::Give(size_t bytes) { s_nInUse -= bytes; }

size_t CReplyMemoryBudget::GetInUse() { return s_nInUse.load(); }

void CReplyMemoryBudget::SetLimitForTests(size_t bytes) { s_nLimit = bytes != 0 ? bytes : LIMIT; }
