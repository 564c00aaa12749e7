// The SQLite wrapper and statement over the real library: open mode and
// pragmas, the failure lines of the process log, transactions, statements
// that cannot be prepared, and row reading that starts over at the end.
#include "dataserver/storage/SQLiteWrapper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "dataserver/storage/SQLiteStatement.h"
#include "framework/xFileLog.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace {

class SQLiteWrapperTest : public testing::Test {
 protected:
  // The root member is declared before the log, so it already exists when the constructor points
  // the log at its TestLog directory; each test gets a fresh root and log.
  SQLiteWrapperTest() { log.Init(root.ProgramDirW() + L"TestLog\\", L"kelvane.txt"); }

  std::string Log() const { return ReadFilesBelow(root.ProgramDir() + "/TestLog"); }
  // Counts across everything logged since the fixture was built, so each expected count is a total
  // for the whole test, not for the last call.
  size_t LogCount(const std::string& text) const { return CountOccurrences(Log(), text); }
  // Windows form of a file below drive C.
  std::string PathC(const std::string& name) const { return "C:\\" + name; }

  // Returns the first column of the first row as text, or an empty string when preparing or
  // stepping fails; finalizing is harmless even when preparation left the statement null.
  static std::string PragmaText(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string text;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return text;
  }

  TempPlatformRoot root;
  xFileLog log;
};

