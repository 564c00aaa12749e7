// The track writer against real day files: passes over a taken store, one
// transaction per day in key order, the failure paths (commit refused,
// statement not prepared, a write that throws, a full or nearly full disk,
// no inode left, a quota reached, write errors from a VFS that fails as the
// kernel would, a busy, read-only or damaged day file) with a log line for
// every dropped or kept day, records pushed during a pass, the handshake
// with the gps cache thread on the named events, the passes of its own while
// no cache file comes, the stop while waiting and the final pass at stop
// (which hands the turn back too), and the closing of idle day files between
// passes.
#include "dataserver/storage/SqliteManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/Event.h"
#include "platform/NamedEvents.h"
#include "platform/WinTime.h"
#include "dataserver/storage/SQLiteWrapper.h"
#include "tests/dataserver/storage/FaultyVfs.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/ScopedTmpfs.h"
#include "tests/support/ShiftedClock.h"
#include "tests/support/SyscallErrors.h"
#include "tests/support/WaitFor.h"

namespace {

using daytest::CommitWatch;
using daytest::DecodeBlob;
using daytest::Devices;
using daytest::Packed;
using daytest::Row;
using daytest::TrackFilesRoot;
using namespace std::chrono_literals;

// The writer's events, as the gps cache thread opens them.
std::shared_ptr<platform::Event> HandshakeEvent(const wchar_t* name) {
  return platform::OpenNamedEvent(name, true, false);
}

bool IsSet(platform::Event& event) { return event.Wait(0); }

// Consecutive repeats collapsed: the order in which files were committed.
std::vector<std::string> FileOrder(const std::vector<std::string>& commits) {
  std::vector<std::string> order;
  for (const std::string& file : commits)
    if (order.empty() || order.back() != file) order.push_back(file);
  return order;
}

class SqliteManagerTest : public testing::Test {
 protected:
  // Where the day files are; the full-disk tests mount a small tmpfs there.
  std::filesystem::path TraceData() const {
    return std::filesystem::path(files.DayPath("x")).parent_path();
  }

  TrackFilesRoot files;
};

TEST_F(SqliteManagerTest, PassWritesEachDayInOneTransactionInKeyOrder) {
  CommitWatch commits;
  files.Push("dev-b", Packed(2020, 1, 1, 0, 0, 1), 1);
  files.Push("dev-a", Packed(2019, 12, 31, 23, 59, 59), -30123456);
  files.Push("dev-c", Packed(2020, 1, 1, 12, 0, 0), 3);
  files.Push("dev-d", Packed(2019, 12, 31, 8, 0, 0), 4);
  EXPECT_EQ(files.Pool().HandedOutCount(), 4u);

  ASSERT_TRUE(files.Writer().ProcSQLData());
  EXPECT_EQ(files.Writer().GetWrittenCount(), 4);
  EXPECT_EQ(FileOrder(commits.Commits()),
            (std::vector<std::string>{"2019-12-31.dat", "2020-01-01.dat"}));

  const std::vector<Row> old = files.RowsOf("2019-12-31.dat");
  ASSERT_EQ(old.size(), 2u);
  EXPECT_EQ(Devices(old), (std::vector<std::string>{"dev-a", "dev-d"})) << "the order of pushing";
  EXPECT_EQ(old[0].gpstime, "2019-12-31 23:59:59");
  EXPECT_EQ(old[0].lat, -30123456);
  EXPECT_EQ(old[0].lng, 120000000);
  EXPECT_EQ(old[0].gnssvalid, 1);
  EXPECT_EQ(old[0].types, (std::vector<int>{SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER,
                                            SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_BLOB}));
  const daytest::Blob blob = DecodeBlob(old[0].blob);
  EXPECT_EQ(blob.type, SDTYPE_JT808_GPS);
  EXPECT_EQ(blob.lat, -30123456);
  EXPECT_EQ(blob.gpsTime, Packed(2019, 12, 31, 23, 59, 59));
  ASSERT_EQ(blob.items.size(), 1u);
  EXPECT_EQ(blob.items[0].id, 0x30);
  EXPECT_EQ(blob.items[0].data, "\x1F");
  EXPECT_EQ(Devices(files.RowsOf("2020-01-01.dat")), (std::vector<std::string>{"dev-b", "dev-c"}));

  // Records went back to the pool; the console has the pass line.
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
  EXPECT_EQ(files.Console().CountWith("deqSQLData size is 4  write use time "), 1u);
}

TEST_F(SqliteManagerTest, EmptyStoreMakesNoPassAndNoOutput) {
  EXPECT_EQ(files.Writer().TakeStore(), nullptr);
  ASSERT_TRUE(files.Writer().ProcSQLData());
  EXPECT_TRUE(files.Console().Lines().empty());
  EXPECT_EQ(files.Days().OpenCount(), 0u);
}

TEST_F(SqliteManagerTest, RecordsPushedDuringAPassAreWrittenInTheNext) {
  int pushed = 0;
  SqliteManager::SetRowHookForTests([&](const SqlData&) {
    if (pushed++ == 0) files.Push("late", Packed(2019, 12, 31));
  });
  files.Push("early", Packed(2019, 12, 31));
  files.Writer().ProcSQLData();
  EXPECT_EQ(Devices(files.RowsOf("2019-12-31.dat")), std::vector<std::string>{"early"});
  files.Writer().ProcSQLData();
  EXPECT_EQ(Devices(files.RowsOf("2019-12-31.dat")), (std::vector<std::string>{"early", "late"}));
}

TEST_F(SqliteManagerTest, RefusedCommitsAreRetriedThreeTimesWithTheWholeDay) {
  struct Case {
    int failures;
    size_t rows;  // stored afterwards
    int written;  // rows stepped during the pass
  };
  const Case cases[] = {{0, 2, 2}, {2, 2, 6}, {4, 0, 8}, {5, 0, 8}};
  CommitWatch commits;
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    const std::string name = "2019-10-0" + std::to_string(day) + ".dat";
    commits.FailNext(0);
    ASSERT_NE(files.Days().GetSQLDb(191000 + day), nullptr);  // table and indexes committed
    commits.FailNext(c.failures);
    files.Push("dev-1", Packed(2019, 10, day));
    files.Push("dev-2", Packed(2019, 10, day));
    const std::string line = "SqliteManager::ProcSQLData Commit return failed, error=";
    const size_t before = files.LogCount(line);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.LogCount(line), before + static_cast<size_t>(std::min(c.failures, 4)));
    EXPECT_EQ(files.Writer().GetWrittenCount(), c.written);
    EXPECT_EQ(files.Console().CountWith("deqSQLData size is " + std::to_string(c.written) + " "),
              1u);
    EXPECT_EQ(files.RowsOf(name).size(), c.rows) << "no row twice, none of a refused commit";
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    files.Console().Clear();
    ++day;
  }
}

