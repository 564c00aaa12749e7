// Each device's JT/T 808 terminal registration, the source of plate number
// and plate colour. Devices are keyed by their number (64-byte key) and never
// evicted; a device's record keeps its address for the life of the cache (a
// later registration overwrites its bytes in place). The map is guarded by
// the cache's lock; record bytes are read without it. One global instance
// reached through GetJT808DevRegisterCache.
#pragma once

#include <cstdint>
#include <map>

#include "dataserver/core/DevKey.h"
#include "dataserver/core/tagJT808DevRegister.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CJT808DevRegisterCache : public xSingleInstance<CJT808DevRegisterCache> {
 public:
  static constexpr uint32_t POOL_SIZE = 100;

  // Creates the record pool.
  CJT808DevRegisterCache();
  // Clear, then the pool is destroyed.
  virtual ~CJT808DevRegisterCache();

  CJT808DevRegisterCache(const CJT808DevRegisterCache&) = delete;
  CJT808DevRegisterCache& operator=(const CJT808DevRegisterCache&) = delete;

  // Takes over a record from AllocJT808DevRegister. When the device has a
  // record, the new bytes are copied into it and the given one goes back to
  // the pool. Returns the stored record; null (record given back) for a
  // device number of 64 bytes or more.
  tagJT808DevRegister* Set(const char* device, tagJT808DevRegister* record);
  // The device's record or null.
  tagJT808DevRegister* Get(const char* device);
  // Gives every record back to the pool.
  void Clear();

 private:
  xCriticalSection m_lock;
  std::map<tagDevKey, tagJT808DevRegister*, DevKeyLess> m_records;
};

CJT808DevRegisterCache* GetJT808DevRegisterCache();