TEST_F(SQLiteWrapperTest, OpenCreatesTheFileInWalModeWithTheDesignedPragmas) {
  SQLiteWrapper db;
  ASSERT_TRUE(db.Open(PathC("day.dat")));
  // PathC("day.dat") gives "C:\day.dat", which the platform root maps to drives/c/day.dat below
  // its directory.
  EXPECT_TRUE(std::filesystem::exists(root.Native("drives/c/day.dat")));
  EXPECT_EQ(PragmaText(db.Handle(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(PragmaText(db.Handle(), "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(PragmaText(db.Handle(), "PRAGMA wal_autocheckpoint"), "1000");
  EXPECT_EQ(LogCount("SQLiteWrapper::Open dbfile=C:\\day.dat"), 1u) << Log();
}

TEST_F(SQLiteWrapperTest, AReaderHoldingTheFileDelaysOpenInsteadOfFailingIt) {
  // A day file that another program of the platform is reading, in the
  // rollback mode a new file starts in: switching it to WAL needs the reader
  // gone.
  const std::string native = root.Native("drives/c/read.dat");
  // The reader stays inside an open read transaction on a rollback-journal file, so the switch to
  // WAL cannot finish while it is there.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(native.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(reader, "create table t(x); insert into t values(1); begin; select * from t;",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  // The thread ends the read after 300 ms, so Open succeeds only if it waits that long. The join
  // comes before the checks because the thread still uses the reader's handle.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(reader, "commit", nullptr, nullptr, nullptr);
  });
  SQLiteWrapper db;
  EXPECT_TRUE(db.Open(PathC("read.dat"))) << Log();
  release.join();
  EXPECT_EQ(PragmaText(db.Handle(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(LogCount("Failed to PRAGMA"), 0u) << Log();
  sqlite3_close(reader);
}

TEST_F(SQLiteWrapperTest, OpenFailuresAreLoggedAndLeaveNoConnection) {
  struct Case {
    const char* name;
    std::string path;
    std::string content;  // written first when not empty
    std::string line;
  };
  const Case cases[] = {
      {"missing directory", PathC("nowhere\\day.dat"), "",
       "SQLiteWrapper::Open,read write ,dbfile=C:\\nowhere\\day.dat, error=unable to open database "
       "file"},
      {"not a database", PathC("junk.dat"), std::string(4096, 'j'),
       "SQLiteWrapper::Open,Failed to PRAGMA journal_mode=WAL; dbfile=C:\\junk.dat, error=file is "
       "not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 4096 bytes of 'j' are written at the place that PathC("junk.dat") maps to.
    if (!c.content.empty()) root.WriteFile("drives/c/junk.dat", c.content);
    SQLiteWrapper db;
    EXPECT_FALSE(db.Open(c.path));
    EXPECT_EQ(db.Handle(), nullptr);
    EXPECT_EQ(LogCount(c.line), 1u) << Log();
    // Close on a wrapper whose Open failed still reports success.
    EXPECT_TRUE(db.Close());
  }
}

TEST_F(SQLiteWrapperTest, TransactionsDirectStatementsAndClose) {
  SQLiteWrapper db;
  ASSERT_TRUE(db.Open(PathC("day.dat")));
  ASSERT_TRUE(db.DirectStatement("create table t(v INTEGER)"));

  ASSERT_TRUE(db.Begin());
  ASSERT_TRUE(db.DirectStatement("insert into t values(1)"));
  ASSERT_TRUE(db.Rollback());
  ASSERT_TRUE(db.Begin());
  ASSERT_TRUE(db.DirectStatement("insert into t values(2)"));
  // Close commits the transaction that is still open.
  EXPECT_TRUE(db.Close());
  EXPECT_EQ(db.Handle(), nullptr);
  EXPECT_TRUE(db.Close()) << "a second close returns at once";

  // Once closed, the wrapper refuses statements until Open is called again.
  EXPECT_FALSE(db.DirectStatement("select 1")) << "closed";
  ASSERT_TRUE(db.Open(PathC("day.dat")));
  std::unique_ptr<SQLiteStatement> values(db.Prepare("select v from t"));
  ASSERT_NE(values, nullptr);
  ASSERT_TRUE(values->NextRow());
  // Only 2 is stored: the insert of 1 was rolled back, and the insert of 2 was committed by the
  // Close above.
  EXPECT_EQ(values->ColumnInt(0), 2);
  EXPECT_FALSE(values->NextRow());
  values.reset();

  EXPECT_FALSE(db.DirectStatement("insert into missing values(1)"));
  EXPECT_EQ(LogCount("SQLiteWrapper::DirectStatement, Fails, error=no such table: missing"), 1u)
      << Log();
  EXPECT_FALSE(db.Commit()) << "no transaction is open";
  // A close without an open transaction has nothing to commit and logs nothing.
  const size_t failures = LogCount("SQLiteWrapper::DirectStatement, Fails");
  EXPECT_TRUE(db.Close());
  EXPECT_EQ(LogCount("SQLiteWrapper::DirectStatement, Fails"), failures);
  EXPECT_EQ(LogCount("Close db failed"), 0u);
}

TEST_F(SQLiteWrapperTest, PrepareRefusesTextsThatDoNotCompile) {
  SQLiteWrapper db;
  ASSERT_TRUE(db.Open(PathC("day.dat")));
  // The four texts are empty, blank, misspelled, and naming an unknown table; the wrapper returns
  // null for each and logs nothing.
  for (const char* sql : {"", "  ", "selec 1", "select * from missing"}) {
    EXPECT_EQ(db.Prepare(sql), nullptr) << '"' << sql << '"';
  }
  EXPECT_EQ(LogCount("Fails"), 0u) << "preparation failures are not logged";
}

TEST_F(SQLiteWrapperTest, NextRowStartsOverAfterTheLastRow) {
  SQLiteWrapper db;
  ASSERT_TRUE(db.Open(PathC("day.dat")));
  ASSERT_TRUE(db.DirectStatement("create table t(v INTEGER); insert into t values(7),(8)"));
  std::unique_ptr<SQLiteStatement> rows(db.Prepare("select v from t order by v"));
  ASSERT_NE(rows, nullptr);
  // The second round proves that after NextRow returns false once, the next call starts again at
  // the first row (7).
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(rows->NextRow());
    EXPECT_EQ(rows->ColumnInt(0), 7);
    ASSERT_TRUE(rows->NextRow());
    EXPECT_EQ(rows->ColumnInt(0), 8);
    EXPECT_FALSE(rows->NextRow()) << "round " << round;
  }
}

}  // namespace