// A full disk (here the day file may not grow) refuses a day at every
// attempt: its records are kept, not dropped, and stored once, by the first
// pass after space has come back.
TEST_F(SqliteManagerTest, DayRefusedForLackOfSpaceIsKeptUntilItCanBeStored) {
  SQLiteWrapper* db = files.Days().GetSQLDb(191010);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->DirectStatement("PRAGMA max_page_count=1"));  // no page more than it has
  for (int i = 0; i < 200; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 10));
  files.Push("other-day", Packed(2019, 10, 11));
  const std::string kept = "day 191010, disk full, 200 records kept for the next pass";
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.LogCount(kept), static_cast<size_t>(pass)) << files.Log();
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 200u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 200u);
    EXPECT_TRUE(files.RowsOf("2019-10-10.dat").empty());
    EXPECT_EQ(files.Console().CountWith("sqlite3_step return failed, code=13"),
              static_cast<size_t>(SqliteManager::COMMIT_ATTEMPTS * pass))
        << "each attempt ends at the first refused row";
  }
  EXPECT_EQ(Devices(files.RowsOf("2019-10-11.dat")), std::vector<std::string>{"other-day"});

  ASSERT_TRUE(db->DirectStatement("PRAGMA max_page_count=1000000"));
  files.Push("dev-new", Packed(2019, 10, 10));
  files.Writer().ProcSQLData();
  const std::vector<Row> rows = files.RowsOf("2019-10-10.dat");
  ASSERT_EQ(rows.size(), 201u);
  EXPECT_EQ(rows.front().devIDNO, "dev-0") << "the kept records first";
  EXPECT_EQ(rows.back().devIDNO, "dev-new");
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// On a full file system a new day file cannot even be set up: its day is
// kept like any other refused by a full disk, and the half-made file goes.
TEST_F(SqliteManagerTest, DayWhoseNewFileCannotBeMadeOnAFullDiskIsKept) {
  ScopedTmpfs tmpfs(TraceData(), "1m");
  if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  ASSERT_TRUE(tmpfs.Fill());
  for (int i = 0; i < 50; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 12));
  files.Writer().ProcSQLData();
  EXPECT_EQ(files.LogCount("day 191012, disk full, 50 records kept for the next pass"), 1u)
      << files.Log();
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 50u);
  EXPECT_FALSE(std::filesystem::exists(files.DayPath("2019-10-12.dat")));

  tmpfs.Free();
  files.Writer().ProcSQLData();
  const std::vector<Row> rows = files.RowsOf("2019-10-12.dat");
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.front().devIDNO, "dev-0");
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
  files.Days().CloseAll();
}

// With a few pages free a day file may get its first page while its -shm
// file cannot grow, so that not even its schema can be read. A new file must
// then not pass for one with its table: it goes, with its -wal and -shm. A
// complete file opened again stays, with its rows. Either way the day is
// kept, and stored in full once space is back, in a file with its table and
// both indexes.
TEST_F(SqliteManagerTest, DayFileOnANearlyFullDiskKeepsTheDayUntilSpaceIsBack) {
  int day = 11;
  for (const bool existing : {false, true}) {
    for (const unsigned pagesFree : {2u, 4u, 8u}) {
      SCOPED_TRACE(std::string(existing ? "existing" : "new") + " file, " +
                   std::to_string(pagesFree) + " pages free");
      ScopedTmpfs tmpfs(TraceData(), "1m");
      if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
      const std::string name = "2019-10-" + std::to_string(day) + ".dat";
      std::vector<std::string> devices;
      if (existing) {
        devices.push_back("earlier");
        files.Push(devices.back(), Packed(2019, 10, day));
        files.Writer().ProcSQLData();
        files.Days().CloseAll();
      }
      ASSERT_TRUE(tmpfs.Fill());
      ASSERT_TRUE(tmpfs.GiveBack(pagesFree * 4096u));
      for (int i = 0; i < 50; ++i) {
        devices.push_back("dev-" + std::to_string(i));
        files.Push(devices.back(), Packed(2019, 10, day));
      }
      files.Writer().ProcSQLData();
      EXPECT_EQ(files.LogCount("day 1910" + std::to_string(day) +
                               ", disk full, 50 records kept for the next pass"),
                1u)
          << files.Log();
      EXPECT_EQ(files.Writer().GetUnstoredCount(), 50u);
      EXPECT_EQ(files.Console().CountWith("Failed to prepare stmt"), 0u);
      EXPECT_EQ(std::filesystem::exists(files.DayPath(name)), existing);
      if (!existing) {
        EXPECT_FALSE(std::filesystem::exists(files.DayPath(name + "-wal")));
        EXPECT_FALSE(std::filesystem::exists(files.DayPath(name + "-shm")));
      }

      tmpfs.Free();
      files.Writer().ProcSQLData();
      EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
      EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
      {
        daytest::DayFile file(files.DayPath(name));
        EXPECT_EQ(file.Schema("table"), std::vector<std::string>{daytest::kTableSql});
        EXPECT_EQ(file.Schema("index"), daytest::kIndexSql);
        const std::vector<Row> rows = file.Rows();
        EXPECT_EQ(Devices(rows), devices);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().gpstime, "2019-10-" + std::to_string(day) + " 08:30:05");
      }
      files.Days().CloseAll();
      files.Console().Clear();
      ++day;
    }
  }
}

// Pushes `count` records of a day, each with its own device, second and
// latitude; ExpectStored reads them back from the day file field by field.
void PushDay(TrackFilesRoot& files, int day, int count) {
  for (int i = 0; i < count; ++i)
    files.Push("dev-" + std::to_string(i), Packed(2019, 10, day, 9, i / 60, i % 60), 31000000 + i);
}
void ExpectStored(const Row& row, int day, int i) {
  SCOPED_TRACE(row.devIDNO);
  EXPECT_EQ(row.types, (std::vector<int>{SQLITE_TEXT, SQLITE_TEXT, SQLITE_INTEGER, SQLITE_INTEGER,
                                         SQLITE_INTEGER, SQLITE_BLOB}));
  EXPECT_EQ(row.devIDNO, "dev-" + std::to_string(i));
  char time[32];
  std::snprintf(time, sizeof(time), "2019-10-%02d 09:%02d:%02d", day, i / 60, i % 60);
  EXPECT_EQ(row.gpstime, time);
  EXPECT_EQ(row.lat, 31000000 + i);
  EXPECT_EQ(row.lng, 120000000);
  EXPECT_EQ(row.gnssvalid, 1);
  const daytest::Blob blob = DecodeBlob(row.blob);
  EXPECT_EQ(blob.type, SDTYPE_JT808_GPS);
  EXPECT_EQ(blob.lat, 31000000 + i);
  EXPECT_EQ(blob.lng, 120000000);
  EXPECT_EQ(blob.gpsTime, Packed(2019, 10, day, 9, i / 60, i % 60));
  ASSERT_EQ(blob.items.size(), 1u);
  EXPECT_EQ(blob.items[0].id, 0x30);
  EXPECT_EQ(blob.items[0].data, "\x1F");
}

