// The HTTP day queries: rebuilding records from "drivingroute" documents
// (items_per_second counts documents), and serving a stored day file of
// 100,000 records (7.2 MB) through the request transport on loopback, one
// keep-alive GET per iteration read whole by a raw socket client
// (bytes_per_second counts body bytes).
#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "dataserver/core/CServerConfig.h"
#include "dataserver/httpcmds/CCustomHttpGetCmds.h"
#include "dataserver/httpcmds/CHttpClientSessionManager.h"
#include "dataserver/httpcmds/CHttpTransport.h"
#include "platform/WinPath.h"
#include "tests/dataserver/httpcmds/HttpTestClients.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

// An own-protocol position document as the writer stores it.
bson_t* RouteDocument() {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  return BCON_NEW("_id", BCON_OID(&id), "devIDNO", BCON_UTF8("13800138000"), "plateIdNo",
                  BCON_UTF8("A12345"), "plateColor", BCON_INT32(2), "loc", "{", "lng",
                  BCON_DOUBLE(116.397128), "lat", BCON_DOUBLE(39.916527), "}", "altitude",
                  BCON_INT32(48), "speed", BCON_DOUBLE(62.5), "angle", BCON_INT32(270), "mileage",
                  BCON_DOUBLE(12345.678), "fuel", BCON_DOUBLE(25.0), "datetime",
                  BCON_UTF8("2024-05-01 08:00:05"), "odometerReadings", BCON_INT32(123), "obdRpm",
                  BCON_INT32(2100), "parkingTime", BCON_INT32(0), "networkType", BCON_INT32(3),
                  "zorvStatus", "{", "status0", BCON_INT64(0x8001), "status1", BCON_INT64(2),
                  "status2", BCON_INT64(3), "status3", BCON_INT64(4), "}", "zorvTempSensors", "{",
                  "sensor0", BCON_INT64(-12), "sensor1", BCON_INT64(250), "sensor2", BCON_INT64(0),
                  "sensor3", BCON_INT64(-1), "}", "bBatch", BCON_BOOL(false), "createtime",
                  BCON_UTF8("2024-05-01 08:00:07"));
}

void BM_DecodeRouteDocument(benchmark::State& state) {
  bson_t* document = RouteDocument();
  tagDevGpsRecord record;
  for (auto _ : state) {
    CCustomHttpGetCmds::DecodeRouteDocument(document, &record);
    benchmark::DoNotOptimize(record);
  }
  bson_destroy(document);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeRouteDocument);

void BM_ServeDayFile(benchmark::State& state) {
  constexpr size_t kRecords = 100000;
  TempPlatformRoot root;
  CServerConfig config;
  const std::filesystem::path dir =
      std::filesystem::path(platform::ToNativePath(config.GetGpsDataDir())) / "2024-05-01";
  std::filesystem::create_directories(dir);
  std::string bytes(kRecords * tagDevGpsRecord::SIZE, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  std::ofstream(dir / "13800138000-day.dat", std::ios::binary) << bytes;

  CHttpClientSessionManager sessions;
  CHttpTransport transport(&sessions);
  if (!transport.Start("127.0.0.1", 0)) {
    state.SkipWithError("the transport does not listen");
    return;
  }
  httptest::RawClient client(transport.GetPort());
  const std::string request =
      "GET /gps/2024-05-01/13800138000-day.dat HTTP/1.1\r\nHost: kelvane\r\n\r\n";
  for (auto _ : state) {
    client.Send(request);
    const std::string head = client.ReadUntil("\r\n\r\n");
    const size_t at = head.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 16, nullptr, 10);
    if (length != bytes.size() || client.Take(length).size() != length) {
      state.SkipWithError("short reply");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRecords));
  transport.Stop();
}
BENCHMARK(BM_ServeDayFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
