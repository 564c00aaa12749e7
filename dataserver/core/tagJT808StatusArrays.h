// The decoded additional items of one JT/T 808 position and the three arrays
// of its "status" sub-document ("alarms", "platAlarms", "extraInfos"), built
// by CRedisDevStatusCmd's helpers for the "drivingroute" document and the
// last position of the same position. Owns the arrays; one thread.
#pragma once

#include <bson/bson.h>

#include <cstdint>

#include "dataserver/core/tagJT808ExtraInfo.h"

struct tagJT808Position;

struct tagJT808StatusArrays {
  tagJT808ExtraInfo extra;
  bson_t alarms;
  bson_t platAlarms;
  bson_t extraInfos;

  // Walks the additional items of data[itemsOffset, length) and builds the
  // arrays; sets the position's marker flag when the device has a marked
  // area.
  tagJT808StatusArrays(const char* device, tagJT808Position& position, const uint8_t* data,
                       uint32_t length, uint32_t itemsOffset);
  ~tagJT808StatusArrays();
  tagJT808StatusArrays(const tagJT808StatusArrays&) = delete;
  tagJT808StatusArrays& operator=(const tagJT808StatusArrays&) = delete;

  // Fills target, an empty document, as the "status" sub-document: the flags of the status word
  // ("accOn" bit 0, "gnssValid" 1, "inService" 4, "latLngEncrypted" 5, "fuelNormal" 10,
  // "electricNormal" 11, "doorLocked" 12; with movingFlags also "running" 6,
  // "forwardCollisionWarning" 7, "offsetRoadWarning" 22), then the three arrays.
  void BuildStatus(bson_t* target, uint32_t status, bool movingFlags) const;
};