// For failure messages: how many rows there are and how many of them repeat
// a device (each record of PushDay has its own).
std::string Tally(const std::vector<Row>& rows) {
  std::vector<std::string> devices = Devices(rows);
  std::sort(devices.begin(), devices.end());
  const size_t distinct =
      static_cast<size_t>(std::unique(devices.begin(), devices.end()) - devices.begin());
  return std::to_string(rows.size()) + " rows, " + std::to_string(rows.size() - distinct) +
         " of them repeats";
}

// The rows of a day file: "earlier" first when the file had it before, then
// the `count` records of PushDay, each once and whole.
void ExpectDayStored(std::vector<Row> rows, bool earlier, int day, int count) {
  if (earlier) {
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().devIDNO, "earlier");
    rows.erase(rows.begin());
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(count)) << Tally(rows) << ", each record once";
  for (int i = 0; i < count; ++i) ExpectStored(rows[static_cast<size_t>(i)], day, i);
}

// A day file takes inodes: its own, a journal while it is set up, its -wal
// and -shm. With bytes free but no inode left (or too few for all of them),
// a new day's file cannot be made, and an existing one, closed, cannot be
// opened again: the day is kept like one that a full disk refused, never
// dropped, and a half-made new file goes. Once some files are removed, the
// next pass stores the day in full, behind the rows the file had.
TEST_F(SqliteManagerTest, DayWhoseFileFindsNoInodeIsKeptUntilOneIsFree) {
  struct Case {
    bool existing;
    int inodesFree;
  };
  const Case cases[] = {{false, 0}, {false, 1}, {false, 2}, {true, 0}, {true, 1}};
  int day = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing ? "existing" : "new") + " file, " +
                 std::to_string(c.inodesFree) + " inodes free");
    ScopedTmpfs tmpfs(TraceData(), "1m", "40");
    if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string name = "2019-10-" + std::to_string(day) + ".dat";
    if (c.existing) {
      files.Push("earlier", Packed(2019, 10, day));
      files.Writer().ProcSQLData();
      files.Days().CloseAll();  // its -wal and -shm go
    }
    int made = 0;
    ASSERT_TRUE(tmpfs.FillInodes(&made));
    EXPECT_EQ(made, c.existing ? 38 : 39);
    tmpfs.FreeInodes(c.inodesFree);
    PushDay(files, day, 50);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.LogCount("day 1910" + std::to_string(day) +
                             ", disk full, 50 records kept for the next pass"),
              1u)
        << files.Log();
    EXPECT_EQ(files.LogCount("records dropped"), 0u);
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 50u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 50u);
    EXPECT_EQ(std::filesystem::exists(files.DayPath(name)), c.existing);
    if (!c.existing) {
      for (const char* companion : {"-wal", "-shm", "-journal"})
        EXPECT_FALSE(std::filesystem::exists(files.DayPath(name + companion))) << companion;
    }

    tmpfs.FreeInodes(10);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    {
      daytest::DayFile file(files.DayPath(name));
      EXPECT_EQ(file.Schema("table"), std::vector<std::string>{daytest::kTableSql});
      EXPECT_EQ(file.Schema("index"), daytest::kIndexSql);
      ExpectDayStored(file.Rows(), c.existing, day, 50);
    }
    EXPECT_EQ(files.LogCount("records dropped"), 0u);
    files.Days().CloseAll();
    files.Console().Clear();
    ++day;
  }
}

// A quota reached (EDQUOT; here from a seccomp filter in a child process, as
// no file system with quotas is at hand) when a new day file is created is a
// full disk too, though the file system has room: the day is kept.
TEST_F(SqliteManagerTest, DayWhoseNewFileMeetsAQuotaIsKept) {
  if (!syscallerrors::kSupported) GTEST_SKIP() << "the seccomp filter is written for x86-64";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!syscallerrors::FailOpensWithFlags(O_EXCL, EDQUOT)) std::_Exit(2);
        PushDay(files, 20, 50);
        files.Writer().ProcSQLData();
        const bool kept =
            files.LogCount("day 191020, disk full, 50 records kept for the next pass") == 1 &&
            files.LogCount("records dropped") == 0 && files.Writer().GetUnstoredCount() == 50 &&
            !std::filesystem::exists(files.DayPath("2019-10-20.dat"));
        if (!kept) std::fputs(files.Log().c_str(), stderr);
        std::_Exit(kept ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Refuses inserts into "drivingroute" at preparation.
int DenyInsert(void*, int action, const char* table, const char*, const char*, const char*) {
  return action == SQLITE_INSERT && table != nullptr && std::string(table) == "drivingroute"
             ? SQLITE_DENY
             : SQLITE_OK;
}

// An insert that cannot be prepared while the disk is full (here an
// authorizer refuses it) keeps the day as well, instead of dropping it.
TEST_F(SqliteManagerTest, DayWhoseInsertCannotBePreparedOnAFullDiskIsKept) {
  ScopedTmpfs tmpfs(TraceData(), "1m");
  if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  files.Push("earlier", Packed(2019, 10, 26));
  files.Writer().ProcSQLData();
  sqlite3* handle = files.Days().GetSQLDb(191026)->Handle();
  sqlite3_set_authorizer(handle, &DenyInsert, nullptr);
  ASSERT_TRUE(tmpfs.Fill());
  for (int i = 0; i < 50; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 26));
  files.Writer().ProcSQLData();
  EXPECT_EQ(files.Console().CountWith("Failed to prepare stmt\n"),
            static_cast<size_t>(SqliteManager::COMMIT_ATTEMPTS));
  EXPECT_EQ(files.LogCount("day 191026, disk full, 50 records kept for the next pass"), 1u)
      << files.Log();
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 50u);

  sqlite3_set_authorizer(handle, nullptr, nullptr);
  tmpfs.Free();
  files.Writer().ProcSQLData();
  const std::vector<Row> rows = files.RowsOf("2019-10-26.dat");
  ASSERT_EQ(rows.size(), 51u);
  EXPECT_EQ(rows[0].devIDNO, "earlier");
  EXPECT_EQ(rows[50].devIDNO, "dev-49");
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
  files.Days().CloseAll();
}

