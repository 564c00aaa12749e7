// The per-day track files: names by day key in the TraceData directory, the
// table and both indexes of a new file read back with SQLite, the map of
// open files, the clean-up of a new file that cannot be set up, and the
// closing of idle files and of files beyond the open-file limit.
#include "dataserver/storage/CSQLiteDBs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dataserver/storage/SQLiteWrapper.h"
#include "platform/WinTime.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"
#include "tests/support/ScopedTmpfs.h"

namespace {

namespace fs = std::filesystem;
using daytest::DayFile;
using daytest::TrackFilesRoot;

using daytest::kIndexSql;
using daytest::kTableSql;

TEST(CSQLiteDBsTest, DayFileNamesComeFromTheDayKey) {
  EXPECT_EQ(CSQLiteDBs::DayFileName(191008), "2019-10-08.dat");
  EXPECT_EQ(CSQLiteDBs::DayFileName(200101), "2020-01-01.dat");
  EXPECT_EQ(CSQLiteDBs::DayFileName(631531), "2063-15-31.dat")
      << "nonsense dates are named as they come";
}

TEST(CSQLiteDBsTest, NewDayFileGetsTheTableAndBothIndexesAndStaysInTheMap) {
  TrackFilesRoot files;
  EXPECT_EQ(files.Days().GetBaseDir(), "C:\\gZORVStore\\TraceData\\");
  EXPECT_TRUE(fs::is_directory(files.DayPath(""))) << "created by Init";

  SQLiteWrapper* db = files.Days().GetSQLDb(191008);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(files.Days().GetSQLDb(191008), db) << "the same wrapper again";
  EXPECT_EQ(files.LogCount("SQLiteWrapper::Open dbfile=C:\\gZORVStore\\TraceData\\2019-10-08.dat"),
            1u)
      << files.Log();

  DayFile file(files.DayPath("2019-10-08.dat"));
  EXPECT_EQ(file.Schema("table"), std::vector<std::string>{kTableSql});
  EXPECT_EQ(file.Schema("index"), kIndexSql);
  EXPECT_EQ(file.JournalMode(), "wal");
}

TEST(CSQLiteDBsTest, ExistingFileIsOpenedWithoutCreatingTheTable) {
  TrackFilesRoot files;
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(files.DayPath("2019-10-09.dat").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "create table other(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_NE(files.Days().GetSQLDb(191009), nullptr);
  DayFile file(files.DayPath("2019-10-09.dat"));
  EXPECT_EQ(file.Schema("table"), std::vector<std::string>{"CREATE TABLE other(x)"});
  EXPECT_EQ(file.JournalMode(), "wal");
}

// While it lives, every new connection is denied the creation of one table
// or index (action SQLITE_CREATE_TABLE or SQLITE_CREATE_INDEX) of the name.
class DenyCreate {
 public:
  DenyCreate(int action, const char* name) {
    Denied() = {action, name};
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install));
  }
  ~DenyCreate() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install)); }
  DenyCreate(const DenyCreate&) = delete;
  DenyCreate& operator=(const DenyCreate&) = delete;

 private:
  struct What {
    int action;
    const char* name;
  };
  static What& Denied() {
    static What what{0, ""};
    return what;
  }
  static int Authorize(void*, int action, const char* name, const char*, const char*,
                       const char*) {
    return action == Denied().action && name != nullptr && std::string(name) == Denied().name
               ? SQLITE_DENY
               : SQLITE_OK;
  }
  static int Install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_set_authorizer(db, &Authorize, nullptr);
    return SQLITE_OK;
  }
};

