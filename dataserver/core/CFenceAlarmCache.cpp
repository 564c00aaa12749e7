/*
 * Keeps one CDevFenceAlarm record per device number, created on first use by GetDevice and kept
 * until the cache is destroyed. SetAlarmInfo and GetAlarmInfo both go through GetDevice, so a read
 * for an unknown device leaves an empty record behind. The map lock is released before the
 * record's own call.
 */
#include "dataserver/core/CFenceAlarmCache.h"

#include "framework/xAutoLock.h"

CFenceAlarmCache* GetFenceAlarmCache() { return CFenceAlarmCache::GetInstance(); }

CFenceAlarmCache::CFenceAlarmCache() { CreateFenceAlarmInfoPool(POOL_SIZE); }

CFenceAlarmCache::~CFenceAlarmCache() {
  {
    xAutoLock guard(&m_lock);
    for (auto& entry : m_devices) delete entry.second;
    m_devices.clear();
  }
  DestroyFenceAlarmInfoPool();
}

CDevFenceAlarm* CFenceAlarmCache::GetDevice(const char* device) {
  tagDevKey key;
  if (!CopyDevKey(&key, device)) return nullptr;
  xAutoLock guard(&m_lock);
  // operator[] inserts a null pointer for a new key, which the next line replaces with a fresh
  // record.
  CDevFenceAlarm*& record = m_devices[key];
  if (record == nullptr) record = new CDevFenceAlarm;
  return record;
}

void CFenceAlarmCache::SetAlarmInfo(const char* device, uint32_t areaType, uint32_t state,
                                    uint32_t markerType, uint32_t secondValue) {
  if (CDevFenceAlarm* record = GetDevice(device))
    record->SetAlarmInfo(areaType, state, markerType, secondValue);
}

bool CFenceAlarmCache::GetAlarmInfo(const char* device, uint32_t areaType,
                                    tagFenceAlarmInfo* info) {
  CDevFenceAlarm* record = GetDevice(device);
  return record != nullptr && record->GetAlarmInfo(areaType, info);
}
