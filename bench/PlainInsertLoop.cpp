// The plain insert loop of the track writer's reference (see
// PlainInsertLoop.h).
#include "bench/PlainInsertLoop.h"

#include <sqlite3.h>

#include <chrono>

#include "dataserver/storage/SQLiteWrapper.h"

namespace {

// Runs the SQL with no row callback. True only on SQLITE_OK, and SQLite's error message is thrown
// away.
bool Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Reads the column as raw bytes, so blobs with zero bytes come back whole. A NULL column gives a
// null pointer and therefore an empty string.
std::string Text(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  return bytes != nullptr ? std::string(static_cast<const char*>(bytes), static_cast<size_t>(size))
                          : std::string();
}

}  // namespace

PlainInsertResult PlainInsertLoop(const std::string& path, const std::vector<std::string>& schema,
                                  const std::vector<PlainRow>& rows) {
  PlainInsertResult result;
  const auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  // If the open fails, the result keeps ok false and seconds 0.
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE,
                      nullptr) != SQLITE_OK) {
    // A failed open can still hand back a handle, so it is closed here.
    sqlite3_close(db);
    return result;
  }
  // A negative cache_size counts KiB rather than pages; for example, a CACHE_SIZE_KIB of 2000
  // sends "cache_size=-2000".
  bool ok = Exec(db, "PRAGMA journal_mode=WAL;") && Exec(db, "PRAGMA synchronous=NORMAL;") &&
            Exec(db, "PRAGMA wal_autocheckpoint=1000;") &&
            Exec(db, "PRAGMA cache_size=-" + std::to_string(SQLiteWrapper::CACHE_SIZE_KIB) + ";");
  // The && stops at the first failed statement, so no later schema statement runs.
  for (const std::string& statement : schema) ok = ok && Exec(db, statement);
  // One transaction covers every insert, so rows are not committed one by one.
  ok = ok && Exec(db, "begin");
  sqlite3_stmt* stmt = nullptr;
  ok = ok && sqlite3_prepare_v2(db,
                                "insert into drivingroute(devIDNO, gpstime, Lat, Lng, "
                                "gnssvalid,gps_data_struct) values(?,?,?,?,?,?)",
                                -1, &stmt, nullptr) == SQLITE_OK;
  if (ok) {
    for (const PlainRow& row : rows) {
      // SQLITE_STATIC binds without copying, so each row's strings must stay alive until the step;
      // the const rows vector outlives the whole loop.
      sqlite3_bind_text(stmt, 1, row.device.data(), static_cast<int>(row.device.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, row.time.data(), static_cast<int>(row.time.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(stmt, 3, row.lat);
      sqlite3_bind_int(stmt, 4, row.lng);
      sqlite3_bind_int(stmt, 5, row.valid);
      sqlite3_bind_blob(stmt, 6, row.blob.data(), static_cast<int>(row.blob.size()),
                        SQLITE_STATIC);
      // The step comes before && ok, so every row is still tried after a failure, while ok stays
      // false.
      ok = sqlite3_step(stmt) == SQLITE_DONE && ok;
      sqlite3_reset(stmt);
    }
    // The commit runs even after a failed row, keeping the rows that did go in.
    ok = Exec(db, "commit") && ok;
  }
  // The clock stops here, so finalize and close are not timed.
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  result.ok = ok;
  return result;
}

bool ReadDayFile(const std::string& path, std::vector<std::string>* schema,
                 std::vector<PlainRow>* rows, std::string* error) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    sqlite3_close(db);
    return false;
  }
  bool ok = false;
  sqlite3_stmt* stmt = nullptr;
  // Sorting on type = 'table' desc puts the table first and then the rest by rowid, so replaying
  // the list creates the table before its indexes.
  if (sqlite3_prepare_v2(db,
                         "select sql from sqlite_master where sql is not null "
                         "order by type = 'table' desc, rowid",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) schema->push_back(Text(stmt, 0));
    sqlite3_finalize(stmt);
    stmt = nullptr;
    // A file with no schema statements counts as unreadable.
    ok = !schema->empty();
  }
  if (ok && sqlite3_prepare_v2(db,
                               "select devIDNO, gpstime, Lat, Lng, gnssvalid, gps_data_struct "
                               "from drivingroute order by rowid",
                               -1, &stmt, nullptr) == SQLITE_OK) {
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
      rows->push_back(PlainRow{Text(stmt, 0), Text(stmt, 1), sqlite3_column_int(stmt, 2),
                               sqlite3_column_int(stmt, 3), sqlite3_column_int(stmt, 4),
                               Text(stmt, 5)});
    }
    // Any end other than SQLITE_DONE fails the read, and the rows already pushed are left in
    // place.
    if (step != SQLITE_DONE) {
      ok = false;
      *error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
  } else if (ok) {
    ok = false;
    *error = sqlite3_errmsg(db);
  } else {
    *error = schema->empty() && sqlite3_errcode(db) == SQLITE_OK ? std::string("no table")
                                                                 : sqlite3_errmsg(db);
  }
  sqlite3_close(db);
  return ok;
}