// A file that stood there already is set up as a new one only when it
// holds nothing at all, as a kill during its own set-up leaves it: empty
// (with the journal of the interrupted first write, or without), or a
// database without tables. Anything else in it is kept as it was.
TEST(CSQLiteDBsTest, ExistingFileIsSetUpOnlyWhenItHoldsNothing) {
  struct Case {
    const char* what;
    const char* sql;  // run on the file first; null: the file is left 0 bytes
    bool journal;     // a -journal lies beside it
    bool setUp;
  };
  const Case cases[] = {
      {"0 bytes", nullptr, false, true},
      {"0 bytes with a journal", nullptr, true, true},
      {"a database without tables", "pragma journal_mode=wal", false, true},
      {"all its tables dropped", "create table t(x); insert into t values(1); drop table t", false,
       true},
      {"a view", "create view v as select 1", false, false},
      {"a user version", "pragma user_version=7", false, false},
      {"an application id", "pragma application_id=9", false, false},
  };
  TrackFilesRoot files;
  int day = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dat = files.DayPath("2019-12-" + std::to_string(day) + ".dat");
    std::ofstream(dat, std::ios::binary).flush();
    if (c.journal) std::ofstream(dat + "-journal", std::ios::binary) << std::string(512, 'j');
    if (c.sql != nullptr) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(dat.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    std::vector<std::string> views;
    if (c.sql != nullptr) views = DayFile(dat).Schema("view");
    ASSERT_NE(files.Days().GetSQLDb(191200 + day), nullptr);
    DayFile file(dat);
    EXPECT_EQ(file.Schema("table"),
              c.setUp ? std::vector<std::string>{kTableSql} : std::vector<std::string>{});
    EXPECT_EQ(file.Schema("index"), c.setUp ? kIndexSql : std::vector<std::string>{});
    EXPECT_EQ(file.Schema("view"), views);
    EXPECT_FALSE(fs::exists(dat + "-journal"));
    ++day;
  }
}

// A set-up that fails part way (here the second index is denied) leaves
// nothing of it behind: no table without its indexes. A file that stood
// there already is kept for the next attempt, which sets it up.
TEST(CSQLiteDBsTest, FailedSetUpLeavesNoTableWithoutItsIndexes) {
  TrackFilesRoot files;
  const std::string dat = files.DayPath("2019-12-20.dat");
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "a file that holds nothing" : "a new file");
    if (existed) std::ofstream(dat, std::ios::binary).flush();
    SQLiteWrapper::Failure failure = SQLiteWrapper::Failure::kNone;
    {
      DenyCreate deny(SQLITE_CREATE_INDEX, "index_area_search");
      EXPECT_EQ(files.Days().GetSQLDb(191220, nullptr, &failure), nullptr);
    }
    EXPECT_EQ(failure, SQLiteWrapper::Failure::kOther);
    ASSERT_EQ(fs::exists(dat), existed);
    if (existed) {
      EXPECT_TRUE(DayFile(dat).Schema("table").empty());
      ASSERT_NE(files.Days().GetSQLDb(191220), nullptr);
      EXPECT_EQ(DayFile(dat).Schema("index"), kIndexSql);
    }
  }
}

TEST(CSQLiteDBsTest, NewFileWhoseTableCannotBeCreatedIsDeleted) {
  TrackFilesRoot files;
  SQLiteWrapper* db = nullptr;
  {
    DenyCreate deny(SQLITE_CREATE_TABLE, "drivingroute");
    db = files.Days().GetSQLDb(191010);
  }

  EXPECT_EQ(db, nullptr);
  EXPECT_FALSE(files.Days().IsOpen(191010));
  EXPECT_FALSE(fs::exists(files.DayPath("2019-10-10.dat")));
  EXPECT_EQ(files.LogCount("table drivingroute created failed"), 1u) << files.Log();
  EXPECT_EQ(files.LogCount("CSQLiteManager::GetSQLDb Failed to create database "
                           "C:\\gZORVStore\\TraceData\\2019-10-10.dat"),
            1u);
  // The next request starts afresh and succeeds.
  ASSERT_NE(files.Days().GetSQLDb(191010), nullptr);
  EXPECT_EQ(DayFile(files.DayPath("2019-10-10.dat")).Schema("index"), kIndexSql);
}