TEST_F(SqliteManagerTest, DayWhoseWriteThrowsIsStartedOverABoundedNumberOfTimes) {
  // Throws at the first row of the first (failures) passes over a day.
  struct Case {
    int throws;
    size_t rows;
    bool dropped;
  };
  const Case cases[] = {{1, 2, false}, {3, 2, false}, {4, 0, true}, {1000, 0, true}};
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.throws);
    int thrown = 0;
    SqliteManager::SetRowHookForTests([&](const SqlData& record) {
      if (std::string(record.Header().devIDNO) == "dev-1" && thrown < c.throws) {
        ++thrown;
        throw std::runtime_error("row failed");
      }
    });
    files.Push("dev-1", Packed(2019, 11, day));
    files.Push("dev-2", Packed(2019, 11, day));
    files.Push("other-day", Packed(2019, 12, day));
    files.Writer().ProcSQLData();
    EXPECT_EQ(thrown, std::min(c.throws, SqliteManager::MAX_DAY_RESTARTS + 1));
    const std::string name = "2019-11-0" + std::to_string(day) + ".dat";
    EXPECT_EQ(files.RowsOf(name).size(), c.rows);
    EXPECT_EQ(
        files.LogCount("SqliteManager::ProcSQLData day 1911" + std::string(day < 10 ? "0" : "") +
                       std::to_string(day) + " failed 4 times, 2 records dropped"),
        c.dropped ? 1u : 0u)
        << files.Log();
    EXPECT_EQ(Devices(files.RowsOf("2019-12-0" + std::to_string(day) + ".dat")),
              std::vector<std::string>{"other-day"})
        << "the pass goes on with the next day";
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    ++day;
  }
}

TEST_F(SqliteManagerTest, DayFileWithoutTheTableDropsTheDayAndGoesOn) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.DayPath("2019-10-09.dat").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  files.Push("dev-1", Packed(2019, 10, 9));
  files.Push("dev-2", Packed(2019, 10, 10));
  files.Writer().ProcSQLData();
  EXPECT_EQ(files.Console().CountWith("Failed to prepare stmt\n"), 1u);
  EXPECT_EQ(Devices(files.RowsOf("2019-10-10.dat")), std::vector<std::string>{"dev-2"});
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// Every way a day is dropped with room left on the disk says so in one log
// line with the day and its record count; the pass goes on with the next day.
TEST_F(SqliteManagerTest, EachDroppedDayHasOneLogLineWithItsDayAndCount) {
  struct Case {
    const char* what;
    int day;
    std::string line;
  };
  const Case cases[] = {
      {"a file that is no database", 13, "day 191013, day file not opened, 2 records dropped"},
      {"a file without the table", 14, "day 191014, insert not prepared, 2 records dropped"},
      {"every commit refused", 15, "day 191015, commit failed 4 times, 2 records dropped"},
  };
  files.Root().WriteFile("drives/c/gZORVStore/TraceData/2019-10-13.dat", std::string(4096, 'j'));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.DayPath("2019-10-14.dat").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  CommitWatch commits;
  commits.FailNext(0);
  ASSERT_NE(files.Days().GetSQLDb(191015), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files.Push("dev-1", Packed(2019, 10, c.day));
    files.Push("dev-2", Packed(2019, 10, c.day));
    files.Push("other-day", Packed(2019, 12, c.day));
    commits.FailNext(c.day == 15 ? SqliteManager::COMMIT_ATTEMPTS : 0);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData " + c.line), 1u) << files.Log();
    EXPECT_EQ(files.LogCount("day 1910" + std::to_string(c.day)), 1u) << "no other line of the day";
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    EXPECT_EQ(Devices(files.RowsOf("2019-12-" + std::to_string(c.day) + ".dat")),
              std::vector<std::string>{"other-day"});
  }
  EXPECT_EQ(files.LogCount("records dropped"), 3u);
}

// The day file's directory as SQLite names its files.
std::string TraceDataPrefix(const std::filesystem::path& traceData) {
  return std::filesystem::canonical(traceData).string() + "/";
}

// A write that fails (a file-size limit, a quota, a failing disk: SQLITE_IOERR;
// no space: SQLITE_FULL), where the rows spill into the log mid-pass, where
// only the commit writes, or where the day file's -shm cannot grow when it is
// opened again: SQLite rolls the transaction back by itself, and the writer
// must neither step the later rows on their own nor drop the day. It is
// kept, no row of it stored, and stored whole and once when the writes
// succeed again.
TEST_F(SqliteManagerTest, DayWhoseWriteFailsIsKeptWholeUntilItCanBeWritten) {
  enum class Where { kRow, kCommit, kOpen };
  struct Case {
    const char* what;
    int error;  // errno of the failed writes
    Where where;
    const char* reason;
  };
  const Case cases[] = {
      {"file-size limit, rows spilled mid-pass", EFBIG, Where::kRow, "write error"},
      {"no space, rows spilled mid-pass", ENOSPC, Where::kRow, "disk full"},
      {"quota at the commit", EDQUOT, Where::kCommit, "write error"},
      {"failing disk at the commit", EIO, Where::kCommit, "write error"},
      {"quota when the -shm file is made again", EDQUOT, Where::kOpen, "write error"},
  };
  FaultyVfs vfs(TraceDataPrefix(TraceData()));
  ASSERT_TRUE(vfs.Registered());
  constexpr int kRecords = 3000;
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t key = 191000 + day;
    const std::string name = "2019-10-0" + std::to_string(day) + ".dat";
    SQLiteWrapper* db = files.Days().GetSQLDb(key);
    ASSERT_NE(db, nullptr);
    // A small page cache spills the rows into the log while they are stepped.
    if (c.where == Where::kRow) {
      ASSERT_TRUE(db->DirectStatement("PRAGMA cache_size=10"));
    }
    if (c.where == Where::kOpen) files.Days().CloseAll();  // its -wal and -shm go
    PushDay(files, day, kRecords);
    // Room for the first rows (or, for the open, for the file but not its -shm).
    vfs.LimitFileSize(c.where == Where::kOpen ? 20000 : 160 * 1024, c.error);
    const int failuresBefore = vfs.Failures();
    files.Writer().ProcSQLData();
    EXPECT_GT(vfs.Failures(), failuresBefore);
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData day 19100" + std::to_string(day) + ", " +
                             c.reason + ", 3000 records kept for the next pass"),
              1u)
        << files.Log();
    EXPECT_EQ(files.LogCount("records dropped"), 0u);
    EXPECT_EQ(files.LogCount("no transaction is active"), 0u) << "nothing outside a transaction";
    EXPECT_EQ(files.Console().CountWith("sqlite3_step return failed"),
              c.where == Where::kRow ? static_cast<size_t>(SqliteManager::COMMIT_ATTEMPTS) : 0u)
        << "an attempt ends at its first failed row";
    EXPECT_EQ(files.Writer().GetUnstoredCount(), static_cast<size_t>(kRecords));
    EXPECT_EQ(files.Pool().HandedOutCount(), static_cast<size_t>(kRecords));
    vfs.LimitFileSize(0, 0);
    EXPECT_TRUE(files.RowsOf(name).empty()) << Tally(files.RowsOf(name));

    files.Writer().ProcSQLData();
    const std::vector<Row> rows = files.RowsOf(name);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRecords)) << Tally(rows);
    for (int i = 0; i < kRecords; ++i) {
      ExpectStored(rows[static_cast<size_t>(i)], day, i);
      if (HasFailure()) break;
    }
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    files.Console().Clear();
    ++day;
  }
}

