/*
 * Holds one device's last fence report per area type in pool-allocated entries, plus a state word;
 * entries are set and copied under the record's lock, and the destructor returns them all to the
 * pool.
 */
#include "dataserver/core/CDevFenceAlarm.h"

#include "framework/xAutoLock.h"

CDevFenceAlarm::~CDevFenceAlarm() {
  for (auto& entry : m_infos) FreeFenceAlarmInfo(entry.second);
}

void CDevFenceAlarm::SetAlarmInfo(uint32_t areaType, uint32_t state, uint32_t markerType,
                                  uint32_t secondValue) {
  xAutoLock guard(&m_lock);
  m_nState.store(state, std::memory_order_relaxed);
  tagFenceAlarmInfo*& info = m_infos[areaType];
  if (info == nullptr) info = AllocFenceAlarmInfo();
  info->markerType = markerType;
  info->secondValue = secondValue;
}

bool CDevFenceAlarm::GetAlarmInfo(uint32_t areaType, tagFenceAlarmInfo* info) {
  xAutoLock guard(&m_lock);
  auto found = m_infos.find(areaType);
  if (found == m_infos.end()) return false;
  if (info != nullptr) *info = *found->second;
  return true;
}
