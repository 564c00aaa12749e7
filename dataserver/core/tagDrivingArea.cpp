/*
 * Keeps one day's bounding box of positions in pooled records: SetRegion loads a whole box, Extend
 * widens it point by point and moves the last point, and the pool functions hand records out and
 * back.
 */
#include "dataserver/core/tagDrivingArea.h"

#include <cstring>

#include "framework/CProcessPool.h"

namespace {

CProcessPool<tagDrivingArea> g_drivingAreaPool;

// Extends one axis: both bounds 0 take the value; otherwise the bound that
// the value passes moves.
void ExtendAxis(double value, double& low, double& high) {
  // Example: bounds 113.5 and 114.0 with value 113.2 move low to 113.2; a value between them
  // changes nothing.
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
  // strnlen caps the copy at 63 characters, leaving room for the NUL in the 64-byte field.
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
  // Returning before any change keeps a point (0, 0) from pulling the box toward zero or replacing
  // the time and last point.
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

void CreateDrivingAreaPool(uint32_t count) { g_drivingAreaPool.Create(count); }

void DestroyDrivingAreaPool() { g_drivingAreaPool.Destroy(); }

tagDrivingArea* AllocDrivingArea() { return g_drivingAreaPool.Alloc(); }

void FreeDrivingArea(tagDrivingArea* area) { g_drivingAreaPool.Free(area); }
