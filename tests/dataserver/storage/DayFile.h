// Reading a per-day track file back with the SQLite library directly: its
// schema texts (and those a day file is made with), journal mode and rows
// (each column with its storage class), and the blob of "gps_data_struct"
// decoded by offset here, independently of the code under test. Also a
// recorder of the commits that SQLite performs in this process, and a switch
// that makes them fail, both installed on every new connection through
// SQLite's auto-extension mechanism.
// Header only; used from the test's thread (the hooks run on the connection's).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ByteFields.h"

namespace daytest {

// The schema texts of a day file's table and of its indexes (in name order).
inline const char kTableSql[] =
    "CREATE TABLE drivingroute(devIDNO TEXT, gpstime DATETIME, Lat INTEGER, Lng INTEGER, "
    "gnssvalid TINYINT, gps_data_struct BLOB)";
inline const std::vector<std::string> kIndexSql = {
    "CREATE INDEX index_area_search ON drivingroute (gpstime,Lat,Lng)",
    "CREATE INDEX index_gpstime_devidno ON drivingroute (devIDNO, gpstime)"};

// One row of "drivingroute" in rowid order, with the storage class of each column.
struct Row {
  std::string devIDNO;
  std::string gpstime;
  int64_t lat = 0;
  int64_t lng = 0;
  int64_t gnssvalid = 0;
  std::string blob;
  std::vector<int> types;  // sqlite3_column_type of the six columns
};

class DayFile {
 public:
  explicit DayFile(const std::string& nativePath) {
    if (sqlite3_open_v2(nativePath.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << nativePath << ": " << sqlite3_errmsg(db_);
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    // A file that the writer has open may be locked for a moment.
    sqlite3_busy_timeout(db_, 5000);
  }
  ~DayFile() { sqlite3_close(db_); }
  DayFile(const DayFile&) = delete;
  DayFile& operator=(const DayFile&) = delete;

  bool IsOpen() const { return db_ != nullptr; }

  // The texts of the schema's entries of a type ("table", "index"), by name.
  std::vector<std::string> Schema(const std::string& type) {
    return Texts("select sql from sqlite_master where type='" + type + "' order by name");
  }
  std::string JournalMode() {
    std::vector<std::string> mode = Texts("PRAGMA journal_mode");
    return mode.empty() ? "" : mode[0];
  }

  std::vector<Row> Rows() {
    std::vector<Row> rows;
    sqlite3_stmt* stmt = Prepare(
        "select devIDNO, gpstime, Lat, Lng, gnssvalid, gps_data_struct from drivingroute "
        "order by rowid");
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < 6; ++i) row.types.push_back(sqlite3_column_type(stmt, i));
      row.devIDNO = Text(stmt, 0);
      row.gpstime = Text(stmt, 1);
      row.lat = sqlite3_column_int64(stmt, 2);
      row.lng = sqlite3_column_int64(stmt, 3);
      row.gnssvalid = sqlite3_column_int64(stmt, 4);
      const void* blob = sqlite3_column_blob(stmt, 5);
      row.blob.assign(static_cast<const char*>(blob),
                      static_cast<size_t>(sqlite3_column_bytes(stmt, 5)));
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (db_ == nullptr || sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      ADD_FAILURE() << sql << ": " << (db_ != nullptr ? sqlite3_errmsg(db_) : "not open");
    return stmt;
  }
  static std::string Text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  std::vector<std::string> Texts(const std::string& sql) {
    std::vector<std::string> texts;
    sqlite3_stmt* stmt = Prepare(sql);
    while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) texts.push_back(Text(stmt, 0));
    sqlite3_finalize(stmt);
    return texts;
  }

  sqlite3* db_ = nullptr;
};

// The device numbers of the rows, in their order.
inline std::vector<std::string> Devices(const std::vector<Row>& rows) {
  std::vector<std::string> devices;
  for (const Row& row : rows) devices.push_back(row.devIDNO);
  return devices;
}

// The blob of a track record, read by offset (little-endian).
struct Item {
  uint16_t id;
  std::string data;
};
struct Blob {
  uint16_t type = 0;
  uint16_t pad2 = 0;
  int32_t lat = 0;
  int32_t lng = 0;
  uint16_t altitude = 0;
  uint16_t speed = 0;
  uint16_t direction = 0;
  uint16_t pad18 = 0;
  uint32_t gpsTime = 0;
  uint32_t itemBytes = 0;
  std::vector<Item> items;
};

inline Blob DecodeBlob(const std::string& b) {
  Blob blob;
  if (b.size() < 28) {
    ADD_FAILURE() << "blob of " << b.size() << " bytes";
    return blob;
  }
  blob.type = static_cast<uint16_t>(ReadLEAt(b, 0, 2));
  blob.pad2 = static_cast<uint16_t>(ReadLEAt(b, 2, 2));
  blob.lat = static_cast<int32_t>(ReadLEAt(b, 4, 4));
  blob.lng = static_cast<int32_t>(ReadLEAt(b, 8, 4));
  blob.altitude = static_cast<uint16_t>(ReadLEAt(b, 12, 2));
  blob.speed = static_cast<uint16_t>(ReadLEAt(b, 14, 2));
  blob.direction = static_cast<uint16_t>(ReadLEAt(b, 16, 2));
  blob.pad18 = static_cast<uint16_t>(ReadLEAt(b, 18, 2));
  blob.gpsTime = ReadLEAt(b, 20, 4);
  blob.itemBytes = ReadLEAt(b, 24, 4);
  EXPECT_EQ(b.size(), 28u + blob.itemBytes) << "blob size";
  size_t at = 28;
  while (at + 3 <= b.size()) {
    Item item;
    item.id = static_cast<uint16_t>(ReadLEAt(b, at, 2));
    const size_t length = static_cast<uint8_t>(b[at + 2]);
    if (at + 3 + length > b.size()) {
      ADD_FAILURE() << "item " << item.id << " runs past the blob";
      break;
    }
    item.data = b.substr(at + 3, length);
    blob.items.push_back(item);
    at += 3 + length;
  }
  EXPECT_EQ(at, b.size()) << "items end with the blob";
  return blob;
}

inline std::vector<uint16_t> ItemIds(const Blob& blob) {
  std::vector<uint16_t> ids;
  for (const Item& item : blob.items) ids.push_back(item.id);
  return ids;
}

// Every commit that SQLite performs on a connection opened while a
// CommitWatch lives: the file name of each commit in order, and the number
// of commits still to fail (a failing commit hook turns COMMIT into ROLLBACK).
class CommitWatch {
 public:
  CommitWatch() {
    Current() = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install));
  }
  ~CommitWatch() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    Current() = nullptr;
  }
  CommitWatch(const CommitWatch&) = delete;
  CommitWatch& operator=(const CommitWatch&) = delete;

  void FailNext(int count) {
    std::lock_guard<std::mutex> guard(mutex_);
    failures_ = count;
  }
  // File names (without directory) of the commits so far, failed ones included.
  std::vector<std::string> Commits() {
    std::lock_guard<std::mutex> guard(mutex_);
    return commits_;
  }

 private:
  static CommitWatch*& Current() {
    static CommitWatch* current = nullptr;
    return current;
  }
  static int Install(sqlite3* db, const char**, const sqlite3_api_routines*) {
    sqlite3_commit_hook(db, &OnCommit, db);
    return SQLITE_OK;
  }
  static int OnCommit(void* context) {
    CommitWatch* watch = Current();
    if (watch == nullptr) return 0;
    sqlite3* db = static_cast<sqlite3*>(context);
    const char* file = sqlite3_db_filename(db, "main");
    std::lock_guard<std::mutex> guard(watch->mutex_);
    watch->commits_.push_back(
        std::filesystem::path(file != nullptr ? file : "").filename().string());
    if (watch->failures_ > 0) {
      --watch->failures_;
      return 1;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::string> commits_;
  int failures_ = 0;
};

}  // namespace daytest
