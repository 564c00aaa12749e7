// Memory of a full retry list of position documents: with no MongoDB server
// to be had, JT/T 808 batch items (40 bytes with mileage, signal and
// satellite items, as terminals send them) go through the position processor
// (`Trace` 1) until the retry list holds CVehiclePathData::MAX_FAILED_DOCUMENTS
// documents. Reports the resident size of the process before and after (MB,
// from /proc/self/statm) and the bytes each waiting document costs. A
// program of its own, so that no other benchmark's memory is counted; the
// memory benchmark runs first.
//
// The same of the held writes: with a MongoDB address on which nothing
// listens, the batch items' last-position updates are held until
// CMongoDocWriter::MAX_HELD_WRITES wait (the positions themselves are
// dropped at once, so that only the held writes grow).
//
// The rate at which the held writes go out once the server is back: 20,000
// last-position updates of 100 devices held during an outage, against the
// same updates sent one by one, as the workers send them when nothing is
// held; alone (argument 0), or alternating with alarm updates of the same
// devices (argument 1), as a device that reports alarms makes them. The rate
// counts from the first command that the server took (the driver looks at a
// lost server again only after up to 5 seconds), and the commands are
// counted.
//
// Also the time to write a retry list of 200,000 such documents once the
// server is back after an outage (a position reaches the server, then the
// sender's pass writes the list, a slice at a time), against a plain
// unordered insert_many of the same documents, read back from the server,
// into an empty collection. Both go to the MongoDB test server; reported as
// documents per second.
//
// And the same retry list of 200,000 documents written while 8 worker
// threads insert new positions at 1,000 a second in all, as the gateway's
// workers do after an outage: the time until the list is written (the
// catch-up) and the slowest worker call, which is to wait on no catch-up.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/ResidentMemory.h"
#include "dataserver/core/CDrivingAreaCache.h"
#include "dataserver/core/CFenceAlarmCache.h"
#include "dataserver/core/CJT808DevRegisterCache.h"
#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "dataserver/storage/CVehiclePathData.h"
#include "dataserver/storage/MongoIndexes.h"
#include "dataserver/storage/tagPathBatch.h"
#include "tests/dataserver/core/GwPacketFixtures.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/MongoTestServer.h"
#include "tests/support/TempPlatformRoot.h"

namespace {

// Feeds JT/T 808 batch items of one device through the position processor
// until `full` says so (or `most` items went in); the process's resident
// size before and after, and the bytes each of `count` waiting things cost,
// go to the benchmark's counters.
void FillWithBatchItems(benchmark::State& state, CRedisDevStatusCmd& cmd, size_t most,
                        const std::function<bool()>& full, const char* perItem, size_t count) {
  malloc_trim(0);  // what an earlier benchmark freed does not count
  const double before = ResidentMb();
  size_t items = 0;
  for (size_t i = 0; i < most && !full(); ++i, ++items) {
    const std::string item = gwtest::LocationItem(static_cast<uint8_t>(i % 60));
    cmd.ProcBatchGpsData("13800138000", reinterpret_cast<const uint8_t*>(item.data()),
                         static_cast<uint32_t>(item.size()));
  }
  const double after = ResidentMb();
  state.counters["rss_before_mb"] = before;
  state.counters["rss_full_mb"] = after;
  state.counters[perItem] = (after - before) * 1024.0 * 1024.0 / static_cast<double>(count);
  state.counters["items"] = static_cast<double>(items);
}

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
    FillWithBatchItems(state, cmd, count, [] { return false; }, "bytes_per_document", count);
    state.counters["documents"] = static_cast<double>(paths.GetFailedCount());
  }
  SetConsoleSinkForTests(nullptr);
}