// Another program holding the write lock of a day file until Release; the
// writer's connection to the file gives up at once when it finds the file
// busy (its time-out would wait up to 10 s each time), counting busyCalls,
// unless the writer's own busy wait is to run (waits).
class HeldWriteLock {
 public:
  HeldWriteLock(TrackFilesRoot& files, int32_t key, bool waits = false) {
    SQLiteWrapper* db = files.Days().GetSQLDb(key);
    EXPECT_NE(db, nullptr);
    if (db != nullptr && !waits) sqlite3_busy_handler(db->Handle(), &CountBusyCall, &busyCalls);
    EXPECT_EQ(sqlite3_open(files.DayPath(CSQLiteDBs::DayFileName(key)).c_str(), &holder_),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(holder_, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~HeldWriteLock() { Release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;

  void Release() {
    if (holder_ == nullptr) return;
    sqlite3_exec(holder_, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(holder_);
    holder_ = nullptr;
  }

  int busyCalls = 0;

 private:
  static int CountBusyCall(void* calls, int) {
    ++*static_cast<int*>(calls);
    return 0;
  }

  sqlite3* holder_ = nullptr;
};

// Another program holds the day file's write lock: the day is kept and tried
// again at the next pass, with one busy wait per pass rather than one per
// row, and stored whole once the lock is gone.
TEST_F(SqliteManagerTest, BusyDayFileIsKeptAndWaitedForOncePerPass) {
  files.Push("earlier", Packed(2019, 10, 21));
  files.Writer().ProcSQLData();
  HeldWriteLock lock(files, 191021);
  PushDay(files, 21, 5);
  for (int pass = 1; pass <= 2; ++pass) {
    SCOPED_TRACE(pass);
    files.Writer().ProcSQLData();
    EXPECT_EQ(lock.busyCalls, pass);
    EXPECT_EQ(files.Console().CountWith("sqlite3_step return failed, code=5"),
              static_cast<size_t>(pass));
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData day 191021, day file busy, 5 records kept "
                             "for the next pass"),
              static_cast<size_t>(pass))
        << files.Log();
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 5u);
  }
  EXPECT_EQ(files.LogCount("records dropped"), 0u);
  lock.Release();

  files.Writer().ProcSQLData();
  ExpectDayStored(files.RowsOf("2019-10-21.dat"), true, 21, 5);
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// A day file that is read-only (chattr +i on an archived day) or damaged
// refuses the first row: the day is dropped at once, with one log line and
// its true count, the file keeps its rows, and the pass reports no row
// written. A read-only file made writable again takes the day's next records.
TEST_F(SqliteManagerTest, DayWhoseFileIsReadOnlyOrDamagedIsDroppedWithItsCount) {
  struct Case {
    const char* what;
    bool readOnly;  // otherwise the table's root page is overwritten
    const char* code;
    const char* line;
  };
  const Case cases[] = {
      {"read-only", true, "code=8",
       "day 191022, insert failed, error=attempt to write a readonly database, 5 records dropped"},
      {"damaged", false, "code=11",
       "day 191023, insert failed, error=database disk image is malformed, 5 records dropped"},
  };
  FaultyVfs vfs(TraceDataPrefix(TraceData()));
  ASSERT_TRUE(vfs.Registered());
  int day = 22;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "2019-10-" + std::to_string(day) + ".dat";
    files.Push("earlier", Packed(2019, 10, day));
    files.Writer().ProcSQLData();
    files.Days().CloseAll();
    const std::string path = TraceDataPrefix(TraceData()) + name;
    if (c.readOnly) {
      vfs.SetReadOnly(path);
    } else {
      int root = 0;
      {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "select rootpage from sqlite_master where name='drivingroute'", -1,
                           &stmt, nullptr);
        if (sqlite3_step(stmt) == SQLITE_ROW) root = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
      }
      ASSERT_GT(root, 1);
      std::FILE* file = std::fopen(path.c_str(), "r+b");
      ASSERT_NE(file, nullptr);
      const std::string junk(4096, '\xFF');
      std::fseek(file, static_cast<long>(root - 1) * 4096, SEEK_SET);
      std::fwrite(junk.data(), 1, junk.size(), file);
      std::fclose(file);
    }
    PushDay(files, day, 5);
    files.Writer().ProcSQLData();
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData " + std::string(c.line)), 1u)
        << files.Log();
    EXPECT_EQ(files.LogCount("day 1910" + std::to_string(day)), 1u) << "no other line of the day";
    EXPECT_EQ(files.Console().CountWith(std::string("sqlite3_step return failed, ") + c.code), 1u);
    EXPECT_EQ(files.Console().CountWith("deqSQLData size is 0 "), 1u);
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    if (c.readOnly) {
      EXPECT_EQ(Devices(files.RowsOf(name)), std::vector<std::string>{"earlier"});
      vfs.SetReadOnly(path, false);
      PushDay(files, day, 5);
      files.Writer().ProcSQLData();
      const std::vector<Row> rows = files.RowsOf(name);
      ASSERT_EQ(rows.size(), 6u) << Tally(rows);
      for (int i = 0; i < 5; ++i) ExpectStored(rows[static_cast<size_t>(i) + 1], day, i);
    }
    files.Console().Clear();
    ++day;
  }
}

// Records that a full disk still keeps when the writer stops are given up,
// with one line for each day and its count and one with the total.
TEST_F(SqliteManagerTest, DaysStillKeptAtTheStopAreCountedPerDay) {
  std::shared_ptr<platform::Event> writeFinish = HandshakeEvent(L"Write_Gps_Finsih");
  HandshakeEvent(L"Read_Gps_Finish")->Reset();
  for (const int32_t key : {191016, 191017}) {
    SQLiteWrapper* db = files.Days().GetSQLDb(key);
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->DirectStatement("PRAGMA max_page_count=1"));  // no page more than it has
  }
  for (int i = 0; i < 200; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 16));
  for (int i = 0; i < 150; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 17));
  files.Push("other-day", Packed(2019, 10, 18));
  files.Writer().Start();
  files.Writer().Stop();
  files.Writer().Wait(10000);
  EXPECT_EQ(files.Writer().GetThreadId(), 0u) << "the writer has ended";
  const std::string stop = "SqliteManager::Execute, day 1910";
  EXPECT_EQ(files.LogCount(stop + "16, disk full, 200 records could not be stored before the stop"),
            1u)
      << files.Log();
  EXPECT_EQ(files.LogCount(stop + "17, disk full, 150 records could not be stored before the stop"),
            1u);
  EXPECT_EQ(files.LogCount(stop), 2u);
  EXPECT_EQ(files.LogCount("SqliteManager::Execute, disk full, 350 records could not be stored "
                           "before the stop"),
            1u);
  EXPECT_EQ(Devices(files.RowsOf("2019-10-18.dat")), std::vector<std::string>{"other-day"});
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// Days kept for different reasons at the stop: each day's line and each
// reason's total name the reason.
TEST_F(SqliteManagerTest, DaysKeptAtTheStopNameWhyTheyWereKept) {
  HandshakeEvent(L"Read_Gps_Finish")->Reset();
  SQLiteWrapper* full = files.Days().GetSQLDb(191016);
  ASSERT_NE(full, nullptr);
  ASSERT_TRUE(full->DirectStatement("PRAGMA max_page_count=1"));  // no page more than it has
  HeldWriteLock lock(files, 191017);
  PushDay(files, 16, 200);
  PushDay(files, 17, 150);
  files.Writer().Start();
  files.Writer().Stop();
  files.Writer().Wait(10000);
  EXPECT_EQ(files.Writer().GetThreadId(), 0u) << "the writer has ended";
  EXPECT_EQ(files.Console().CountWith("sqlite3_step return failed, code=5"), 1u)
      << "the busy day tried once";
  const std::string stop = "SqliteManager::Execute, ";
  for (const char* line :
       {"day 191016, disk full, 200 records could not be stored before the stop",
        "day 191017, day file busy, 150 records could not be stored before the stop",
        "disk full, 200 records could not be stored before the stop",
        "day file busy, 150 records could not be stored before the stop"})
    EXPECT_EQ(files.LogCount(stop + line), 1u) << line << "\n" << files.Log();
  EXPECT_EQ(files.LogCount(stop), 4u);
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 350u) << "the replayed file stays";
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// Each busy day would cost the whole busy time-out in the final pass, and
// nine of them would hold the stop past a service manager's 90 s: the final
// pass waits a couple of seconds in all, and the days still busy then are
// counted as kept.
TEST_F(SqliteManagerTest, BusyDaysHoldTheFinalPassOnlyBriefly) {
  HandshakeEvent(L"Read_Gps_Finish")->Reset();
  std::vector<std::unique_ptr<HeldWriteLock>> locks;
  for (int day = 1; day <= 9; ++day) {
    locks.push_back(std::make_unique<HeldWriteLock>(files, 191000 + day, true));
    PushDay(files, day, 5);
  }
  files.Push("free-day", Packed(2019, 10, 20));
  files.Writer().Start();
  files.Writer().Stop();
  EXPECT_TRUE(WaitFor([&] { return files.Writer().GetThreadId() == 0; }, 30s))
      << "the final pass took longer than three busy time-outs";
  files.Writer().Wait(INFINITE);
  EXPECT_EQ(files.LogCount("SqliteManager::Execute, day file busy, 45 records could not be stored "
                           "before the stop"),
            1u)
      << files.Log();
  EXPECT_EQ(files.LogCount("records dropped"), 0u);
  EXPECT_EQ(Devices(files.RowsOf("2019-10-20.dat")), std::vector<std::string>{"free-day"});
  EXPECT_EQ(files.Writer().GetUnstoredCount(), 45u);
}

