// The converters that turn JT/T 808 and taxi positions into track records
// (SqlData) for the per-day SQLite files and push them to the writer
// (SqliteManager::Push). Free functions, called by the position processors
// on the thread of their caller (channel workers, gps cache file thread);
// they share nothing but the pools and caches they call, each of which
// locks itself. A record that cannot be built (input too short, device
// number longer than the header holds) is dropped with one console line.
#pragma once

#include <cstdint>

class SqlData;
struct tagGwPacketHeader;
struct tagJT808Position;
struct tagSqlDataHeader;

// Bytes of the area-slot item (SDATTR_AREA_SLOTS): ten {i32 value, i32 area type}.
constexpr uint32_t AREA_SLOTS_SIZE = 80;
// Bytes of the plate item (SDATTR_PLATE_NO) of JT/T 808 and taxi records.
constexpr uint32_t PLATE_ITEM_SIZE = 30;

// One item of a JT/T 808 batch location upload (a location body with its
// additional items, `length` bytes). Returns 1.
int StoreJT808GpsToSqlite(const char* devIDNO, const uint8_t* item, uint32_t length);
// Gps cache records of type JT808_GPS_DATA and TAXI_GPS_DATA: a gateway
// position record (88 bytes, then additional items). Header and message id
// are not read. Return 1.
int StoreJT808RecordToSqlite(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                             const uint8_t* record, uint32_t length);
int StoreTaxiGpsToSqlite(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                         const uint8_t* record, uint32_t length);

// A record of `type` built from a gateway position record, with its items
// and gnssValid; null when the record is shorter than 88 bytes or the device
// number does not fit.
SqlData* MakeGpsSqlData(const char* devIDNO, const uint8_t* record, uint32_t length, uint16_t type);

// Sets the header's device number; a number longer than the header holds
// is refused with one console line (false). Shared with the converters of
// the own-protocol and taxi driver records.
bool SetTrackRecordDevice(tagSqlDataHeader& header, const char* devIDNO);
// Items of the program's own ids (256 up), values little-endian.
void AddU8Item(SqlData* record, uint16_t id, uint8_t value);
void AddU32Item(SqlData* record, uint16_t id, uint32_t value);

// Degrees x 1,000,000 computed in double precision and truncated toward
// zero; values beyond 32 bits are held at its ends, what is no number is 0.
int32_t DegreesToMicro(double degrees);

// A record from the pool, reset, with its header filled from the position
// (coordinates x 1,000,000 and speed truncated toward zero, GNSS time
// packed) and the plate item (UTF-8, zero-filled to 30 bytes). Null when the
// device number does not fit the header. Shared with the converters of the
// own-protocol and taxi driver records.
SqlData* MakeJT808SqlDataHeader(const char* devIDNO, const tagJT808Position& position,
                                uint16_t type);

// Fills the ten area slots (80 bytes, all zero first) from the device's
// area state word and fence entries. 1 when the word is not 0, else 0.
int FillAreaSlots(uint8_t* slots, const char* devIDNO);

// Adds the JT/T 808 additional items {id, length, data} found back to back
// in items[0, length) as record items with the same ids, stopping at the
// first item whose data do not fit.
void AddExtraInfoItems(const uint8_t* items, uint32_t length, SqlData* record);
