/*
 * Wraps a process-wide pool of fence-alarm records and hands each one out zeroed.
 */
#include "dataserver/core/tagFenceAlarmInfo.h"

#include "framework/CProcessPool.h"

namespace {

CProcessPool<tagFenceAlarmInfo> g_fenceAlarmInfoPool;

}  // namespace

void CreateFenceAlarmInfoPool(uint32_t count) { g_fenceAlarmInfoPool.Create(count); }

void DestroyFenceAlarmInfoPool() { g_fenceAlarmInfoPool.Destroy(); }

tagFenceAlarmInfo* AllocFenceAlarmInfo() {
  tagFenceAlarmInfo* info = g_fenceAlarmInfoPool.Alloc();
  // Each field is set here, so a record never carries values from its previous use.
  info->reserved = 0;
  info->markerType = 0;
  info->secondValue = 0;
  return info;
}

void FreeFenceAlarmInfo(tagFenceAlarmInfo* info) { g_fenceAlarmInfoPool.Free(info); }
