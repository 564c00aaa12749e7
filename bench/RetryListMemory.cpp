// Memory of a full retry list of position documents: with no MongoDB server
// to be had, JT/T 808 batch items (40 bytes with mileage, signal and
// satellite items, as terminals send them) go through the position processor
// (`Trace` 1) until the retry list holds CVehiclePathData::MAX_FAILED_DOCUMENTS
// documents. Reports the resident size of the process before and after (MB,
// from /proc/self/statm) and the bytes each waiting document costs. A
// program of its own, so that no other benchmark's memory is counted.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ResidentMemory.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

void BM_FullRetryList(benchmark::State& state) {
  TempPlatformRoot root;
  root.WriteFile("database.ini", "[Trace]\nMongoDB=1\n");
  CServerConfig config;
  config.LoadMongoDBConfig();  // no client manager: every insert fails
  SetConsoleSinkForTests([](const std::string&) {});
  CJT808DevRegisterCache registrations;
  CFenceAlarmCache fences;
  CDrivingAreaCache areas;
  for (auto _ : state) {
    CVehiclePathData paths;
    CRedisDevStatusCmd cmd;
    const size_t count = CVehiclePathData::MAX_FAILED_DOCUMENTS;
    const double before = ResidentMb();
    for (size_t i = 0; i < count; ++i) {
      const std::string item = gwtest::LocationItem(static_cast<uint8_t>(i % 60));
      cmd.ProcBatchGpsData("13800138000", reinterpret_cast<const uint8_t*>(item.data()),
                           static_cast<uint32_t>(item.size()));
    }
    const double full = ResidentMb();
    state.counters["documents"] = static_cast<double>(paths.GetFailedCount());
    state.counters["rss_before_mb"] = before;
    state.counters["rss_full_mb"] = full;
    state.counters["bytes_per_document"] = (full - before) * 1024.0 * 1024.0 / count;
  }
  SetConsoleSinkForTests(nullptr);
}

}  // namespace

BENCHMARK(BM_FullRetryList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
