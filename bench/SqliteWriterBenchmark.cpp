// The track writer's rate against a plain loop of prepared inserts, and the
// memory a buffered track record costs.
//
// BM_WriterPass: one write pass of the track writer over a store of 100,000
// JT/T 808 records of one day (1000 devices, typical additional items, made
// by the batch-item converter) into a fresh day file.
// BM_PlainInsertLoop: the same rows (texts, integers and blobs prepared
// beforehand) inserted into a fresh file with the same open mode, pragmas,
// table and indexes, in one transaction with one prepared statement.
// Both time the file's creation and the inserts up to the commit; filling
// the store and closing the file are outside the timing. The load harness
// (bench/load) runs the same plain loop against the running program. items_per_second
// is rows per second.
// BM_BufferedRecordMemory: heap bytes per record of a full store (new
// records, and records recycled through a write pass, which keep their
// blob buffer).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/PlainInsertLoop.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/storage/CSQLiteDBs.h"
#include "dataserver/storage/CSqlDataPool.h"
#include "dataserver/storage/CTrackStore.h"
#include "dataserver/storage/JT808TrackConverters.h"
#include "dataserver/storage/SqlData.h"
#include "dataserver/storage/SqliteManager.h"
#include "tests/support/HexBytes.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

constexpr int kRecords = 100000;
constexpr int kDevices = 1000;

// A location item of a batch upload at 2019-10-10 hh:mm:ss with mileage,
// fuel, recorder speed, io status, signal strength and satellite count.
std::string Item(int n) {
  const int seconds = n % 86400;
  auto bcd = [](int v) { return static_cast<char>(((v / 10) << 4) | (v % 10)); };
  std::string item = FromHex("00000000 00000003 0260D760 06F01F80 0032 0258 005A");
  item += FromHex("19 10 10");
  item += bcd(seconds / 3600);
  item += bcd(seconds / 60 % 60);
  item += bcd(seconds % 60);
  item += FromHex("01 04 00003039 02 02 0064 03 02 0258 2A 02 0001 30 01 1F 31 01 0C");
  item[11] = static_cast<char>(n & 0xFF);  // latitudes differ
  return item;
}

// A data server's track-file objects in a temporary platform root.
class TrackFiles {
 public:
  TrackFiles() {
    SetConsoleSinkForTests([](const std::string&) {});
    root_.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
    config_ = std::make_unique<CServerConfig>();
    pool_ = std::make_unique<CSqlDataPool>();
    dbs_ = std::make_unique<CSQLiteDBs>();
    dbs_->Init();
    writer_ = std::make_unique<SqliteManager>();
    for (int n = 0; n < kRecords; ++n) items_.push_back(Item(n));
  }
  ~TrackFiles() {
    writer_.reset();
    dbs_.reset();
    pool_.reset();
    SetConsoleSinkForTests(nullptr);
  }

  // Converts the 100,000 items into the writer's current store.
  void Fill() {
    for (int n = 0; n < kRecords; ++n) {
      const std::string device = "1380013" + std::to_string(8000 + n % kDevices);
      StoreJT808GpsToSqlite(device.c_str(), reinterpret_cast<const uint8_t*>(items_[n].data()),
                            static_cast<uint32_t>(items_[n].size()));
    }
  }
  // Closes and removes the day file and its companions.
  void RemoveDayFile() {
    dbs_->CloseAll();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(DayPath() + suffix);
  }
  std::string DayPath() const {
    return root_.Native("drives/c/gZORVStore/TraceData/" + CSQLiteDBs::DayFileName(191010));
  }

  SqliteManager& Writer() { return *writer_; }
  CSqlDataPool& Pool() { return *pool_; }

 private:
  TempPlatformRoot root_;
  std::unique_ptr<CServerConfig> config_;
  std::unique_ptr<CSqlDataPool> pool_;
  std::unique_ptr<CSQLiteDBs> dbs_;
  std::unique_ptr<SqliteManager> writer_;
  std::vector<std::string> items_;
};

void BM_WriterPass(benchmark::State& state) {
  TrackFiles files;
  for (auto _ : state) {
    state.PauseTiming();
    files.RemoveDayFile();
    files.Fill();
    state.ResumeTiming();
    files.Writer().ProcSQLData();
  }
  files.RemoveDayFile();
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WriterPass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainInsertLoop(benchmark::State& state) {
  TrackFiles files;
  // The same rows, taken from the records the converter makes.
  std::vector<PlainRow> rows;
  files.Fill();
  CTrackStore* store = files.Writer().TakeStore();
  for (const auto& day : store->Days()) {
    for (SqlData* record : day.second) {
      int size = 0;
      const uint8_t* blob = record->GetBlob(&size);
      const tagSqlDataHeader& h = record->Header();
      char time[32];
      std::snprintf(time, sizeof(time), "2019-10-10 %02u:%02u:%02u", (h.gpsTime >> 15) & 0x1F,
                    (h.gpsTime >> 20) & 0x3F, h.gpsTime >> 26);
      rows.push_back({h.devIDNO, time, h.lat, h.lng, record->gnssValid,
                      std::string(reinterpret_cast<const char*>(blob), static_cast<size_t>(size))});
    }
  }
  store->Reset();

  const std::vector<std::string> schema = {
      "create table IF NOT EXISTS drivingroute(devIDNO TEXT, gpstime DATETIME, Lat INTEGER, "
      "Lng INTEGER, gnssvalid TINYINT, gps_data_struct BLOB)",
      "CREATE INDEX index_gpstime_devidno ON drivingroute (devIDNO, gpstime)",
      "CREATE INDEX index_area_search ON drivingroute (gpstime,Lat,Lng)"};
  for (auto _ : state) {
    files.RemoveDayFile();
    const PlainInsertResult result = PlainInsertLoop(files.DayPath(), schema, rows);
    if (!result.ok) state.SkipWithError("insert failed");
    state.SetIterationTime(result.seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_PlainInsertLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_BufferedRecordMemory(benchmark::State& state) {
  TrackFiles files;
  double freshBytes = 0;
  double recycledBytes = 0;
  for (auto _ : state) {
    // New records: the pool makes every one.
    const size_t before = HeapInUse();
    files.Fill();
    freshBytes = static_cast<double>(HeapInUse() - before) / kRecords;
    files.Writer().ProcSQLData();
    files.RemoveDayFile();
    // The same records again, now with the blob buffers of their first pass.
    files.Fill();
    recycledBytes = static_cast<double>(HeapInUse() - before) / kRecords;
    files.Writer().ProcSQLData();
    files.RemoveDayFile();
  }
  state.counters["bytes_per_new_record"] = freshBytes;
  state.counters["bytes_per_recycled_record"] = recycledBytes;
}
BENCHMARK(BM_BufferedRecordMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
