// The busy wait of a day file connection, against a real second connection
// holding the write lock: it waits until the lock is let go, gives up at its
// time-out, and ends by the thread's earlier end even when that comes while
// it waits. The thread's end is asked at every step of the wait, so the
// cases act through it instead of through timing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>

#include "dataserver/storage/SQLiteBusyWait.h"
#include "framework/MonotonicClock.h"
#include "tests/support/TempDir.h"

namespace {

struct Case {
  const char* what;
  int timeoutMs;
  int endAtStep;      // the thread's end is "now" from this step on (0: never)
  int releaseAtStep;  // the holder lets go at this step (0: never)
  int result;         // of the writer's "begin immediate"
  int steps;          // steps of the wait asked (-1: more than 3)
};

TEST(SQLiteBusyWaitTest, WaitsForTheLockUntilItsTimeOutOrTheThreadsEnd) {
  const Case cases[] = {
      {"lock let go during the wait", 10000, 0, 3, SQLITE_OK, 3},
      {"no wait at all", 0, 0, 0, SQLITE_BUSY, 1},
      {"the thread's end comes during the wait", 10000, 4, 0, SQLITE_BUSY, 4},
      {"the thread's end has passed", 10000, 1, 0, SQLITE_BUSY, 1},
      {"time-out without an end", 300, 0, 0, SQLITE_BUSY, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("busywait");
    const std::string path = dir.Path() + "/day.dat";
    sqlite3* holder = nullptr;
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "pragma journal_mode=wal; create table t(a); begin immediate",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_open(path.c_str(), &writer), SQLITE_OK);
    SQLiteBusyWait wait;
    wait.Install(writer, c.timeoutMs);
    int steps = 0;
    SQLiteBusyWait::SetThreadWaitEnd([&]() -> uint64_t {
      ++steps;
      if (steps == c.releaseAtStep) sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
      return c.endAtStep != 0 && steps >= c.endAtStep ? GetMonotonicMs() : 0;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sqlite3_exec(writer, "begin immediate", nullptr, nullptr, nullptr), c.result);
    const auto waited = std::chrono::steady_clock::now() - start;
    SQLiteBusyWait::SetThreadWaitEnd(nullptr);
    if (c.steps >= 0) {
      EXPECT_EQ(steps, c.steps);
    } else {
      EXPECT_GT(steps, 3);
      // (the clock counts whole milliseconds)
      EXPECT_GE(waited, std::chrono::milliseconds(c.timeoutMs - 1)) << "waited its whole time-out";
    }
    EXPECT_LT(waited, std::chrono::seconds(5)) << "not the time-out of 10 s";
    sqlite3_exec(writer, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
}

}  // namespace