void BM_FullHeldWrites(benchmark::State& state) {
  TempPlatformRoot root;
  root.WriteFile("database.ini", "[MongoDB]\nIP=127.0.0.1\nPort=" +
                                     std::to_string(FreeLoopbackPort()) +
                                     "\nUser=\nPassword=\n[Trace]\nMongoDB=1\n");
  CServerConfig config;
  SetConsoleSinkForTests([](const std::string&) {});
  CMongoDBManager manager;  // nothing listens: every write fails
  CJT808DevRegisterCache registrations;
  CFenceAlarmCache fences;
  CDrivingAreaCache areas;
  for (auto _ : state) {
    CVehiclePathData paths;
    paths.SetFailedLimitForTests(0);
    CMongoDocWriter writer;
    CRedisDevStatusCmd cmd;
    const size_t count = CMongoDocWriter::MAX_HELD_WRITES;
    FillWithBatchItems(state, cmd, 2 * count, [&] { return writer.GetHeldCount() >= count; },
                       "bytes_per_write", count);
    state.counters["writes"] = static_cast<double>(writer.GetHeldCount());
  }
  SetConsoleSinkForTests(nullptr);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The documents stored in "vehicle"."drivingroute", copied; null when the
// read failed.
std::vector<BsonDocPtr> ReadBack(mongoc_collection_t* coll) {
  std::vector<BsonDocPtr> documents;
  bson_t* filter = bson_new();
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, nullptr, nullptr);
  const bson_t* document;
  while (mongoc_cursor_next(cursor, &document)) documents.push_back(bson_copy(document));
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) documents.clear();
  mongoc_cursor_destroy(cursor);
  bson_destroy(filter);
  return documents;
}

// A MongoDB test server, the data server's settings pointing at it with
// every position stored in MongoDB, the caches that the position processor
// needs, and the console silenced.
class RetryListWorld {
 public:
  ~RetryListWorld() { SetConsoleSinkForTests(nullptr); }
  // False (the benchmark skipped) when the server does not start.
  bool Start(benchmark::State& state) {
    if (!server_.Start()) {
      state.SkipWithError("no MongoDB test server");
      return false;
    }
    root_.WriteFile("database.ini", "[MongoDB]\nIP=127.0.0.1\nPort=" +
                                        std::to_string(server_.Port()) +
                                        "\nUser=\nPassword=\n[Trace]\nMongoDB=1\n");
    config_ = std::make_unique<CServerConfig>();
    config_->LoadMongoDBConfig();
    SetConsoleSinkForTests([](const std::string&) {});
    return true;
  }
  // The outage and the server's return: fills the retry list of `paths`
  // with `count` JT/T 808 batch items through the position processor while
  // no client manager exists (every insert fails), then starts the manager.
  std::unique_ptr<CMongoDBManager> Outage(CVehiclePathData& paths, size_t count) {
    CRedisDevStatusCmd cmd;
    for (size_t i = 0; i < count && paths.GetFailedCount() < count; ++i) {
      const std::string item = gwtest::LocationItem(static_cast<uint8_t>(i % 60));
      cmd.ProcBatchGpsData("13800138000", reinterpret_cast<const uint8_t*>(item.data()),
                           static_cast<uint32_t>(item.size()));
    }
    return std::make_unique<CMongoDBManager>();
  }

 private:
  MongoTestServer server_;
  TempPlatformRoot root_;
  std::unique_ptr<CServerConfig> config_;
  CJT808DevRegisterCache registrations_;
  CFenceAlarmCache fences_;
  CDrivingAreaCache areas_;
};

