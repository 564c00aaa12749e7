// The busy wait of a day file connection with its per-thread earlier end.
#include "dataserver/storage/SQLiteBusyWait.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "framework/MonotonicClock.h"
#include "platform/WinTime.h"

namespace {

thread_local std::function<uint64_t()> t_waitEnd;

// The sleeps between two tries, as SQLite's own busy time-out takes them:
// short at first, for a lock that is let go at once, then 100 ms, so that an
// earlier end is seen soon.
const int kStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

}  // namespace

void SQLiteBusyWait::SetThreadWaitEnd(std::function<uint64_t()> end) { t_waitEnd = std::move(end); }

void SQLiteBusyWait::Install(sqlite3* db, int ms) {
  m_nTimeoutMs = std::max(ms, 0);
  if (db != nullptr) sqlite3_busy_handler(db, &SQLiteBusyWait::OnBusy, this);
}

int SQLiteBusyWait::OnBusy(void* self, int count) {
  SQLiteBusyWait* wait = static_cast<SQLiteBusyWait*>(self);
  const uint64_t now = GetMonotonicMs();
  if (count == 0) wait->m_nSinceMs = now;
  uint64_t end = wait->m_nSinceMs + static_cast<uint64_t>(wait->m_nTimeoutMs);
  if (t_waitEnd) {
    const uint64_t earlier = t_waitEnd();
    if (earlier != 0) end = std::min(end, earlier);
  }
  if (static_cast<int64_t>(end - now) <= 0) return 0;
  const int step = kStepsMs[std::min<size_t>(static_cast<size_t>(count), std::size(kStepsMs) - 1)];
  Sleep(static_cast<DWORD>(std::min<uint64_t>(static_cast<uint64_t>(step), end - now)));
  return 1;
}
