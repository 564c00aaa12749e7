/*
 * Keeps one process-wide tally of reply bytes and a map of bytes per address key, both behind one
 * mutex. A Hold changes the tally only through Take as it grows and Give as it shrinks, so what a
 * Hold gives back is what it took. A move passes the key and the bytes on and leaves the source
 * empty and without a key.
 */
#include "dataserver/httpcmds/CReplyMemoryBudget.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// byAddress keeps only keys that hold more than zero bytes: Take adds an entry only for a nonzero
// amount, and Give erases an entry when it reaches zero.
struct tagBudget {
  std::mutex lock;
  size_t limit = CReplyMemoryBudget::LIMIT;
  size_t inUse = 0;
  std::unordered_map<std::string, size_t> byAddress;
};

// Never destroyed: bodies may be freed by threads that end after main.
tagBudget& Budget() {
  static tagBudget* budget = new tagBudget;
  return *budget;
}

}  // namespace

CReplyMemoryBudget::Hold::Hold(Hold&& other) noexcept
    : m_strKey(std::move(other.m_strKey)), m_nBytes(std::exchange(other.m_nBytes, 0)) {
  // A moved-from string is valid but its value is not set, so it is cleared to leave the source
  // without a key.
  other.m_strKey.clear();
}

CReplyMemoryBudget::Hold& CReplyMemoryBudget::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // What this hold had is given back under its old key before it takes the other's key and
    // bytes.
    ShrinkTo(0);
    m_strKey = std::move(other.m_strKey);
    other.m_strKey.clear();
    m_nBytes = std::exchange(other.m_nBytes, 0);
  }
  return *this;
}

bool CReplyMemoryBudget::Hold::Grow(size_t bytes) {
  if (!Take(m_strKey, bytes)) return false;
  m_nBytes += bytes;
  return true;
}

void CReplyMemoryBudget::Hold::ShrinkTo(size_t bytes) {
  if (m_nBytes <= bytes) return;
  Give(m_strKey, m_nBytes - bytes);
  m_nBytes = bytes;
}

bool CReplyMemoryBudget::Take(const std::string& key, size_t bytes) {
  tagBudget& budget = Budget();
  std::lock_guard<std::mutex> guard(budget.lock);
  // With the 128 MiB limit, part is 32 MiB. An address holding nothing may take up to 32 MiB while
  // inUse + bytes stays within 128 MiB. An address holding 10 MiB may take 22 MiB more, and only
  // while inUse + bytes stays within 96 MiB. The checks subtract rather than add, so no sum wraps;
  // inUse > room is tested first so that room - inUse cannot wrap.
  const size_t part = budget.limit / SHARE_PARTS;
  const auto found = budget.byAddress.find(key);
  const size_t held = found != budget.byAddress.end() ? found->second : 0;
  const size_t room = held > 0 ? budget.limit - part : budget.limit;
  if (bytes > part - std::min(held, part) || budget.inUse > room || bytes > room - budget.inUse)
    return false;
  budget.inUse += bytes;
  if (bytes > 0) budget.byAddress[key] += bytes;
  return true;
}

void CReplyMemoryBudget::Give(const std::string& key, size_t bytes) {
  tagBudget& budget = Budget();
  std::lock_guard<std::mutex> guard(budget.lock);
  // bytes must not exceed what this key was given by Take; Hold::ShrinkTo keeps to this.
  budget.inUse -= bytes;
  const auto found = budget.byAddress.find(key);
  if (found != budget.byAddress.end() && (found->second -= bytes) == 0)
    budget.byAddress.erase(found);
}

size_t CReplyMemoryBudget::GetInUse() {
  tagBudget& budget = Budget();
  std::lock_guard<std::mutex> guard(budget.lock);
  return budget.inUse;
}

void CReplyMemoryBudget::SetLimitForTests(size_t bytes) {
  tagBudget& budget = Budget();
  std::lock_guard<std::mutex> guard(budget.lock);
  // Holds taken under an earlier limit stay counted in inUse.
  budget.limit = bytes != 0 ? bytes : LIMIT;
}
