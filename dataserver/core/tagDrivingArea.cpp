#include "dataserver/core/tagDrivingArea.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "framework/CMTMemoryPool.h"
#include "framework/CMemoryPool.h"
#include "framework/xCriticalSection.h"

namespace {

typedef CMTMemoryPool<CMemoryPool<tagDrivingArea>, xCriticalSection> DrivingAreaPool;

std::mutex g_poolLifeLock;
std::atomic<DrivingAreaPool*> g_pDrivingAreaPool{nullptr};

// Extends one axis: both bounds 0 take the value; otherwise the bound that
// the value passes moves.
void ExtendAxis(double value, double& low, double& high) {
  if (low == 0 && high == 0) {
    low = value;
    high = value;
  } else if (value < low) {
    low = value;
  } else if (value > high) {
    high = value;
  }
}

void CopyTime(char* field, const char* time) {
  field[0] = '\0';
  if (time == nullptr) return;
  const size_t length = strnlen(time, tagDrivingArea::DATETIME_SIZE - 1);
  std::memcpy(field, time, length);
  field[length] = '\0';
}

}  // namespace

void tagDrivingArea::Reset() {
  minlng = maxlng = minlat = maxlat = 0;
  std::memset(datetime, 0, sizeof(datetime));
  lastLng = lastLat = 0;
  speed = 0;
}

void tagDrivingArea::SetRegion(double minLng, double maxLng, double minLat, double maxLat,
                               const char* time, float areaSpeed, double lng, double lat) {
  minlng = minLng;
  maxlng = maxLng;
  minlat = minLat;
  maxlat = maxLat;
  CopyTime(datetime, time);
  speed = areaSpeed;
  SetLastPoint(lng, lat);
}

bool tagDrivingArea::Extend(double lng, double lat, const char* time, float pointSpeed) {
  if (lng == 0 && lat == 0) return true;
  ExtendAxis(lng, minlng, maxlng);
  ExtendAxis(lat, minlat, maxlat);
  CopyTime(datetime, time);
  SetLastPoint(lng, lat);
  return true;
}

void tagDrivingArea::SetLastPoint(double lng, double lat) {
  lastLng = lng;
  lastLat = lat;
}

void CreateDrivingAreaPool(uint32_t count) {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  if (g_pDrivingAreaPool.load() != nullptr) return;
  g_pDrivingAreaPool.store(new DrivingAreaPool(count));
}

void DestroyDrivingAreaPool() {
  std::lock_guard<std::mutex> guard(g_poolLifeLock);
  delete g_pDrivingAreaPool.exchange(nullptr);
}

tagDrivingArea* AllocDrivingArea() {
  DrivingAreaPool* pool = g_pDrivingAreaPool.load();
  // Pool blocks are raw blocks of the global allocator, interchangeable with
  // one made here when no pool exists.
  if (pool != nullptr) return pool->Alloc();
  return static_cast<tagDrivingArea*>(::operator new(sizeof(tagDrivingArea)));
}

void FreeDrivingArea(tagDrivingArea* area) {
  if (area == nullptr) return;
  DrivingAreaPool* pool = g_pDrivingAreaPool.load();
  if (pool != nullptr) {
    pool->Free(area);
  } else {
    ::operator delete(area);
  }
}