// Only a file that this open created is new: what stands at the path
// already is neither set up nor deleted, also when it cannot be looked at
// (a link to itself) or is no file. A new file whose set-up fails (here its
// table is denied) goes with the -wal and -shm that came with it.
TEST(CSQLiteDBsTest, FailedSetUpDeletesOnlyWhatThisOpenCreated) {
  struct Case {
    const char* what;
    const char* before;  // "", "loop" or "directory"
  };
  const Case cases[] = {{"nothing there before", ""},
                        {"a link to itself", "loop"},
                        {"an empty directory", "directory"}};
  TrackFilesRoot files;
  int day = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dat = files.DayPath("2019-11-0" + std::to_string(day) + ".dat");
    const std::string before = c.before;
    if (before == "loop") fs::create_symlink(fs::path(dat).filename(), dat);
    if (before == "directory") fs::create_directory(dat);
    bool noRoom = true;
    {
      DenyCreate deny(SQLITE_CREATE_TABLE, "drivingroute");
      EXPECT_EQ(files.Days().GetSQLDb(191100 + day, &noRoom), nullptr);
    }
    EXPECT_FALSE(noRoom);
    EXPECT_EQ(fs::is_symlink(dat), before == "loop");
    EXPECT_EQ(fs::is_directory(fs::symlink_status(dat)), before == "directory");
    EXPECT_EQ(fs::exists(fs::symlink_status(dat)), !before.empty());
    EXPECT_FALSE(fs::exists(dat + "-wal"));
    EXPECT_FALSE(fs::exists(dat + "-shm"));
    ++day;
  }
  EXPECT_EQ(files.LogCount("table drivingroute created failed"), 1u) << "only the new file";
}

