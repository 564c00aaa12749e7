// The converters that turn taxi driver records (sign-in, sign-out, trip)
// into track records (SqlData) for the per-day SQLite files and push them to
// the writer (SqliteManager::Push). Free functions, called on the gps cache
// file thread by the taxi record writers; they share nothing but the pools,
// caches and the taxi totals they call, each of which locks itself. A record
// whose device number does not fit the track header is dropped with one
// console line.
#pragma once

#include <cstdint>

class SqlData;
struct tagGwPacketHeader;
struct tagTaxiDriverRecord;

// Sign-in (type 4) and sign-out (type 1): the header from the position block
// and the common items, the boot time as item 278. Null when the device
// number does not fit. The packet header is not read.
SqlData* MakeTaxiSignSqlData(const char* devIDNO, const tagGwPacketHeader* header,
                             const tagTaxiDriverRecord& record, uint16_t type);
// A trip (type 6): the common items and the trip's items; also adds the trip
// to the day's taxi totals. Null when the device number does not fit (the
// totals are added all the same).
SqlData* MakeTaxiOperationSqlData(const char* devIDNO, const tagGwPacketHeader* header,
                                  const tagTaxiDriverRecord& record);

// Build the record, set gnssValid from bit 0 of the status word and push it.
// Return 1.
int StoreTaxiSignInToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                            const tagTaxiDriverRecord& record);
int StoreTaxiSignOutToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                             const tagTaxiDriverRecord& record);
int StoreTaxiOperationToSqlite(const char* devIDNO, const tagGwPacketHeader* header,
                               const tagTaxiDriverRecord& record);
