// The area and fence state of one device: the area state word (a bit mask of
// the device's areas) and, per area type id, what the gateway last reported.
// Thread-safe: the map is guarded by the record's own lock; the state word is
// one atomic word read without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "dataserver/core/tagFenceAlarmInfo.h"
#include "framework/xCriticalSection.h"

class CDevFenceAlarm {
 public:
  CDevFenceAlarm() = default;
  // Gives every entry back to its pool.
  ~CDevFenceAlarm();

  CDevFenceAlarm(const CDevFenceAlarm&) = delete;
  CDevFenceAlarm& operator=(const CDevFenceAlarm&) = delete;

  // Replaces the state word and stores the two values under the area type
  // id, creating the entry (zeroed) when absent.
  void SetAlarmInfo(uint32_t areaType, uint32_t state, uint32_t markerType, uint32_t secondValue);
  // Copies the entry of the area type id into *info; false when none.
  bool GetAlarmInfo(uint32_t areaType, tagFenceAlarmInfo* info);
  uint32_t GetState() const { return m_nState.load(std::memory_order_relaxed); }

 private:
  xCriticalSection m_lock;
  std::map<uint32_t, tagFenceAlarmInfo*> m_infos;
  std::atomic<uint32_t> m_nState{0};
};
