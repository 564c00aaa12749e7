// The converter that turns the platform's own positions into track records
// (SqlData) for the per-day SQLite files and pushes them to the writer
// (SqliteManager::Push). Free functions, called by the own-protocol position
// processor on the thread of its caller; they share nothing but the pools
// they call, each of which locks itself. The caller decodes the payload
// (tagDevGpsRecord, tagDevVehicleInfo), so no length is trusted here.
#pragma once

#include <cstdint>

class SqlData;
struct tagDevGpsRecord;
struct tagDevVehicleInfo;

// Bytes of the plate item (SDATTR_PLATE_NO) of own-protocol records: the
// plate text in the system code page, zero-filled.
constexpr uint32_t DEVICE_PLATE_ITEM_SIZE = 32;

// A record of `type` from the pool: the header (coordinates in millionths
// of a degree, the second coordinate of the pair where the first is 0;
// speed in 1/10 km/h; the packed GNSS time unchanged) and the items 256,
// 257, 259, 261 to 268. Null when the device number does not fit the header.
SqlData* MakeDeviceGpsSqlData(const char* devIDNO, const tagDevGpsRecord& record,
                              const tagDevVehicleInfo& vehicle, uint16_t type);
// Builds the record (type SDTYPE_DEVICE_GPS), sets gnssValid from bit 0 of
// status0 and pushes it. Returns 1.
int StoreDeviceGpsToSqlite(const char* devIDNO, const tagDevGpsRecord& record,
                           const tagDevVehicleInfo& vehicle);
