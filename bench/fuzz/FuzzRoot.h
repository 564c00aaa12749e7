// The process-wide setting of a fuzz target: a temporary platform root whose
// "..\Hobrant.ini" puts the store on C: and whose "..\database.ini" selects
// the storage path (Trace 0: per-day track files; 1: MongoDB documents), the
// settings object read from it, a fixed local time, console lines formatted
// and dropped, and the data server's device-status processor. No MongoDB
// client manager and no Redis writer exist, so every database write is built
// and then given up at once, without a connection.
// Built once, on the fuzzer's thread, before the first input (Instance).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dataserver/core/CRedisDevStatusCmd.h"
#include "dataserver/core/CServerConfig.h"
#include "tests/support/TempPlatformRoot.h"

class FuzzRoot {
 public:
  // The root of the process, built on the first call with `trace`; later
  // calls return it whatever they pass.
  static FuzzRoot& Instance(int32_t trace);

  const TempPlatformRoot& Root() const { return root_; }
  CServerConfig& Config() { return *config_; }
  // The store's directories in Windows form, with their backslash.
  std::string CacheDataDir() const;
  std::wstring GpsDataDir() const { return config_->GetGpsDataDir(); }

 private:
  explicit FuzzRoot(int32_t trace);

  TempPlatformRoot root_{"Kelvane"};
  std::unique_ptr<CServerConfig> config_;
  std::unique_ptr<CRedisDevStatusCmd> cmd_;
};
