// One prepared statement of an SQLite connection, used to read integers row
// by row. The constructor throws SQLiteStatement::Error when the text cannot
// be prepared (SQLiteWrapper::Prepare turns that into a null result). The
// statement is finalized when the object goes; destroy it before its
// connection is closed. One thread at a time.
#pragma once

#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class SQLiteStatement {
 public:
  // Carries the connection's error text, or "stmt_ is 0" when the text held
  // nothing to compile.
  class Error : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  SQLiteStatement(const char* sql, sqlite3* db);
  ~SQLiteStatement();

  SQLiteStatement(const SQLiteStatement&) = delete;
  SQLiteStatement& operator=(const SQLiteStatement&) = delete;

  // True when a row is current. At the end (SQLITE_DONE) the statement is
  // reset, so the next call starts again from the first row; errors give
  // false.
  bool NextRow();
  // Column `index` of the current row as an int.
  int ColumnInt(int index);

 private:
  sqlite3_stmt* m_pStmt = nullptr;
};
