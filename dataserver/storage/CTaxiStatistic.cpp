// The running taxi totals, their day documents, seed and publication; the
// block is touched only under the object's lock.
#include "dataserver/storage/CTaxiStatistic.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "dataserver/core/CRedisWriter.h"
#include "dataserver/core/ConsoleOutput.h"
#include "dataserver/storage/CMongoDBManager.h"
#include "dataserver/storage/CMongoDocWriter.h"
#include "framework/xAutoLock.h"
#include "platform/WinTime.h"

namespace {

// A number of the document, or 0 when the field is missing or no number.
double NumberField(const bson_t* document, const char* key) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document, key) || !BSON_ITER_HOLDS_NUMBER(&iter)) return 0.0;
  return bson_iter_as_double(&iter);
}

// The totals from "companyCount" to "totalSpeed", in their stored order.
void AppendTotals(bson_t* document, const tagTaxiStatistic& t) {
  BSON_APPEND_INT32(document, "companyCount", t.companyCount);
  BSON_APPEND_INT32(document, "vehicleCount", t.vehicleCount);
  BSON_APPEND_INT32(document, "drivingCount", t.drivingCount);
  BSON_APPEND_DOUBLE(document, "totalMileage", t.totalMileage);
  BSON_APPEND_DOUBLE(document, "totalOperationMileage", t.totalOperationMileage);
  BSON_APPEND_INT32(document, "totalTrains", t.totalTrains);
  BSON_APPEND_DOUBLE(document, "totalWorkTime", t.totalWorkTime);
  BSON_APPEND_DOUBLE(document, "totalOperationCost", t.totalOperationCost);
  BSON_APPEND_INT32(document, "totalOnlines", t.totalOnlines);
  BSON_APPEND_INT32(document, "totalOnlineOperation", t.totalOnlineOperation);
  BSON_APPEND_INT32(document, "totalDrivingCounts", t.totalDrivingCounts);
  BSON_APPEND_INT32(document, "totalHeavy", t.totalHeavy);
  BSON_APPEND_INT32(document, "onlineAccOff", t.onlineAccOff);
  BSON_APPEND_INT32(document, "totalSpeed", t.totalSpeed);
}

}  // namespace

CTaxiStatistic* GetTaxiStatistic() { return CTaxiStatistic::GetInstance(); }

// The block is serialized while the lock is held, so the returned bytes hold the totals of a
// single moment even while other threads add to them.
std::array<uint8_t, tagTaxiStatistic::SIZE> CTaxiStatistic::GetBlock() {
  std::array<uint8_t, tagTaxiStatistic::SIZE> bytes;
  xAutoLock guard(&m_lock);
  m_block.Write(bytes.data());
  return bytes;
}

void CTaxiStatistic::Add(float mileage, float operationMileage, int32_t trains, float workTime,
                         float operationCost) {
  xAutoLock guard(&m_lock);
  // Every total only grows here; the floats accumulate the added values as they are, with no
  // rounding or limit.
  m_block.totalMileage += mileage;
  m_block.totalOperationMileage += operationMileage;
  // Wraps like the 32-bit total it is, without undefined overflow.
  m_block.totalTrains = static_cast<int32_t>(static_cast<uint32_t>(m_block.totalTrains) +
                                             static_cast<uint32_t>(trains));
  m_block.totalWorkTime += workTime;
  m_block.totalOperationCost += operationCost;
}

void CTaxiStatistic::AddTrip(float meteredMileage, float emptyMileage, float fare) {
  // Trip example: metered 12.5 and empty 3.0 with fare 40 add 15.5 to mileage, 12.5 to operation
  // mileage, one to the trips, nothing to work time and 40 to the takings.
  Add(meteredMileage + emptyMileage, meteredMileage, 1, 0.0f, fare);
}

void CTaxiStatistic::SetOnlineCounts(const uint8_t* block, size_t size) {
  tagTaxiStatistic received;
  // A block that cannot be read returns before the lock is taken, so neither the counts nor the
  // day documents change.
  if (!received.Read(block, size)) return;
  {
    xAutoLock guard(&m_lock);
    m_block.totalOnlines = received.totalOnlines;
    m_block.totalDrivingCounts = received.totalDrivingCounts;
    m_block.totalHeavy = received.totalHeavy;
    m_block.onlineAccOff = received.onlineAccOff;
    m_block.totalSpeed = received.totalSpeed;
  }
  // Called after the lock is released; it takes the lock itself only to copy the block, and writes
  // to MongoDB from that copy.
  WriteDayDocuments();
}

void CTaxiStatistic::LoadOnce() {
  {
    xAutoLock guard(&m_lock);
    // The flag is set before Load runs, so a second caller returns at once even while the first
    // one is still loading, and a load that found nothing is not tried again.
    if (m_bLoaded) return;
    m_bLoaded = true;
  }
  Load();
}

void CTaxiStatistic::Load() {
  bson_t* filter = bson_new();
  // Sorting by date descending with limit 1 gives the newest day, since "yyyy-mm-dd" strings sort
  // in date order.
  bson_t* options = BCON_NEW("limit", BCON_INT64(1), "sort", "{", "date", BCON_INT32(-1), "}");
  // The document's values are added to what the block already holds rather than replacing it.
  ReadLastDocument("statistic", "taxilaststatistic", filter, options);
  bson_destroy(filter);
  bson_destroy(options);
  Publish();
}