// A kill while the writer creates a new day file (between its creation and
// its table's commit) leaves an empty file, or one whose hot journal the
// next open rolls back to a database without tables: the day's records must
// still be stored, not dropped as for a file without the table, today's and
// every later record of that day with them.
TEST_F(SqliteManagerTest, DayFileLeftWithoutTablesByAKillTakesTheDaysRecords) {
  struct Case {
    const char* what;
    bool header;  // the file holds a database header, not 0 bytes
  };
  const Case cases[] = {{"empty file", false}, {"database without tables", true}};
  int day = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "2019-10-" + std::to_string(day) + ".dat";
    std::FILE* file = std::fopen(files.DayPath(name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    if (c.header) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(files.DayPath(name).c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "pragma journal_mode=wal; pragma journal_mode=delete", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(db);
    }
    PushDay(files, day, 5);
    files.Writer().ProcSQLData();
    ExpectDayStored(files.RowsOf(name), false, day, 5);
    EXPECT_EQ(files.LogCount("day 1910" + std::to_string(day) + ", "), 0u) << files.Log();
    ++day;
  }
}

// While days are kept for busy day files, the writer spends most of its time
// in passes that wait the busy time-out for each of them, so a stop mostly
// comes during such a pass: it must end as briefly as a stop that finds the
// writer waiting, not after the busy time-out of every day still ahead.
TEST_F(SqliteManagerTest, StopDuringAPassOverBusyDaysEndsBriefly) {
  std::vector<std::unique_ptr<HeldWriteLock>> locks;
  for (int day = 1; day <= 3; ++day) {
    locks.push_back(std::make_unique<HeldWriteLock>(files, 191000 + day, true));
    PushDay(files, day, 5);
  }
  std::atomic<bool> passRuns{false};
  SqliteManager::SetRowHookForTests([&](const SqlData&) { passRuns = true; });
  HandshakeEvent(L"Read_Gps_Finish")->Set();
  files.Writer().Start();
  ASSERT_TRUE(WaitFor([&] { return passRuns.load(); }, 10s));
  const auto stop = std::chrono::steady_clock::now();
  files.Writer().Stop();
  EXPECT_TRUE(WaitFor([&] { return files.Writer().GetThreadId() == 0; }, 8s))
      << "the stop waited for the pass under way";
  files.Writer().Wait(INFINITE);
  std::cout << "stopped after "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count()
            << " s\n";
  EXPECT_EQ(files.LogCount("SqliteManager::Execute, day file busy, 15 records could not be stored "
                           "before the stop"),
            1u)
      << files.Log();
}

// A day file whose pages cannot be read (a failing disk) is a damaged file,
// not a write that may pass later: its day is dropped with its line, as for
// a corrupt file, rather than kept for good (which would hold back the
// replay behind it), and the file is closed, so that the day's next records
// are stored once it reads again.
TEST_F(SqliteManagerTest, DayWhosePagesCannotBeReadIsDroppedWithItsCount) {
  struct Case {
    const char* file;  // whose reads fail: the day file or its -wal
    int error;
    const char* line;  // after "day <key>, "
    const char* code;  // of the failed row; null when the file did not open
  };
  // SQLite itself takes a page of the file that fails with EIO for corrupt.
  const Case cases[] = {
      {"", EIO, "insert failed, error=database disk image is malformed", "code=11"},
      {"", EINVAL, "insert failed, error=disk I/O error", "code=10"},
      {"-wal", EIO, "day file not opened", nullptr},
      {"-wal", EINVAL, "day file not opened", nullptr},
  };
  FaultyVfs vfs(TraceDataPrefix(TraceData()));
  ASSERT_TRUE(vfs.Registered());
  int day = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::strerror(c.error));
    const std::string name = "2019-10-" + std::to_string(day) + ".dat";
    files.Push("earlier", Packed(2019, 10, day));
    files.Writer().ProcSQLData();
    // The rows in the file itself, past its first page; or in its -wal,
    // which a reader elsewhere keeps from being checkpointed at the close.
    sqlite3* reader = nullptr;
    if (*c.file != '\0') {
      ASSERT_EQ(sqlite3_open(files.DayPath(name).c_str(), &reader), SQLITE_OK);
      ASSERT_EQ(
          sqlite3_exec(reader, "select count(*) from drivingroute", nullptr, nullptr, nullptr),
          SQLITE_OK);
    }
    files.Days().CloseAll();
    vfs.FailReads(TraceDataPrefix(TraceData()) + name + c.file, *c.file != '\0' ? 0 : 4096,
                  c.error);
    PushDay(files, day, 5);
    files.Writer().ProcSQLData();
    sqlite3_close(reader);
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData day 1910" + std::to_string(day) + ", " +
                             c.line + ", 5 records dropped"),
              1u)
        << files.Log();
    EXPECT_EQ(files.LogCount("day 1910" + std::to_string(day)), 1u) << "no other line of the day";
    EXPECT_EQ(files.Console().CountWith(std::string("sqlite3_step return failed, ") +
                                        (c.code != nullptr ? c.code : "")),
              c.code != nullptr ? 1u : 0u);
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
    EXPECT_FALSE(files.Days().IsOpen(191000 + day));

    vfs.FailReads("", 0, 0);
    PushDay(files, day, 5);
    files.Writer().ProcSQLData();
    ExpectDayStored(files.RowsOf(name), true, day, 5);
    files.Days().CloseAll();
    files.Console().Clear();
    ++day;
  }
}

