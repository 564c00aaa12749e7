// The platform's running taxi totals (one tagTaxiStatistic block): the taxi
// record writers add mileage, trips, work time and takings; the gateway's
// statistics message brings the online counts and writes the day's
// documents into "statistic"."taxistatistic" (appended) and
// "statistic"."taxilaststatistic" (one per day, replaced). At start the
// totals are seeded from the newest "taxilaststatistic" document and the
// block is published in the Redis hash "DEV_DATABASE", field "STATISTIC".
// Nothing resets the totals while the process runs.
//
// Thread-safe: the block is read and written only under the object's lock
// (statistics messages arrive on the channel workers, taxi records on the
// gps cache file thread, the seed on the main thread); MongoDB and Redis are
// written from a copy, outside the lock.
// One process-wide instance reached through GetTaxiStatistic.
#pragma once

#include <bson/bson.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "dataserver/storage/tagTaxiStatistic.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CTaxiStatistic : public xSingleInstance<CTaxiStatistic> {
 public:
  // The block starts zero and not loaded.
  CTaxiStatistic() = default;
  virtual ~CTaxiStatistic() = default;

  CTaxiStatistic(const CTaxiStatistic&) = delete;
  CTaxiStatistic& operator=(const CTaxiStatistic&) = delete;

  // The 124 bytes of the block as they are now.
  std::array<uint8_t, tagTaxiStatistic::SIZE> GetBlock();
  // Adds each value to its total (work time in hours).
  void Add(float mileage, float operationMileage, int32_t trains, float workTime,
           float operationCost);
  // One trip: metered + empty mileage, the metered mileage as operation
  // mileage, one trip and the fare.
  void AddTrip(float meteredMileage, float emptyMileage, float fare);
  // Takes totalOnlines, totalDrivingCounts, totalHeavy, onlineAccOff and
  // totalSpeed from a received block (the other fields are ignored), then
  // writes the day's documents. A block shorter than 124 bytes changes
  // nothing.
  void SetOnlineCounts(const uint8_t* block, size_t size);
  // Runs Load on the first call only.
  void LoadOnce();
  // Seeds the totals from the newest "taxilaststatistic" document, whatever
  // its date, and publishes the block.
  void Load();
  // Adds the totals of the first document that the query finds (missing
  // fields count as 0). No client, collection or document: nothing.
  void ReadLastDocument(const char* database, const char* collection, const bson_t* filter,
                        const bson_t* options);
  // Moves the block's date on to today when today is later, then inserts
  // the totals into "taxistatistic" and upserts today's "taxilaststatistic".
  void WriteDayDocuments();
  // Stores the block in "DEV_DATABASE"/"STATISTIC" through the Redis writer;
  // its result (1 without a writer).
  int32_t Publish();

 private:
  xCriticalSection m_lock;
  tagTaxiStatistic m_block;
  bool m_bLoaded = false;
};

CTaxiStatistic* GetTaxiStatistic();