void CTaxiStatistic::ReadLastDocument(const char* database, const char* collection,
                                      const bson_t* filter, const bson_t* options) {
  CMongoDBManager* manager = GetMongoDBManager();
  tagMongoc_Client_S* client = manager != nullptr ? manager->GetAClient() : nullptr;
  // Without a client there is nothing to free; every path after this line gives the client back
  // below.
  if (client == nullptr) return;
  mongoc_collection_t* coll = manager->GetCollection(client, database, collection);
  if (coll != nullptr) {
    mongoc_cursor_t* cursor = manager->FindWithOpts(coll, filter, options, nullptr);
    const bson_t* document = nullptr;
    // Only the first document of the cursor is read, whatever else it could return.
    if (cursor != nullptr && mongoc_cursor_next(cursor, &document)) {
      std::string date;
      bson_iter_t iter;
      if (bson_iter_init_find(&iter, document, "date") && BSON_ITER_HOLDS_UTF8(&iter))
        date = bson_iter_utf8(&iter, nullptr);
      const double mileage = NumberField(document, "totalMileage");
      const double operationMileage = NumberField(document, "totalOperationMileage");
      const double workTime = NumberField(document, "totalWorkTime");
      const double operationCost = NumberField(document, "totalOperationCost");
      int32_t trains = 0;
      // totalTrains counts only when stored as int32, the type that AppendTotals writes; any other
      // type leaves it 0.
      if (bson_iter_init_find(&iter, document, "totalTrains") && BSON_ITER_HOLDS_INT32(&iter))
        trains = bson_iter_int32(&iter);
      ConsolePrintf(
          "pDate = %s, totalMileage = %lf,totalOperationMileage = %lf,totalWorkTime = %lf, "
          "totalOperationCost = %lf, nTotalTrains = %d\n",
          date.c_str(), mileage, operationMileage, workTime, operationCost, trains);
      // The stored doubles are narrowed to the block's floats.
      Add(static_cast<float>(mileage), static_cast<float>(operationMileage), trains,
          static_cast<float>(workTime), static_cast<float>(operationCost));
    }
    bson_error_t error;
    // A failed query leaves the totals unseeded: say so, since they start at 0.
    if (cursor != nullptr && mongoc_cursor_error(cursor, &error))
      ConsolePrintf("CTaxiStatistic::ReadLastDocument, %s.%s: %s\n", database, collection,
                    error.message);
    if (cursor != nullptr) mongoc_cursor_destroy(cursor);
    mongoc_collection_destroy(coll);
  }
  manager->FreeAClient(client);
}

void CTaxiStatistic::WriteDayDocuments() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char today[tagTaxiStatistic::DATE_SIZE] = {};
  std::snprintf(today, sizeof(today), "%4d-%02d-%02d", now.wYear, now.wMonth, now.wDay);
  char stamp[64];
  std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02d %02d:%02d:%02d", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);

  tagTaxiStatistic totals;
  {
    xAutoLock guard(&m_lock);
    // The totals run on over midnight: only the date moves.
    if (std::strcmp(today, m_block.date) > 0) {
      // The whole buffer is copied, and the last byte is set to zero so the block's date is always
      // terminated.
      std::memcpy(m_block.date, today, sizeof(today));
      m_block.date[tagTaxiStatistic::DATE_SIZE - 1] = '\0';
    }
    // The copy lets both MongoDB writes happen without holding the lock.
    totals = m_block;
  }

  bson_t* day = BCON_NEW("date", BCON_UTF8(today));
  AppendTotals(day, totals);
  BSON_APPEND_UTF8(day, "createTime", stamp);
  // Each call appends one more document, so this collection gets one entry per statistics message.
  GetMongoDocWriter()->InsertOne("statistic", "taxistatistic", day);
  bson_destroy(day);

  tagMongoUpdate last;
  last.selector = BCON_NEW("date", BCON_UTF8(today));
  last.update = bson_new();
  bson_t fields;
  BSON_APPEND_DOCUMENT_BEGIN(last.update, "$set", &fields);
  AppendTotals(&fields, totals);
  BSON_APPEND_UTF8(&fields, "createtime", stamp);
  bson_append_document_end(last.update, &fields);
  // With upsert, the first message of a day creates that day's document and later ones overwrite
  // its fields, keeping one per date.
  last.options = BCON_NEW("upsert", BCON_BOOL(true));
  GetMongoDocWriter()->UpdateOne("statistic", "taxilaststatistic", &last);
}

int32_t CTaxiStatistic::Publish() {
  CRedisWriter* writer = GetRedisWriter();
  if (writer == nullptr) return 1;
  // The block is copied under the lock; the Redis write runs outside it.
  const std::array<uint8_t, tagTaxiStatistic::SIZE> block = GetBlock();
  return writer->HSetBin("DEV_DATABASE", "STATISTIC", reinterpret_cast<const char*>(block.data()),
                         static_cast<int32_t>(block.size()));
}