void BM_RetryListAfterOutage(benchmark::State& state) {
  constexpr size_t kDocuments = 200000;
  RetryListWorld world;
  if (!world.Start(state)) return;
  for (auto _ : state) {
    CVehiclePathData paths;
    auto manager = world.Outage(paths, kDocuments);
    const size_t waiting = paths.GetFailedCount();
    auto start = std::chrono::steady_clock::now();
    // A position reaches the server, then the sender's pass writes the list.
    paths.AddRecord("vehicle", "drivingroute", BCON_NEW("devIDNO", BCON_UTF8("13800138000")));
    paths.RetryFailed();
    const double retrySeconds = SecondsSince(start);
    const size_t left = paths.GetFailedCount();

    tagMongoc_Client_S* client = manager->GetAClient();
    mongoc_collection_t* coll = manager->GetCollection(client, "vehicle", "drivingroute");
    std::vector<BsonDocPtr> documents = ReadBack(coll);
    bson_error_t error;
    mongoc_collection_drop(coll, &error);
    CreateMongoIndexes();
    bson_t* options = BCON_NEW("ordered", BCON_BOOL(false));
    start = std::chrono::steady_clock::now();
    const bool plainOk = mongoc_collection_insert_many(
        coll, const_cast<const bson_t**>(documents.data()), documents.size(), options, nullptr,
        &error);
    const double plainSeconds = SecondsSince(start);
    bson_destroy(options);
    for (bson_t* document : documents) bson_destroy(document);
    mongoc_collection_drop(coll, &error);
    mongoc_collection_destroy(coll);
    manager->FreeAClient(client);

    if (left != 0 || !plainOk) state.SkipWithError("a write failed");
    state.counters["documents"] = static_cast<double>(waiting);
    state.counters["stored"] = static_cast<double>(documents.size());
    state.counters["retry_s"] = retrySeconds;
    state.counters["plain_s"] = plainSeconds;
    state.counters["retry_docs_per_s"] = static_cast<double>(waiting + 1) / retrySeconds;
    state.counters["plain_docs_per_s"] = static_cast<double>(documents.size()) / plainSeconds;
  }
}

// A position document of device `device`, with the fields of a JT/T 808 one.
bson_t* WorkerPosition(int device, int n) {
  const std::string name = "13900" + std::to_string(100000 + device);
  return BCON_NEW("devIDNO", BCON_UTF8(name.c_str()), "plateIdNo", BCON_UTF8("B12345"),
                  "datetime", BCON_UTF8("2019-10-10 10:00:00"), "date", BCON_UTF8("2019-10-10"),
                  "loc", "{", "lng", BCON_DOUBLE(116.4), "lat", BCON_DOUBLE(39.9), "}",
                  "altitude", BCON_INT32(40), "speed", BCON_DOUBLE(n % 120), "angle",
                  BCON_INT32(n % 360), "mileage", BCON_DOUBLE(n * 0.1), "fuel", BCON_DOUBLE(30.5),
                  "statusDWord", BCON_INT64(3), "alarmsDWord", BCON_INT64(0), "gnssvalid",
                  BCON_INT32(1));
}

// The longest time that the server took to answer an insert of one
// document (from the command's start to its reply), in microseconds: what a
// worker's call waits for the server itself.
struct SlowestSingleInsert {
  static void Succeeded(const mongoc_apm_command_succeeded_t* event) {
    bson_iter_t n;
    if (std::string(mongoc_apm_command_succeeded_get_command_name(event)) != "insert" ||
        !bson_iter_init_find(&n, mongoc_apm_command_succeeded_get_reply(event), "n") ||
        bson_iter_as_int64(&n) != 1)
      return;
    auto* self = static_cast<SlowestSingleInsert*>(mongoc_apm_command_succeeded_get_context(event));
    const int64_t us = mongoc_apm_command_succeeded_get_duration(event);
    int64_t seen = self->us.load();
    while (us > seen && !self->us.compare_exchange_weak(seen, us)) {
    }
  }
  std::atomic<int64_t> us{0};
};

