// What the gateway last reported for one area type of one device: a leading
// word that stays 0, the marker type and a second value. Records come from a
// process-wide locked node pool (functions below, thread-safe).
#pragma once

#include <cstdint>

struct tagFenceAlarmInfo {
  uint32_t reserved;
  uint32_t markerType;
  uint32_t secondValue;
};

static_assert(sizeof(tagFenceAlarmInfo) == 12, "pooled record size");

// Creates the pool with `count` records; a second call keeps the first pool.
void CreateFenceAlarmInfoPool(uint32_t count);
// Deletes the pool and its free records; records handed out stay valid.
void DestroyFenceAlarmInfoPool();
// A zeroed record.
tagFenceAlarmInfo* AllocFenceAlarmInfo();
// Null is ignored.
void FreeFenceAlarmInfo(tagFenceAlarmInfo* info);
