// The cache handlers: each keeps what it recognises as one gps cache item.
#include "cacheserver/CacheCmdTables.h"

#include "cacheserver/CCacheDataThread.h"
#include "cacheserver/tagGpsCacheRecord.h"
#include "dataserver/core/tagGwPacketHeader.h"

namespace {

// Every handler ends here: the header and msgId are never read, and only the device field, the
// data and its length reach the cache writer.
void Keep(GpsCacheType type, const char* devIDNO, const uint8_t* data, uint32_t length) {
  xSingleInstance<CCacheDataThread>::GetInstance()->Add(type, devIDNO, data, length);
}

}  // namespace

int CacheJT808GpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                      const uint8_t* payload, uint32_t length) {
  // A null payload is skipped, yet 1 is returned either way, so the dispatcher cannot tell a kept
  // item from a skipped one.
  if (payload != nullptr) Keep(JT808_GPS_DATA, devIDNO, payload, length);
  return 1;
}

int CacheZorvGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length) {
  if (payload != nullptr) Keep(ZORV_GPS_DATA, devIDNO, payload, length);
  return 1;
}

int CacheDriverOperationData(const char* devIDNO, const tagGwPacketHeader* header,
                             uint32_t msgId, const uint8_t* payload, uint32_t length) {
  // A 952-byte payload is skipped and a 953-byte one is kept.
  if (payload != nullptr && length >= MIN_DRIVER_OPERATION_LENGTH)
    Keep(DRIVER_OPERATION_GPS_DATA, devIDNO, payload, length);
  return 1;
}

int CacheTaxiGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length) {
  if (payload != nullptr) Keep(TAXI_GPS_DATA, devIDNO, payload, length);
  return 1;
}

int CacheJT808BatchGpsData(const char* devIDNO, const uint8_t* item, uint32_t length) {
  if (item != nullptr) Keep(JT808_BATCH_GPS_DATA, devIDNO, item, length);
  return 1;
}

// The array sizes come from the header's counts; an entry left out of the initialiser would be
// zero-filled.
const tagGwCmdHandler CacheCmdTable[CACHE_CMD_TABLE_COUNT] = {
    {JT808_MSG_LOCATION, CacheJT808GpsData},
    {GW_CMD_DEV_GPS, CacheZorvGpsData},
    {GW_CMD_DRIVER_OPERATION, CacheDriverOperationData},
};

// Taxi gateways map the same JT/T 808 location message to TAXI_GPS_DATA, so replay uses the taxi
// processor.
const tagGwCmdHandler CacheTaxiCmdTable[CACHE_TAXI_CMD_TABLE_COUNT] = {
    {JT808_MSG_LOCATION, CacheTaxiGpsData},
};
