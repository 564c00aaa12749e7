// Decoding of JT/T 808 location reports shared by the position paths: a
// location body into a tagJT808Position, and the walk over the additional
// items behind a body (offset 28) or a gateway position record (offset 88).
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataserver/core/tagJT808ExtraIdList.h"
#include "dataserver/core/tagJT808ExtraInfo.h"
#include "dataserver/core/tagJT808Location.h"
#include "dataserver/core/tagJT808Position.h"

// Applies one item: CRedisDevStatusCmd::CopyJT808ExtraInfo or
// CRedisDevStatusCmd::JT808ExtraInfoToHost.
typedef void (*JT808ExtraItemFn)(uint8_t id, tagJT808ExtraInfo* extra, const uint8_t* data,
                                 uint32_t length);

// Walks the items of data[start, length): while the item's id and length
// bytes lie before the end, the id is listed, then an item whose data runs
// past the end ends the walk (its id stays listed, its data is not applied);
// otherwise apply takes the item. ids is emptied first.
void WalkJT808ExtraItems(const uint8_t* data, uint32_t length, uint32_t start,
                         tagJT808ExtraInfo* extra, tagJT808ExtraIdList* ids,
                         JT808ExtraItemFn apply);

// The position of a batch-upload item: starts all zero; latitude and
// longitude in degrees, negated by the south and west status bits; speed in
// km/h; GNSS time from the BCD bytes; batch flag 1; plate number and colour
// from the device's registration (left empty and 0 without one).
void DecodeJT808Location(const tagJT808Location& location, const char* device,
                         tagJT808Position* position);

// The GNSS time of a decoded position as "yyyy-mm-dd hh:mi:ss" (the year
// formatted "%4d") and its date as "yyyy-mm-dd" (the year "%04d"), the
// fields taken as they come, into text of `size` bytes (64 hold any).
void FormatJT808PositionTime(const tagJT808Position& position, char* text, size_t size);
void FormatJT808PositionDate(const tagJT808Position& position, char* text, size_t size);

// Decodes the fixed part of a batch-upload item of `length` bytes and prints
// its console line ("时间 = %s, 经度 = %u, 纬度 = %u": GNSS time, raw
// longitude and latitude words); an item shorter than 28 bytes is dropped
// with one console line naming `who` (false).
bool ReadBatchLocation(const char* who, const uint8_t* item, uint32_t length,
                       tagJT808Location* location);