void BM_RetryListCatchUpUnderLoad(benchmark::State& state) {
  constexpr size_t kDocuments = 200000;
  constexpr int kWorkers = 8;
  constexpr int kPerSecond = 1000;  // all workers together
  constexpr double kLimitSeconds = 180;
  RetryListWorld world;
  if (!world.Start(state)) return;
  for (auto _ : state) {
    CVehiclePathData paths;
    auto manager = world.Outage(paths, kDocuments);
    const size_t waiting = paths.GetFailedCount();
    SlowestSingleInsert server;
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_succeeded_cb(callbacks, &SlowestSingleInsert::Succeeded);
    manager->SetApmCallbacksForTests(callbacks, &server);
    paths.Start();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    // Each worker's calls: when each began (s after the start) and how long it took (ms).
    std::vector<std::vector<std::pair<double, double>>> calls(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        const auto period = std::chrono::microseconds(1000000 * kWorkers / kPerSecond);
        auto next = start + period * w / kWorkers;
        for (int n = 0; !done.load(); ++n) {
          std::this_thread::sleep_until(next);
          next += period;
          const auto before = std::chrono::steady_clock::now();
          paths.Add("vehicle", "drivingroute", WorkerPosition(w, n), false);
          calls[w].emplace_back(std::chrono::duration<double>(before - start).count(),
                                SecondsSince(before) * 1000.0);
        }
      });
    }
    double catchUpSeconds = 0;
    while (paths.GetFailedCount() > 0 && SecondsSince(start) < kLimitSeconds)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    catchUpSeconds = SecondsSince(start);
    const size_t left = paths.GetFailedCount();
    // A second more of load after the catch-up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    done = true;
    for (std::thread& worker : workers) worker.join();
    const double loadSeconds = SecondsSince(start);
    paths.Stop();
    const int64_t stored = [&] {
      tagMongoc_Client_S* client = manager->GetAClient();
      mongoc_collection_t* coll = manager->GetCollection(client, "vehicle", "drivingroute");
      bson_t* filter = bson_new();
      bson_error_t error;
      const int64_t count =
          mongoc_collection_count_documents(coll, filter, nullptr, nullptr, nullptr, &error);
      bson_destroy(filter);
      mongoc_collection_drop(coll, &error);
      mongoc_collection_destroy(coll);
      manager->FreeAClient(client);
      return count;
    }();
    manager->SetApmCallbacksForTests(nullptr, nullptr);
    mongoc_apm_callbacks_destroy(callbacks);

    std::vector<std::pair<double, double>> all;
    for (const auto& worker : calls) all.insert(all.end(), worker.begin(), worker.end());
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    const auto slowest = all.empty() ? std::pair<double, double>() : all.back();
    const double p99 = all.empty() ? 0 : all[all.size() * 99 / 100].second;

    if (left != 0) state.SkipWithError("the retry list was not written in time");
    state.counters["documents"] = static_cast<double>(waiting);
    state.counters["catch_up_s"] = catchUpSeconds;
    state.counters["worker_calls"] = static_cast<double>(all.size());
    state.counters["worker_calls_per_s"] = static_cast<double>(all.size()) / loadSeconds;
    state.counters["slowest_call_ms"] = slowest.second;
    state.counters["slowest_call_at_s"] = slowest.first;
    state.counters["p99_call_ms"] = p99;
    state.counters["slowest_single_insert_ms"] = static_cast<double>(server.us.load()) / 1000.0;
    state.counters["stored"] = static_cast<double>(stored);
  }
}

// An upsert of device `device`'s last position, as the last-position writer
// makes it (the fields that matter for its size).
tagMongoUpdate LastPosition(int device, int n) {
  const std::string name = "13800" + std::to_string(100000 + device);
  return {BCON_NEW("devIDNO", BCON_UTF8(name.c_str()), "date", BCON_UTF8("2019-10-10")),
          BCON_NEW("$set", "{", "event", BCON_UTF8("status"), "speed", BCON_DOUBLE(n * 0.1),
                   "datetime", BCON_UTF8("2019-10-10 10:00:00"), "statusDWord", BCON_INT64(n),
                   "loc", "{", "lng", BCON_DOUBLE(116.4), "lat", BCON_DOUBLE(39.9), "}", "}"),
          BCON_NEW("upsert", BCON_BOOL(true))};
}

// An update of device `device`'s alarm document of the day, as the alarm
// writer makes it: an update-many with upsert that sets one alarm.
tagMongoUpdate Alarm(int device, int n) {
  const std::string name = "13800" + std::to_string(100000 + device);
  return {BCON_NEW("devIdno", BCON_UTF8(name.c_str()), "date", BCON_UTF8("2019-10-10")),
          BCON_NEW("$set", "{", "alarms.2_0", "{", "alarmType", BCON_INT32(2), "alarmInfo",
                   BCON_INT32(0), "param0", BCON_INT64(n), "param1", BCON_INT64(0), "param2",
                   BCON_INT64(0), "param3", BCON_INT64(0), "desc", BCON_UTF8(""), "}", "}"),
          BCON_NEW("upsert", BCON_BOOL(true))};
}

