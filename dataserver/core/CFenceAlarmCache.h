// The area and fence state that the gateway reports per device
// (GW_CMD_DEV_FENCE_INFO), read when position documents list the device's
// marked areas. Devices are keyed by their number (64-byte key) and never
// evicted. Thread-safe: the cache's lock guards its map, each device record
// locks itself. One global instance reached through GetFenceAlarmCache.
#pragma once

#include <cstdint>
#include <map>

#include "dataserver/core/CDevFenceAlarm.h"
#include "dataserver/core/DevKey.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CFenceAlarmCache : public xSingleInstance<CFenceAlarmCache> {
 public:
  static constexpr uint32_t POOL_SIZE = 200;

  // Creates the entry pool.
  CFenceAlarmCache();
  // Deletes the device records (their entries go back to the pool), then the pool.
  virtual ~CFenceAlarmCache();

  CFenceAlarmCache(const CFenceAlarmCache&) = delete;
  CFenceAlarmCache& operator=(const CFenceAlarmCache&) = delete;

  // Finds or creates (empty, state 0) the device's record; null only for a
  // device number of 64 bytes or more. The record lives as long as the cache.
  CDevFenceAlarm* GetDevice(const char* device);
  // Replaces the device's state word and stores marker type and second value
  // under the area type id.
  void SetAlarmInfo(const char* device, uint32_t areaType, uint32_t state, uint32_t markerType,
                    uint32_t secondValue);
  // Copies the device's entry for the area type id; false when none. Creates
  // the device's record when it has none.
  bool GetAlarmInfo(const char* device, uint32_t areaType, tagFenceAlarmInfo* info);

 private:
  xCriticalSection m_lock;
  std::map<tagDevKey, CDevFenceAlarm*, DevKeyLess> m_devices;
};

CFenceAlarmCache* GetFenceAlarmCache();
