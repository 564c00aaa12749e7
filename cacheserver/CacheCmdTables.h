// The cache server's handlers and handler tables. The intake's dispatcher
// (CRedisDevStatusCmd) walks CacheCmdTable for every kind but GW_KIND_TAXI
// and CacheTaxiCmdTable for GW_KIND_TAXI, and its batch splitter hands each
// item of a JT/T 808 batch upload to CacheJT808BatchGpsData. Each handler
// keeps the payload (or item) whole, with the 32 bytes of the packet's
// device-number field, in the process-wide CCacheDataThread, and gives 1
// whatever happened. Called on the draining threads, concurrently.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataserver/core/tagGwCmdHandler.h"

// Shortest driver operation payload that is kept.
constexpr uint32_t MIN_DRIVER_OPERATION_LENGTH = 953;

// devIDNO points at the packet header's device-number field: 32 bytes are
// kept from there.
int CacheJT808GpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                      const uint8_t* payload, uint32_t length);
int CacheZorvGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length);
int CacheDriverOperationData(const char* devIDNO, const tagGwPacketHeader* header,
                             uint32_t msgId, const uint8_t* payload, uint32_t length);
int CacheTaxiGpsData(const char* devIDNO, const tagGwPacketHeader* header, uint32_t msgId,
                     const uint8_t* payload, uint32_t length);
// The batch splitter's per-item processor (GwBatchItemFn).
int CacheJT808BatchGpsData(const char* devIDNO, const uint8_t* item, uint32_t length);

constexpr size_t CACHE_CMD_TABLE_COUNT = 3;
constexpr size_t CACHE_TAXI_CMD_TABLE_COUNT = 1;

extern const tagGwCmdHandler CacheCmdTable[CACHE_CMD_TABLE_COUNT];
extern const tagGwCmdHandler CacheTaxiCmdTable[CACHE_TAXI_CMD_TABLE_COUNT];
