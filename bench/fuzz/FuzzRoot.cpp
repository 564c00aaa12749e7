// The process-wide setting of a fuzz target (see FuzzRoot.h).
#include "bench/fuzz/FuzzRoot.h"

#include "dataserver/core/ConsoleOutput.h"
#include "framework/StringHelpers.h"
#include "platform/WinTime.h"

FuzzRoot& FuzzRoot::Instance(int32_t trace) {
  static FuzzRoot root(trace);
  return root;
}

FuzzRoot::FuzzRoot(int32_t trace) {
  // Every line is formatted, so a bad argument shows, and then dropped.
  SetConsoleSinkForTests([](const std::string&) {});
  // Documents and day keys that carry the local time come out the same on
  // every run: 2024-03-05 10:20:30.
  platform::SetLocalTimeForTests([](SYSTEMTIME* t) {
    *t = SYSTEMTIME{};
    t->wYear = 2024;
    t->wMonth = 3;
    t->wDayOfWeek = 2;
    t->wDay = 5;
    t->wHour = 10;
    t->wMinute = 20;
    t->wSecond = 30;
  });
  root_.WriteFile("Hobrant.ini", "[Settings]\nGPSStore=C:\\gZORVStore\\\n");
  root_.WriteFile("database.ini", "[Trace]\nMongoDB=" + std::to_string(trace) + "\n");
  config_ = std::make_unique<CServerConfig>();
  config_->LoadMongoDBConfig();
  // The first processor constructed is the process-wide one, with the data
  // server's tables.
  cmd_ = std::make_unique<CRedisDevStatusCmd>();
}

std::string FuzzRoot::CacheDataDir() const { return WStringToString(config_->GetCacheDataDir()); }