// Occupies every file descriptor this process may open but `free` of them,
// under a lowered soft limit, until destroyed.
class FewDescriptors {
 public:
  explicit FewDescriptors(int free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < free && !held_.empty(); ++i) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~FewDescriptors() {
    for (const int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

  bool Full() const { return !held_.empty() && errno == EMFILE; }

 private:
  struct rlimit saved_ {};
  std::vector<int> held_;
};

// Without a free file descriptor (the process at its limit: EMFILE) a day
// file cannot be opened, its -wal or -shm neither; the want passes as soon
// as other files are closed, so the day is kept, as for a full disk, and
// stored whole by a later pass, never dropped.
TEST_F(SqliteManagerTest, DayWhoseFileFindsNoDescriptorIsKept) {
  struct Case {
    bool existing;
    int free;
  };
  const Case cases[] = {{false, 0}, {false, 1}, {false, 2}, {true, 0}, {true, 1}, {true, 2}};
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.existing ? "existing" : "new") + " file, " +
                 std::to_string(c.free) + " descriptors free");
    const std::string name = "2019-10-0" + std::to_string(day) + ".dat";
    if (c.existing) {
      files.Push("earlier", Packed(2019, 10, day));
      files.Writer().ProcSQLData();
    }
    files.Days().CloseAll();
    PushDay(files, day, 5);
    {
      FewDescriptors few(c.free);
      ASSERT_TRUE(few.Full());
      files.Writer().ProcSQLData();
    }
    EXPECT_EQ(files.LogCount("SqliteManager::ProcSQLData day 19100" + std::to_string(day) +
                             ", too many open files, 5 records kept for the next pass"),
              1u)
        << files.Log();
    EXPECT_EQ(files.LogCount("records dropped"), 0u);
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 5u);

    files.Writer().ProcSQLData();
    EXPECT_EQ(files.Writer().GetUnstoredCount(), 0u);
    ExpectDayStored(files.RowsOf(name), c.existing, day, 5);
    files.Console().Clear();
    ++day;
  }
}

TEST_F(SqliteManagerTest, IdleDayFilesAreClosedBetweenPasses) {
  uint64_t now = 5000000;
  platform::SetMonotonicClockForTests([&] { return now; });
  files.Push("dev-1", Packed(2019, 10, 1));
  files.Writer().ProcSQLData();
  EXPECT_TRUE(files.Days().IsOpen(191001));
  now += CSQLiteDBs::IDLE_CLOSE_MS + 1;
  files.Push("dev-1", Packed(2019, 10, 2));
  files.Writer().ProcSQLData();
  platform::SetMonotonicClockForTests(nullptr);
  EXPECT_FALSE(files.Days().IsOpen(191001));
  EXPECT_TRUE(files.Days().IsOpen(191002));
  EXPECT_EQ(files.RowsOf("2019-10-01.dat").size(), 1u);
}

TEST_F(SqliteManagerTest, HandshakeRunsOnePassPerReadFinishAndSignalsWriteFinish) {
  // The events live as long as the process: start from both reset.
  std::shared_ptr<platform::Event> readFinish = HandshakeEvent(L"Read_Gps_Finish");
  std::shared_ptr<platform::Event> writeFinish = HandshakeEvent(L"Write_Gps_Finsih");
  readFinish->Reset();
  writeFinish->Reset();

  files.Writer().Start();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); })) << "set once at start";
  // The reader's turn: take "Write_Gps_Finsih", replay a file, hand over.
  writeFinish->Reset();
  files.Push("dev-1", Packed(2019, 10, 1));
  readFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }, 10s));
  EXPECT_FALSE(IsSet(*readFinish)) << "reset by the writer";
  EXPECT_EQ(files.RowsOf("2019-10-01.dat").size(), 1u);

  // Without "Read_Gps_Finish" nothing is written; a pass with nothing to
  // write still hands the turn back.
  writeFinish->Reset();
  files.Push("dev-2", Packed(2019, 10, 1));
  EXPECT_FALSE(WaitFor([&] { return files.RowsOf("2019-10-01.dat").size() > 1; }, 300ms));
  readFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }, 10s));
  EXPECT_EQ(files.RowsOf("2019-10-01.dat").size(), 2u);
  writeFinish->Reset();
  readFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }, 10s));
  EXPECT_EQ(files.Console().CountWith("deqSQLData size is"), 2u);
}