// Too few inodes left count as no room like too few bytes; a file system
// that reports no inodes at all has no inode limit. A new day file that
// finds no inode is not created, and its failure is reported as no room.
TEST(CSQLiteDBsTest, NoInodeLeftIsNoRoom) {
  TrackFilesRoot files;
  const fs::path traceData = fs::path(files.DayPath("x")).parent_path();
  struct Case {
    const char* what;
    const char* inodes;
    bool fillBytes;
    int inodesFree;  // after filling them; -1: not filled
    bool outOfSpace;
  };
  const Case cases[] = {
      {"room left", "40", false, -1, false},
      {"no inode left", "40", false, 0, true},
      {"one inode left", "40", false, 1, true},
      {"no byte left", "", true, -1, true},
      {"no inode limit", "0", false, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTmpfs tmpfs(traceData, "2m", c.inodes);
    if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (c.fillBytes) {
      ASSERT_TRUE(tmpfs.Fill());
    }
    if (c.inodesFree >= 0) {
      ASSERT_TRUE(tmpfs.FillInodes());
      tmpfs.FreeInodes(c.inodesFree);
    }
    EXPECT_EQ(files.Days().IsOutOfSpace(), c.outOfSpace);
    bool noRoom = false;
    SQLiteWrapper* db = files.Days().GetSQLDb(191012, &noRoom);
    EXPECT_EQ(db == nullptr, c.outOfSpace);
    if (db == nullptr) {
      EXPECT_TRUE(noRoom || files.Days().IsOutOfSpace()) << "taken for a full disk";
    }
    EXPECT_EQ(fs::exists(files.DayPath("2019-10-12.dat")), !c.outOfSpace);
    files.Days().CloseAll();
  }
  EXPECT_EQ(files.LogCount("CSQLiteManager::GetSQLDb Create C:\\gZORVStore\\TraceData\\"
                           "2019-10-12.dat failed, errno=28"),
            1u)
      << files.Log();
}

// With one inode left, a new file is made but its journal is not: the file
// goes, and an -shm that stood there before stays as it was.
TEST(CSQLiteDBsTest, FailedNewFileLeavesCompanionsItDidNotCreate) {
  TrackFilesRoot files;
  ScopedTmpfs tmpfs(fs::path(files.DayPath("x")).parent_path(), "1m", "40");
  if (!tmpfs.mounted) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string junk(100, 's');
  files.Root().WriteFile("drives/c/gZORVStore/TraceData/2019-10-12.dat-shm", junk);
  ASSERT_TRUE(tmpfs.FillInodes());
  tmpfs.FreeInodes(1);
  EXPECT_EQ(files.Days().GetSQLDb(191012), nullptr);
  EXPECT_FALSE(fs::exists(files.DayPath("2019-10-12.dat")));
  EXPECT_EQ(files.Root().ReadFile("drives/c/gZORVStore/TraceData/2019-10-12.dat-shm"), junk);
}

TEST(CSQLiteDBsTest, FileThatCannotBeOpenedIsLoggedAndTriedAgainLater) {
  TrackFilesRoot files;
  files.Root().WriteFile("drives/c/gZORVStore/TraceData/2019-10-11.dat", std::string(4096, 'j'));
  EXPECT_EQ(files.Days().GetSQLDb(191011), nullptr);
  EXPECT_EQ(files.LogCount(
                "CSQLiteManager::GetSQLDb Open C:\\gZORVStore\\TraceData\\2019-10-11.dat failed"),
            1u);
  EXPECT_TRUE(fs::exists(files.DayPath("2019-10-11.dat"))) << "left in place";
  EXPECT_EQ(files.Days().GetSQLDb(191011), nullptr);
  EXPECT_EQ(files.LogCount(
                "CSQLiteManager::GetSQLDb Open C:\\gZORVStore\\TraceData\\2019-10-11.dat failed"),
            2u);
}

class IdleClose : public testing::Test {
 protected:
  IdleClose() {
    platform::SetMonotonicClockForTests([this] { return now; });
  }
  ~IdleClose() override { platform::SetMonotonicClockForTests(nullptr); }

  uint64_t now = 5000000;
  TrackFilesRoot files;
};

TEST_F(IdleClose, FilesUnusedForTenMinutesAreClosedExceptTheKeptOne) {
  ASSERT_NE(files.Days().GetSQLDb(191001), nullptr);
  ASSERT_NE(files.Days().GetSQLDb(191002), nullptr);
  ASSERT_NE(files.Days().GetSQLDb(191003), nullptr);
  now += CSQLiteDBs::IDLE_CLOSE_MS;
  files.Days().GetSQLDb(191002);  // used again
  files.Days().CloseIdle(0);
  EXPECT_EQ(files.Days().OpenCount(), 3u) << "ten minutes are not yet idle";

  now += 1;
  files.Days().CloseIdle(191003);
  EXPECT_FALSE(files.Days().IsOpen(191001));
  EXPECT_TRUE(files.Days().IsOpen(191002));
  EXPECT_TRUE(files.Days().IsOpen(191003)) << "the file about to be written stays";
  EXPECT_EQ(
      files.LogCount("CSQLiteManager::CloseIdle close C:\\gZORVStore\\TraceData\\2019-10-01.dat"),
      1u);
  EXPECT_EQ(files.LogCount("Fails"), 0u) << "closing a file without a transaction is no failure";

  // A closed day file opens again, as it was.
  ASSERT_NE(files.Days().GetSQLDb(191001), nullptr);
  EXPECT_EQ(DayFile(files.DayPath("2019-10-01.dat")).Schema("index"), kIndexSql);
}

TEST_F(IdleClose, BeyondTheOpenFileLimitTheLeastRecentlyUsedAreClosed) {
  const size_t total = CSQLiteDBs::MAX_OPEN_FILES + 3;
  for (size_t i = 0; i < total; ++i) {
    ++now;
    ASSERT_NE(files.Days().GetSQLDb(static_cast<int32_t>(630101 + i)), nullptr);  // nonsense years
  }
  // 630101 is the oldest but about to be written.
  files.Days().CloseIdle(630101);
  EXPECT_EQ(files.Days().OpenCount(), CSQLiteDBs::MAX_OPEN_FILES);
  EXPECT_TRUE(files.Days().IsOpen(630101));
  for (int32_t closed : {630102, 630103, 630104})
    EXPECT_FALSE(files.Days().IsOpen(closed)) << closed;
  EXPECT_TRUE(files.Days().IsOpen(630105));
}

}  // namespace
