// The bounding box of one device's positions on one day, with the last point
// added, kept by CDrivingAreaCache and written into the last-route documents
// as "region". A bound pair of (0, 0) means that the axis has no point yet.
// Records come from a process-wide locked node pool (functions below,
// thread-safe); the record itself is not locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct tagDrivingArea {
  static constexpr size_t DATETIME_SIZE = 64;

  double minlng;
  double maxlng;
  double minlat;
  double maxlat;
  char datetime[DATETIME_SIZE];  // time text of the last point, at most 63 characters
  double lastLng;
  double lastLat;
  float speed;  // carried with the area; no point sets it

  // Zeroes every field.
  void Reset();
  // Sets the four bounds, the datetime text (empty for null), speed and the
  // last point.
  void SetRegion(double minLng, double maxLng, double minLat, double maxLat, const char* time,
                 float areaSpeed, double lng, double lat);
  // Widens the box by the point and records it as the last point; a point
  // (0, 0) changes nothing. Speed is not taken. Returns true.
  bool Extend(double lng, double lat, const char* time, float pointSpeed);
  void SetLastPoint(double lng, double lat);
};

static_assert(sizeof(tagDrivingArea) == 120, "pooled record size");

// Creates the pool with `count` records; a second call keeps the first pool.
void CreateDrivingAreaPool(uint32_t count);
// Deletes the pool and its free records; records handed out stay valid.
void DestroyDrivingAreaPool();
// A record with undefined contents (callers Reset or SetRegion it).
tagDrivingArea* AllocDrivingArea();
// Gives a record back that was never handed to another thread.
void FreeDrivingArea(tagDrivingArea* area);
