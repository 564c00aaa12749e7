// One batch of track records waiting for the writer, sorted by GNSS day:
// an ordered map from day key (yymmdd) to the day's records in the order
// they were added. The store only refers to the records; they belong to the
// process-wide record pool, to which Reset gives them back.
//
// No lock: while a store is the writer's current one the writer's lock
// guards it; once taken for a pass only the writer thread touches it.
// Stores are recycled through the writer's pool.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class SqlData;

class CTrackStore {
 public:
  CTrackStore() = default;
  ~CTrackStore() = default;

  CTrackStore(const CTrackStore&) = delete;
  CTrackStore& operator=(const CTrackStore&) = delete;

  // yymmdd of a PackedDateTime: (year - 2000) x 10000 + month x 100 + day.
  static int32_t DayKey(uint32_t gpsTime);

  // Appends the record to its day and marks the store not empty.
  void Add(SqlData* record);
  // Gives every record back to the record pool, in key order, and forgets
  // the days except today's (local date), whose emptied list is kept for
  // reuse; marks the store empty.
  void Reset();

  // Takes the records of one day out of the store (Reset no longer gives
  // them back); the day stays, empty.
  std::vector<SqlData*> TakeDay(int32_t key);

  bool IsNotEmpty() const { return m_nNotEmpty != 0; }
  const std::map<int32_t, std::vector<SqlData*>>& Days() const { return m_days; }

 private:
  std::map<int32_t, std::vector<SqlData*>> m_days;
  int32_t m_nNotEmpty = 0;
};
