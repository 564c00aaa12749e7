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
