// How one day file connection waits for a file that another connection
// holds: SQLite calls it each time the file is busy, and it sleeps in short
// steps until the file is free or the busy time-out has passed since the
// wait began. A thread may set an earlier end for every wait it runs (the
// track writer does when a stop is asked for), which is read at every step,
// so a wait under way ends by it as well, not only the waits after it.
//
// Threads: an object belongs to its connection and is used by the thread
// that runs the connection's statements; the earlier end is per thread.
#pragma once

#include <cstdint>
#include <functional>

struct sqlite3;

class SQLiteBusyWait {
 public:
  // Waits on the calling thread end no later than the GetMonotonicMs time
  // that `end` returns (0: no earlier end than the time-out); null removes it.
  static void SetThreadWaitEnd(std::function<uint64_t()> end);

  // Waits on the connection's busy files from now on, up to ms each (0: not
  // at all). The object must outlive the connection or the next Install.
  void Install(sqlite3* db, int ms);

 private:
  static int OnBusy(void* self, int count);

  int m_nTimeoutMs = 0;
  // When the wait under way began.
  uint64_t m_nSinceMs = 0;
};
