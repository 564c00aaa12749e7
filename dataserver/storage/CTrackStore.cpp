// Day keys and the batch of track records (no lock; see CTrackStore.h).
#include "dataserver/storage/CTrackStore.h"

#include "dataserver/storage/CSqlDataPool.h"
#include "framework/xDateTime.h"

// Low six bits are the year after 2000, bits 6–9 the month, bits 10–14 the day: 7, 2 and 9 there
// give 70209.
int32_t CTrackStore::DayKey(uint32_t t) {
  return static_cast<int32_t>((t & 0x3F) * 10000 + ((t >> 6) & 0xF) * 100 + ((t >> 10) & 0x1F));
}

void CTrackStore::Add(SqlData* record) {
  // The map's operator[] creates the day's list on its first record.
  m_days[DayKey(record->Header().gpsTime)].push_back(record);
  m_nNotEmpty = 1;
}

std::vector<SqlData*> CTrackStore::TakeDay(int32_t key) {
  std::vector<SqlData*> records;
  auto day = m_days.find(key);
  if (day != m_days.end()) records.swap(day->second);
  return records;
}

void CTrackStore::Reset() {
  const xDateTime now = xDateTime::Now();
  const int32_t today = (now.GetYear() - 2000) * 10000 + now.GetMonth() * 100 + now.GetDay();
  CSqlDataPool* pool = GetSqlDataPool();
  for (auto day = m_days.begin(); day != m_days.end();) {
    pool->ReleaseAll(day->second);
    // The pointers are cleared after release, so no list keeps records that the pool already
    // holds.
    day->second.clear();
    // Today's entry stays with its emptied list.
    if (day->first == today) {
      ++day;
    } else {
      day = m_days.erase(day);
    }
  }
  m_nNotEmpty = 0;
}
