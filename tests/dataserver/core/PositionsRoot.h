// What the tests of the position processors share: a platform root whose
// "..\database.ini" points [MongoDB] at the test program's MongoDB test
// server and sets [Trace] MongoDB, with the per-day track files of
// TrackFilesRoot (settings, log, record pool, writer); the client manager
// (databases emptied, indexes created again); fresh device caches and
// writers; a fixed local time; the documents read back as canonical
// extended JSON, and the inserts and updates the driver sent.
// Header only; construct on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/storage/CBatchBacklog.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/MongoIndexes.h"
#include "platform/WinTime.h"
#include "tests/dataserver/storage/KelvaneMongoRoot.h"
#include "tests/dataserver/storage/TrackFilesRoot.h"

namespace postest {

// The local time of every test: 2024-03-05 10:20:30 (a Tuesday).
inline SYSTEMTIME FixedNow() {
  SYSTEMTIME t = {};
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDayOfWeek = 2;
  t.wDay = 5;
  t.wHour = 10;
  t.wMinute = 20;
  t.wSecond = 30;
  return t;
}
constexpr char kCreateTime[] = "2024-03-05 10:20:30";
constexpr char kToday[] = "2024-03-05";

class PositionsRoot {
 public:
  explicit PositionsRoot(int trace)
      : files_(kelvanetest::MongoIni(kelvanetest::SharedServer().Port()) +
               "[Trace]\nMongoDB=" + std::to_string(trace) + "\n") {
    platform::SetLocalTimeForTests([](SYSTEMTIME* t) { *t = FixedNow(); });
    manager_ = std::make_unique<CMongoDBManager>();
    kelvanetest::DropDatabases(*manager_);
    CreateMongoIndexes();
    recorder_.Install(*manager_);
  }
  ~PositionsRoot() { platform::SetLocalTimeForTests(nullptr); }
  PositionsRoot(const PositionsRoot&) = delete;
  PositionsRoot& operator=(const PositionsRoot&) = delete;

  CRedisDevStatusCmd& Cmd() { return cmd_; }
  CMongoDBManager& Manager() { return *manager_; }
  CVehiclePathData& Paths() { return paths_; }
  daytest::TrackFilesRoot& Files() { return files_; }
  kelvanetest::InsertRecorder& Recorder() { return recorder_; }
  ConsoleCapture& Console() { return files_.Console(); }

  // Writes the position documents that wait in batches.
  void FlushBatches() { paths_.Stop(); }

  std::vector<std::string> Find(const char* collection, const std::string& filter = "{}") {
    return kelvanetest::FindAll(*manager_, "vehicle", collection, filter);
  }
  std::vector<std::string> Routes() { return Find("drivingroute"); }
  std::vector<std::string> LastRoutes() { return Find("drivinglastroute"); }
  std::vector<std::string> Alarms() { return Find("devalarm"); }

  // Writes what the track writer holds and returns the rows of a day file
  // (none when it does not exist).
  std::vector<daytest::Row> DayRows(const std::string& day) {
    files_.Writer().ProcSQLData();
    if (!std::filesystem::exists(files_.DayPath(day))) return {};
    return files_.RowsOf(day);
  }

 private:
  kelvanetest::InsertRecorder recorder_;  // outlives the manager's clients
  daytest::TrackFilesRoot files_;
  std::unique_ptr<CMongoDBManager> manager_;
  CJT808DevRegisterCache registrations_;
  CFenceAlarmCache fences_;
  CDrivingAreaCache areas_;
  CMongoDocWriter docWriter_;
  CVehiclePathData paths_;
  CBatchBacklog backlog_;
  CRedisDevStatusCmd cmd_;
};

using kelvanetest::Canonical;

}  // namespace postest