TEST_F(SqliteManagerTest, StopEndsTheWaitAndTheFinalPassWritesWhatWasPushed) {
  std::shared_ptr<platform::Event> writeFinish = HandshakeEvent(L"Write_Gps_Finsih");
  HandshakeEvent(L"Read_Gps_Finish")->Reset();
  writeFinish->Reset();
  files.Writer().Start();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }));
  writeFinish->Reset();  // taken by the gps cache thread
  // "Read_Gps_Finish" never comes (the replayed file's hand-over was missed).
  files.Push("dev-1", Packed(2019, 10, 1));
  files.Push("dev-2", Packed(2019, 10, 2));
  files.Writer().Stop();
  files.Writer().Wait(10000);
  EXPECT_EQ(files.Writer().GetThreadId(), 0u) << "the writer has ended";
  EXPECT_TRUE(IsSet(*writeFinish)) << "the final pass tells the gps cache thread";
  EXPECT_EQ(Devices(files.RowsOf("2019-10-01.dat")), std::vector<std::string>{"dev-1"});
  EXPECT_EQ(Devices(files.RowsOf("2019-10-02.dat")), std::vector<std::string>{"dev-2"});
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);

  // Nothing can be pushed to a stopped writer; the record goes back.
  files.Push("dev-3", Packed(2019, 10, 3));
  EXPECT_EQ(files.Console().CountWith("the writer has stopped, record of dev-3 dropped"), 1u);
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

// Without gps cache files (the cache server away) the live records are
// written on their own once they have waited two file intervals, then every
// few seconds; a replayed file brings the turns back. The gps cache thread's
// event is left alone by those passes.
TEST_F(SqliteManagerTest, WithoutCacheFilesRecordsAreWrittenOnTheirOwn) {
  std::shared_ptr<platform::Event> readFinish = HandshakeEvent(L"Read_Gps_Finish");
  std::shared_ptr<platform::Event> writeFinish = HandshakeEvent(L"Write_Gps_Finsih");
  readFinish->Reset();
  writeFinish->Reset();
  ShiftedClock clock;
  files.Writer().Start();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }));
  writeFinish->Reset();  // taken by the gps cache thread, which finds no file
  // A pass gives the records back to the pool.
  const auto written = [&] { return files.Pool().HandedOutCount() == 0; };
  const auto devices = [&] { return Devices(files.RowsOf("2019-10-01.dat")); };
  const std::string ownLine = "SqliteManager::Execute, no gps cache file for 120 s, records "
                              "written without one";
  const std::string backLine = "SqliteManager::Execute, gps cache files come again";

  files.Push("dev-1", Packed(2019, 10, 1));
  clock.Advance(SqliteManager::OWN_PASS_AFTER_MS - 1000);
  EXPECT_FALSE(WaitFor(written, 300ms)) << "a file may still come";
  clock.Advance(1000);
  ASSERT_TRUE(WaitFor(written, 10s));
  EXPECT_EQ(devices(), std::vector<std::string>{"dev-1"});
  EXPECT_EQ(files.LogCount(ownLine), 1u);
  EXPECT_FALSE(IsSet(*writeFinish)) << "no file was stored";

  // Still no file: records wait a few seconds only.
  files.Push("dev-2", Packed(2019, 10, 1));
  clock.Advance(SqliteManager::OWN_PASS_EVERY_MS);
  ASSERT_TRUE(WaitFor(written, 10s));
  EXPECT_EQ(devices(), (std::vector<std::string>{"dev-1", "dev-2"}));
  EXPECT_EQ(files.LogCount(ownLine), 1u) << "logged once";

  // A file comes: its pass, and the turns again.
  files.Push("dev-3", Packed(2019, 10, 1));
  readFinish->Set();
  ASSERT_TRUE(WaitFor([&] { return IsSet(*writeFinish); }, 10s));
  EXPECT_EQ(devices(), (std::vector<std::string>{"dev-1", "dev-2", "dev-3"}));
  EXPECT_EQ(files.LogCount(backLine), 1u);
  writeFinish->Reset();
  files.Push("dev-4", Packed(2019, 10, 1));
  clock.Advance(SqliteManager::OWN_PASS_EVERY_MS + 1000);
  EXPECT_FALSE(WaitFor(written, 300ms)) << "the next file is awaited";

  files.Writer().StopAndWait();  // before the clock goes
  EXPECT_EQ(devices(), (std::vector<std::string>{"dev-1", "dev-2", "dev-3", "dev-4"}));
  EXPECT_TRUE(written());
}

// A full disk met by a pass of its own: the records are kept, tried again
// at the same pace while no file comes, and stored once space is back.
TEST_F(SqliteManagerTest, RecordsAFullDiskKeptWithoutCacheFilesAreTriedAgain) {
  HandshakeEvent(L"Read_Gps_Finish")->Reset();
  SQLiteWrapper* db = files.Days().GetSQLDb(191010);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(db->DirectStatement("PRAGMA max_page_count=1"));  // no page more than it has
  ShiftedClock clock;
  for (int i = 0; i < 200; ++i) files.Push("dev-" + std::to_string(i), Packed(2019, 10, 10));
  files.Writer().Start();
  clock.Advance(SqliteManager::OWN_PASS_AFTER_MS);
  ASSERT_TRUE(WaitFor([&] { return files.Writer().GetUnstoredCount() == 200; }, 10s))
      << files.Log();
  EXPECT_EQ(files.LogCount("day 191010, disk full, 200 records kept for the next pass"), 1u);

  ASSERT_TRUE(db->DirectStatement("PRAGMA max_page_count=1000000"));
  clock.Advance(SqliteManager::OWN_PASS_EVERY_MS);
  ASSERT_TRUE(WaitFor([&] { return files.Writer().GetUnstoredCount() == 0; }, 10s));
  files.Writer().StopAndWait();
  EXPECT_EQ(files.RowsOf("2019-10-10.dat").size(), 200u);
  EXPECT_EQ(files.Pool().HandedOutCount(), 0u);
}

}  // namespace
