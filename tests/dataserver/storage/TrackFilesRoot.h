// What the tests of the per-day track files share: a platform root whose
// TraceData directory is C:\gZORVStore\TraceData\, the process log below the
// program directory, the settings, the record pool, the day files and the
// writer (the newest of each is the process-wide one while the fixture
// lives), console capture, and helpers to build records and read the log.
// Header only; construct on the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/SqliteManager.h"
#include "framework/xFileLog.h"
#include "tests/dataserver/storage/DayFile.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/TempPlatformRoot.h"
#include "tests/support/TestFiles.h"

namespace daytest {

// PackedDateTime of a date and time.
inline uint32_t Packed(int year, int month, int day, int hour = 8, int minute = 30,
                       int second = 5) {
  return static_cast<uint32_t>((year - 2000) & 0x3F) | static_cast<uint32_t>(month & 0xF) << 6 |
         static_cast<uint32_t>(day & 0x1F) << 10 | static_cast<uint32_t>(hour & 0x1F) << 15 |
         static_cast<uint32_t>(minute & 0x3F) << 20 | static_cast<uint32_t>(second) << 26;
}

class TrackFilesRoot {
 public:
  // databaseIni: the content of "..\database.ini", when the test needs one.
  explicit TrackFilesRoot(const std::string& databaseIni = "") {
    root_.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
    if (!databaseIni.empty()) root_.WriteFile("database.ini", databaseIni);
    log_.Init(root_.ProgramDirW() + L"TestLog\\", L"kelvane.txt");
    config_ = std::make_unique<CServerConfig>();
    pool_ = std::make_unique<CSqlDataPool>();
    dbs_ = std::make_unique<CSQLiteDBs>();
    dbs_->Init();
    writer_ = std::make_unique<SqliteManager>();
  }
  ~TrackFilesRoot() {
    writer_->StopAndWait();
    SqliteManager::SetRowHookForTests(nullptr);
    writer_.reset();
    dbs_.reset();
    pool_.reset();
  }

  SqliteManager& Writer() { return *writer_; }
  CSQLiteDBs& Days() { return *dbs_; }
  CSqlDataPool& Pool() { return *pool_; }
  ConsoleCapture& Console() { return console_; }
  const TempPlatformRoot& Root() const { return root_; }

  // Native path of a day file, e.g. DayPath("2019-12-31.dat").
  std::string DayPath(const std::string& name) const {
    return root_.Native("drives/c/gZORVStore/TraceData/" + name);
  }
  std::vector<Row> RowsOf(const std::string& name) const {
    DayFile file(DayPath(name));
    return file.Rows();
  }

  std::string Log() const { return ReadFilesBelow(root_.ProgramDir() + "/TestLog"); }
  size_t LogCount(const std::string& text) const { return CountOccurrences(Log(), text); }

  // A record from the pool with the device, GNSS time and latitude given
  // and one item, pushed to the writer.
  SqlData* Push(const std::string& device, uint32_t gpsTime, int32_t lat = 30000000) {
    SqlData* record = pool_->Get();
    record->Reset();
    tagSqlDataHeader header;
    EXPECT_TRUE(header.SetDevIDNO(device.c_str()));
    header.type = SDTYPE_JT808_GPS;
    header.lat = lat;
    header.lng = 120000000;
    header.gpsTime = gpsTime;
    record->SetHeader(header);
    record->AddItem(0x30, 1, "\x1F");
    record->gnssValid = 1;
    writer_->Push(record);
    return record;
  }

 private:
  TempPlatformRoot root_;
  xFileLog log_;
  std::unique_ptr<CServerConfig> config_;
  std::unique_ptr<CSqlDataPool> pool_;
  std::unique_ptr<CSQLiteDBs> dbs_;
  std::unique_ptr<SqliteManager> writer_;
  ConsoleCapture console_;
};

}  // namespace daytest
