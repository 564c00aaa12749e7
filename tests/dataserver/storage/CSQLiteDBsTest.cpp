// The per-day track files: names by day key in the TraceData directory, the
// table and both indexes of a new file read back with SQLite, the map of
// open files, the clean-up of a new file that cannot be set up, and the
// closing of idle files and of files beyond the open-file limit.
#include "dataserver/storage/CSQLiteDBs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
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

// Denies the creation of the table "drivingroute" on every new connection.
int DenyTable(void*, int action, const char* name, const char*, const char*, const char*) {
  return action == SQLITE_CREATE_TABLE && name != nullptr && std::string(name) == "drivingroute"
             ? SQLITE_DENY
             : SQLITE_OK;
}
int InstallDenyTable(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_set_authorizer(db, &DenyTable, nullptr);
  return SQLITE_OK;
}

TEST(CSQLiteDBsTest, NewFileWhoseTableCannotBeCreatedIsDeleted) {
  TrackFilesRoot files;
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallDenyTable));
  SQLiteWrapper* db = files.Days().GetSQLDb(191010);
  sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InstallDenyTable));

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
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&InstallDenyTable));
    bool noRoom = true;
    EXPECT_EQ(files.Days().GetSQLDb(191100 + day, &noRoom), nullptr);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&InstallDenyTable));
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
