// The bounding box of each device's positions per day ("region" of the
// last-route documents). The first point of a device and day seeds the area
// from that day's stored "vehicle"."drivinglastroute" document when one
// exists (after a restart, for instance). Areas are keyed by the device
// number directly followed by the day text and never evicted.
//
// Thread-safe: the map is guarded by the cache's lock; the database read of
// a first point happens outside it. A returned area stays owned by the cache
// and valid for its life.
// One global instance reached through GetDrivingAreaCache.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <map>

#include "dataserver/core/DevKey.h"
#include "dataserver/core/tagDrivingArea.h"
#include "framework/xCriticalSection.h"
#include "framework/xSingleInstance.h"

class CDrivingAreaCache : public xSingleInstance<CDrivingAreaCache> {
 public:
  static constexpr uint32_t POOL_SIZE = 200;

  // Creates the area pool.
  CDrivingAreaCache();
  // Gives the areas back and destroys the pool.
  virtual ~CDrivingAreaCache();

  CDrivingAreaCache(const CDrivingAreaCache&) = delete;
  CDrivingAreaCache& operator=(const CDrivingAreaCache&) = delete;

  // The device's area of the day (a "yyyy-mm-dd" text), extended by the
  // point. Null only when device and day together have 64 bytes or more.
  tagDrivingArea* AddPoint(const char* device, const char* day, double lng, double lat,
                           const char* datetime, float speed);
  // The "region" of the first document that the query finds, as a new area
  // in *area (bounds set, datetime empty, speed 0, last point (0, 0)); null
  // when there is none, when all four bounds are 0 or when no client can be
  // had. "region" is read as a sub-document with the doubles "minlng",
  // "maxlng", "minlat", "maxlat", or else as an array of four doubles in
  // that order.
  void LoadLastRegion(const char* database, const char* collection, const bson_t* query,
                      const bson_t* fields, tagDrivingArea** area);

 private:
  xCriticalSection m_lock;
  std::map<tagDevKey, tagDrivingArea*, DevKeyLess> m_areas;
};

CDrivingAreaCache* GetDrivingAreaCache();