// The i-th write of the benchmark: a last position, or every other one an
// alarm when `alarms`.
struct HeldBenchWrite {
  const char* collection;
  bool many;
  tagMongoUpdate update;
};
HeldBenchWrite BenchWrite(int i, bool alarms) {
  if (alarms && i % 2 == 1) return {"devalarm", true, Alarm(i % 100, i)};
  return {"drivinglastroute", false, LastPosition(i % 100, i)};
}

// The update commands that the server took, and when it took the first.
struct TakenUpdates {
  static void Succeeded(const mongoc_apm_command_succeeded_t* event) {
    if (std::string(mongoc_apm_command_succeeded_get_command_name(event)) != "update") return;
    auto* self = static_cast<TakenUpdates*>(mongoc_apm_command_succeeded_get_context(event));
    if (self->commands++ == 0) self->first = std::chrono::steady_clock::now();
  }
  std::atomic<size_t> commands{0};
  std::chrono::steady_clock::time_point first;
};

void BM_HeldWritesAfterOutage(benchmark::State& state) {
  constexpr int kWrites = 20000;
  const bool alarms = state.range(0) != 0;
  MongoTestServer server;
  if (!server.Start()) {
    state.SkipWithError("no MongoDB test server");
    return;
  }
  TempPlatformRoot root;
  root.WriteFile("database.ini", "[MongoDB]\nIP=127.0.0.1\nPort=" + std::to_string(server.Port()) +
                                     "\nUser=\nPassword=\n");
  CServerConfig config;
  SetConsoleSinkForTests([](const std::string&) {});
  CMongoDBManager manager;
  for (auto _ : state) {
    // Set up while no client is lent out.
    TakenUpdates taken;
    mongoc_apm_callbacks_t* callbacks = mongoc_apm_callbacks_new();
    mongoc_apm_set_command_succeeded_cb(callbacks, &TakenUpdates::Succeeded);
    manager.SetApmCallbacksForTests(callbacks, &taken);
    CMongoDocWriter writer;
    server.Stop();  // the outage
    for (int i = 0; i < kWrites; ++i) {
      HeldBenchWrite write = BenchWrite(i, alarms);
      writer.Update("vehicle", write.collection, &write.update, write.many);
    }
    const size_t held = writer.GetHeldCount();
    auto start = std::chrono::steady_clock::now();
    if (!server.Start()) break;  // back, empty
    while (writer.GetHeldCount() > 0 && SecondsSince(start) < 120)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double heldSeconds = SecondsSince(start);
    const size_t left = writer.GetHeldCount();
    // The driver looks at a lost server again after up to 5 s: the rate
    // counts from the first command that the server took.
    const double sendSeconds = SecondsSince(taken.first);
    manager.SetApmCallbacksForTests(nullptr, nullptr);  // the sender is idle
    mongoc_apm_callbacks_destroy(callbacks);

    tagMongoc_Client_S* client = manager.GetAClient();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kWrites; ++i) {
      HeldBenchWrite write = BenchWrite(i, alarms);
      mongoc_collection_t* coll = manager.GetCollection(client, "vehicle", write.collection);
      if (write.many) {
        manager.ReplaceCollections(coll, &write.update);
      } else {
        manager.ReplaceCollection(coll, &write.update);
      }
      mongoc_collection_destroy(coll);
      for (bson_t* document : {write.update.selector, write.update.update, write.update.options})
        bson_destroy(document);
    }
    const double plainSeconds = SecondsSince(start);
    manager.FreeAClient(client);

    if (left != 0) state.SkipWithError("held writes left");
    state.counters["held"] = static_cast<double>(held);
    state.counters["held_s"] = heldSeconds;
    state.counters["plain_s"] = plainSeconds;
    state.counters["held_commands"] = static_cast<double>(taken.commands.load());
    state.counters["held_writes_per_s"] = static_cast<double>(held) / sendSeconds;
    state.counters["plain_writes_per_s"] = kWrites / plainSeconds;
  }
  SetConsoleSinkForTests(nullptr);
}

}  // namespace

BENCHMARK(BM_FullRetryList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullHeldWrites)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetryListAfterOutage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeldWritesAfterOutage)->ArgName("alarms")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetryListCatchUpUnderLoad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
