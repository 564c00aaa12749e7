// One prepared statement read row by row (one thread at a time).
#include "dataserver/storage/SQLiteStatement.h"

#include <sqlite3.h>

SQLiteStatement::SQLiteStatement(const char* sql, sqlite3* db) {
  // The legacy interface, as the rest of the day-file code was written for.
  if (sqlite3_prepare(db, sql, -1, &m_pStmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(m_pStmt);
    throw Error(sqlite3_errmsg(db));
  }
  if (m_pStmt == nullptr) throw Error("stmt_ is 0");
}

SQLiteStatement::~SQLiteStatement() {
  if (m_pStmt != nullptr) sqlite3_finalize(m_pStmt);
}

bool SQLiteStatement::NextRow() {
  const int result = sqlite3_step(m_pStmt);
  if (result == SQLITE_ROW) return true;
  if (result == SQLITE_DONE) sqlite3_reset(m_pStmt);
  return false;
}

int SQLiteStatement::ColumnInt(int index) { return sqlite3_column_int(m_pStmt, index); }
